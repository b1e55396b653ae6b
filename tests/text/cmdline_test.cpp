#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <tavik/boot_params.h>

#include "extractor/boot_params_ref.h"
#include "extractor/cmdline.h"
#include "host/extractor_fixture.h"

namespace {

u64 addr(const char* s) { return reinterpret_cast<u64>(s); }

struct ValueCase {
    const char* line;
    const char* option;
    int size;
    int result;
    const char* stored;  // nullptr: buffer must be untouched
};

TEST(CmdlineOptionValue, Table) {
    const ValueCase cases[] = {
        {"a=1 a=22 a=3", "a", 8, 1, "3"},                   // the last occurrence wins
        {"a=333 a=1", "a", 8, 1, "1"},                       // a later, shorter value is not mixed
        {"a=12345", "a", 4, 5, "123"},                       // full length returned, size - 1 stored
        {"b=1", "a", 8, -1, ""},                             // absent: emptied
        {"quiet console=", "console", 8, 0, ""},             // '=' at the very end
        {"earlyprintk", "earlyprintk", 8, -1, ""},           // the bare word is no value
        {"earlyprintk=ttyS0 earlyprintk", "earlyprintk", 8, 5, "ttyS0"},  // a later bare word keeps it
        {"xoption=1", "option", 8, -1, ""},                  // must begin a word
        {"optionx=1", "option", 8, -1, ""},
        {"Option=1", "option", 8, -1, ""},                   // case-sensitive
        {"  option=v  ", "option", 8, 1, "v"},
        {"\toption=a\rb=c", "option", 8, 1, "a"},            // any byte up to 0x20 separates
        {"x\x01option=z", "option", 8, 1, "z"},
        {"x\xA0option=z", "option", 8, -1, ""},              // 0xA0 does not
        {"option=a\xA0" "b", "option", 8, 3, "a\xA0" "b"},
        {"acpi_rsdp=0x1234", "acpi_rsdp", 19, 6, "0x1234"},
        {"option=a=b", "option", 8, 3, "a=b"},
        {"option==", "option", 8, 1, "="},
        {"option", "option", 8, -1, ""},
        {"", "option", 8, -1, ""},
        {"=1", "", 8, 1, "1"},
        {"a=12345", "a", 1, 5, ""},
    };
    for (const auto& c : cases) {
        char buf[32];
        std::memset(buf, 'Z', sizeof buf);
        EXPECT_EQ(cmdline_option_value_at(addr(c.line), c.option, buf, c.size), c.result) << c.line;
        EXPECT_STREQ(buf, c.stored) << c.line;
        EXPECT_EQ(buf[c.size], 'Z') << "store past the buffer for " << c.line;
    }
}

TEST(CmdlineOptionValue, SizeZeroOrNegativeWritesNothing) {
    for (int size : {0, -1, INT_MIN}) {
        char buf[4] = {'Z', 'Z', 'Z', 'Z'};
        EXPECT_EQ(cmdline_option_value_at(addr("a=12345"), "a", buf, size), 5);
        EXPECT_EQ(cmdline_option_value_at(addr("b=1"), "a", buf, size), -1);
        EXPECT_EQ(std::string(buf, 4), "ZZZZ") << size;
    }
}

TEST(CmdlineOptionValue, NoCommandLineLeavesBufferAlone) {
    char buf[4] = {'Z', 'Z', 'Z', 'Z'};
    EXPECT_EQ(cmdline_option_value_at(0, "a", buf, 4), -1);
    EXPECT_EQ(std::string(buf, 4), "ZZZZ");
}

struct PresentCase {
    const char* line;
    const char* option;
    int result;
};

TEST(CmdlineOptionPresent, Table) {
    const PresentCase cases[] = {
        {"quiet nokaslr", "nokaslr", 7},
        {"nokaslr=1", "nokaslr", 0},
        {"nokaslrx", "nokaslr", 0},
        {"nokasl nokaslr", "nokaslr", 8},
        {"", "nokaslr", 0},
        {"nokaslr", "nokaslr", 1},                     // at the start and at the very end
        {"nokaslr nokaslr", "nokaslr", 1},             // the first occurrence
        {"xnokaslr", "nokaslr", 0},
        {"a\tnokaslr\n", "nokaslr", 3},
        {"a\xA0nokaslr", "nokaslr", 0},
        {"mem_encrypt=on", "mem_encrypt=on", 1},       // '=' is an ordinary character here
        {"mem_encrypt=onx mem_encrypt=on", "mem_encrypt=on", 17},
        {"mem_encrypt=off", "mem_encrypt=on", 0},
        {"mem_encrypt", "mem_encrypt=on", 0},
        {"no no5lvl", "no5lvl", 4},
    };
    for (const auto& c : cases) EXPECT_EQ(cmdline_option_present_at(addr(c.line), c.option), c.result) << c.line;
    EXPECT_EQ(cmdline_option_present_at(0, "nokaslr"), -1);
}

// A command line that fills its whole scan window, without a terminator:
// ASan reports any read past the window.
class CmdlineWindow : public ::testing::Test {
protected:
    char* window = nullptr;
    void SetUp() override {
        window = static_cast<char*>(std::aligned_alloc(16, CMDLINE_SCAN_WINDOW));
        std::memset(window, 'x', CMDLINE_SCAN_WINDOW);
    }
    void TearDown() override { std::free(window); }
    // Writes text so that its last byte is the window's last byte.
    void put_at_end(const char* text) {
        size_t n = std::strlen(text);
        std::memcpy(window + CMDLINE_SCAN_WINDOW - n, text, n);
    }
};

TEST_F(CmdlineWindow, UnterminatedLineEndsAtTheBound) {
    window[0] = ' ';
    put_at_end(" opt=abc");
    char buf[8];
    EXPECT_EQ(cmdline_option_value_at(addr(window), "opt", buf, sizeof buf), 3);
    EXPECT_STREQ(buf, "abc");
    put_at_end(" opt=");
    EXPECT_EQ(cmdline_option_value_at(addr(window), "opt", buf, sizeof buf), 0);
    // The last character before the bound ends the match, but the byte after
    // it cannot be read, so presence is not confirmed.
    put_at_end(" flag");
    EXPECT_EQ(cmdline_option_present_at(addr(window), "flag"), 0);
    put_at_end(" flag ");
    EXPECT_EQ(cmdline_option_present_at(addr(window), "flag"), int(CMDLINE_SCAN_WINDOW - 4));
}

TEST_F(CmdlineWindow, WindowStartsAtTheAlignedAddress) {
    // A line starting at an address ending in hex F has 65,521 readable bytes.
    char* line = window + 0xF;
    line[0] = ' ';
    put_at_end(" opt=12");
    char buf[8];
    EXPECT_EQ(cmdline_option_value_at(addr(line), "opt", buf, sizeof buf), 2);
    put_at_end(" f ");
    EXPECT_EQ(cmdline_option_present_at(addr(line), "f"), int(CMDLINE_SCAN_WINDOW - 0xF - 1));
}

// The boot-parameters route: the address comes from two 32-bit fields.
class CmdlineRecord : public testing_support::ExtractorTest {
protected:
    boot_params bp{};
    void use(u64 phys, const char* text) {
        fake_hw::map_phys(phys, const_cast<char*>(text), std::strlen(text) + 1);
        bp.hdr.cmd_line_ptr = static_cast<u32>(phys);
        bp.ext_cmd_line_ptr = static_cast<u32>(phys >> 32);
        boot_params_ref = &bp;
    }
};

TEST_F(CmdlineRecord, AddressFromBothHalves) {
    use(0x123456780ull, "console=ttyS0 nokaslr");
    EXPECT_EQ(cmdline_address(), 0x123456780ull);
    char buf[16];
    EXPECT_EQ(cmdline_option_value("console", buf, sizeof buf), 5);
    EXPECT_STREQ(buf, "ttyS0");
    EXPECT_EQ(cmdline_option_present("nokaslr"), 15);
}

TEST_F(CmdlineRecord, NoCommandLine) {
    boot_params_ref = &bp;
    EXPECT_EQ(cmdline_address(), 0u);
    EXPECT_EQ(cmdline_option_present("nokaslr"), -1);
    char buf[4] = {'Z', 'Z', 'Z', 'Z'};
    EXPECT_EQ(cmdline_option_value("console", buf, sizeof buf), -1);
    EXPECT_EQ(buf[0], 'Z');
}

}  // namespace
