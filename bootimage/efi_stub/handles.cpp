/*
 * Lists the handles that carry a protocol in two LocateHandle calls: the probe learns the byte
 * size, the fill allocates that much pool and asks again. A caller passes the probed size on to
 * the fill, reads the entries by index and finally has the buffer freed.
 */
#include "efi_stub/handles.h"

#include "efi_stub/efi_call.h"
#include "efi_stub/protocols.h"

efi_status_t efi_probe_handles(const efi_guid_t& guid, u64* size) {
    *size = 0;
    return efi_bs_call(EFI_MEMBER(locate_handle), efi_arg(EFI_LOCATE_BY_PROTOCOL), efi_arg(&guid), efi_arg(0),
                       efi_arg(size), efi_arg(0));
}

efi_status_t efi_fill_handles(const efi_guid_t& guid, u64 size, efi_handle_list* list, bool* allocation_failed) {
    *list = {};
    *allocation_failed = false;
    u64 buffer = 0;
    efi_status_t status =
        efi_bs_call(EFI_MEMBER(allocate_pool), efi_arg(EFI_LOADER_DATA), efi_arg(size), efi_out(&buffer));
    if (status != EFI_SUCCESS) {
        *allocation_failed = true;
        return status;
    }
    status = efi_bs_call(EFI_MEMBER(locate_handle), efi_arg(EFI_LOCATE_BY_PROTOCOL), efi_arg(&guid), efi_arg(0),
                         efi_arg(&size), efi_arg(buffer));
    if (status != EFI_SUCCESS) {
        efi_bs_call(EFI_MEMBER(free_pool), efi_arg(buffer));
        return status;
    }
    list->buffer = buffer;
    // LocateHandle has set size to the bytes it returned, so the count follows that: 24 bytes are
    // 3 handles on 64-bit firmware, 6 on 32-bit.
    list->count = size / (efi_is_64bit() ? sizeof(u64) : sizeof(u32));
    return EFI_SUCCESS;
}

// index must be below list.count, which is not checked here.
u64 efi_handle_at(const efi_handle_list& list, u64 index) {
    if (efi_is_64bit()) return hw::phys<const u64>(list.buffer)[index];
    return hw::phys<const u32>(list.buffer)[index];
}

void efi_free_handles(efi_handle_list* list) {
    if (list->buffer) efi_bs_call(EFI_MEMBER(free_pool), efi_arg(list->buffer));
    *list = {};
}
