// The stub console and its levelled messages, on both firmware widths.
#include <string>

#include "efi_fixture.h"
#include "efi_stub/messages.h"

namespace {

using efi_testing::EfiBothWidths;

// Sends text through efi_log_printf and efi_console_puts and compares what reaches the fake
// firmware's console. A message passes the level check, is formatted as UTF-8 into a bounded
// buffer, and goes out as UTF-16 in chunks, with a carriage return put before a newline.
// fw->console() gives the output as one text, while fw->console_calls keeps the separate calls, so
// tests clear the latter between cases.
class Messages : public EfiBothWidths {
protected:
    int print(const char* format, const char* arg = nullptr) {
        int r = 0;
        run([&] { r = arg ? efi_log_printf(format, arg) : efi_log_printf(format); });
        return r;
    }
    void puts(const char* text) {
        run([&] { efi_console_puts(text); });
    }
};

TEST_P(Messages, LevelsAgainstTheLogLevel) {
    struct Case {
        s32 loglevel;
        const char* format;
        int result;
        const char* console;
    };
    // A marked message appears when its level is below efi_loglevel, so an error is hidden at 3;
    // unmarked and continued text still appears. The result counts the level word but neither "EFI
    // stub: " nor the added carriage return: "ERROR: " and "bad\n" make 7 + 4 = 11.
    const Case cases[] = {
        {7, EFI_DEBUG "hidden\n", 0, ""},
        {7, EFI_INFO "shown\n", 6, "EFI stub: shown\r\n"},
        {7, EFI_ERROR "bad\n", 11, "EFI stub: ERROR: bad\r\n"},
        {3, EFI_ERROR "bad\n", 0, ""},
        {3, EFI_WARNING "careful\n", 0, ""},
        {3, "plain\n", 6, "plain\r\n"},
        {3, EFI_CONTINUED "more\n", 5, "more\r\n"},
        {10, EFI_DEBUG "seen\n", 12, "EFI stub: DEBUG: seen\r\n"},
        // 0x01 '8' is no mark: printed whole, without prefix.
        {7, "\x01" "8x", 3, "\x01" "8x"},
    };
    for (const auto& c : cases) {
        fw->console_calls.clear();
        efi_loglevel = c.loglevel;
        EXPECT_EQ(print(c.format), c.result) << c.format;
        EXPECT_EQ(fw->console(), c.console) << c.format;
    }
}

TEST_P(Messages, TheLongestMessageThatFitsAndTheFirstThatDoesNot) {
    const std::string fits(255, 'x');
    EXPECT_EQ(print("%s", fits.c_str()), 255);
    EXPECT_EQ(fw->console(), fits);
    fw->console_calls.clear();
    const std::string over(256, 'y');
    // On overflow the first 255 bytes are still printed, followed by the notice, and the result is
    // -1 instead of a length.
    EXPECT_EQ(print("%s", over.c_str()), -1);
    EXPECT_EQ(fw->console(), std::string(255, 'y') + "[Message truncated]\r\n");
}

TEST_P(Messages, Utf8BecomesUtf16) {
    struct Case {
        const char* text;
        std::u16string units;
    };
    // Bytes that form no valid sequence are passed on one by one, each as the unit of the same
    // value, so nothing is dropped. U+1F600 is valid and becomes a pair: 0xF600 above 0x10000
    // splits into 0xD83D and 0xDE00.
    const Case cases[] = {
        {"\xC3\xA9", u"\u00E9"},
        {"\xF0\x9F\x98\x80", u"\xD83D\xDE00"},
        {"\xC0\x80", u"\u00C0\u0080"},               // overlong
        {"\xED\xA0\x80", u"\u00ED\u00A0\u0080"},     // an encoded surrogate
        {"\xE2\x82", u"\u00E2\u0082"},               // cut short by the end
        {"\xF8\x80", u"\u00F8\u0080"},
        {"\xF4\x90\x80\x80", u"\u00F4\u0090\u0080\u0080"},   // above U+10FFFF
        {"a\nb", u"a\r\nb"},
    };
    for (const auto& c : cases) {
        fw->console_calls.clear();
        puts(c.text);
        ASSERT_EQ(fw->console_calls.size(), 1u) << c.text;
        EXPECT_EQ(fw->console_calls[0], c.units) << c.text;
    }
}

TEST_P(Messages, LongTextGoesOutInChunks) {
    puts(std::string(300, 'a').c_str());
    ASSERT_EQ(fw->console_calls.size(), 3u);
    EXPECT_EQ(fw->console_calls[0].size(), 126u);
    EXPECT_EQ(fw->console_calls[1].size(), 126u);
    EXPECT_EQ(fw->console_calls[2].size(), 48u);
    // A chunk never splits a surrogate pair: 125 units, then a pair.
    fw->console_calls.clear();
    puts((std::string(125, 'b') + "\xF0\x9F\x98\x80" + "c").c_str());
    // The pair starts at the 126th unit, so the first chunk grows to 127 units rather than ending
    // between the halves.
    ASSERT_EQ(fw->console_calls.size(), 2u);
    EXPECT_EQ(fw->console_calls[0], std::u16string(125, u'b') + u"\xD83D\xDE00");
    EXPECT_EQ(fw->console_calls[1], u"c");
}

TEST_P(Messages, AnEmptyTextCallsNothing) {
    puts("");
    EXPECT_TRUE(fw->console_calls.empty());
    EXPECT_EQ(fw->count("OutputString"), 0u);
}

TEST_P(Messages, WideStringsFormatAsUtf8) {
    const char16_t name[] = u"caf\u00E9";
    int r = 0;
    run([&] { r = efi_log_printf(EFI_INFO "%ls\n", name); });
    // The result counts UTF-8 bytes: three letters, two bytes for U+00E9 and the newline make 6,
    // although the name has four units.
    EXPECT_EQ(r, 6);
    // The prefix goes out in calls of its own, so the last call holds just the message.
    EXPECT_EQ(fw->console_calls.back(), u"caf\u00E9\r\n");
}

INSTANTIATE_TEST_SUITE_P(Widths, Messages, ::testing::Bool(), efi_testing::width_name);

}  // namespace
