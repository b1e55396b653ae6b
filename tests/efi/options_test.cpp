// The command line from the load options, the wrapped-load-option rule and
// the stub's own options.
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "efi_fixture.h"
#include "efi_stub/messages.h"
#include "efi_stub/options.h"

namespace {

using efi_testing::EfiBothWidths;

std::vector<uint8_t> bytes_of(const std::u16string& s, bool terminate = true) {
    std::vector<uint8_t> b((s.size() + (terminate ? 1 : 0)) * 2);
    if (!b.empty()) std::memcpy(b.data(), s.c_str(), b.size());
    return b;
}

// An EFI_LOAD_OPTION record: attributes, path list length, description,
// the device path nodes, then the optional data.
std::vector<uint8_t> load_option(uint32_t attributes, const std::vector<uint8_t>& path,
                                 const std::vector<uint8_t>& optional, int length_adjust = 0) {
    std::vector<uint8_t> r(6);
    std::memcpy(r.data(), &attributes, 4);
    uint16_t fpl = uint16_t(int(path.size()) + length_adjust);
    std::memcpy(r.data() + 4, &fpl, 2);
    auto desc = bytes_of(u"Boot entry");
    r.insert(r.end(), desc.begin(), desc.end());
    r.insert(r.end(), path.begin(), path.end());
    r.insert(r.end(), optional.begin(), optional.end());
    return r;
}

// A file-path node and the end node.
const std::vector<uint8_t> simple_path = {4, 4, 8, 0, 'a', 0, 0, 0, 0x7F, 0xFF, 4, 0};

class Cmdline : public EfiBothWidths {
protected:
    std::string build(s32* size = nullptr) {
        s32 local = -1;
        char* line = nullptr;
        run([&] { line = efi_build_cmdline(fw->loaded_image(), size ? size : &local); });
        return line ? std::string(line) : std::string("<null>");
    }
    std::string build_text(const std::u16string& text, s32* size = nullptr) {
        fw->set_load_options(bytes_of(text));
        return build(size);
    }
};

TEST_P(Cmdline, Utf16BecomesUtf8) {
    struct Case {
        std::u16string options;
        std::string line;
    };
    const Case cases[] = {
        {u"console=ttyS0 quiet", "console=ttyS0 quiet"},
        {u"\u00E9", "\xC3\xA9"},
        {u"\u20AC", "\xE2\x82\xAC"},
        {u"\xD83D\xDE00", "\xF0\x9F\x98\x80"},
        {u"a\xDC00" u"b", "a\xEF\xBF\xBD" "b"},   // a lone low surrogate
        {u"a\xD800" u"b", "a\xEF\xBF\xBD" "b"},   // a high one followed by no low one
        {u"one\ntwo", "one"},
        {u"one\0two", "one"},
        {u"\"quoted text\" x", "\"quoted text\" x"},
    };
    for (const auto& c : cases) {
        s32 size = 0;
        EXPECT_EQ(build_text(c.options, &size), c.line);
        EXPECT_EQ(size, s32(c.line.size() + 1));
    }
}

TEST_P(Cmdline, NoLoadOptionsGiveAnEmptyLineAndMeasureNothing) {
    fw->set_load_options({});
    s32 size = 0;
    EXPECT_EQ(build(&size), "");
    EXPECT_EQ(size, 1);
}

TEST_P(Cmdline, AnOddLastByteIsIgnored) {
    auto b = bytes_of(u"ab", false);
    b.push_back('c');
    fw->set_load_options(b);
    EXPECT_EQ(build(), "ab");
}

// A high surrogate right before the end of the line: the formatter stops
// before it (a pair would need four bytes), so it must not be counted
// either, or the size would not match the bytes written.
TEST_P(Cmdline, AHighSurrogateBeforeTheEndIsNotCounted) {
    for (const std::u16string& options :
         {std::u16string(u"ab\xD800"), std::u16string(u"ab\xD800\n"), std::u16string(u"ab\xD800\0x", 5),
          std::u16string(u"ab\xD800\xD800\xDBFF"), std::u16string(u"ab\xDBFF\xD800\n")}) {
        s32 size = 0;
        EXPECT_EQ(build_text(options, &size), "ab");
        EXPECT_EQ(size, 3);
    }
    // The same right before the blank where an overlong line is cut.
    s32 size = 0;
    std::string line =
        build_text(std::u16string(2000, u'a') + u"\xD800\xD800 " + std::u16string(100, u'b'), &size);
    EXPECT_EQ(line, std::string(2000, 'a'));
    EXPECT_EQ(size, 2001);
}

TEST_P(Cmdline, AnOverlongLineIsCutAtTheLastBlank) {
    std::u16string text;
    for (int i = 0; i < 300; i++) text += u"123456789 ";   // 3000 units, a blank every 10
    s32 size = 0;
    std::string line = build_text(text, &size);
    // Blanks lie at bytes 10k + 9: the last one among the first 2048 bytes
    // is at 2039.
    std::string expected;
    for (int i = 0; i < 204; i++) expected += "123456789 ";
    expected.resize(2039);
    EXPECT_EQ(line, expected);
    EXPECT_EQ(size, 2040);
    EXPECT_EQ(fw->console(), "EFI stub: ERROR: Command line is too long: truncated to 2039 bytes\r\n");
}

// Lines at the limit: up to 2047 bytes a line is kept whole; a longer one
// ends before the last blank outside quotes that starts within its first
// 2048 bytes (none: the line is empty).  keep is that length, by hand.
TEST_P(Cmdline, TheLimitIs2047Bytes) {
    struct Piece {
        size_t count;
        char16_t unit;
        const char* utf8;
    };
    struct Case {
        const char* what;
        std::vector<Piece> pieces;
        size_t keep;
    };
    const Piece blank = {1, u' ', " "}, e_acute = {1, 0xE9, "\xC3\xA9"}, euro = {1, 0x20AC, "\xE2\x82\xAC"};
    const Case cases[] = {
        {"2047 bytes", {{2040, u'a', "a"}, blank, {6, u'b', "b"}}, 2047},
        {"2048 bytes", {{2040, u'a', "a"}, blank, {7, u'b', "b"}}, 2040},
        {"2048 bytes, the last a blank", {{2040, u'a', "a"}, blank, {6, u'b', "b"}, blank}, 2047},
        {"2049 bytes, the last blank past the first 2048", {{2040, u'a', "a"}, blank, {7, u'b', "b"}, blank}, 2040},
        {"2048 bytes, the last blank inside quotes",
         {{2030, u'a', "a"}, blank, {1, u'"', "\""}, {5, u'b', "b"}, blank, {10, u'c', "c"}}, 2030},
        {"2047 bytes ending in a two-byte character", {{2040, u'a', "a"}, blank, {4, u'b', "b"}, e_acute}, 2047},
        {"2048 bytes ending in a two-byte character", {{2040, u'a', "a"}, blank, {5, u'b', "b"}, e_acute}, 2040},
        {"2047 bytes ending in a three-byte character", {{2040, u'a', "a"}, blank, {3, u'b', "b"}, euro}, 2047},
        {"2048 bytes ending in a three-byte character", {{2040, u'a', "a"}, blank, {4, u'b', "b"}, euro}, 2040},
        {"2048 bytes without a blank", {{2048, u'z', "z"}}, 0},
    };
    for (const auto& c : cases) {
        std::u16string text;
        std::string utf8;
        for (const auto& p : c.pieces)
            for (size_t i = 0; i < p.count; i++) {
                text += p.unit;
                utf8 += p.utf8;
            }
        ASSERT_GE(utf8.size(), 2047u) << c.what;
        const std::string want = utf8.substr(0, c.keep);
        fw->console_calls.clear();
        s32 size = 0;
        EXPECT_EQ(build_text(text, &size), want) << c.what;
        EXPECT_EQ(size, s32(c.keep + 1)) << c.what;
        EXPECT_EQ(fw->console(), utf8.size() > 2047 ? "EFI stub: ERROR: Command line is too long: truncated to " +
                                                          std::to_string(c.keep) + " bytes\r\n"
                                                    : "")
            << c.what;
    }
}

// A quoted argument that spans the limit is dropped whole, with the blank in
// front of it: a blank inside the quotes, before the limit (at byte 1006)
// or past it, is no cut point.
TEST_P(Cmdline, BlanksInsideQuotesAreNoCutPoints) {
    const std::u16string quoted[] = {
        u"\"" + std::u16string(1000, u'q') + u" " + std::u16string(1100, u'q') + u"\" tail",
        u"\"" + std::u16string(2100, u'q') + u" q\" tail",
    };
    s32 size = 0;
    for (const auto& q : quoted) {
        fw->console_calls.clear();
        EXPECT_EQ(build_text(u"keep " + q, &size), "keep");
        EXPECT_EQ(size, 5);
        EXPECT_EQ(fw->console(), "EFI stub: ERROR: Command line is too long: truncated to 4 bytes\r\n");
    }
    fw->console_calls.clear();
    // No blank at all: nothing is left.
    EXPECT_EQ(build_text(std::u16string(3000, u'z'), &size), "");
    EXPECT_EQ(size, 1);
    EXPECT_EQ(fw->console(), "EFI stub: ERROR: Command line is too long: truncated to 0 bytes\r\n");
}

// Whatever the units, the size the stub reports is that of the bytes the
// formatter wrote: random lines of ASCII, blanks, quotes, line ends, two-
// and three-byte characters and surrogates, paired or not, long enough to
// be cut.
TEST_P(Cmdline, TheSizeMatchesTheBytesWritten) {
    std::mt19937 rng(1234);
    const char16_t alphabet[] = {u'a', u' ', u'"', u'\n', 0, 0xE9, 0x20AC, 0xD800, 0xDBFF, 0xDC00, 0xDFFF, u'\t'};
    for (int round = 0; round < 300; round++) {
        std::u16string text;
        size_t n = rng() % 2 ? rng() % 40 : 1900 + rng() % 400;
        for (size_t i = 0; i < n; i++) {
            unsigned pick = rng() % 100;
            text += pick < 70 ? u'a' : alphabet[pick % (sizeof alphabet / sizeof alphabet[0])];
        }
        fw->set_load_options(bytes_of(text, false));
        s32 size = 0;
        std::string line = build(&size);
        ASSERT_EQ(size, s32(line.size() + 1)) << "round " << round;
        ASSERT_LE(line.size(), 2047u);
    }
}

TEST_P(Cmdline, AWrappedLoadOptionGivesItsOptionalData) {
    fw->set_load_options(load_option(1, simple_path, bytes_of(u"a=b")));
    EXPECT_EQ(build(), "a=b");
    EXPECT_EQ(fw->console(), "EFI stub: WARNING: [Firmware Bug]: LoadOptions is an EFI_LOAD_OPTION descriptor\r\n"
                             "EFI stub: WARNING: [Firmware Bug]: Using OptionalData as a workaround\r\n");
    // Once per boot.
    fw->console_calls.clear();
    EXPECT_EQ(build(), "a=b");
    EXPECT_EQ(fw->console(), "");
}

TEST_P(Cmdline, RecordsThatAreNotLoadOptionsStayText) {
    struct Case {
        std::vector<uint8_t> record;
        const char* why;
    };
    const std::vector<uint8_t> unterminated = {4, 4, 8, 0, 'a', 0, 0, 0};
    const std::vector<uint8_t> short_node = {4, 4, 2, 0, 0x7F, 0xFF, 4, 0};
    const std::vector<uint8_t> long_node = {4, 4, 0x40, 0, 0x7F, 0xFF, 4, 0};
    // An end node claiming 16 bytes where 12 are left (itself and the 8
    // bytes of "a=b"), with a path list length that agrees with the claim:
    // only the node's own length gives it away.
    const std::vector<uint8_t> end_past_record = {0x7F, 0xFF, 16, 0};
    const Case cases[] = {
        {load_option(0x3, simple_path, bytes_of(u"a=b")), "force-reconnect bit"},
        {load_option(1, simple_path, bytes_of(u"a=b"), 2), "path list length"},
        {load_option(1, unterminated, {}), "no end node"},
        {load_option(1, short_node, {}), "node shorter than its header"},
        {load_option(1, long_node, {}), "node past the end"},
        {load_option(1, end_past_record, bytes_of(u"a=b"), 16 - 4), "node past the end, list length matching it"},
    };
    for (const auto& c : cases) {
        fw->set_load_options(c.record);
        s32 size = 0;
        build(&size);
        // Taken as UTF-16 text: the attribute word is two units, the first
        // of them not zero, so the line is not empty.
        EXPECT_GT(size, 1) << c.why;
        EXPECT_EQ(fw->console().find("Firmware Bug"), std::string::npos) << c.why;
        // The options stay as the firmware gave them.
        u64 p = fw->world().place(c.record.data(), c.record.size());
        u64 options = p;
        u32 bytes = u32(c.record.size());
        run([&] { efi_unwrap_load_option(&options, &bytes); });
        EXPECT_EQ(options, p) << c.why;
        EXPECT_EQ(bytes, c.record.size()) << c.why;
    }
    // No NUL in the description within the size.
    std::vector<uint8_t> cut = load_option(1, simple_path, {});
    cut.resize(6 + 8);
    u64 p = fw->world().place(cut.data(), cut.size());
    u32 size = u32(cut.size());
    u64 options = p;
    run([&] { efi_unwrap_load_option(&options, &size); });
    EXPECT_EQ(options, p);
    EXPECT_EQ(size, cut.size());
}

TEST_P(Cmdline, AWrappedLoadOptionWithoutOptionalDataIsEmpty) {
    auto record = load_option(1, simple_path, {});
    u64 p = fw->world().place(record.data(), record.size());
    u64 options = p;
    u32 size = u32(record.size());
    run([&] { efi_unwrap_load_option(&options, &size); });
    EXPECT_EQ(options, 0u);
    EXPECT_EQ(size, 0u);
}

TEST_P(Cmdline, NoPoolNoLine) {
    fw->set_load_options(bytes_of(u"x"));
    fw->fail("AllocatePool", EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(build(), "<null>");
}

INSTANTIATE_TEST_SUITE_P(Widths, Cmdline, ::testing::Bool(), efi_testing::width_name);

class Options : public EfiBothWidths {
protected:
    efi_status_t scan(const char* line) {
        efi_status_t s = 0;
        run([&] { s = efi_scan_options(line); });
        return s;
    }
};

TEST_P(Options, WhatEachOptionSets) {
    struct Case {
        const char* line;
        bool nokaslr, noinitrd, no5lvl;
        s32 mem_encrypt, loglevel;
        bool nochunk, novamap, nosoftreserve, pci_dma;
    };
    const Case cases[] = {
        {"nokaslr noinitrd no5lvl", true, true, true, 0, 7, false, false, false, false},
        {"nokaslr=1 quiet", true, false, false, 0, 3, false, false, false, false},
        {"quiet efi=debug", false, false, false, 0, 10, false, false, false, false},
        {"efi=debug quiet", false, false, false, 0, 3, false, false, false, false},
        {"efi=nochunk efi=debug", false, false, false, 0, 10, false, false, false, false},
        {"efi=nochunk,novamap,nosoftreserve", false, false, false, 0, 7, true, true, true, false},
        {"efi=novamap efi=nochunk", false, false, false, 0, 7, true, true, false, false},
        {"efi=disable_early_pci_dma", false, false, false, 0, 7, false, false, false, true},
        {"efi=disable_early_pci_dma,no_disable_early_pci_dma", false, false, false, 0, 7, false, false, false, false},
        {"mem_encrypt=on,off", false, false, false, 1, 7, false, false, false, false},
        {"mem_encrypt=off", false, false, false, -1, 7, false, false, false, false},
        {"mem_encrypt=bogus", false, false, false, 0, 7, false, false, false, false},
        {"mem_encrypt efi quiet", false, false, false, 0, 3, false, false, false, false},
        {"-- nokaslr", false, false, false, 0, 7, false, false, false, false},
        {"--=1 nokaslr", true, false, false, 0, 7, false, false, false, false},
        {"  \"nokaslr\"  ", true, false, false, 0, 7, false, false, false, false},
        {"xnokaslr nokaslrx", false, false, false, 0, 7, false, false, false, false},
    };
    for (const auto& c : cases) {
        fresh_state();
        ASSERT_EQ(scan(c.line), EFI_SUCCESS) << c.line;
        EXPECT_EQ(efi_nokaslr, c.nokaslr) << c.line;
        EXPECT_EQ(efi_noinitrd, c.noinitrd) << c.line;
        EXPECT_EQ(efi_no5lvl, c.no5lvl) << c.line;
        EXPECT_EQ(efi_mem_encrypt, c.mem_encrypt) << c.line;
        EXPECT_EQ(efi_loglevel, c.loglevel) << c.line;
        EXPECT_EQ(efi_nochunk, c.nochunk) << c.line;
        EXPECT_EQ(efi_novamap, c.novamap) << c.line;
        EXPECT_EQ(efi_nosoftreserve, c.nosoftreserve) << c.line;
        EXPECT_EQ(efi_disable_early_pci_dma, c.pci_dma) << c.line;
    }
    EXPECT_TRUE(fw->pool.empty());   // the scan's copy is freed
}

TEST_P(Options, OnlyTheFirst2047BytesAreScanned) {
    std::string line(2040, 'x');
    line += " quiet nokaslr";   // "quiet" ends at byte 2046, "nokaslr" lies beyond 2047
    ASSERT_EQ(scan(line.c_str()), EFI_SUCCESS);
    EXPECT_EQ(efi_loglevel, 3);
    EXPECT_FALSE(efi_nokaslr);
    auto pools = fw->calls_to("AllocatePool");
    ASSERT_EQ(pools.size(), 1u);
    EXPECT_EQ(pools[0].args[1], 2048u);
}

TEST_P(Options, NoLineNoWork_NoPoolAFailure) {
    EXPECT_EQ(scan(nullptr), EFI_SUCCESS);
    EXPECT_TRUE(fw->calls.empty());
    fw->fail("AllocatePool", EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(scan("quiet"), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(efi_loglevel, 7);
}

INSTANTIATE_TEST_SUITE_P(Widths, Options, ::testing::Bool(), efi_testing::width_name);

}  // namespace
