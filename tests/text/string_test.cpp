#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "host/text_names.h"

namespace {

int sign(int v) { return (v > 0) - (v < 0); }

// Random short strings over a small alphabet, so that equal prefixes and
// matches are frequent; bytes above 0x7F are included to check that bytes
// compare unsigned.
std::string random_text(std::mt19937_64& rng, size_t max_len) {
    static const char alphabet[] = {'a', 'b', 'c', '\x80', '\xff', ' '};
    std::string s(rng() % (max_len + 1), 'a');
    for (auto& c : s) c = alphabet[rng() % sizeof alphabet];
    return s;
}

TEST(Memcmp, EqualityOnlyNeverNegative) {
    struct Case {
        const char* a;
        const char* b;
        size_t n;
        int expect;
    };
    const Case cases[] = {
        {"abcd", "abcd", 4, 0},
        {"abcd", "abce", 4, 1},    // only the last byte differs
        {"abce", "abcd", 4, 1},    // the greater side gives 1 as well
        {"\x01", "\xff", 1, 1},
        {"abcd", "abce", 3, 0},
        {"x", "y", 0, 0},          // length 0 compares equal
    };
    for (const auto& c : cases) EXPECT_EQ(tavik_memcmp(c.a, c.b, c.n), c.expect) << c.a << " " << c.b << " " << c.n;
}

TEST(Strcmp, ReturnsByteDifferenceTakenUnsigned) {
    struct Case {
        const char* a;
        const char* b;
        int expect;
    };
    const Case cases[] = {
        {"a", "ab", -'b'},               // the terminator minus the letter b
        {"ab", "a", 'b'},
        {"same", "same", 0},
        {"", "", 0},
        {"\x80", "a", 0x80 - 'a'},        // 0x80 is greater than any ASCII byte
        {"abc", "abd", 'c' - 'd'},
    };
    for (const auto& c : cases) EXPECT_EQ(tavik_strcmp(c.a, c.b), c.expect) << c.a << " / " << c.b;
}

TEST(Strncmp, MinusOneOrPlusOneWithinN) {
    struct Case {
        const char* a;
        const char* b;
        size_t n;
        int expect;
    };
    const Case cases[] = {
        {"abc", "abd", 2, 0},
        {"abc", "abd", 3, -1},
        {"abd", "abc", 3, 1},
        {"\x80", "z", 1, 1},         // unsigned: 0x80 is above 'z'
        {"ab", "ab", 10, 0},         // a NUL present in both ends the comparison
        {"ab", "abc", 10, -1},
        {"x", "y", 0, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(tavik_strncmp(c.a, c.b, c.n), c.expect) << c.a << " / " << c.b << " " << c.n;
}

TEST(StringCompare, SignsAgreeWithCLibraryOnRandomStrings) {
    std::mt19937_64 rng(1);
    for (int i = 0; i < 20000; i++) {
        std::string a = random_text(rng, 6), b = random_text(rng, 6);
        size_t n = rng() % 8;
        ASSERT_EQ(sign(tavik_strcmp(a.c_str(), b.c_str())), sign(strcmp(a.c_str(), b.c_str()))) << a << "|" << b;
        ASSERT_EQ(tavik_strncmp(a.c_str(), b.c_str(), n), sign(strncmp(a.c_str(), b.c_str(), n))) << a << "|" << b << n;
        size_t m = std::min(a.size(), b.size());
        ASSERT_EQ(tavik_memcmp(a.data(), b.data(), m), memcmp(a.data(), b.data(), m) != 0 ? 1 : 0);
    }
}

TEST(StringLength, StrlenAndStrnlenAgreeWithCLibrary) {
    std::mt19937_64 rng(2);
    for (int i = 0; i < 5000; i++) {
        std::string a = random_text(rng, 20);
        size_t max = rng() % 25;
        ASSERT_EQ(tavik_strlen(a.c_str()), strlen(a.c_str()));
        ASSERT_EQ(tavik_strnlen(a.c_str(), max), strnlen(a.c_str(), max));
    }
}

TEST(Strnlen, ReadsNoMoreThanMax) {
    // No terminator inside the object: ASan would report a read past max.
    std::vector<char> unterminated(5, 'x');
    EXPECT_EQ(tavik_strnlen(unterminated.data(), unterminated.size()), 5u);
    EXPECT_EQ(tavik_strnlen(unterminated.data(), 3), 3u);
}

TEST(Strstr, EdgeCases) {
    const char* hay = "abcabd";
    EXPECT_EQ(tavik_strstr(hay, ""), hay);               // empty needle: the haystack itself
    EXPECT_EQ(tavik_strstr("ab", "abc"), nullptr);       // needle longer than the haystack
    EXPECT_EQ(tavik_strstr(hay, "abd"), hay + 3);
    EXPECT_EQ(tavik_strstr(hay, "ab"), hay);              // leftmost
    EXPECT_EQ(tavik_strstr(hay, "abcabd"), hay);          // exactly the whole haystack
    EXPECT_EQ(tavik_strstr(hay, "bdx"), nullptr);
    const char empty[] = "";
    EXPECT_EQ(tavik_strstr(empty, ""), empty);           // both empty: the haystack
    EXPECT_EQ(tavik_strstr(empty, "a"), nullptr);
}

TEST(Strstr, AgreesWithCLibraryOnRandomStrings) {
    std::mt19937_64 rng(3);
    for (int i = 0; i < 20000; i++) {
        std::string h = random_text(rng, 12), n = random_text(rng, 3);
        const char* want = strstr(h.c_str(), n.c_str());
        ASSERT_EQ(tavik_strstr(h.c_str(), n.c_str()), want) << h << "|" << n;
    }
}

TEST(Strchr, FindsByteTerminatorOrNothing) {
    const char* s = "a\x80z";
    EXPECT_EQ(tavik_strchr(s, 0), s + 3);          // c = 0: the terminator
    EXPECT_EQ(tavik_strchr(s, 'z'), s + 2);
    EXPECT_EQ(tavik_strchr(s, 0x80), s + 1);       // c taken as a byte
    EXPECT_EQ(tavik_strchr(s, 0x180), s + 1);
    EXPECT_EQ(tavik_strchr(s, 'q'), nullptr);
    std::mt19937_64 rng(4);
    for (int i = 0; i < 5000; i++) {
        std::string a = random_text(rng, 8);
        int c = static_cast<unsigned char>(random_text(rng, 1).c_str()[0]);
        ASSERT_EQ(tavik_strchr(a.c_str(), c), strchr(a.c_str(), c)) << a << " " << c;
    }
}

}  // namespace
