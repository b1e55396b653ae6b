/*
 * Splits command-line text into arguments and reads sizes, integer lists and comma-separated
 * words. A class table built at compile time decides what white space is, and next_arg relies on
 * it both to end an argument and to find the following one. A caller walks a line by passing
 * next_arg's result back in until it points at the NUL. get_options takes its items from
 * get_option and expands the ranges itself.
 */
#include "extractor/args.h"

#include "extractor/text.h"

namespace {

constexpr u8 CHAR_CLASS_SPACE = 0x20;

// Class bits per byte.  Only the white-space bit is used by the image.
struct char_class_table {
    u8 bits[256];
};

constexpr char_class_table make_char_classes() {
    char_class_table t{};
    for (int c = 0x09; c <= 0x0D; c++) t.bits[c] = CHAR_CLASS_SPACE;
    t.bits[0x20] = CHAR_CLASS_SPACE;
    t.bits[0xA0] = CHAR_CLASS_SPACE;  // no-break space of Latin-1
    return t;
}

constexpr char_class_table char_classes = make_char_classes();

}  // namespace

bool char_is_space(u8 c) { return char_classes.bits[c] & CHAR_CLASS_SPACE; }

char* skip_spaces(const char* s) {
    while (char_is_space(static_cast<u8>(*s))) s++;
    return const_cast<char*>(s);
}

char* next_arg(char* args, char** param, char** value) {
    bool in_quote = false, quoted = false;
    if (*args == '"') {
        args++;
        in_quote = quoted = true;
    }

    // For name="a b" rest, equals becomes 4 and the scan stops at 10, the space after the closing
    // quote, because the space at 7 is inside quotes. The value then loses both quotes and reads a
    // b.
    size_t i = 0, equals = 0;
    for (; args[i]; i++) {
        if (char_is_space(static_cast<u8>(args[i])) && !in_quote) break;
        // An '=' as the first byte never splits: "=x" is a name.
        if (equals == 0 && args[i] == '=') equals = i;
        if (args[i] == '"') in_quote = !in_quote;
    }

    *param = args;
    if (equals == 0) {
        *value = nullptr;
    } else {
        args[equals] = 0;
        *value = args + equals + 1;
        if (**value == '"') {
            (*value)++;
            if (args[i - 1] == '"') args[i - 1] = 0;
        }
    }
    // After a lone opening quote i is 0, and args[i - 1] would lie before *param.
    if (quoted && i > 0 && args[i - 1] == '"') args[i - 1] = 0;

    char* next = args + i;
    if (*next) *next++ = 0;
    return skip_spaces(next);
}

u64 memparse(const char* s, char** end) {
    char* stop;
    u64 size = parse_u64_prefixed(s, &stop, 0);
    int shift = 0;
    // Setting bit 0x20 folds 'K' (0x4B) onto 'k' (0x6B), so one case serves both.
    switch (*stop | 0x20) {
    case 'k': shift = 10; break;
    case 'm': shift = 20; break;
    case 'g': shift = 30; break;
    case 't': shift = 40; break;
    case 'p': shift = 50; break;
    case 'e': shift = 60; break;
    default: break;
    }
    if (shift) {
        size <<= shift;
        stop++;
    }
    if (end) *end = stop;
    return size;
}

int get_option(char** str, int* value) {
    char* cur = str ? *str : nullptr;
    if (!cur || !*cur) return 0;
    char* end;
    s64 v = parse_s64_prefixed(cur, &end, 0);
    if (value) *value = static_cast<int>(v);
    *str = end;
    // Nothing but perhaps a '-' was used. *value and *str are already written by now, so callers
    // must go by the return value.
    if (end == cur + (*cur == '-' ? 1 : 0)) return 0;
    if (*end == ',') {
        (*str)++;
        return 2;
    }
    if (*end == '-') return 3;
    return 1;
}

char* get_options(const char* str, int nints, int* ints) {
    char* s = const_cast<char*>(str);
    const bool counting = nints == 0;
    s64 i = 1;
    while (counting || i < nints) {
        // When only counting, ints[0] takes each item as scratch until the count replaces it at
        // the end.
        int* target = counting ? &ints[0] : &ints[i];
        int r = get_option(&s, target);
        if (r == 0) break;
        if (r == 3) {
            s++;  // over the '-'; the upper bound is read again as the next item
            const s64 lower = *target;
            const s64 upper = static_cast<int>(parse_s64_prefixed(s, nullptr, 0));
            const s64 inc = upper - lower;
            if (!counting) {
                s64 room = nints - i;
                s64 n = 0;
                // For "5-8" this stores 5, 6 and 7; the 8 is still in the text, and the next round
                // stores and counts it.
                for (s64 v = lower; v < upper && n < room; v++, n++) target[n] = static_cast<int>(v);
            }
            // A falling range such as "8-5" ends the parse, and its first number is not counted.
            if (inc < 0) break;
            i += inc;
            // A range wider than the array counts only the values it stored.
            if (!counting && i > nints) i = nints;
            continue;
        }
        i++;
        if (r == 1) break;
    }
    s64 count = i - 1;
    ints[0] = count > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(count);
    return s;
}

bool option_list_contains(const char* list, const char* word) {
    size_t len = strlen(word);
    for (const char* item = list; *item;) {
        // A match over len bytes shows that the item has no NUL among them, so item[len] is still
        // within the text.
        if (strncmp(item, word, len) == 0 && (item[len] == 0 || item[len] == ',')) return true;
        const char* comma = strchr(item, ',');
        if (!comma) break;
        item = comma + 1;
    }
    return false;
}
