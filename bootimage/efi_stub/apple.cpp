/*
 * Handles two needs of Apple firmware: it passes the firmware's device properties to the kernel as
 * a setup_data record, and on listed models announces an operating system to the firmware.
 * efi_apply_apple_quirks checks the vendor, collects the properties, then calls apple_set_os on
 * 64-bit firmware. Missing protocols simply end the step concerned, and failures are logged
 * without stopping the boot.
 */
#include "efi_stub/apple.h"

#include "efi_stub/efi_call.h"
#include "efi_stub/memory_table.h"
#include "efi_stub/messages.h"
#include "efi_stub/protocols.h"
#include "extractor/memory.h"
#include "extractor/text.h"

namespace {

// "Apple" and its terminating zero as UTF-16.
constexpr u16 APPLE_VENDOR[] = {'A', 'p', 'p', 'l', 'e', 0};

// The models whose firmware must hear of the operating system.
constexpr char SET_OS_MODELS[8][15] = {
    "MacBookPro11,3", "MacBookPro11,5", "MacBookPro13,3", "MacBookPro14,3",
    "MacBookPro15,1", "MacBookPro15,3", "MacBookPro16,1", "MacBookPro16,4",
};

// The comparison includes the terminating zero, so a longer vendor name that merely begins with
// "Apple" does not match.
bool apple_firmware() {
    u64 vendor = efi_systab_read(EFI_MEMBER(fw_vendor));
    return vendor && memcmp(hw::phys<const void>(vendor), APPLE_VENDOR, sizeof APPLE_VENDOR) == 0;
}

efi_status_t get_all(u64 protocol, u64 buffer, u32* size) {
    return efi_protocol_call<apple_properties_protocol_t>(protocol, EFI_MEMBER(get_all), efi_arg(buffer),
                                                          efi_arg(size));
}

void collect_properties(boot_params* bp) {
    u64 protocol = 0;
    if (efi_bs_call(EFI_MEMBER(locate_protocol), efi_arg(&APPLE_PROPERTIES_PROTOCOL_GUID), efi_arg(0),
                    efi_out(&protocol)) != EFI_SUCCESS)
        return;
    if (efi_table_read<apple_properties_protocol_t>(protocol, EFI_MEMBER(version)) != APPLE_PROPERTIES_PROTOCOL_VERSION) {
        efi_log_printf(EFI_ERROR "Unsupported properties proto version\n");
        return;
    }
    u32 size = 0;
    // Called with no buffer and size 0, the firmware reports the size it needs through size; a
    // size still 0 means there is nothing to pass on.
    get_all(protocol, 0, &size);
    if (size == 0) return;
    for (;;) {
        u64 at = 0;
        // One allocation holds the setup_data header with the properties directly behind it.
        if (efi_bs_call(EFI_MEMBER(allocate_pool), efi_arg(EFI_LOADER_DATA), efi_arg(u64(size) + sizeof(setup_data)),
                        efi_out(&at)) != EFI_SUCCESS) {
            efi_log_printf(EFI_ERROR "Failed to allocate memory for 'properties'\n");
            return;
        }
        // The properties may have grown since they were counted.
        if (get_all(protocol, at + sizeof(setup_data), &size) == EFI_BUFFER_TOO_SMALL) {
            // The failed call has updated size, so the short buffer is released and a larger one
            // allocated on the next turn.
            efi_bs_call(EFI_MEMBER(free_pool), efi_arg(at));
            continue;
        }
        auto* record = hw::phys<setup_data>(at);
        record->next = 0;
        record->type = SETUP_KIND_APPLE_PROPERTIES;
        record->len = size;
        // The record now belongs to the boot parameters' list and must stay allocated, so there is
        // no free on this path.
        append_setup_data(bp, at);
        return;
    }
}

efi_status_t set_os_call(u64 function, const char* text) { return efi_call(function, efi_arg(text)); }

}  // namespace

void apple_set_os() {
    const u64 record = efi_smbios_find_record(SMBIOS_TYPE_SYSTEM_INFORMATION);
    if (!record) return;
    // The record's byte holds a string number, not text; the helper looks up the string, and null
    // ends the step.
    const char* product = efi_smbios_record_string(record, hw::phys<const u8>(record)[SMBIOS_SYSTEM_PRODUCT_NAME]);
    if (!product) return;
    bool listed = false;
    // The whole name must match, so "MacBookPro11,3" is listed but "MacBookPro11,2" is not.
    for (const char* model : SET_OS_MODELS) listed = listed || strcmp(product, model) == 0;
    if (!listed) return;

    u64 set_os = 0;
    if (efi_bs_call(EFI_MEMBER(locate_protocol), efi_arg(&APPLE_SET_OS_PROTOCOL_GUID), efi_arg(0), efi_out(&set_os)) !=
        EFI_SUCCESS)
        return;
    // The protocol version decides which calls exist: version 1 receives only the OS version,
    // while 2 and above receive the vendor first and then the version.
    const u64 version = efi_table_read<apple_set_os_protocol_t>(set_os, EFI_MEMBER(version));
    if (version >= 2 &&
        set_os_call(efi_table_read<apple_set_os_protocol_t>(set_os, EFI_MEMBER(set_os_vendor)), "Apple Inc.") !=
            EFI_SUCCESS)
        efi_log_printf(EFI_ERROR "Failed to set OS vendor via apple_set_os\n");
    if (version >= 1 &&
        set_os_call(efi_table_read<apple_set_os_protocol_t>(set_os, EFI_MEMBER(set_os_version)), "Mac OS X 10.9") !=
            EFI_SUCCESS)
        efi_log_printf(EFI_ERROR "Failed to set OS version via apple_set_os\n");
}

void efi_apply_apple_quirks(boot_params* bp) {
    if (!apple_firmware()) return;
    collect_properties(bp);
    // The set-OS protocol is 64-bit only.
    if (efi_is_64bit()) apple_set_os();
}
