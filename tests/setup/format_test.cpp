// The setup program's formatter: the C library as the oracle where the two
// agree, and the rules where they differ.
#include <cstdio>
#include <random>
#include <string>

#include "setup/setup_fixture.h"

namespace {

// setup_sprintf takes no size, so the text has to fit the 1024 bytes. The answer must equal the
// string's length, without the NUL.
template <typename... A>
std::string ours(const char* fmt, A... args) {
    char buf[1024];
    int n = setup_sprintf(buf, fmt, args...);
    EXPECT_EQ(size_t(n), std::string(buf).size()) << fmt;
    return std::string(buf, size_t(n));
}

template <typename... A>
std::string libc(const char* fmt, A... args) {
    char buf[1024];
    int n = std::snprintf(buf, sizeof buf, fmt, args...);
    return std::string(buf, size_t(n));
}

TEST(SetupFormat, AgreesWithTheCLibraryOnIntegersAndStrings) {
    const char* int_formats[] = {"%d", "%i", "%u", "%x", "%X", "%o", "%5d", "%-5d|", "%05d", "%+d", "% d", "%#x",
                                 "%#X", "%#o", "%.3d", "%8.3d", "%-8.3x|", "%+5d", "%hd", "%hu", "%hx", "%08X",
                                 "%-+6d|", "%#10x", "%*d", "%-*d|"};
    // A fixed seed keeps the random values the same on every run.
    std::mt19937 rng(7);
    // The edges of the sign and of 16 bits are included; 0x80000000 is the value whose negation
    // does not fit an int.
    const int values[] = {0, 1, -1, 42, -42, 255, 0x7FFFFFFF, int(0x80000000), 0x12345678, 65535, 65536};
    for (const char* f : int_formats) {
        for (int v : values) {
            // The C library leaves the prefix off a zero.
            if (v == 0 && std::string(f).find('#') != std::string::npos) continue;
            if (std::string(f).find('*') != std::string::npos) {
                // A negative width means left-justified in its absolute value, so -7 acts as "-"
                // with width 7.
                for (int w : {0, 3, 12, -7}) EXPECT_EQ(ours(f, w, v), libc(f, w, v)) << f << " " << w << " " << v;
            } else {
                EXPECT_EQ(ours(f, v), libc(f, v)) << f << " " << v;
            }
        }
        for (int i = 0; i < 200; i++) {
            int v = int(rng());
            // Formats with "*" would need a width argument too, so they are left to the fixed
            // values.
            if (std::string(f).find('*') == std::string::npos) EXPECT_EQ(ours(f, v), libc(f, v)) << f << " " << v;
        }
    }
    const char* str_formats[] = {"%s", "%10s|", "%-10s|", "%.2s", "%5.1s|", "%-6.3s|", "%c", "%3c|", "%-3c|",
                                 "%.*s"};
    for (const char* f : str_formats) {
        if (std::string(f) == "%.*s") {
            EXPECT_EQ(ours(f, 2, "abcdef"), libc(f, 2, "abcdef"));
            // Checked against a literal because the C library takes a negative precision as none
            // given and would print all of "abcdef".
            EXPECT_EQ(ours(f, -1, "abcdef"), "");  // a negative precision reads as 0 here
        } else if (std::string(f).find('c') != std::string::npos) {
            EXPECT_EQ(ours(f, 'q'), libc(f, 'q')) << f;
        } else {
            for (const char* s : {"", "a", "abcdef", "longer than ten"}) EXPECT_EQ(ours(f, s), libc(f, s)) << f << s;
        }
    }
    EXPECT_EQ(ours("100%% of %s", "it"), "100% of it");
}

TEST(SetupFormat, ExamplesOfItsOwnRules) {
    // The video menu's line: 25 characters.
    std::string menu = ours("%c %03X %4dx%-7s %-6s", '0', 0x0F00, 80, "25", "VGA");
    // The widths add up: 1 + 1 + 3 + 1 + 4 + 1 + 7 + 1 + 6 = 25.
    EXPECT_EQ(menu, "0 F00   80x25      VGA   ");
    EXPECT_EQ(menu.size(), 25u);
    EXPECT_EQ(ours("%-5d", 42), "42   ");
    EXPECT_EQ(ours("%05d", -42), "-0042");
    EXPECT_EQ(ours("%#x", 255), "0xff");
    EXPECT_EQ(ours("%#o", 8), "010");
    EXPECT_EQ(ours("%#x", 0), "0x0");
    EXPECT_EQ(ours("%ld %lx %Lu", -5, 0xabc, 7u), "-5 abc 7");  // every argument is 32 bits
    EXPECT_EQ(ours("%.3s", "abcdef"), "abc");
    // Only the low 16 bits count: 0x5678 is 22136.
    EXPECT_EQ(ours("%hd", 0x12345678), "22136");
    EXPECT_EQ(ours("%p", reinterpret_cast<void*>(0x1234)), "00001234");
    // Without a width a pointer gets eight digits with leading zeros; a given width replaces both
    // the eight and the zeros.
    EXPECT_EQ(ours("%6p", reinterpret_cast<void*>(0xab)), "    AB");
    // An unknown conversion is copied as it stands, and so is a lone "%" at the end. When flags
    // come before the end, only the "%" is kept.
    EXPECT_EQ(ours("%q"), "%q");
    EXPECT_EQ(ours("ends with %"), "ends with %");
    EXPECT_EQ(ours("%-"), "%");
    // Unlike the C library, a precision leaves the zero padding on.
    EXPECT_EQ(ours("%08.3d", 5), "00000005");
    // The C library prints nothing for a zero with precision 0; here the digit stays.
    EXPECT_EQ(ours("%.d", 0), "0");
    int n = -1;
    // "%n" prints nothing and stores the count of characters so far, here the three of "abc".
    EXPECT_EQ(ours("abc%n|", &n), "abc|");
    EXPECT_EQ(n, 3);
}

TEST(SetupFormat, PrintfPutsTheTextAndAnswersItsLength) {
    setup_testing::reset_setup();
    // The answer counts the formatted text, "x=5" and the newline; the carriage return added on
    // output is not included.
    EXPECT_EQ(setup_printf("%s=%d\n", "x", 5), 4);
    EXPECT_EQ(fake_pc::teletype, "x=5\r\n");
}

TEST(SetupFormat, LongestFormattedLineOfTheProgramFitsItsBuffer) {
    // The menu's widest line: three entries with the longest texts.
    char buf[SETUP_PRINTF_BUFFER];
    int n = 0;
    for (int i = 0; i < 3; i++)
        n += setup_sprintf(buf + n, "%c %03X %4dx%-7s %-6s", 'z', 0xFFFF, 65535, "65535x65535", "CGA/MDA/HGC");
    // One entry takes 1 + 1 + 4 + 1 + 5 + 1 + 11 + 1 + 11 = 36 characters, as widths are minimums
    // and do not cut, so three take 108. The comparison is strict to leave room for the NUL.
    EXPECT_LT(n, int(SETUP_PRINTF_BUFFER));
}

}  // namespace
