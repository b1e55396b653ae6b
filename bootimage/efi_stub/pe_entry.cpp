/*
 * Takes control from the firmware, finds the loaded image, fills a zeroed boot_params with the
 * header defaults and the command line, and hands it to efi_stub_entry. Failures on the way leave
 * through efi_exit_to_firmware, which does not return, so each step can count on the ones before
 * it.
 */
#include "efi_stub/efi_call.h"
#include "efi_stub/entry.h"
#include "efi_stub/memory_map.h"
#include "efi_stub/messages.h"
#include "efi_stub/options.h"
#include "extractor/memory.h"

u64 efi_systab_ptr;
u64 efi_loaded_image;

namespace {
constexpr u8 LOADER_TYPE_EFI_STUB = 0x21;
constexpr u32 INITRD_ADDR_MAX = 0x7FFFFFFF;
}  // namespace

void efi_exit_to_firmware(u64 image_handle, efi_status_t status) {
    efi_bs_call(EFI_MEMBER(exit), efi_arg(image_handle), efi_arg(efi_status_for_firmware(status)), efi_arg(0),
                efi_arg(0));
    // Reached only if Exit comes back; without the halt, callers would run on after their failure.
    hw::halt_forever();
}

extern "C" __attribute__((ms_abi)) efi_status_t efi_image_entry(u64 image_handle, u64 system_table) {
    // Set first, because the system table reads and boot service calls below depend on it.
    efi_systab_ptr = system_table;
    if (efi_systab_read(EFI_MEMBER(hdr.signature)) != EFI_SYSTEM_TABLE_SIGNATURE)
        efi_exit_to_firmware(image_handle, EFI_INVALID_PARAMETER);

    efi_status_t status = efi_bs_call(EFI_MEMBER(handle_protocol), efi_arg(image_handle),
                                      efi_arg(&EFI_LOADED_IMAGE_PROTOCOL_GUID), efi_out(&efi_loaded_image));
    if (status != EFI_SUCCESS) {
        efi_log_printf(EFI_ERROR "Failed to get handle for LOADED_IMAGE_PROTOCOL\n");
        efi_exit_to_firmware(image_handle, status);
    }

    u64 record = 0;
    status = efi_alloc_pages_under(sizeof(boot_params), &record, ~0ull);
    if (status != EFI_SUCCESS) efi_exit_to_firmware(image_handle, status);
    auto* bp = hw::phys<boot_params>(record);
    memset(bp, 0, sizeof(boot_params));
    bp->hdr.root_flags = 1;
    bp->hdr.vid_mode = 0xFFFF;
    bp->hdr.type_of_loader = LOADER_TYPE_EFI_STUB;
    bp->hdr.initrd_addr_max = INITRD_ADDR_MAX;

    s32 cmd_size;
    char* cmdline = efi_build_cmdline(efi_loaded_image, &cmd_size);
    if (!cmdline) {
        efi_release_pages(sizeof(boot_params), record);
        efi_exit_to_firmware(image_handle, EFI_OUT_OF_RESOURCES);
    }
    u64 cmdline_address = reinterpret_cast<u64>(cmdline);
    // The address is split over two 32-bit fields: 0x123456000 gives 0x23456000 here and 1 in
    // ext_cmd_line_ptr.
    bp->hdr.cmd_line_ptr = static_cast<u32>(cmdline_address);
    bp->ext_cmd_line_ptr = static_cast<u32>(cmdline_address >> 32);

    efi_stub_entry(image_handle, system_table, bp);
}
