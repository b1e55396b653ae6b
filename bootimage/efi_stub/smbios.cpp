/*
 * Finds the first SMBIOS record of a type through the firmware's protocol and picks numbered
 * strings from it; a failed search gives 0, which the string lookup accepts.
 */
#include "efi_stub/apple.h"
#include "efi_stub/efi_call.h"
#include "efi_stub/protocols.h"
#include "extractor/text.h"

u64 efi_smbios_find_record(u8 type) {
    u64 smbios = 0;
    if (efi_bs_call(EFI_MEMBER(locate_protocol), efi_arg(&EFI_SMBIOS_PROTOCOL_GUID), efi_arg(0), efi_out(&smbios)) !=
        EFI_SUCCESS)
        return 0;
    u16 handle = SMBIOS_HANDLE_PI_RESERVED;
    u64 record = 0;
    if (efi_protocol_call<efi_smbios_protocol_t>(smbios, EFI_MEMBER(get_next), efi_arg(&handle), efi_arg(&type),
                                                 efi_out(&record), efi_arg(0)) != EFI_SUCCESS)
        return 0;
    return record;
}

// The strings follow the formatted area, each NUL-terminated, the set ended
// by an empty string.
const char* efi_smbios_record_string(u64 record, u8 number) {
    if (!record || number == 0) return nullptr;
    const u8* r = hw::phys<const u8>(record);
    // Byte 1 holds the length of the formatted area. With strings "A" and "BC", number 2 skips two
    // bytes to "BC", and number 3 meets the empty string and gives nullptr.
    const char* s = reinterpret_cast<const char*>(r + r[1]);
    for (u8 n = 1; n < number; n++) {
        if (!*s) return nullptr;
        s += strlen(s) + 1;
    }
    return *s ? s : nullptr;
}
