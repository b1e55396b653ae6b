// Apple firmware: its device properties for the kernel proper, and on a
// few MacBook Pro models the operating system announced through set-OS;
// and the SMBIOS reads that pick those models.
#pragma once
#include <tavik/boot_params.h>
#include <tavik/efi.h>

// Runs on Apple firmware only (its vendor string); never fails the boot.
void efi_apply_apple_quirks(boot_params* bp);
void apple_set_os();

// The first SMBIOS record of the type, or 0.
u64 efi_smbios_find_record(u8 type);
// String `number` (from 1) of the record's string set, or nullptr when the
// record has no such string (number 0 names none).
const char* efi_smbios_record_string(u64 record, u8 number);

constexpr u8 SMBIOS_TYPE_SYSTEM_INFORMATION = 1;
constexpr u32 SMBIOS_SYSTEM_PRODUCT_NAME = 5;   // byte of the string number
