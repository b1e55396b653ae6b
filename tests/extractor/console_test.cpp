/*
 * Exercises the early console on faked hardware: text goes to the serial port, to VGA text memory,
 * or to both, depending on which has been set up. Serial output is read back from the log of port
 * accesses, VGA output from a small cell array mapped at vga_base. The cursor lives in
 * screen_info, which the writer updates and also programs into the CRT controller. The number,
 * warning and fatal-error helpers are checked through the same two outputs.
 */
#include <cstring>
#include <string>
#include <vector>

#include <tavik/boot_params.h>

#include "extractor/boot_params_ref.h"
#include "extractor/console.h"
#include "host/extractor_fixture.h"

using testing_support::ExtractorTest;

namespace {

class Console : public ExtractorTest {
protected:
    static constexpr int cols = 10, lines = 3;
    boot_params bp{};
    // Each cell holds its attribute in the high byte and its character in the low byte; 0x07 is
    // the starting attribute.
    std::vector<u16> screen = std::vector<u16>(cols * lines, 0x0700);

    void vga_on(u8 mode = 3) {
        bp.screen_info.orig_video_mode = mode;
        bp.screen_info.orig_video_cols = cols;
        bp.screen_info.orig_video_lines = lines;
        boot_params_ref = &bp;
        vga_setup(bp.screen_info);
        // vga_setup chooses vga_base from the video mode, so the mapping must come after it.
        fake_hw::map_phys(vga_base, screen.data(), screen.size() * 2);
    }
    std::string row(int y) const {
        std::string s;
        for (int x = 0; x < cols; x++) s += char(screen[y * cols + x] & 0xFF);
        return s;
    }
    // The last cursor position programmed through the CRT controller.
    int cursor() const {
        int hi = -1, lo = -1, index = -1;
        for (const auto& e : fake_hw::port_log) {
            if (e.kind != 'w') continue;
            if (e.port == vga_crtc_port) index = e.value;
            // Register 14 takes the high byte of the cursor position and 15 the low byte. The
            // index write selects where the next data write goes, so the log must be read in
            // order.
            if (e.port == vga_crtc_port + 1) (index == 14 ? hi : lo) = e.value;
        }
        return hi < 0 || lo < 0 ? -1 : hi * 256 + lo;
    }
};

TEST_F(Console, SerialTurnsLineFeedIntoCrLf) {
    testing_support::serial_on(0x2F8);
    console_write("a\nb\rc\n");
    EXPECT_EQ(testing_support::serial_text(0x2F8), "a\r\nb\rc\r\n");
}

TEST_F(Console, SilentWithoutSerialOrVga) {
    console_write("nothing");
    EXPECT_TRUE(fake_hw::port_log.empty());
}

TEST_F(Console, SerialWaitIsBoundedAndByteIsSentAnyway) {
    testing_support::serial_on();
    fake_hw::read8 = [](uint16_t) -> uint8_t { return 0; };  // never ready
    console_write("x");
    size_t reads = 0;
    for (const auto& e : fake_hw::port_log) reads += e.kind == 'r' && e.port == 0x3F8 + 5;
    // Port base + 5 is the line status register. The wait gives up after 65535 reads, so a dead
    // port cannot hang the boot.
    EXPECT_EQ(reads, 65535u);
    EXPECT_EQ(fake_hw::pause_count, 65535u);
    EXPECT_EQ(testing_support::serial_text(), "x");
}

TEST_F(Console, SerialStopsPollingOnceReady) {
    testing_support::serial_on();
    int polls = 0;
    // Bit 0x20 says that the transmitter can take a byte. It appears on the third read, after two
    // pauses.
    fake_hw::read8 = [&](uint16_t) -> uint8_t { return ++polls >= 3 ? 0x20 : 0; };
    console_write("y");
    EXPECT_EQ(polls, 3);
    EXPECT_EQ(fake_hw::pause_count, 2u);
}

TEST_F(Console, VgaWritesCharactersKeepsAttributesAndMovesCursor) {
    vga_on();
    screen[0] = 0x1F00;
    console_write("ab\rc\nd");
    EXPECT_EQ(row(0).substr(0, 3), "ab\r");
    EXPECT_EQ(screen[0], 0x1F00 | 'a');
    EXPECT_EQ(screen[2] >> 8, 0x07);
    EXPECT_EQ(row(0)[3], 'c');  // a carriage return is a glyph on VGA
    EXPECT_EQ(row(1)[0], 'd');
    EXPECT_EQ(bp.screen_info.orig_x, 1);
    EXPECT_EQ(bp.screen_info.orig_y, 1);
    EXPECT_EQ(cursor(), 1 * cols + 1);
    EXPECT_EQ(vga_crtc_port, 0x3D4);
}

TEST_F(Console, VgaWrapsAtLastColumnAndScrollsOneLine) {
    vga_on();
    // Marks a cell of the last line with its own attribute, to follow it through the scrolls.
    screen[2 * cols + 5] = 0x4E00 | 'q';
    console_write("0123456789ABCDEFGHIJ");  // fills lines 0 and 1 exactly
    EXPECT_EQ(row(0), "0123456789");
    EXPECT_EQ(row(1), "ABCDEFGHIJ");
    EXPECT_EQ(bp.screen_info.orig_y, 2);
    console_write("klmnopqrstu");  // line 2 full, then one more scroll
    EXPECT_EQ(row(0), "ABCDEFGHIJ");
    EXPECT_EQ(row(1), "klmnopqrst");
    EXPECT_EQ(row(2), "u         ");
    EXPECT_EQ(screen[1 * cols + 5] >> 8, 0x4E);  // attributes move up with their cells
    EXPECT_EQ(screen[2 * cols + 5] >> 8, 0x4E);  // and the last line keeps its own
    EXPECT_EQ(bp.screen_info.orig_x, 1);
    EXPECT_EQ(bp.screen_info.orig_y, 2);
    EXPECT_EQ(cursor(), 2 * cols + 1);
}

TEST_F(Console, ScrollBlanksCharactersButKeepsLastLineAttributes) {
    vga_on();
    // Characters run from 0x00 to 0x1D, so every cell is distinct and a misplaced copy shows.
    for (int i = 0; i < cols * lines; i++) screen[i] = u16(0x1200 + i) ;
    vga_scroll_up();
    for (int x = 0; x < cols; x++) {
        EXPECT_EQ(screen[x], u16(0x1200 + cols + x));
        EXPECT_EQ(screen[2 * cols + x] & 0xFF, ' ');
        EXPECT_EQ(screen[2 * cols + x] >> 8, u16(0x1200 + 2 * cols + x) >> 8);
    }
}

TEST_F(Console, EmptyTextStillProgramsCursor) {
    vga_on();
    bp.screen_info.orig_x = 4;
    bp.screen_info.orig_y = 2;
    console_write("");
    EXPECT_EQ(cursor(), 2 * cols + 4);
}

TEST_F(Console, MonochromeModeUsesMonoBaseAndPorts) {
    vga_on(7);
    EXPECT_EQ(vga_base, 0xB0000u);
    EXPECT_EQ(vga_crtc_port, 0x3B4);
    console_write("m");
    EXPECT_EQ(screen[0] & 0xFF, 'm');
    EXPECT_EQ(cursor(), 1);
}

TEST_F(Console, Numbers) {
    testing_support::serial_on();
    struct Case {
        u64 value;
        u32 base;
        int min;
        const char* text;
    };
    // The third number is a minimum width filled with zeros: 7 with width 3 gives 007. Zero prints
    // one digit even when the width is 0.
    const Case cases[] = {
        {0x1234, 16, 16, "0000000000001234"},
        {0, 10, 1, "0"},
        {0, 16, 0, "0"},
        {255, 2, 1, "11111111"},
        {35, 36, 1, "z"},
        {~0ull, 10, 1, "18446744073709551615"},
        {7, 10, 3, "007"},
    };
    for (const auto& c : cases) {
        // serial_text() rebuilds the text from the port log, so earlier cases must be removed
        // first.
        fake_hw::port_log.clear();
        console_write_number(c.value, c.base, c.min);
        EXPECT_EQ(testing_support::serial_text(), c.text) << c.value;
    }
    fake_hw::port_log.clear();
    console_write_hex(0x1234);
    EXPECT_EQ(testing_support::serial_text(), "0000000000001234");
}

TEST_F(Console, FatalErrorPrintsOnBothOutputsAndHalts) {
    testing_support::serial_on();
    vga_on();
    EXPECT_THROW(boot_error("x"), fake_hw::Halted);
    EXPECT_EQ(testing_support::serial_text(), "\r\n\r\nx\r\n\r\n -- System halted");
    // Two line feeds, x, two line feeds (both scroll), then the halt text
    // wrapping at 10 columns on a 3-line screen.
    EXPECT_EQ(row(0), "          ");
    EXPECT_EQ(row(1), " -- System");
    EXPECT_EQ(row(2), " halted   ");
    EXPECT_EQ(cursor(), 2 * cols + 7);
    EXPECT_EQ(fake_hw::halt_count, 1u);
}

TEST_F(Console, WarningIsFramedByBlankLines) {
    testing_support::serial_on();
    boot_warn("careful");
    EXPECT_EQ(testing_support::serial_text(), "\r\n\r\ncareful\r\n\r\n");
    EXPECT_EQ(fake_hw::halt_count, 0u);
}

}  // namespace

namespace {

TEST(VgaSetup, ACursorOutsideTheScreenIsBroughtBack) {
    testing_support::reset_extractor_state();
    struct Case {
        u8 x, y, want_x, want_y;
    };
    // 80 and 25 are the first values outside an 80 by 25 screen and are pulled back to 79 and 24;
    // positions inside stay as they are.
    const Case cases[] = {{200, 100, 79, 24}, {80, 25, 79, 24}, {79, 24, 79, 24}, {5, 7, 5, 7}};
    for (const auto& c : cases) {
        screen_info si{};
        si.orig_video_cols = 80;
        si.orig_video_lines = 25;
        si.orig_x = c.x;
        si.orig_y = c.y;
        vga_setup(si);
        EXPECT_EQ(si.orig_x, c.want_x);
        EXPECT_EQ(si.orig_y, c.want_y);
    }
}

}  // namespace
