#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "host/text_names.h"

namespace {

struct PrefixedCase {
    const char* text;
    unsigned base;
    unsigned long long value;
    size_t end;  // offset of the first byte not used
};

// Where the parser and strtoull part ways, on purpose.
const PrefixedCase prefixed_differences[] = {
    {"0x", 16, 0, 2},                            // the prefix is skipped whatever follows; strtoull stops at x
    {"0xg", 16, 0, 2},
    {"0X", 16, 0, 2},
    {" 12", 10, 0, 0},                           // no white space skipped
    {"+12", 10, 0, 0},                           // no sign
    {"-12", 10, 0, 0},
    {"18446744073709551616", 10, 0, 20},          // wraps modulo 2^64; strtoull saturates
    {"18446744073709551617", 10, 1, 20},
    {"0x1ffffffffffffffff", 0, 0xffffffffffffffffull, 19},
    {"110000000000000000", 16, 0, 18},            // 2^68 wraps to 0
    {"1g", 17, 1, 1},                            // above 16 no letter beyond f
};

// The documented cases; strtoull agrees with most of them.
const PrefixedCase prefixed_cases[] = {
    {"0x1fz", 0, 31, 4},
    {"0x", 0, 0, 1},      // base 8 chosen, the 0 parsed, end at the x
    {"017", 0, 15, 3},
    {"19", 8, 1, 1},
    {"ff", 10, 0, 0},
    {"0XaB", 0, 0xab, 4},
    {"089", 0, 0, 1},
    {"", 0, 0, 0},
    {"12ab", 10, 12, 2},
    {"7", 0, 7, 1},
};

TEST(ParseU64Prefixed, Table) {
    auto check = [](const PrefixedCase& c) {
        char* end = nullptr;
        EXPECT_EQ(parse_u64_prefixed(c.text, &end, c.base), c.value) << c.text << " base " << c.base;
        EXPECT_EQ(end - c.text, static_cast<ptrdiff_t>(c.end)) << c.text << " base " << c.base;
        EXPECT_EQ(parse_u64_prefixed(c.text, nullptr, c.base), c.value) << c.text;
    };
    for (const auto& c : prefixed_cases) check(c);
    for (const auto& c : prefixed_differences) check(c);
}

TEST(ParseU64Prefixed, DifferencesReallyDifferFromStrtoull) {
    // Keeps the difference table honest: each entry must disagree with the
    // oracle in value or end.
    for (const auto& c : prefixed_differences) {
        char* e1 = nullptr;
        char* e2 = nullptr;
        errno = 0;
        unsigned long long want = strtoull(c.text, &e2, static_cast<int>(c.base));
        unsigned long long got = parse_u64_prefixed(c.text, &e1, c.base);
        EXPECT_TRUE(want != got || e1 != e2 || errno == ERANGE) << c.text;
    }
}

// Texts on which the two must agree: no leading space or sign, no overflow,
// and in base 16 no "0x" without a hex digit after it.
bool strtoull_agrees(const std::string& s, unsigned base) {
    if (s.empty()) return true;
    if (s[0] == ' ' || s[0] == '+' || s[0] == '-') return false;
    if (base == 16 && s.size() >= 2 && s[0] == '0' && (s[1] | 0x20) == 'x' && (s.size() == 2 || !isxdigit(s[2])))
        return false;
    errno = 0;
    strtoull(s.c_str(), nullptr, static_cast<int>(base));
    return errno != ERANGE;
}

TEST(ParseU64Prefixed, AgreesWithStrtoullOnRandomTexts) {
    std::mt19937_64 rng(10);
    static const char alphabet[] = "0123456789abcdefABCDEFxXgz +-";
    const unsigned bases[] = {0, 2, 8, 10, 16};
    int compared = 0;
    for (int i = 0; i < 200000; i++) {
        std::string s(rng() % 24, '0');
        for (auto& c : s) c = alphabet[rng() % (sizeof alphabet - 1)];
        // Numbers often start with a prefix: make that common.
        if (rng() % 3 == 0) s.insert(0, rng() % 2 ? "0x" : "0");
        unsigned base = bases[rng() % 5];
        if (!strtoull_agrees(s, base)) continue;
        compared++;
        char* e1 = nullptr;
        char* e2 = nullptr;
        unsigned long long got = parse_u64_prefixed(s.c_str(), &e1, base);
        unsigned long long want = strtoull(s.c_str(), &e2, static_cast<int>(base));
        ASSERT_EQ(got, want) << s << " base " << base;
        ASSERT_EQ(e1, e2) << s << " base " << base;
    }
    EXPECT_GT(compared, 100000);
}

TEST(ParseU64Prefixed, FullRangeAgreesWithStrtoull) {
    std::mt19937_64 rng(11);
    char buf[40];
    for (int i = 0; i < 20000; i++) {
        unsigned long long v = rng() >> (rng() % 64);
        for (const char* fmt : {"%llu", "0x%llx", "0X%llX", "0%llo"}) {
            std::snprintf(buf, sizeof buf, fmt, v);
            char* end = nullptr;
            ASSERT_EQ(parse_u64_prefixed(buf, &end, 0), strtoull(buf, nullptr, 0)) << buf;
            ASSERT_EQ(*end, 0) << buf;
        }
    }
}

TEST(ParseS64Prefixed, NegatesAfterMinus) {
    struct Case {
        const char* text;
        unsigned base;
        long long value;
        size_t end;
    };
    const Case cases[] = {
        {"-0x10", 0, -16, 5},
        {"-5,", 0, -5, 2},
        {"42", 10, 42, 2},
        {"-", 0, 0, 1},                          // nothing after the minus: end just after it
        {"+5", 0, 0, 0},                         // '+' is not accepted here
        {"-9223372036854775808", 10, INT64_MIN, 20},
        {"-18446744073709551615", 10, 1, 21},    // two's complement of 2^64 - 1
    };
    for (const auto& c : cases) {
        char* end = nullptr;
        EXPECT_EQ(parse_s64_prefixed(c.text, &end, c.base), c.value) << c.text;
        EXPECT_EQ(end - c.text, static_cast<ptrdiff_t>(c.end)) << c.text;
    }
}

TEST(ParseU32Decimal, LeadingDigitsModulo2To32) {
    struct Case {
        const char* text;
        unsigned value;
    };
    const Case cases[] = {{"123abc", 123}, {"", 0}, {"x1", 0}, {"-1", 0}, {" 1", 0},
                          {"4294967296", 0}, {"4294967297", 1}, {"0x10", 0}};
    for (const auto& c : cases) EXPECT_EQ(parse_u32_decimal(c.text), c.value) << c.text;
}

TEST(ParseU64Strict, Table) {
    struct Case {
        const char* text;
        unsigned base;
        int result;
        unsigned long long value;
    };
    const Case cases[] = {
        {"+1f\n", 16, 0, 31},
        {"1f\n\n", 16, -22, 0},                 // only one line feed
        {"", 16, -22, 0},
        {"0x", 16, -22, 0},
        {"10000000000000000", 16, -34, 0},      // seventeen digits
        {"ffffffffffffffff", 16, 0, ~0ull},
        {"0xffffffffffffffff", 16, 0, ~0ull},
        {"0x1ffffffffffffffff", 0, -34, 0},
        {"-1", 16, -22, 0},                      // a minus ends the number at once
        {"++1", 16, -22, 0},
        {"12 ", 10, -22, 0},
        {"18446744073709551615", 10, 0, ~0ull},
        {"18446744073709551616", 10, -34, 0},
        {"99999999999999999999zz", 10, -34, 0},   // out of range is reported before bad text
        {"017", 0, 0, 15},
        {"0x10", 0, 0, 16},
        // Bases above 16 get the exact overflow test: this value is below
        // 2^60 before its last digit, yet times 17 it no longer fits.
        {"6ab4995c21406150", 17, -34, 0},
        {"6ab4995c2140615", 17, 0, 1115877922969097477ull},
    };
    for (const auto& c : cases) {
        unsigned long long v = 0xdeadbeef;
        EXPECT_EQ(parse_u64_strict(c.text, c.base, &v), c.result) << c.text;
        EXPECT_EQ(v, c.result == 0 ? c.value : 0xdeadbeefull) << c.text;  // untouched on failure
    }
}

// No byte that is not a digit counts in any base, the terminating NUL and
// letters beyond f among them: a wide base must not walk past the string.
TEST(ParseNumbers, NonDigitsEndTheNumberInEveryBase) {
    struct Case {
        const char* text;
        unsigned long long times_base, plus;   // the value is times_base * base + plus
        size_t end;
    };
    const Case cases[] = {{"1", 0, 1, 1},      {"12", 1, 2, 2},   {"1z", 0, 1, 1},
                          {"f\xff", 0, 15, 1}, {"\xff", 0, 0, 0}, {"", 0, 0, 0}};
    for (unsigned base : {17u, 36u, 255u, 256u, 300u, 0xFFFFFFFFu}) {
        for (const auto& c : cases) {
            // Each text is copied into an object of its own size, so that
            // ASan sees a read past the terminator.
            std::vector<char> text(c.text, c.text + std::strlen(c.text) + 1);
            unsigned long long want = c.times_base * base + c.plus;
            char* end = nullptr;
            EXPECT_EQ(parse_u64_prefixed(text.data(), &end, base), want) << c.text << " base " << base;
            EXPECT_EQ(end - text.data(), static_cast<ptrdiff_t>(c.end)) << c.text << " base " << base;
            unsigned long long v = 0xdeadbeef;
            bool whole = c.end == text.size() - 1 && c.end > 0;
            EXPECT_EQ(parse_u64_strict(text.data(), base, &v), whole ? 0 : -22) << c.text << " base " << base;
            EXPECT_EQ(v, whole ? want : 0xdeadbeefull) << c.text << " base " << base;
        }
    }
}

TEST(ParseU64Strict, AgreesWithStrtoullOnWholeNumbers) {
    std::mt19937_64 rng(12);
    char buf[40];
    for (int i = 0; i < 20000; i++) {
        unsigned long long v = rng() >> (rng() % 64);
        const unsigned base = i % 2 ? 16 : 10;
        std::snprintf(buf, sizeof buf, base == 16 ? "%llx" : "%llu", v);
        unsigned long long got = 0;
        ASSERT_EQ(parse_u64_strict(buf, base, &got), 0) << buf;
        ASSERT_EQ(got, strtoull(buf, nullptr, static_cast<int>(base))) << buf;
        // One more digit overflows exactly when strtoull says so.
        std::string longer = std::string(buf) + "7";
        errno = 0;
        unsigned long long want = strtoull(longer.c_str(), nullptr, static_cast<int>(base));
        int r = parse_u64_strict(longer.c_str(), base, &got);
        if (errno == ERANGE) {
            ASSERT_EQ(r, -34) << longer;
        } else {
            ASSERT_EQ(r, 0) << longer;
            ASSERT_EQ(got, want) << longer;
        }
    }
}

}  // namespace
