// Firmware tables read directly in memory, without firmware services: the
// EFI system table and its configuration table, for 64-bit and 32-bit
// firmware, as the efi_info block of boot_params leads to them (the records
// are in <tavik/efi.h>).  Nothing here prints; callers decide what a failure
// means.
#pragma once
#include <tavik/boot_params.h>
#include <tavik/efi.h>

enum class efi_firmware_kind : int {
    efi64 = 0,
    efi32 = 1,
    none = 2,
};

constexpr int EFI_TABLES_EINVAL = -22;

efi_firmware_kind efi_kind(const boot_params* bp);

// efi_systab + 2^32 * efi_systab_hi; 0 when unset.
u64 efi_systab_address(const boot_params* bp);

// The configuration table's address and entry count.  On 64-bit firmware the
// first setup_data node of kind SETUP_KIND_EFI may substitute the address
// (not the count).  0, or -22 with the outputs untouched.
int efi_config_table_locate(const boot_params* bp, u64* table, u32* count);

// The vendor table registered under guid, the first when it appears twice;
// 0 when absent.
u64 efi_vendor_table_find(const boot_params* bp, u64 table, u32 count, efi_guid_t guid);
