#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "host/text_names.h"

namespace {

constexpr char CANARY = '\x5A';

// Output of one formatter into a buffer of the given size, with canaries
// around it so that a store outside [0, size) shows.
struct Formatted {
    int result;
    std::string bytes;  // the whole buffer, size bytes
};

template <typename... A>
Formatted ours(size_t size, const char* fmt, A... args) {
    std::vector<char> buf(size + 2, CANARY);
    int r = tavik_snprintf(buf.data() + 1, size, fmt, args...);
    EXPECT_EQ(buf.front(), CANARY) << fmt;
    EXPECT_EQ(buf.back(), CANARY) << fmt;
    return {r, std::string(buf.begin() + 1, buf.end() - 1)};
}

template <typename... A>
Formatted libc(size_t size, const char* fmt, A... args) {
    std::vector<char> buf(size + 2, CANARY);
    int r = std::snprintf(buf.data() + 1, size, fmt, args...);
    return {r, std::string(buf.begin() + 1, buf.end() - 1)};
}

// The full output, as the formatter would give it with room to spare.
template <typename... A>
std::string text(const char* fmt, A... args) {
    Formatted f = ours(4096, fmt, args...);
    EXPECT_GE(f.result, 0);
    EXPECT_LT(f.result, 4096);
    EXPECT_EQ(f.bytes[f.result], '\0') << fmt;
    return f.bytes.substr(0, f.result);
}

// Compares result and every byte up to the terminator; bytes after the
// terminator are the canary in both buffers.
template <typename... A>
void expect_same(size_t size, const char* fmt, A... args) {
    Formatted a = ours(size, fmt, args...);
    Formatted b = libc(size, fmt, args...);
    ASSERT_EQ(a.result, b.result) << "format \"" << fmt << "\" size " << size;
    ASSERT_EQ(a.bytes, b.bytes) << "format \"" << fmt << "\" size " << size;
}

// ---------------------------------------------------------------------------
// Oracle: random conversions on which the C library and the formatter agree.

struct RandomSpec {
    std::string format;
    bool star_width = false, star_precision = false;
    int width = 0, precision = 0;
    char conversion = 'd';
    std::string length;
};

RandomSpec random_spec(std::mt19937_64& rng) {
    static const char conversions[] = "diouxXcs";
    static const char* const lengths[] = {"", "h", "hh", "l", "ll"};
    RandomSpec s;
    s.conversion = conversions[rng() % 8];
    std::string f = rng() % 2 ? "<" : "";
    f += '%';
    for (int n = rng() % 4; n > 0; n--) f += "-+ #0"[rng() % 5];
    switch (rng() % 3) {
    case 1: f += std::to_string(1 + rng() % 25); break;
    case 2:
        s.star_width = true;
        s.width = static_cast<int>(rng() % 51) - 25;
        f += '*';
        break;
    default: break;
    }
    switch (rng() % 4) {
    case 1: f += '.'; break;
    case 2: f += '.' + std::to_string(rng() % 25); break;
    case 3:
        s.star_precision = true;
        s.precision = static_cast<int>(rng() % 30) - 5;
        f += ".*";
        break;
    default: break;
    }
    // %lc and %ls take UTF-16 here; other modifiers on c and s mean nothing
    // to the C library.
    if (s.conversion != 'c' && s.conversion != 's') s.length = lengths[rng() % 5];
    f += s.length;
    f += s.conversion;
    if (rng() % 2) f += ">";
    s.format = f;
    return s;
}

template <typename V>
void compare_with_libc(const RandomSpec& s, size_t size, V v) {
    const char* f = s.format.c_str();
    if (s.star_width && s.star_precision)
        expect_same(size, f, s.width, s.precision, v);
    else if (s.star_width)
        expect_same(size, f, s.width, v);
    else if (s.star_precision)
        expect_same(size, f, s.precision, v);
    else
        expect_same(size, f, v);
}

unsigned long long random_value(std::mt19937_64& rng) {
    switch (rng() % 4) {
    case 0: return rng() % 20;
    case 1: return 0 - (rng() % 20);
    case 2: return rng() >> (rng() % 64);
    default: return rng();
    }
}

TEST(FormatOracle, RandomConversionsAgreeWithCLibrary) {
    std::mt19937_64 rng(20);
    static const char* const strings[] = {"", "a", "ab", "hello", "0123456789abcdef"};
    for (int i = 0; i < 200000; i++) {
        RandomSpec s = random_spec(rng);
        size_t size = rng() % 4 == 0 ? rng() % 12 : 200;
        unsigned long long v = random_value(rng);
        bool wide = s.length == "l" || s.length == "ll";
        bool hex = s.conversion == 'x' || s.conversion == 'X';
        // %#x of 0 differs on purpose (the table below).
        if (hex && s.format.find('#') != std::string::npos) {
            unsigned long long shown = wide ? v : s.length == "h" ? uint16_t(v) : s.length == "hh" ? uint8_t(v) : uint32_t(v);
            if (shown == 0) v = 1 + rng() % 100;
        }
        switch (s.conversion) {
        case 's': compare_with_libc(s, size, strings[rng() % 5]); break;
        case 'c': compare_with_libc(s, size, static_cast<int>(rng() % 128)); break;
        default:
            if (wide)
                compare_with_libc(s, size, v);
            else
                compare_with_libc(s, size, static_cast<unsigned>(v));
        }
        if (HasFatalFailure()) return;
    }
}

TEST(FormatOracle, DecimalConversionOverTheWholeRange) {
    std::vector<unsigned long long> values = {0, 1, 9, 10, 9999, 10000, 65535, 65536, 4294967295ull, 4294967296ull,
                                              281474976710655ull, 281474976710656ull, ULLONG_MAX, ULLONG_MAX - 1,
                                              1ull << 63, (1ull << 63) - 1};
    for (unsigned long long p = 1; p <= ULLONG_MAX / 10; p *= 10) {
        values.push_back(p - 1);
        values.push_back(p);
        values.push_back(p + 1);
    }
    std::mt19937_64 rng(21);
    for (int i = 0; i < 300000; i++) values.push_back(rng() >> (rng() % 64));
    for (unsigned long long v : values) {
        expect_same(32, "%llu", v);
        expect_same(32, "%lld", static_cast<long long>(v));
        if (HasFatalFailure()) return;
    }
}

TEST(FormatOracle, ExtremesAndSeveralConversionsInOneFormat) {
    expect_same(100, "%d|%i|%u", INT_MIN, INT_MAX, UINT_MAX);
    expect_same(100, "%lld|%llu|%llo", LLONG_MIN, ULLONG_MAX, ULLONG_MAX);
    expect_same(100, "%hd|%hhd|%hu|%hhu", 0x18000, 0x180, 0x1ffff, 0x1ff);
    expect_same(100, "%08d|%-8d|%+.3d|% 05d", -5, -5, 7, 42);
    expect_same(100, "%c%c%c", 'a', 0, 'b');  // %c of 0 stores a NUL and counts it
    expect_same(100, "100%% %s", "done");
    expect_same(100, "%.0u|%.0d|%5.0x|%#.0x|%#.0o", 0, 0, 0, 0, 0);
    expect_same(100, "%#o|%#o|%#.3o|%#05o", 0, 8, 8, 8);
    expect_same(100, "%#08x|%#-8X|", 255, 255);
}

TEST(FormatOracle, TruncationAgreesForEverySize) {
    const char* fmt = "%s=%#010x,%-6d|%c";
    int full = std::snprintf(nullptr, 0, fmt, "key", 0xbeef, -42, 'z');
    for (size_t size = 0; size <= size_t(full) + 2; size++) expect_same(size, fmt, "key", 0xbeef, -42, 'z');
}

// ---------------------------------------------------------------------------
// Where the formatter differs from the C library, on purpose.

struct Case {
    std::string got;
    std::string want;
};

TEST(FormatDifferences, PointersAndAlternateHex) {
    const Case cases[] = {
        {text("%p", reinterpret_cast<void*>(0x1234)), "0000000000001234"},
        {text("%#p", reinterpret_cast<void*>(0x1234)), "0x0000000000001234"},
        {text("%p", nullptr), "0000000000000000"},
        {text("%.4p", reinterpret_cast<void*>(0x1234)), "1234"},
        {text("%.2p", reinterpret_cast<void*>(0x1234)), "1234"},
        {text("%20p", reinterpret_cast<void*>(0xabc)), "    0000000000000abc"},
        {text("%-18p|", reinterpret_cast<void*>(0xabc)), "0000000000000abc  |"},
        {text("%020p", reinterpret_cast<void*>(0xabc)), "00000000000000000abc"},  // the default precision keeps zero pad
        {text("%+p", reinterpret_cast<void*>(1)), "0000000000000001"},             // never a sign
        {text("%hp", reinterpret_cast<void*>(0x123456789)), "0000000123456789"},  // always 64 bits
        {text("%#x", 0), "0x0"},
        {text("%#X", 0), "0X0"},
        {text("%#5x", 0), "  0x0"},
        {text("%#05x", 0), "0x000"},
        {text("%#.0x", 0), ""},
        {text("%#X", 255), "0XFF"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(FormatDifferences, UnsupportedConversionEndsTheOutput) {
    const Case cases[] = {
        {text("a%zub", size_t(5)), "a"},
        {text("a%5%b"), "a"},          // '%' after a width is no escape
        {text("a%-%b"), "a"},
        {text("abc%"), "abc"},         // a lone '%' at the end
        {text("x%jd", 1), "x"},
        {text("x%td", 1), "x"},
        {text("x%Lf", 1.0), "x"},
        {text("x%f", 1.0), "x"},
        {text("x%e", 1.0), "x"},
        {text("x%g", 1.0), "x"},
        {text("x%n"), "x"},
        {text("x%q"), "x"},
        {text("%d%k%d", 1, 2), "1"},   // nothing after the stop is read
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(FormatDifferences, StopKeepsResultAndTerminator) {
    Formatted f = ours(8, "ab%zu%s", size_t(1), "never");
    EXPECT_EQ(f.result, 2);
    EXPECT_EQ(f.bytes.substr(0, 3), std::string("ab\0", 3));
}

TEST(FormatSpecCases, StringsCharactersAndWidths) {
    const Case cases[] = {
        {text("%s", static_cast<const char*>(nullptr)), "(null)"},
        {text("%.3s", static_cast<const char*>(nullptr)), ""},
        {text("%.6s", static_cast<const char*>(nullptr)), "(null)"},
        {text("%8.5s|", static_cast<const char*>(nullptr)), "        |"},
        {text("%ls", static_cast<const char16_t*>(nullptr)), "(null)"},
        {text("%.3ls", static_cast<const char16_t*>(nullptr)), ""},
        {text("%.3s", "abcdef"), "abc"},
        {text("%5s", "ab"), "   ab"},
        {text("%-5s|", "ab"), "ab   |"},
        {text("%05s", "ab"), "   ab"},      // zero pad is dropped for strings
        {text("%-4c|", 'a'), "a   |"},
        {text("%+d", 5), "+5"},
        {text("% d", 5), " 5"},
        {text("%+d", -5), "-5"},
        {text("%x", 255), "ff"},
        {text("%08.3d", 7), "     007"},   // an explicit precision cancels zero pad
        {text("%08d", -5), "-0000005"},
        {text("%#o", 8), "010"},
        {text("%*d|", -4, 1), "1   |"},
        {text("%-*d|", -4, 1), "1   |"},
        {text("%.*d", -1, 5), "5"},        // a negative precision is none
        {text("%.*d|", 0, 0), "|"},
        {text("%lld", 0x100000000ll), "4294967296"},
        {text("%hhx", 0x1ff), "ff"},
        {text("%llx", -1ll), "ffffffffffffffff"},
        {text("%5.0u|", 0), "     |"},
        {text("%ld", LONG_MIN), "-9223372036854775808"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(FormatSpecCases, SizeZeroStoresNothingAndCounts) {
    char c = CANARY;
    EXPECT_EQ(tavik_snprintf(&c, 0, "%s-%d", "abc", 12345), 9);
    EXPECT_EQ(c, CANARY);
    EXPECT_EQ(tavik_snprintf(nullptr, 0, "%d", 123), 3);
}

TEST(FormatSpecCases, HugeWidthsCountFastAndSaturate) {
    Formatted f = ours(4, "%*d", 2000000000, 7);
    EXPECT_EQ(f.result, 2000000000);
    EXPECT_EQ(f.bytes, std::string("   \0", 4));
    // The complete output would exceed 2^31 - 1 bytes: the count saturates
    // instead of turning negative.
    f = ours(4, "%*d%*d", 2000000000, 7, 2000000000, 8);
    EXPECT_EQ(f.result, 0x7FFFFFFF);
    f = ours(4, "%.*d", 2000000000, 7);
    EXPECT_EQ(f.result, 2000000000);
    EXPECT_EQ(f.bytes, std::string("000\0", 4));
    f = ours(8, "%*s|", INT_MIN, "x");    // the magnitude of INT_MIN, left-justified
    EXPECT_EQ(f.result, 0x7FFFFFFF);
    EXPECT_EQ(f.bytes, std::string("x      \0", 8));
}

TEST(FormatSpecCases, VsnprintfPassesTheArgumentList) {
    auto call = [](char* b, size_t n, const char* fmt, ...) {
        va_list ap;
        va_start(ap, fmt);
        int r = tavik_vsnprintf(b, n, fmt, ap);
        va_end(ap);
        return r;
    };
    char buf[32];
    EXPECT_EQ(call(buf, sizeof buf, "%s:%d:%llx", "v", -3, 0xabcull), 8);
    EXPECT_STREQ(buf, "v:-3:abc");
}

// ---------------------------------------------------------------------------
// UTF-16 strings and characters, written as UTF-8.

const char16_t pair[] = {0xD83D, 0xDE00, 0};          // U+1F600
const char16_t lone_high[] = {0xD800, 'x', 0};
const char16_t lone_low[] = {0xDC00, 0};
const char16_t mixed[] = {'a', 0x00E9, 0x20AC, 0xD83D, 0xDE00, 'z', 0};

TEST(FormatWide, Utf16ToUtf8) {
    const Case cases[] = {
        {text("%ls", pair), "\xF0\x9F\x98\x80"},
        {text("%ls", lone_high), "\xEF\xBF\xBDx"},
        {text("%ls", lone_low), "\xEF\xBF\xBD"},
        {text("%ls", mixed), "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z"},
        {text("%.3ls", pair), ""},                    // four bytes needed
        {text("%.4ls", pair), "\xF0\x9F\x98\x80"},
        {text("%.3ls", mixed), "a\xC3\xA9"},          // never splits a character
        {text("%.5ls", mixed), "a\xC3\xA9"},
        {text("%.6ls", mixed), "a\xC3\xA9\xE2\x82\xAC"},
        {text("%.3ls", lone_high), ""},               // a high surrogate with room for exactly three stops
        {text("%.4ls", lone_high), "\xEF\xBF\xBDx"},
        {text("%12ls|", mixed + 1), "  \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z|"},  // widths count bytes
        {text("%-5ls|", mixed + 1), "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z|"},
        {text("%-8.2ls|", mixed + 1), "\xC3\xA9      |"},
        {text("%lc", 0x20AC), "\xE2\x82\xAC"},
        {text("%lc", 'A'), "A"},
        {text("%lc", 0xD800), "\xEF\xBF\xBD"},
        {text("%lc", 0x1E9), "\xC7\xA9"},
        {text("%lc", 0x120AC), "\xE2\x82\xAC"},       // only the low 16 bits are a code unit
        {text("%3lc|", 0), "   |"},                   // %lc of 0 gives no bytes
        {text("%llc", 'q'), "q"},                     // only exactly 'l' means UTF-16
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(FormatWide, TruncationNeverLeavesAPartialSequence) {
    const char16_t euro[] = {0x20AC, 0};
    // One ASCII byte and a three-byte character into four bytes: the
    // character's last byte would land where the terminator goes.
    Formatted f = ours(4, "a%ls", euro);
    EXPECT_EQ(f.result, 4);
    EXPECT_EQ(f.bytes[0], 'a');
    EXPECT_EQ(f.bytes[1], '\0');
    EXPECT_EQ(f.bytes[2], CANARY);  // counted, not stored
    EXPECT_EQ(f.bytes[3], '\0');
    f = ours(5, "a%ls", euro);
    EXPECT_EQ(f.bytes, "a\xE2\x82\xAC" + std::string(1, '\0'));
    // For every size the stored text is a prefix of the full text that ends
    // on a character boundary.
    std::string full = text("%ls|%ls", mixed, pair);
    for (size_t size = 1; size <= full.size() + 1; size++) {
        Formatted g = ours(size, "%ls|%ls", mixed, pair);
        ASSERT_EQ(g.result, static_cast<int>(full.size()));
        std::string stored(g.bytes.c_str());
        ASSERT_LT(stored.size(), size);
        ASSERT_EQ(full.compare(0, stored.size(), stored), 0) << size;
        ASSERT_TRUE(stored.size() == full.size() || (full[stored.size()] & 0xC0) != 0x80) << size;
    }
}

TEST(FormatWide, PrecisionBoundsTheUnitsRead) {
    // A caller converts a counted UTF-16 buffer with "%.*ls" and its UTF-8
    // length: no unit beyond that length may be read (ASan checks it).
    std::vector<char16_t> units = {'a', 'b', 0x20AC, 'c'};  // no terminator
    Formatted f = ours(16, "%.*ls", 6, units.data());
    EXPECT_EQ(f.result, 6);
    EXPECT_EQ(f.bytes.substr(0, 7), std::string("ab\xE2\x82\xAC" "c\0", 7));
}

}  // namespace
