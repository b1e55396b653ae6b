/*
 * Checks the command-line parsing routines against tables of input text, including how far each
 * one moves through the text. skip_spaces() finds the first argument and next_arg() then cuts the
 * line up in place, returning where the next one starts, so together they walk a whole line.
 * memparse(), get_option() and get_options() turn text into sizes, single integers and integer
 * lists, with get_options() held to the capacity it is given. option_list_contains() looks for a
 * whole word in a comma-separated list. No state is shared between the tests.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "extractor/args.h"

namespace {

TEST(SkipSpaces, ClassIsTabToCrSpaceAndNbsp) {
    // Goes through all 256 byte values, so the upper half is covered too. There 0xA0 counts as a
    // space, and a signed char must not be taken for a negative index or value.
    for (int c = 0; c < 256; c++) {
        bool want = (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0xA0;
        EXPECT_EQ(char_is_space(static_cast<u8>(c)), want) << c;
    }
    const char* s = " \t\xA0\n x";
    EXPECT_EQ(skip_spaces(s), s + 5);
    const char* blank = " \x01";
    EXPECT_EQ(skip_spaces(blank), blank + 1);   // 0x01 is no space for these routines
    const char* end = "  ";
    EXPECT_EQ(skip_spaces(end), end + 2);       // stops at NUL
}

struct NextArgCase {
    const char* text;
    const char* param;
    const char* value;  // nullptr: no value
    const char* rest;
};

TEST(NextArg, Table) {
    // A quote at the very start covers name and value together, so "a=b c" in quotes splits into a
    // and b c. An '=' with nothing after it gives an empty value, while no '=' at all gives
    // nullptr, and callers can tell the two apart.
    const NextArgCase cases[] = {
        {"foo=\"a b\" bar", "foo", "a b", "bar"},
        {"\"foo bar\"", "foo bar", nullptr, ""},
        {"a=b=c", "a", "b=c", ""},
        {"--", "--", nullptr, ""},
        {"=x", "=x", nullptr, ""},                  // '=' first is no split point
        {"=x=y z", "=x", "y", "z"},
        {"foo=", "foo", "", ""},
        {"a=1   b=2", "a", "1", "b=2"},
        {"a\xA0" "b", "a", nullptr, "b"},
        {"\"unterminated x=1", "unterminated x", "1", ""},   // runs to the end
        {"k=\"v", "k", "v", ""},
        {"k=\"\"", "k", "", ""},
        {"\"\"", "", nullptr, ""},
        {"\"", "", nullptr, ""},
        {"\"a=b c\" d", "a", "b c", "d"},
        {"x\ty", "x", nullptr, "y"},
        {"", "", nullptr, ""},
    };
    for (const auto& c : cases) {
        // next_arg() writes terminators into the text, so it gets a writable copy that includes
        // the final NUL. param and value point into this buffer and are valid as long as it is.
        std::vector<char> buf(c.text, c.text + std::strlen(c.text) + 1);
        char* param = nullptr;
        // A pointer that is neither null nor usable shows that next_arg() itself stores nullptr
        // when there is no value.
        char* value = reinterpret_cast<char*>(1);
        char* rest = next_arg(buf.data(), &param, &value);
        EXPECT_STREQ(param, c.param) << c.text;
        if (c.value)
            EXPECT_STREQ(value, c.value) << c.text;
        else
            EXPECT_EQ(value, nullptr) << c.text;
        EXPECT_STREQ(rest, c.rest) << c.text;
        EXPECT_GE(rest, buf.data());
        // At the end of the text, rest must stand on the final NUL and not behind it, or a loop
        // over the line would run on into foreign memory.
        EXPECT_LT(rest, buf.data() + buf.size());
    }
}

TEST(NextArg, WalksAWholeLine) {
    char line[] = "  root=/dev/sda \"quoted arg\" k=\"a b\"  -- tail";
    std::vector<std::string> seen;
    // Leading spaces have to be skipped once by the caller; after that next_arg() skips the spaces
    // behind each argument itself, so the loop can end on the NUL.
    for (char* p = skip_spaces(line); *p;) {
        char *param, *value;
        p = next_arg(p, &param, &value);
        seen.push_back(std::string(param) + (value ? "|" + std::string(value) : ""));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"root|/dev/sda", "quoted arg", "k|a b", "--", "tail"}));
}

TEST(Memparse, Table) {
    struct Case {
        const char* text;
        unsigned long long value;
        size_t end;
    };
    // The number's prefix picks the base and at most one suffix letter is taken, so "12KB" ends on
    // the B at offset 3. Each suffix step is a shift by ten bits: 16E is 16 * 2^60 = 2^64, which
    // no longer fits in 64 bits.
    const Case cases[] = {
        {"64K", 65536, 3},
        {"64k", 65536, 3},
        {"1G5", 1ull << 30, 2},
        {"0x10M", 16ull << 20, 5},
        {"12KB", 12ull << 10, 3},
        {"x", 0, 0},
        {"", 0, 0},
        {"1t", 1ull << 40, 2},
        {"1P", 1ull << 50, 2},
        {"1e", 1ull << 60, 2},
        {"16E", 0, 3},                 // wraps
        {"010k", 8ull << 10, 4},       // a leading 0 is octal
        {"5 M", 5, 1},
        {"7Z", 7, 1},
        {"K", 0, 1},                   // a suffix after no digits still moves end
    };
    for (const auto& c : cases) {
        char* end = nullptr;
        EXPECT_EQ(memparse(c.text, &end), c.value) << c.text;
        EXPECT_EQ(end - c.text, static_cast<ptrdiff_t>(c.end)) << c.text;
        // The end pointer may be left out without changing the value.
        EXPECT_EQ(memparse(c.text, nullptr), c.value) << c.text;
    }
}

TEST(GetOption, Table) {
    struct Case {
        const char* text;
        int result;
        int value;
        size_t advance;
    };
    // The result says what follows: 0 no number, 1 a number alone, 2 a number and a comma, 3 a
    // number and a '-' that may open a range. A comma is stepped over. 4294967297 is 2^32 + 1, so
    // its low 32 bits are 1.
    const Case cases[] = {
        {"-5,7", 2, -5, 3},
        {"abc", 0, 0, 0},
        {"12", 1, 12, 2},
        {"3-9", 3, 3, 1},         // the '-' is not stepped over
        {"0x10,", 2, 16, 5},
        {"-x", 0, 0, 1},          // the pointer moves past the minus to what could not be parsed
        {"4294967297", 1, 1, 10}, // stored truncated to 32 bits
        {"7 8", 1, 7, 1},
    };
    for (const auto& c : cases) {
        std::string s = c.text;
        char* p = s.data();
        // 99 tells a stored 0 from no store. "abc" does store 0, whereas the null and empty
        // strings below leave the variable as it was.
        int v = 99;
        EXPECT_EQ(get_option(&p, &v), c.result) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
        EXPECT_EQ(p - s.data(), static_cast<ptrdiff_t>(c.advance)) << c.text;
    }
    char* none = nullptr;
    int v = 99;
    EXPECT_EQ(get_option(&none, &v), 0);
    char empty[] = "";
    char* e = empty;
    EXPECT_EQ(get_option(&e, &v), 0);
    EXPECT_EQ(v, 99);   // nothing stored
    char only[] = "5";
    char* o = only;
    // A null destination is accepted, which lets a caller step over a number without keeping it.
    EXPECT_EQ(get_option(&o, nullptr), 1);
}

struct GetOptionsCase {
    const char* text;
    int nints;
    std::vector<int> ints;  // the array after the call: count, then values
    size_t stop;            // offset where parsing stopped
};

TEST(GetOptions, Table) {
    // nints includes element 0, so 3 leaves room for two values. In "5-3,1" the 5 is written
    // before the range is looked at, but the falling range ends parsing with the count still 0. In
    // "1-10" the array is full after 1 and 2, and parsing stops behind the '-'.
    const GetOptionsCase cases[] = {
        {"1-4,7", 10, {5, 1, 2, 3, 4, 7}, 5},
        {"1,2,3,4", 3, {2, 1, 2}, 4},                 // stops when the array is full
        {"1,2,3", 0, {3}, 5},                         // counting only
        {"1-4,7", 0, {5}, 5},
        {"", 4, {0}, 0},
        {"5-3,1", 6, {0, 5}, 2},                      // a falling range stops
        {"2-2,9", 6, {2, 2, 9}, 5},
        {"-3--1", 6, {3, -3, -2, -1}, 5},
        {"1,x", 6, {1, 1}, 2},
        // A range wider than the array: only the stored values are counted.
        {"1-10", 3, {2, 1, 2}, 2},
        {"1-100,5", 5, {4, 1, 2, 3, 4}, 2},
        {"0x10-0x12", 6, {3, 16, 17, 18}, 9},
    };
    for (const auto& c : cases) {
        // The array is larger than any nints used, and the filler -77 makes a write past the
        // stated capacity visible.
        std::vector<int> arr(16, -77);
        char* stop = get_options(c.text, c.nints, arr.data());
        EXPECT_EQ(stop - c.text, static_cast<ptrdiff_t>(c.stop)) << c.text;
        for (size_t k = 0; k < c.ints.size(); k++) EXPECT_EQ(arr[k], c.ints[k]) << c.text << " element " << k;
        // Nothing at or beyond nints (element 0 aside) is written.
        for (size_t k = std::max<size_t>(c.nints, 1); k < arr.size(); k++) EXPECT_EQ(arr[k], -77) << c.text << " " << k;
    }
}

TEST(GetOptions, CountNeverExceedsCapacity) {
    const char* lists[] = {"1-1000", "5,1-1000,3", "1-3,4-100000,1", "-2147483648-2147483647", "0-2147483647,0-2147483647"};
    for (const char* list : lists) {
        for (int nints = 1; nints <= 6; nints++) {
            // Here the array has exactly nints elements, and the count must stay usable as the
            // index of the last stored value.
            std::vector<int> arr(nints, -77);
            get_options(list, nints, arr.data());
            EXPECT_GE(arr[0], 0) << list << " " << nints;
            EXPECT_LE(arr[0], nints - 1) << list << " " << nints;
        }
    }
    int count = -1;
    // Each range has 2^31 numbers, already one more than an int can hold.
    get_options("0-2147483647,0-2147483647", 0, &count);
    EXPECT_EQ(count, 0x7FFFFFFF);   // a count in counting-only mode saturates instead of wrapping
}

TEST(OptionListContains, Table) {
    struct Case {
        const char* list;
        const char* word;
        bool want;
    };
    // An element matches only as a whole: "quie" is too short, "quiet2" too long, and "onx" is not
    // taken for "on". The empty element in "a,,b" does not end the search.
    const Case cases[] = {
        {"nokaslr,quiet", "quiet", true},
        {"nokaslr,quiet", "nokaslr", true},
        {"nokaslr,quiet", "quie", false},
        {"nokaslr,quiet", "quiet2", false},
        {"", "quiet", false},
        {"on,off", "off", true},
        {"onx,off", "on", false},
        {"a,,b", "b", true},
        {"debug", "debug", true},
    };
    for (const auto& c : cases) EXPECT_EQ(option_list_contains(c.list, c.word), c.want) << c.list << " / " << c.word;
}

}  // namespace
