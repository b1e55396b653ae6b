/*
 * Console output, pool memory and protocol installation for the harness, made through the system
 * table in st, which has to be set before the first call.
 */
#include "firmware.h"

namespace harness {

efi_system_table_64_t* st;

namespace {

void print_units(const u16* text) {
    const u64 out = st->con_out;
    call(reinterpret_cast<const efi_simple_text_output_t<u64>*>(out)->output_string, out, text);
}

}  // namespace

void print(const char* s) {
    u16 units[128];
    while (*s) {
        u32 n = 0;
        // A newline takes two units, so a round entered at n = 125 can end at 127, the last place,
        // which the terminator then takes.
        for (; *s && n < 126; s++) {
            if (*s == '\n') units[n++] = '\r';
            units[n++] = static_cast<u8>(*s);
        }
        units[n] = 0;
        print_units(units);
    }
}

void print_dec(u64 v) {
    char buf[21];
    int n = 20;
    buf[n] = 0;
    do {
        buf[--n] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
    print(buf + n);
}

u64 allocate(u64 bytes) {
    u64 at = 0;
    if (call(bs()->allocate_pool, u64(EFI_LOADER_DATA), bytes, &at) != EFI_SUCCESS) return 0;
    return at;
}

efi_status_t install(const efi_guid_t& guid, void* protocol) {
    u64 handle = 0;
    return call(bs()->install_protocol_interface, &handle, &guid, u64(0), protocol);
}

}  // namespace harness
