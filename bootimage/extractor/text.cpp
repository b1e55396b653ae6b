#include "extractor/text.h"

extern "C" int memcmp(const void* a, const void* b, size_t n) {
    const u8* x = static_cast<const u8*>(a);
    const u8* y = static_cast<const u8*>(b);
    for (size_t i = 0; i < n; i++)
        if (x[i] != y[i]) return 1;
    return 0;
}

extern "C" int strcmp(const char* a, const char* b) {
    const u8* x = reinterpret_cast<const u8*>(a);
    const u8* y = reinterpret_cast<const u8*>(b);
    for (size_t i = 0;; i++) {
        if (x[i] != y[i]) return int(x[i]) - int(y[i]);
        if (x[i] == 0) return 0;
    }
}

extern "C" int strncmp(const char* a, const char* b, size_t n) {
    const u8* x = reinterpret_cast<const u8*>(a);
    const u8* y = reinterpret_cast<const u8*>(b);
    for (size_t i = 0; i < n; i++) {
        if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
        if (x[i] == 0) break;
    }
    return 0;
}

extern "C" size_t strnlen(const char* s, size_t max) {
    size_t n = 0;
    while (n < max && s[n]) n++;
    return n;
}

extern "C" size_t strlen(const char* s) {
    size_t n = 0;
    while (s[n]) n++;
    return n;
}

extern "C" char* strstr(const char* haystack, const char* needle) {
    size_t ln = strlen(needle);
    if (ln == 0) return const_cast<char*>(haystack);
    size_t lh = strlen(haystack);
    for (size_t p = 0; lh - p >= ln; p++)
        if (memcmp(haystack + p, needle, ln) == 0) return const_cast<char*>(haystack + p);
    return nullptr;
}

extern "C" char* strchr(const char* s, int c) {
    const char wanted = static_cast<char>(c);
    for (;; s++) {
        if (*s == wanted) return const_cast<char*>(s);
        if (*s == 0) return nullptr;
    }
}

u32 parse_u32_decimal(const char* s) {
    u32 v = 0;
    for (; *s >= '0' && *s <= '9'; s++) v = v * 10 + u32(*s - '0');
    return v;
}

namespace {

// Not below any base, so a byte that is no digit (the terminating NUL among
// them) ends the number whatever base a caller passes.
constexpr u32 NOT_A_DIGIT = ~u32(0);

// Value of a candidate digit: '0'-'9' and the letters a-f in either case.
u32 digit_value(char ch) {
    u8 c = static_cast<u8>(ch);
    if (c >= '0' && c <= '9') return c - '0';
    u8 folded = c | 0x20;
    if (folded >= 'a' && folded <= 'f') return folded - 'a' + 10;
    return NOT_A_DIGIT;
}

bool is_hex_digit(char c) { return digit_value(c) < 16; }

// Picks the base and steps over a "0x" prefix where the rules call for one.
const char* apply_prefix(const char* s, u32* base) {
    if (*base == 0) {
        if (s[0] == '0') {
            *base = ((s[1] | 0x20) == 'x' && is_hex_digit(s[2])) ? 16 : 8;
        } else {
            *base = 10;
        }
    }
    if (*base == 16 && s[0] == '0' && (s[1] | 0x20) == 'x') s += 2;
    return s;
}

}  // namespace

u64 parse_u64_prefixed(const char* s, char** end, u32 base) {
    s = apply_prefix(s, &base);
    u64 value = 0;
    for (u32 d; (d = digit_value(*s)) < base; s++) value = value * base + d;
    if (end) *end = const_cast<char*>(s);
    return value;
}

s64 parse_s64_prefixed(const char* s, char** end, u32 base) {
    if (*s == '-') return static_cast<s64>(0 - parse_u64_prefixed(s + 1, end, base));
    return static_cast<s64>(parse_u64_prefixed(s, end, base));
}

int parse_u64_strict(const char* s, u32 base, u64* result) {
    if (*s == '+') s++;
    s = apply_prefix(s, &base);
    u64 value = 0;
    size_t digits = 0;
    bool overflow = false;
    for (u32 d; (d = digit_value(*s)) < base; s++, digits++) {
        // Below 2^60 no base up to 16 can overflow; the division is only
        // needed near the top.  Wider bases always take the exact test so
        // that no wrapped value is reported as a success.
        if ((value > (u64(1) << 60) - 1 || base > 16) && value > (~u64(0) - d) / base) overflow = true;
        value = value * base + d;
    }
    if (overflow) return TEXT_ERANGE;
    if (digits == 0) return TEXT_EINVAL;
    if (*s == '\n') s++;
    if (*s != 0) return TEXT_EINVAL;
    *result = value;
    return 0;
}
