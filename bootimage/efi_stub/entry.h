// The ways into the stub and out of it.
#pragma once
#include <tavik/boot_params.h>
#include <tavik/efi.h>

// Set by the PE entry: the loaded-image protocol record of this image, 0 on
// the handover roads.
extern u64 efi_loaded_image;

extern "C" {
// The PE entry point, in the UEFI calling convention.  Returns only
// failure statuses.
__attribute__((ms_abi)) efi_status_t efi_image_entry(u64 image_handle, u64 system_table);

// The main road every UEFI start takes; ends in the kernel proper or in
// efi_exit_to_firmware.
[[noreturn]] void efi_stub_entry(u64 image_handle, u64 system_table, boot_params* bp);
}

// Hands the status back to the firmware (Exit); halts should Exit return.
[[noreturn]] void efi_exit_to_firmware(u64 image_handle, efi_status_t status);

// The unpack routine's error callback on this road: a warning, and the road
// goes on to its failure exit.
void efi_unpack_error_report(const char* message);
