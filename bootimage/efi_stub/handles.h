// Lists of the firmware's handles that carry a protocol, in a pool buffer:
// a size probe, then the buffer.  Handles are firmware words (8 bytes, or 4
// on 32-bit firmware).
#pragma once
#include <tavik/efi.h>

struct efi_handle_list {
    u64 buffer;   // pool memory, 0 when none
    u64 count;
};

// LocateHandle(ByProtocol, guid) with no buffer: its status (success only
// when no handle carries the protocol and the firmware says so) and, in
// *size, the bytes it asks for.
efi_status_t efi_probe_handles(const efi_guid_t& guid, u64* size);

// A pool buffer of `size` bytes and LocateHandle into it.  On failure the
// buffer is freed again and *allocation_failed tells which call failed.
efi_status_t efi_fill_handles(const efi_guid_t& guid, u64 size, efi_handle_list* list, bool* allocation_failed);

u64 efi_handle_at(const efi_handle_list& list, u64 index);

// Frees the list's buffer (none: nothing).
void efi_free_handles(efi_handle_list* list);
