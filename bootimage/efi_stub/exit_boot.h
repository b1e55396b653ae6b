// Leaving the firmware's boot services with a final memory map, and the
// boot-protocol memory table made from it.
#pragma once
#include <tavik/boot_params.h>
#include <tavik/efi.h>

struct efi_memmap_buffer;

struct efi_exit_boot_priv {
    boot_params* bp;
    efi_info* efi;
};

using efi_exit_boot_callback = efi_status_t (*)(efi_memmap_buffer* map, void* priv);

// Where the stub stands with the firmware's boot services.  From the first
// ExitBootServices call on, only GetMemoryMap and ExitBootServices may be
// used, whatever the call answered.
enum class efi_boot_services_state : u8 {
    running,
    exit_called,    // ExitBootServices was called and has not succeeded
    exited,
};
extern efi_boot_services_state efi_boot_services;

efi_status_t efi_leave_boot_services(u64 image_handle, void* priv, efi_exit_boot_callback callback);
efi_status_t efi_before_exit_callback(efi_memmap_buffer* map, void* priv);

// The exit step of the main road.
efi_status_t exit_boot(u64 image_handle, boot_params* bp);
