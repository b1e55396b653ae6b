// Whether the firmware booted the image under UEFI Secure Boot, from its
// variables; and the stub's one reader of firmware variables.
#pragma once
#include <tavik/efi.h>

// The value stored in boot_params.secure_boot.
enum efi_secureboot_mode : u8 {
    efi_secureboot_mode_unset = 0,      // not determined: the stub asks the firmware
    efi_secureboot_mode_unknown = 1,
    efi_secureboot_mode_disabled = 2,
    efi_secureboot_mode_enabled = 3,
};

constexpr u32 EFI_VARIABLE_NON_VOLATILE = 1;

// GetVariable: *size in (room) and out (bytes of the variable).
efi_status_t efi_read_variable(const u16* name, const efi_guid_t& vendor, u32* attributes, u64* size, void* data);

// unknown, disabled or enabled.
efi_secureboot_mode efi_read_secure_boot_state();
