/*
 * Formats text for vsnprintf and snprintf without any other library than the string helpers. The
 * main loop copies plain characters and parses each conversion into flags, width, precision and
 * length, then hands the argument to put_number, put_bytes or put_wide. These write through a
 * shared sink, which goes on counting after the buffer is full, so the result is the length of the
 * complete output. Wide text is UTF-16 and comes out as UTF-8.
 */
#include "extractor/format.h"

#include "extractor/text.h"

namespace {

constexpr u32 FMT_LEFT = 1u << 0;
constexpr u32 FMT_PLUS = 1u << 1;
constexpr u32 FMT_SPACE = 1u << 2;
constexpr u32 FMT_ALT = 1u << 3;
constexpr u32 FMT_ZERO = 1u << 4;
constexpr u32 FMT_SMALL = 1u << 5;
constexpr u32 FMT_SIGNED = 1u << 6;

enum class length_mod { none, h, hh, l, ll };

constexpr char hex_digits[] = "0123456789ABCDEF";
constexpr s64 WIDE_NO_LIMIT = 0x7FFFFFFF;
constexpr int SCRATCH_DIGITS = 22;  // 2^64 - 1 in octal

// Positions count every byte of the complete output in 64 bits, so that a
// huge width or precision can neither wrap the count nor move a store.
struct sink {
    char* buf;
    size_t size;
    // May run past size: stores then stop, but the count goes on and becomes the return value.
    u64 pos;
};

void put(sink& o, char c) {
    if (o.pos < o.size) o.buf[o.pos] = c;
    o.pos++;
}

// n copies of c; only the positions inside the buffer are visited.
void put_repeat(sink& o, char c, s64 n) {
    // Callers pass differences such as width - len unchecked; a field that is already full gives a
    // negative n and no padding.
    if (n <= 0) return;
    u64 end = o.pos + static_cast<u64>(n);
    for (u64 i = o.pos; i < end && i < o.size; i++) o.buf[i] = c;
    o.pos = end;
}

// x / 10000 for any 32-bit x, by reciprocal.
u32 div10000(u32 x) { return static_cast<u32>((u64(x) * 0xD1B71759ull) >> 45); }
// x / 10 for x < 10000, by reciprocal.
u32 div10(u32 x) { return (x * 0xCCCDu) >> 19; }

// Decimal digits of v, least significant first, without a division
// instruction: the four 16-bit parts of v are weighted by the base-10000
// expansions of 2^16, 2^32 and 2^48 and then carried into five groups of
// four digits.  Returns the number of digits (0 for v == 0).
int decimal_digits(u64 v, char* out) {
    u32 a0 = v & 0xFFFF, a1 = (v >> 16) & 0xFFFF, a2 = (v >> 32) & 0xFFFF, a3 = static_cast<u32>(v >> 48);
    u32 g[5];
    // The weights are the base-10000 digits of the powers: 2^16 is 6|5536, 2^32 is 42|9496|7296
    // and 2^48 is 281|4749|7671|0656. For v = 65536 only a1 is 1, so g[0] is 5536 and g[1] is 6.
    // The largest possible g[0], 13489 * 65535, still fits 32 bits.
    g[0] = 656 * a3 + 7296 * a2 + 5536 * a1 + a0;
    g[1] = 7671 * a3 + 9496 * a2 + 6 * a1;
    g[2] = 4749 * a3 + 42 * a2;
    g[3] = 281 * a3;
    g[4] = 0;
    // Leaves g[0] to g[3] below 10000, as div10 requires. g[4] takes the last carry and is at most
    // 1844, the top group of 2^64 - 1.
    for (int i = 0; i < 4; i++) {
        u32 carry = div10000(g[i]);
        g[i] -= carry * 10000;
        g[i + 1] += carry;
    }
    int n = 0;
    for (int i = 0; i < 5; i++) {
        u32 x = g[i];
        // Each group gives exactly four digits, zeros included, so the next group lands at the
        // right place. That stores 20 characters before the leading zeros are trimmed, and out
        // must have room for them.
        for (int k = 0; k < 4; k++) {
            u32 q = div10(x);
            out[n++] = static_cast<char>('0' + (x - q * 10));
            x = q;
        }
    }
    while (n > 0 && out[n - 1] == '0') n--;
    return n;
}

int shifted_digits(u64 v, int shift, bool small, char* out) {
    u32 mask = (1u << shift) - 1;
    int n = 0;
    for (; v; v >>= shift) {
        char d = hex_digits[v & mask];
        // Setting bit 0x20 turns 'A' to 'F' into lower case and leaves '0' to '9' alone, because
        // they already have it set.
        out[n++] = small ? static_cast<char>(d | 0x20) : d;
    }
    return n;
}

// Emits spaces, sign, prefix, zeros, digits and trailing spaces, in that order; precision ends up
// as the digit count with its zeros. "%+06d" of 42 reserves one column for the sign, raises
// precision from 2 to the remaining 5 and prints "+00042".
void put_number(sink& o, u64 value, int base, s64 width, s64 precision, u32 flags) {
    if (base == 10) flags &= ~FMT_ALT;
    char sign = 0;
    if (flags & FMT_SIGNED) {
        if (static_cast<s64>(value) < 0) {
            sign = '-';
            // Unsigned negation also works for the lowest s64, whose magnitude has no signed form.
            value = 0 - value;
        } else if (flags & FMT_PLUS) {
            sign = '+';
        } else if (flags & FMT_SPACE) {
            sign = ' ';
        }
    }
    if (sign) width--;

    char digits[SCRATCH_DIGITS];
    int ndigits = base == 10  ? decimal_digits(value, digits)
                  : base == 8 ? shifted_digits(value, 3, false, digits)
                              : shifted_digits(value, 4, flags & FMT_SMALL, digits);

    // A value of 0 yields no digits, so this default of 1 is what prints its "0". An explicit
    // precision of 0 prints nothing for it.
    if (precision < 0) precision = 1;
    if (precision < ndigits) precision = ndigits;
    const char* prefix = nullptr;
    if (flags & FMT_ALT) {
        // The octal marker is one more leading zero, added only when precision has not already put
        // one there: 8 prints as "010".
        if (base == 8 && precision == ndigits) precision++;
        if (base == 16 && precision > 0) {
            prefix = (flags & FMT_SMALL) ? "0x" : "0X";
            width -= 2;
        }
    }
    // Comes after sign and prefix have taken their columns, so the zeros stand between them and
    // the digits.
    if ((flags & FMT_ZERO) && precision < width) precision = width;

    if (!(flags & FMT_LEFT)) put_repeat(o, ' ', width - precision);
    if (sign) put(o, sign);
    if (prefix) {
        put(o, prefix[0]);
        put(o, prefix[1]);
    }
    put_repeat(o, '0', precision - ndigits);
    for (int i = ndigits; i > 0; i--) put(o, digits[i - 1]);
    if (flags & FMT_LEFT) put_repeat(o, ' ', width - precision);
}

// Takes a length and does not look for a terminator, so "%c" with 0 puts out a real NUL byte.
void put_bytes(sink& o, const char* s, size_t n, s64 width, u32 flags) {
    s64 len = static_cast<s64>(n);
    if (!(flags & FMT_LEFT)) put_repeat(o, ' ', width - len);
    for (size_t i = 0; i < n; i++) put(o, s[i]);
    if (flags & FMT_LEFT) put_repeat(o, ' ', width - len);
}

bool is_high_surrogate(u16 u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low_surrogate(u16 u) { return u >= 0xDC00 && u <= 0xDFFF; }

// One code point from a UTF-16 text whose first unit is not 0.  Unpaired
// surrogates become U+FFFD and consume one unit.
const u16* decode_utf16(const u16* s, u32* cp) {
    u16 u = s[0];
    if (is_high_surrogate(u)) {
        // Reading s[1] is allowed because s[0] is not 0, so at worst this is the terminator. The
        // pair D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
        if (is_low_surrogate(s[1])) {
            *cp = 0x10000 + ((u32(u) - 0xD800) << 10) + (u32(s[1]) - 0xDC00);
            return s + 2;
        }
        *cp = 0xFFFD;
    } else if (is_low_surrogate(u)) {
        *cp = 0xFFFD;
    } else {
        *cp = u;
    }
    return s + 1;
}

int utf8_length(u32 cp) { return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4; }

// A character of several bytes goes in whole, together with the final
// terminator, or not at all: truncated output never ends inside a sequence.
void put_utf8(sink& o, u32 cp, int n) {
    if (n == 1) {
        put(o, static_cast<char>(cp));
        return;
    }
    // Strictly less, to leave a byte for the terminator. With size 4 and pos 1, a three-byte
    // character is refused and buf[1] becomes the NUL.
    if (o.pos + n < o.size) {
        u8 lead = n == 2 ? 0xC0 : n == 3 ? 0xE0 : 0xF0;
        // The lead byte carries the top bits and each following byte six more: U+20AC becomes E2
        // 82 AC.
        o.buf[o.pos] = static_cast<char>(lead | (cp >> (6 * (n - 1))));
        for (int k = 1; k < n; k++)
            o.buf[o.pos + k] = static_cast<char>(0x80 | ((cp >> (6 * (n - 1 - k))) & 0x3F));
    } else if (o.pos < o.size) {
        o.buf[o.pos] = 0;
    }
    // Advances by the full length even when nothing was stored. pos is then at or past size, so no
    // later character can land behind the early NUL.
    o.pos += n;
}

// Bytes of UTF-8 that the text gives within limit, counted before anything is
// written so that the width can pad in front.  No unit at or after the point
// where the limit is reached is read.
s64 utf8_count(const u16* s, s64 limit) {
    s64 count = 0;
    while (count < limit && *s) {
        // A pair needs four bytes: with room for exactly three, stop.
        if (is_high_surrogate(*s) && count + 3 == limit) break;
        u32 cp;
        const u16* next = decode_utf16(s, &cp);
        int n = utf8_length(cp);
        // A character that would cross the limit is left out whole: two three-byte characters
        // under a limit of 4 count as 3.
        if (count + n > limit) break;
        count += n;
        s = next;
    }
    return count;
}

void put_wide(sink& o, const u16* s, s64 limit, s64 width, u32 flags) {
    s64 count = utf8_count(s, limit);
    if (!(flags & FMT_LEFT)) put_repeat(o, ' ', width - count);
    // Runs on the byte count, not on the terminator, since a precision may end the text early.
    // Both passes decode alike, so written meets count exactly.
    for (s64 written = 0; written < count;) {
        u32 cp;
        s = decode_utf16(s, &cp);
        int n = utf8_length(cp);
        put_utf8(o, cp, n);
        written += n;
    }
    if (flags & FMT_LEFT) put_repeat(o, ' ', width - count);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A run of decimal digits, accumulated modulo 2^32 and read as signed.
s32 read_count(const char*& p) {
    u32 v = 0;
    while (is_digit(*p)) v = v * 10 + u32(*p++ - '0');
    return static_cast<s32>(v);
}

}  // namespace

extern "C" int vsnprintf(char* buffer, size_t size, const char* format, va_list ap) {
    sink o{buffer, size, 0};
    va_list args;
    // Arguments are drawn from a copy, so the caller's ap is not advanced.
    va_copy(args, ap);

    const char* p = format;
    while (*p) {
        if (*p != '%') {
            put(o, *p++);
            continue;
        }
        if (p[1] == '%') {
            put(o, '%');
            p += 2;
            continue;
        }
        p++;

        u32 flags = 0;
        for (bool more = true; more;) {
            switch (*p) {
            case '-': flags |= FMT_LEFT; break;
            case '+': flags |= FMT_PLUS; break;
            case ' ': flags |= FMT_SPACE; break;
            case '#': flags |= FMT_ALT; break;
            case '0': flags |= FMT_ZERO; break;
            // Here continue goes to the loop test, which ends the loop without stepping over the
            // character that is not a flag.
            default: more = false; continue;
            }
            p++;
        }

        s64 width = 0;
        if (is_digit(*p)) {
            width = read_count(p);
        } else if (*p == '*') {
            p++;
            s32 w = va_arg(args, int);
            if (w < 0) {
                flags |= FMT_LEFT;
                // Widened before negating, because the lowest int has no positive 32-bit
                // counterpart.
                width = -static_cast<s64>(w);
            } else {
                width = w;
            }
        }
        // Has to wait until the width is read, since a negative '*' width also sets FMT_LEFT.
        if (flags & FMT_LEFT) flags &= ~FMT_ZERO;

        s64 precision = -1;  // none
        if (*p == '.') {
            p++;
            if (is_digit(*p)) {
                precision = read_count(p);
            } else if (*p == '*') {
                p++;
                precision = va_arg(args, int);
            } else {
                precision = 0;
            }
            if (precision < 0) precision = -1;
            // An explicit precision overrides zero padding: "%05.3d" of 7 prints two spaces and
            // "007".
            if (precision >= 0) flags &= ~FMT_ZERO;
        }

        length_mod len = length_mod::none;
        if (*p == 'h' || *p == 'l') {
            bool h = *p == 'h';
            p++;
            if (*p == (h ? 'h' : 'l')) {
                p++;
                len = h ? length_mod::hh : length_mod::ll;
            } else {
                len = h ? length_mod::h : length_mod::l;
            }
        }

        int base = 10;
        switch (*p) {
        case 'c': {
            p++;
            u32 arg = static_cast<u32>(va_arg(args, int));
            if (len == length_mod::l) {
                // The second unit ends the text, so that a lone high surrogate finds something to
                // look at. An argument of 0 is an empty text and gives only padding.
                const u16 unit[2] = {static_cast<u16>(arg), 0};
                put_wide(o, unit, WIDE_NO_LIMIT, width, flags);
            } else {
                const char ch = static_cast<char>(arg);
                put_bytes(o, &ch, 1, width, flags);
            }
            continue;
        }
        case 's': {
            p++;
            const void* arg = va_arg(args, const void*);
            // A null wide string falls through to the narrow branch and gets the same "(null)"
            // text.
            if (arg && len == length_mod::l) {
                put_wide(o, static_cast<const u16*>(arg), precision < 0 ? WIDE_NO_LIMIT : precision, width, flags);
                continue;
            }
            const char* s = static_cast<const char*>(arg);
            // The placeholder is shown whole or not at all; a precision below its six characters
            // gives an empty string.
            if (!s) s = (precision < 0 || precision >= 6) ? "(null)" : "";
            // With a precision the text needs no terminator, as strnlen stops after that many
            // bytes.
            size_t n = precision < 0 ? strlen(s) : strnlen(s, static_cast<size_t>(precision));
            put_bytes(o, s, n, width, flags);
            continue;
        }
        case 'p': {
            p++;
            u64 v = reinterpret_cast<uptr>(va_arg(args, void*));
            if (precision < 0) precision = 16;
            put_number(o, v, 16, width, precision, flags | FMT_SMALL);
            continue;
        }
        case 'd':
        case 'i': flags |= FMT_SIGNED; break;
        case 'u': break;
        case 'o': base = 8; break;
        case 'x': flags |= FMT_SMALL; base = 16; break;
        case 'X': base = 16; break;
        default: goto done;  // unsupported: the output ends here
        }
        p++;

        u64 v;
        if (len == length_mod::l || len == length_mod::ll)
            v = va_arg(args, unsigned long long);
        else
            v = va_arg(args, unsigned int);
        // Types shorter than int arrive promoted, so the value is cut back to its own width and
        // then extended: 0xFF prints as -1 with "%hhd" and as 255 with "%hhu".
        if (flags & FMT_SIGNED) {
            switch (len) {
            case length_mod::none: v = static_cast<u64>(static_cast<s64>(static_cast<s32>(v))); break;
            case length_mod::h: v = static_cast<u64>(static_cast<s64>(static_cast<s16>(v))); break;
            case length_mod::hh: v = static_cast<u64>(static_cast<s64>(static_cast<s8>(v))); break;
            default: break;
            }
        } else {
            switch (len) {
            case length_mod::none: v = static_cast<u32>(v); break;
            case length_mod::h: v = static_cast<u16>(v); break;
            case length_mod::hh: v = static_cast<u8>(v); break;
            default: break;
            }
        }
        put_number(o, v, base, width, precision, flags);
    }
done:
    va_end(args);
    // Terminates after the last character or in the last byte, whichever comes first. A size of 0
    // leaves the buffer untouched.
    if (size > 0) buffer[o.pos < size - 1 ? o.pos : size - 1] = 0;
    // The 64-bit count is capped to fit an int. A result of size or more tells the caller that the
    // output was cut.
    return o.pos > u64(FORMAT_RESULT_MAX) ? FORMAT_RESULT_MAX : static_cast<int>(o.pos);
}

extern "C" int snprintf(char* buffer, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = vsnprintf(buffer, size, format, args);
    va_end(args);
    return n;
}
