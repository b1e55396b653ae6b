// The setup program's formatter: every argument is 32 bits wide, the output
// is not bounded (every format the program uses is far shorter than the
// 1 KiB buffer of setup_printf).
#include "setup/console.h"
#include "setup/setup.h"

namespace {

constexpr int ZEROPAD = 1, SIGN = 2, PLUS = 4, SPACE = 8, LEFT = 16, SMALL = 32, SPECIAL = 64;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads a run of decimal digits and leaves the caller's pointer on the first character after it.
// No digits would yield 0, so callers test is_digit first.
int skip_atoi(const char** s) {
    int i = 0;
    while (is_digit(**s)) i = i * 10 + *((*s)++) - '0';
    return i;
}

// Collects the digits in tmp lowest first, then writes padding, sign, prefix and digits in order.
// size is the field width still unfilled: with width 6, ZEROPAD and SIGN, -42 leaves 5 after the
// sign and 3 after the two digits, giving -00042.
char* number(char* str, u32 num, unsigned base, int size, int precision, int type) {
    static const char digits[] = "0123456789ABCDEF";
    // ORing in 0x20 turns 'A' to 'F' and 'X' into lower case and leaves '0' to '9' unchanged,
    // since they already have that bit.
    char locase = (type & SMALL) ? 0x20 : 0;
    if (type & LEFT) type &= ~ZEROPAD;
    char pad = (type & ZEROPAD) ? '0' : ' ';
    char sign = 0;
    if (type & SIGN) {
        if (s32(num) < 0) {
            sign = '-';
            // Negating as unsigned also works for 0x80000000, whose magnitude does not fit in s32.
            num = 0u - num;
            size--;
        } else if (type & PLUS) {
            sign = '+';
            size--;
        } else if (type & SPACE) {
            sign = ' ';
            size--;
        }
    }
    if (type & SPECIAL) {
        if (base == 16)
            size -= 2;
        else if (base == 8)
            size--;
    }
    char tmp[32];
    int i = 0;
    if (num == 0) {
        tmp[i++] = '0';
    } else {
        while (num != 0) {
            tmp[i++] = char(digits[num % base] | locase);
            num /= base;
        }
    }
    // Precision is a minimum digit count, so a smaller one, or the -1 for none given, never cuts
    // digits off.
    if (i > precision) precision = i;
    size -= precision;
    // A padding loop that runs leaves size below zero, so the later padding loops write nothing
    // more.
    if (!(type & (ZEROPAD | LEFT)))
        while (size-- > 0) *str++ = ' ';
    if (sign) *str++ = sign;
    if (type & SPECIAL) {
        if (base == 8) {
            *str++ = '0';
        } else if (base == 16) {
            *str++ = '0';
            *str++ = char('X' | locase);
        }
    }
    if (!(type & LEFT))
        while (size-- > 0) *str++ = pad;
    while (i < precision--) *str++ = '0';
    while (i-- > 0) *str++ = tmp[i];
    while (size-- > 0) *str++ = ' ';
    return str;
}

}  // namespace

int setup_vsprintf(char* buf, const char* fmt, va_list args) {
    char* str = buf;
    // Cases that finish their own output use continue, which steps past the conversion character;
    // those that break go on to the shared number call.
    for (; *fmt; ++fmt) {
        if (*fmt != '%') {
            *str++ = *fmt;
            continue;
        }
        int flags = 0;
        for (;;) {
            ++fmt;  // also skips the first '%'
            if (*fmt == '-') flags |= LEFT;
            else if (*fmt == '+') flags |= PLUS;
            else if (*fmt == ' ') flags |= SPACE;
            else if (*fmt == '#') flags |= SPECIAL;
            else if (*fmt == '0') flags |= ZEROPAD;
            else break;
        }
        int field_width = -1;
        if (is_digit(*fmt)) {
            field_width = skip_atoi(&fmt);
        } else if (*fmt == '*') {
            ++fmt;
            field_width = va_arg(args, int);
            // A negative width argument means left alignment in its absolute value: -8 acts like
            // the flag '-' with width 8.
            if (field_width < 0) {
                field_width = -field_width;
                flags |= LEFT;
            }
        }
        int precision = -1;
        if (*fmt == '.') {
            ++fmt;
            if (is_digit(*fmt)) {
                precision = skip_atoi(&fmt);
            } else if (*fmt == '*') {
                ++fmt;
                precision = va_arg(args, int);
            }
            if (precision < 0) precision = 0;
        }
        int qualifier = -1;
        if (*fmt == 'h' || *fmt == 'l' || *fmt == 'L') {
            qualifier = *fmt;
            ++fmt;
        }

        unsigned base = 10;
        switch (*fmt) {
        case 'c':
            // The character itself takes one column, hence the decrement before the test: width 3
            // gives two spaces.
            if (!(flags & LEFT))
                while (--field_width > 0) *str++ = ' ';
            *str++ = char(va_arg(args, int));
            while (--field_width > 0) *str++ = ' ';
            continue;
        case 's': {
            const char* s = va_arg(args, const char*);
            // With no precision the -1 becomes 0xFFFFFFFF, which is in effect no limit.
            int len = int(setup_strnlen(s, u32(precision)));
            if (!(flags & LEFT))
                while (len < field_width--) *str++ = ' ';
            for (int i = 0; i < len; ++i) *str++ = *s++;
            while (len < field_width--) *str++ = ' ';
            continue;
        }
        case 'p':
            if (field_width == -1) {
                field_width = 8;
                flags |= ZEROPAD;
            }
            str = number(str, u32(pc::near(va_arg(args, void*))), 16, field_width, precision, flags);
            continue;
        case 'n':
            *va_arg(args, int*) = int(str - buf);
            continue;
        case '%':
            *str++ = '%';
            continue;
        case 'o':
            base = 8;
            break;
        case 'x':
            flags |= SMALL;
            base = 16;
            break;
        case 'X':
            base = 16;
            break;
        case 'd':
        case 'i':
            flags |= SIGN;
            break;
        case 'u':
            break;
        default:
            *str++ = '%';
            // A format that ends inside a conversion steps back, so that the loop's increment
            // lands on the terminator and not beyond it.
            if (*fmt)
                *str++ = *fmt;
            else
                --fmt;
            continue;
        }
        u32 num;
        // An 'h' argument still takes a 32-bit slot; only its low half counts, so 0xFFFF prints as
        // -1 with %d and 65535 with %u.
        if (qualifier == 'h') {
            u32 raw = va_arg(args, u32);
            num = (flags & SIGN) ? u32(s32(s16(raw))) : u32(u16(raw));
        } else {
            num = va_arg(args, u32);
        }
        str = number(str, num, base, field_width, precision, flags);
    }
    *str = '\0';
    return int(str - buf);
}

int setup_sprintf(char* buf, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    int n = setup_vsprintf(buf, fmt, args);
    va_end(args);
    return n;
}

int setup_printf(const char* fmt, ...) {
    char buf[SETUP_PRINTF_BUFFER];
    va_list args;
    va_start(args, fmt);
    int n = setup_vsprintf(buf, fmt, args);
    va_end(args);
    setup_puts(buf);
    return n;
}
