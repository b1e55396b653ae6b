/*
 * Sends text and numbers to the serial port one character at a time, all of it through put_char,
 * which polls the port.
 */
#include "report_output.h"

namespace probe {

void put_char(char c) {
    // Waits until the transmitter can take a byte, but not forever, so a dead port cannot hang the
    // probe.
    for (int i = 0; i < 100000 && !(inb(COM1 + 5) & 0x20); i++) asm volatile("pause");
    outb(static_cast<u8>(c), COM1);
}

void put(const char* s) {
    for (; *s; s++) {
        if (*s == '\n') put_char('\r');
        put_char(*s);
    }
}

void put_hex(u64 v) {
    put("0x");
    char buf[17];
    int n = 0;
    do {
        u32 d = v & 15;
        buf[n++] = static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10);
        v >>= 4;
    } while (v);
    while (n) put_char(buf[--n]);
}

void put_hex_digits(u64 v, int digits) {
    const char* hx = "0123456789abcdef";
    for (int i = digits - 1; i >= 0; i--) put_char(hx[(v >> (4 * i)) & 15]);
}

void put_dec(u64 v) {
    char buf[21];
    int n = 0;
    // The test comes last so that zero still prints one digit.
    do {
        buf[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
    while (n) put_char(buf[--n]);
}

void field(const char* name, u64 value) {
    put("PROBE:");
    put(name);
    put("=");
    put_hex(value);
    put("\n");
}

}  // namespace probe
