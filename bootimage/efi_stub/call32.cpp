/*
 * Spreads the eight slots at s over the thunk's separate parameters.
 */
#include "efi_stub/efi_call.h"

u32 efi_call_firmware32(u32 function, const u32* s) {
    return efi_call_thunk32(function, s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7]);
}
