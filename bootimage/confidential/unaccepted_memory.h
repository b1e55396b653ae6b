// Memory that SEV-SNP and TDX firmware leaves unaccepted: the bitmap table
// the EFI stub records it in for the kernel proper, the extractor's
// acceptance of what it unpacks into, and the switch to the platform's way
// of accepting.
#pragma once
#include <tavik/efi.h>

// The table, a firmware configuration table under its GUID: bit n set means
// [phys_base + n * unit_size, + unit_size) is still unaccepted; memory
// outside the bitmap's coverage counts as accepted.
struct efi_unaccepted_memory {
    u32 version;
    u32 unit_size;
    u64 phys_base;
    u64 size;   // bitmap bytes
    u8 bitmap[];
};
static_assert(sizeof(efi_unaccepted_memory) == 24);
static_assert(offsetof(efi_unaccepted_memory, phys_base) == 8);

constexpr efi_guid_t EFI_UNACCEPTED_MEMORY_GUID =
    efi_guid(0xd5d1de3c, 0x105c, 0x44f9, 0x9e, 0xa9, 0xbc, 0xef, 0x98, 0x12, 0x00, 0x31);
constexpr u32 EFI_UNACCEPTED_UNIT_SIZE = 0x200000;

// The table in use, NULL when there is none.
extern efi_unaccepted_memory* unaccepted_table_ptr;
// The platform found by the first acceptance.
extern u8 tdx_guest, cc_platform_known;

// Accepts [start, end) now, or stops the boot.
void platform_accept_memory(u64 start, u64 end);
