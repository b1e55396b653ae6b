// Command-line lookups through the real-mode window, and the old command-line
// protocol.
#include <cstring>
#include <string>

#include "setup/setup_fixture.h"

namespace {

class SetupCmdline : public setup_testing::SetupTest {
protected:
    // The lookups read the loaded copy of the header, so it has to be loaded again after the line
    // is placed.
    void line_at(uint32_t at, const std::string& text) {
        fake_pc::command_line(at, text);
        setup_testing::load_header();
    }
    void line(const std::string& text) { line_at(0x20000, text); }
    std::string value(const char* option, int bufsize, int* len) {
        char buf[64];
        // The filler makes a store past bufsize visible: buf[bufsize] must still be 'Z'. This
        // needs bufsize below 64.
        std::memset(buf, 'Z', sizeof buf);
        *len = setup_cmdline_find_option(option, buf, bufsize);
        EXPECT_EQ(buf[bufsize], 'Z') << "stored past the buffer";
        return std::string(buf);
    }
};

// The length is that of the whole value even when the buffer cuts it: "abcdefghij" with 4 bytes
// answers 10 and stores "abc" and a NUL. An empty value answers 0, a missing option -1, and a bare
// "opt" does not displace an earlier "opt=a".
TEST_F(SetupCmdline, ValueLookup) {
    struct Case {
        const char* line;
        const char* option;
        int bufsize;
        int len;
        const char* stored;
    };
    const Case cases[] = {
        {"a=1 opt=x opt=yz", "opt", 8, 2, "yz"},  // the last occurrence, its full length
        {"a=1 opt=x opt=yz", "opt", 2, 2, "y"},
        {"opt", "opt", 8, -1, ""},
        {"xopt=1 opt=2", "opt", 8, 1, "2"},
        {"opt=", "opt", 8, 0, ""},
        {"opt=a opt", "opt", 8, 1, "a"},
        {"option=1", "opt", 8, -1, ""},
        {"  \t opt=v\x01w", "opt", 8, 1, "v"},  // every byte up to 0x20 is a space
        {"opt=abcdefghij", "opt", 4, 10, "abc"},
        {"", "opt", 8, -1, ""},
    };
    for (const Case& c : cases) {
        line(c.line);
        int len;
        EXPECT_EQ(value(c.option, c.bufsize, &len), c.stored) << c.line;
        EXPECT_EQ(len, c.len) << c.line;
    }
}

// A hit answers the word's position counted from 1, so that 0 can mean absent: in "xopt opt" the
// word starts at index 5 and the answer is 6. A word with "=" after it is not a flag.
TEST_F(SetupCmdline, BooleanLookup) {
    struct Case {
        const char* line;
        int answer;
    };
    const Case cases[] = {
        {"opt", 1}, {"xopt opt", 6}, {"opt=1", 0}, {"a opt b", 3}, {"opt=1 opt", 7}, {"op", 0},
        {"optx", 0}, {"", 0}, {"   opt   ", 4}, {"a\topt", 3},
    };
    for (const Case& c : cases) {
        line(c.line);
        EXPECT_EQ(setup_cmdline_find_option_bool("opt"), c.answer) << c.line;
    }
}

TEST_F(SetupCmdline, NoLineOrOneAboveOneMebibyteAnswersMinusOne) {
    line("opt=1 flag");
    for (uint32_t at : {0u, 0x100000u, 0xFFFFFFFFu}) {
        // Only the loaded pointer changes; the text stays at 0x20000, so the -1 comes from the
        // address alone. The buffer still has to end up as an empty string.
        setup_boot_params.hdr.cmd_line_ptr = at;
        char buf[8] = "junk";
        EXPECT_EQ(setup_cmdline_find_option("opt", buf, sizeof buf), -1) << at;
        EXPECT_STREQ(buf, "");
        EXPECT_EQ(setup_cmdline_find_option_bool("flag"), -1) << at;
    }
    // The last byte below 1 MiB is still reachable.
    line_at(0xFFFFF, "");
    // 0 and not -1: an empty line is still a line.
    EXPECT_EQ(setup_cmdline_find_option_bool("flag"), 0);
}

TEST_F(SetupCmdline, WindowEndsTheLine) {
    // At linear 0x2000F the window is FS = 0x2000 from offset 0xF to 0xFFFF:
    // its last bytes hold "o=abc" or "fl", and the line goes on beyond it.
    constexpr uint32_t at = 0x2000F, window = 0x10000 - 0xF;
    auto fill = [&](const std::string& tail) {
        // Spaces push the tail against the window's end: the window is 0xFFF1 = 65521 bytes, so
        // "o=abc" follows 65516 of them.
        std::string text(window - tail.size(), ' ');
        text += tail + "def more";
        std::memcpy(&fake_pc::mem[at], text.c_str(), text.size() + 1);
        fake_pc::header().cmd_line_ptr = at;
        setup_testing::load_header();
    };
    fill("o=abc");
    char buf[16];
    // 3 and not 6: the value stops with the window although "def" follows in memory.
    EXPECT_EQ(setup_cmdline_find_option("o", buf, sizeof buf), 3);
    EXPECT_STREQ(buf, "abc");
    fill("fl");
    EXPECT_EQ(setup_cmdline_find_option_bool("fl"), 0);
    // "more" lies wholly outside the window.
    EXPECT_EQ(setup_cmdline_find_option_bool("more"), 0);
}

TEST_F(SetupCmdline, OldProtocol) {
    struct Case {
        uint32_t cmd_line_ptr;
        uint16_t magic, offset;
        uint32_t want;
    };
    const uint32_t seg = uint32_t(fake_pc::ds) * 16;
    const Case cases[] = {
        {0, 0xA33F, 0x100, seg + 0x100},
        {0, 0xA33F, 0x9000, 0x90000 + 0x9000},
        {0, 0xA33F, 0x7FFF, seg + 0x7FFF},
        {0, 0xA33E, 0x100, 0},              // no magic
        {0x20000, 0xA33F, 0x100, 0x20000},  // a pointer in the header wins
    };
    for (const Case& c : cases) {
        // Each case starts clean, or the pointer found by the case before would win over the old
        // protocol.
        setup_testing::reset_setup();
        // The old protocol's magic is at offset 0x20 of the setup segment and the line's offset at
        // 0x22.
        std::memcpy(fake_pc::segment() + 0x20, &c.magic, 2);
        std::memcpy(fake_pc::segment() + 0x22, &c.offset, 2);
        fake_pc::header().cmd_line_ptr = c.cmd_line_ptr;
        setup_testing::load_header();
        setup_old_cmdline_protocol();
        EXPECT_EQ(setup_boot_params.hdr.cmd_line_ptr, c.want) << std::hex << c.offset;
    }
    // The loaded header's setup_move_size draws the line.
    setup_testing::reset_setup();
    fake_pc::header().setup_move_size = 0x1F0;
    // The offset equals setup_move_size, the first value that counts as moved: the line is then
    // sought at 0x90000 + 0x1F0 = 0x901F0 and not in the setup program's own segment.
    uint16_t magic = 0xA33F, offset = 0x1F0;
    std::memcpy(fake_pc::segment() + 0x20, &magic, 2);
    std::memcpy(fake_pc::segment() + 0x22, &offset, 2);
    setup_testing::load_header();
    setup_old_cmdline_protocol();
    EXPECT_EQ(setup_boot_params.hdr.cmd_line_ptr, 0x9000u * 16 + 0x1F0);
}

}  // namespace
