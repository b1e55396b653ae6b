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
