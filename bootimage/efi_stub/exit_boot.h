// Leaving the firmware's boot services with a final memory map, and the
// boot-protocol memory table made from it.
#pragma once
#include <tavik/boot_params.h>
#include <tavik/efi.h>

struct efi_memmap_buffer;

// The memory table's room: 128 entries in boot_params, and an extension
// record sized for the descriptors beyond 96 (room for 32 more descriptors
// comes with every map buffer).
constexpr u32 EFI_E820_EXTENSION_FROM = 96;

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

// Converts the map efi_info describes into e820_table, continued in the
// extension record at `extension` (extension_size bytes, 0 for none).
// EFI_BUFFER_TOO_SMALL when the entries outgrow that room; the table then
// holds the first 128 entries.
efi_status_t efi_convert_memory_map(boot_params* bp, u64 extension, u64 extension_size);
