/*
 * Gives the setup code its own memory, string and number-parsing helpers, which work only on the
 * caller's buffers and keep no state.
 */
#include "setup/setup.h"

void setup_memset(void* dst, int c, u32 n) {
    u8* d = static_cast<u8*>(dst);
    while (n--) *d++ = static_cast<u8>(c);
}

void setup_memcpy(void* dst, const void* src, u32 n) {
    // Copies upwards, so overlapping blocks come out right only when dst lies below src.
    u8* d = static_cast<u8*>(dst);
    const u8* s = static_cast<const u8*>(src);
    while (n--) *d++ = *s++;
}

int setup_strcmp(const char* a, const char* b) {
    const u8* x = reinterpret_cast<const u8*>(a);
    const u8* y = reinterpret_cast<const u8*>(b);
    while (*x || *y) {
        // The terminator is compared too: when one string ends first, its 0 differs from the
        // other's byte, so neither pointer runs past its end.
        if (*x != *y) return *x - *y;
        x++;
        y++;
    }
    return 0;
}

int setup_strncmp(const char* a, const char* b, u32 n) {
    const u8* x = reinterpret_cast<const u8*>(a);
    const u8* y = reinterpret_cast<const u8*>(b);
    for (; n; n--, x++, y++) {
        if (*x != *y) return *x < *y ? -1 : 1;
        if (!*x) return 0;
    }
    return 0;
}

u32 setup_strnlen(const char* s, u32 max) {
    u32 n = 0;
    while (n < max && s[n]) n++;
    return n;
}

namespace {

// A digit's value, or 16 for anything that is not a hexadecimal digit.
unsigned digit_value(char c) {
    if (c >= '0' && c <= '9') return unsigned(c - '0');
    char l = char(c | 0x20);
    if (l >= 'a' && l <= 'f') return unsigned(l - 'a' + 10);
    return 16;
}

}  // namespace

// base is 0 (detect from the prefix) or at most 16, since digit_value's 16 is what stops the loop
// at the terminator. "0x1F" with base 0 gives 1, then 1 * 16 + 15 = 31. Overflow wraps modulo
// 2^64.
u64 setup_strtoull(const char* s, char** end, unsigned base) {
    if (base == 0) {
        if (s[0] == '0' && (s[1] | 0x20) == 'x' && digit_value(s[2]) < 16)
            base = 16;
        else if (s[0] == '0')
            base = 8;
        else
            base = 10;
    }
    if (base == 16 && s[0] == '0' && (s[1] | 0x20) == 'x') s += 2;
    u64 v = 0;
    for (unsigned d; (d = digit_value(*s)) < base; s++) v = v * base + d;
    if (end) *end = const_cast<char*>(s);
    return v;
}
