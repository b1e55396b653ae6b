// Making the unpacked kernel executable in the firmware's page tables.
#pragma once
#include <tavik/efi.h>

// Set by the main road: the memory-attribute protocol instance and the DXE
// services table, 0 when the firmware offers none.
extern u64 efi_memattr_protocol;
extern u64 efi_dxe_services;

// Leaves [start, start + size), in whole pages, executable: read-only too
// through the memory-attribute protocol; else writable through the DXE
// services where the firmware protected it.
efi_status_t efi_make_range_executable(u64 start, u64 size);

// Through the memory-attribute protocol, leaves the first code_size bytes
// of an image at base read-only and executable and the rest up to size
// non-executable, in whole pages; without the protocol it does nothing.
// Failures only warn.  No step of the boot road calls it.
void efi_lock_image_region(u64 base, u64 size, u64 code_size);
