// The boot protocol's memory table (e820_table, continued in a setup_data
// record) made from the firmware's final memory map.
#pragma once
#include <tavik/boot_params.h>
#include <tavik/efi.h>

// The table's room: 128 entries in boot_params, and an extension record
// sized for the descriptors beyond 96 (room for 32 more descriptors comes
// with every map buffer).
constexpr u32 EFI_E820_EXTENSION_FROM = 96;

// Converts the map efi_info describes into e820_table, continued in the
// extension record at `extension` (extension_size bytes, 0 for none).
// EFI_BUFFER_TOO_SMALL when the entries outgrow that room; the table then
// holds the first 128 entries.
efi_status_t efi_convert_memory_map(boot_params* bp, u64 extension, u64 extension_size);

// Links the setup_data node at `node` after the last node of the list (or
// as its head).
void append_setup_data(boot_params* bp, u64 node);
