/*
 * Derives the Secure Boot state from firmware variables and provides the GetVariable wrapper that
 * the random seed code also uses. The state is decided in steps, from SecureBoot through SetupMode
 * to the MokSBStateRT override, and the first one that settles it returns.
 */
#include "efi_stub/secure_boot.h"

#include "efi_stub/efi_call.h"
#include "efi_stub/messages.h"
#include "efi_stub/protocols.h"

namespace {

constexpr u16 SECURE_BOOT[] = {'S', 'e', 'c', 'u', 'r', 'e', 'B', 'o', 'o', 't', 0};
constexpr u16 SETUP_MODE[] = {'S', 'e', 't', 'u', 'p', 'M', 'o', 'd', 'e', 0};
constexpr u16 MOK_SB_STATE_RT[] = {'M', 'o', 'k', 'S', 'B', 'S', 't', 'a', 't', 'e', 'R', 'T', 0};

// A one-byte variable; a longer one fails with EFI_BUFFER_TOO_SMALL.
efi_status_t read_byte(const u16* name, const efi_guid_t& vendor, u32* attributes, u8* value) {
    u64 size = sizeof *value;
    return efi_read_variable(name, vendor, attributes, &size, value);
}

}  // namespace

efi_status_t efi_read_variable(const u16* name, const efi_guid_t& vendor, u32* attributes, u64* size, void* data) {
    return efi_rt_call(EFI_MEMBER(get_variable), efi_arg(name), efi_arg(&vendor), efi_arg(attributes), efi_arg(size),
                       efi_arg(data));
}

efi_secureboot_mode efi_read_secure_boot_state() {
    u8 secure_boot = 0, setup_mode = 0;
    efi_status_t status = read_byte(SECURE_BOOT, EFI_GLOBAL_VARIABLE_GUID, nullptr, &secure_boot);
    // A missing variable means firmware without Secure Boot, hence disabled; other errors leave
    // the state unknown.
    if (status == EFI_NOT_FOUND) return efi_secureboot_mode_disabled;
    if (status != EFI_SUCCESS) {
        efi_log_printf(EFI_ERROR "Could not determine UEFI Secure Boot status.\n");
        return efi_secureboot_mode_unknown;
    }
    // An unreadable SetupMode counts as 0, leaving the decision to SecureBoot.
    if (read_byte(SETUP_MODE, EFI_GLOBAL_VARIABLE_GUID, nullptr, &setup_mode) != EFI_SUCCESS) setup_mode = 0;
    // In setup mode the firmware does not enforce signatures, so SecureBoot 1 with SetupMode 1
    // still gives disabled.
    if (secure_boot == 0 || setup_mode == 1) return efi_secureboot_mode_disabled;

    // Another vendor's volatile switch turns Secure Boot off for this boot.
    u8 moksb = 0;
    u32 attributes = 0;
    // A volatile variable does not survive a reset, so it was set during this boot. A stored one
    // with value 1 is ignored, and the result stays enabled.
    if (read_byte(MOK_SB_STATE_RT, MOK_VARIABLE_VENDOR_GUID, &attributes, &moksb) == EFI_SUCCESS &&
        !(attributes & EFI_VARIABLE_NON_VOLATILE) && moksb == 1)
        return efi_secureboot_mode_disabled;

    efi_log_printf(EFI_INFO "UEFI Secure Boot is enabled.\n");
    return efi_secureboot_mode_enabled;
}
