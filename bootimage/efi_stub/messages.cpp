#include "efi_stub/messages.h"

#include <stdarg.h>

#include "efi_stub/efi_call.h"
#include "extractor/format.h"

efi_status_t efi_console_puts_utf16(const u16* text) {
    u64 con_out = efi_systab_read(EFI_MEMBER(con_out));
    return efi_protocol_call<efi_simple_text_output_t>(con_out, EFI_MEMBER(output_string), efi_arg(text));
}

namespace {

u32 leading_ones(u8 byte) {
    u32 k = 0;
    while (k < 8 && (byte & (0x80u >> k))) k++;
    return k;
}

// Decodes the UTF-8 sequence at s whose lead byte has k leading ones (2 to
// 4).  Returns the code point, or -1 when the sequence is not accepted:
// a continuation byte outside 0x80..0xBF (a NUL among them, so decoding
// never reads past the end), a value above 0x10FFFF, a surrogate, or an
// overlong form.
s32 decode_sequence(const u8* s, u32 k) {
    u32 value = s[0] & (0x7Fu >> k);
    for (u32 i = 1; i < k; i++) {
        if (s[i] < 0x80 || s[i] > 0xBF) return -1;
        value = value * 64 + (s[i] & 0x3F);
    }
    if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return -1;
    u32 needed = (value > 0x7F) + (value > 0x7FF) + (value > 0xFFFF);
    if (needed != k - 1) return -1;
    return static_cast<s32>(value);
}

}  // namespace

void efi_console_puts(const char* text) {
    u16 buffer[EFI_CONSOLE_CHUNK_UNITS];
    u32 n = 0;
    const u8* p = reinterpret_cast<const u8*>(text);
    while (*p) {
        if (*p == '\n') buffer[n++] = '\r';
        u32 k = leading_ones(*p);
        s32 value = (k >= 2 && k <= 4) ? decode_sequence(p, k) : -1;
        if (value < 0) {
            buffer[n++] = *p;
            p++;
        } else {
            p += k;
            if (value <= 0xFFFF) {
                buffer[n++] = static_cast<u16>(value);
            } else {
                buffer[n++] = static_cast<u16>(0xD800 + ((value - 0x10000) >> 10));
                buffer[n++] = static_cast<u16>(0xDC00 + (value & 0x3FF));
            }
        }
        // One character adds at most two units: 126 units leave room for
        // the last character's second unit and the NUL.
        if (*p == 0 || n > EFI_CONSOLE_CHUNK_UNITS - 3) {
            buffer[n] = 0;
            efi_console_puts_utf16(buffer);
            n = 0;
        }
    }
}

int efi_log_printf(const char* format, ...) {
    bool levelled = format[0] == 0x01 && format[1] >= '0' && format[1] <= '7';
    s32 level = levelled ? format[1] - '0' : -1;
    if (efi_loglevel <= level) return 0;
    if (levelled) efi_console_puts("EFI stub: ");
    if (format[0] == 0x01 && (levelled || format[1] == 'c')) format += 2;

    char buffer[EFI_MESSAGE_BUFFER];
    va_list args;
    va_start(args, format);
    int length = vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    efi_console_puts(buffer);
    if (length > static_cast<int>(EFI_MESSAGE_BUFFER - 1)) {
        efi_console_puts("[Message truncated]\n");
        return -1;
    }
    return length;
}
