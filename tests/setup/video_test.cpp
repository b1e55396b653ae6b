// Video mode selection against the fake PC's video BIOS: mode numbers, the
// menu, the screen kept across a mode change, and the three cards.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "setup/setup_fixture.h"

namespace {

using setup_testing::SetupTest;

// This is an index into fake_pc::mem, which the tests address by linear address. Colour text
// starts here and its window is 32 KiB long, the limit that the geometry tests further down work
// against.
constexpr uint32_t TEXT = 0xB8000;
constexpr uint16_t ATTR_TEXT = 0x0007;      // supported, BIOS output, no graphics
constexpr uint16_t ATTR_LFB = 0x009B;       // supported, colour, graphics, linear framebuffer
// These two strings are compared character by character with the teletype output. ENTER_MODE is
// also passed to typing() as the text to answer, and the "wait 30 sec" used there is a piece of
// PROMPT, so a changed wording must be changed in both uses.
constexpr const char* PROMPT = "Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\r\n";
constexpr const char* ENTER_MODE = "Enter a video mode or \"scan\" to scan for additional modes: ";

// memcpy is used because a field may lie at an odd offset in the byte vector. The value goes in
// with the host's byte order, and the caller must leave room for the whole value after `at`.
void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) { std::memcpy(&b[at], &v, 2); }
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); }

// Builds a VBE mode information block of 256 bytes with the fields the tests need at their
// standard offsets; the rest stays 0. The defaults, memory model 6 and one plane, describe a
// direct colour mode. Text modes are made by passing 0 for both bpp and model.
std::vector<uint8_t> mode_info(uint16_t attributes, uint16_t w, uint16_t h, uint8_t bpp, uint8_t model = 6,
                               uint8_t planes = 1) {
    std::vector<uint8_t> b(256, 0);
    put16(b, 0, attributes);
    // Bytes per scan line, with the depth rounded up to whole bytes: 640 pixels of 16 bits give
    // 640 * 2 = 1280, the lfb_linelength expected later. A text mode with bpp 0 gets 7 / 8 = 0.
    put16(b, 16, uint16_t(w * ((bpp + 7) / 8)));
    put16(b, 18, w);
    put16(b, 20, h);
    b[24] = planes;
    b[25] = bpp;
    b[27] = model;
    b[29] = 7;  // image pages
    // Size and position pairs for red, green, blue and reserved. They are the same for all depths,
    // so for an 8-bit mode the palette test can tell sizes taken from the DAC from sizes copied
    // out of this block.
    const uint8_t colours[8] = {5, 11, 6, 5, 5, 0, 1, 15};
    std::memcpy(&b[31], colours, 8);
    // The framebuffer address is filled in for text modes too. That makes the zero lfb_base
    // expected after a VESA text mode meaningful: the block did hold an address that could have
    // been copied.
    put32(b, 40, 0xFD000000);
    return b;
}

// cols must be the width of the mode now set, because rows follow each other without a gap. Cell
// (3, 2) lies (2 * 80 + 3) * 2 = 326 bytes into the window at 80 columns, but 166 bytes in at 40.
uint16_t cell(int x, int y, int cols = 80) {
    uint16_t v;
    std::memcpy(&v, &fake_pc::mem[TEXT + (y * cols + x) * 2], 2);
    return v;
}
void put_cell(int x, int y, uint16_t v, int cols = 80) { std::memcpy(&fake_pc::mem[TEXT + (y * cols + x) * 2], &v, 2); }

// A screen of 80x25 with each cell telling where it is.
void fill_screen(int cols = 80, int rows = 25) {
    // The attribute is 0x17 and the character is (x + 3y) modulo 128, so (5, 7) holds 5 + 21 = 26,
    // cell value 0x171A. The shift of three per row makes a row copied to the wrong place, or with
    // the wrong width, show up as a mismatch.
    for (int y = 0; y < rows; y++)
        for (int x = 0; x < cols; x++) put_cell(x, y, uint16_t(0x1700 | ((x + y * 3) & 0x7F)), cols);
}

// The screen and cursor the loader leaves, the header loaded and the heap
// set up as setup_main does before the video selection.
void loader_screen(int x, int y) {
    // The header goes first because the heap's end depends on its heap_end_ptr. The setup code
    // works on the loaded header, so a test that changes fake_pc::header() after this helper has
    // to call load_header() again before setup_set_video().
    setup_testing::load_header();
    setup_heap_init();
    fill_screen();
    fake_pc::cursor_x = x;
    fake_pc::cursor_y = y;
}

// Pairs keys with the screen text they answer. Entries are queued in the order in which the
// prompts come up, and the same text may be queued twice when a prompt is shown twice, as after a
// scan.
void typing(const char* when, const char* keys) { fake_pc::machine.typing.push_back({when, keys}); }

// Formats one menu entry as the setup code prints it, 25 characters wide like the "Mode:
// Resolution:  Type: " heading. For 0xF00 this gives label, number, "  80x25" padded, and "VGA"
// padded to six. The longest resolution used, "1024x32", just fills its seven characters.
std::string menu_line(char label, unsigned number, unsigned cols, const std::string& res, const char* card) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%c %03X %4ux%-7s %-6s", label, number, cols, res.c_str(), card);
    return buf;
}

TEST_F(SetupTest, NormalModeOnVga) {
    loader_screen(5, 7);
    // 0xFFFF asks for the normal 80x25 mode. On this adapter it ends in BIOS mode 3, while the
    // header keeps the request as it was given.
    fake_pc::header().vid_mode = 0xFFFF;
    setup_testing::load_header();
    setup_set_video();
    const screen_info& si = setup_boot_params.screen_info;
    EXPECT_EQ(fake_pc::machine.video_mode, 3);
    EXPECT_EQ(setup_boot_params.hdr.vid_mode, 0xFFFF);
    EXPECT_EQ(si.orig_video_mode, 3);
    EXPECT_EQ(si.orig_video_cols, 80);
    EXPECT_EQ(si.orig_video_lines, 25);
    EXPECT_EQ(si.orig_video_isVGA, 1);
    // This is BX as the BIOS returns it from the EGA information call: BH 0 for colour and BL 3
    // for the memory size. BL still at 0x10 would mean that the call is not supported.
    EXPECT_EQ(si.orig_video_ega_bx, 0x0003);
    EXPECT_EQ(si.orig_video_points, 16);
    EXPECT_EQ(si.orig_x, 5);
    EXPECT_EQ(si.orig_y, 7);
    // Setting the mode cleared the screen; it came back.
    for (int y = 0; y < 25; y++)
        for (int x = 0; x < 80; x++) ASSERT_EQ(cell(x, y), uint16_t(0x1700 | ((x + y * 3) & 0x7F))) << x << "," << y;
    EXPECT_EQ(fake_pc::cursor_x, 5);
    EXPECT_EQ(fake_pc::cursor_y, 7);
}

TEST_F(SetupTest, CurrentModeSetsNothing) {
    loader_screen(1, 2);
    // Mode 7 is monochrome text, whose memory is at segment 0xB000 instead of 0xB800. The text
    // segment must therefore follow the recorded mode even when the setup code sets no mode
    // itself.
    fake_pc::machine.video_mode = 7;
    fake_pc::header().vid_mode = 0x0F04;
    setup_testing::load_header();
    setup_set_video();
    // With true as last argument the count matches on AH alone, so this covers a mode set with any
    // number in AL. The scan test relies on the same matching.
    EXPECT_EQ(fake_pc::count_calls(0x10, 0x0000, true), 0u);
    EXPECT_EQ(setup_boot_params.screen_info.orig_video_mode, 7);
    EXPECT_EQ(setup_video.text_segment, 0xB000);
    // Nothing cleared the screen, so there is nothing to put back.
    EXPECT_EQ(setup_video.restore_pending, 0);
    EXPECT_EQ(setup_boot_params.hdr.vid_mode, 0x0F04);
}

TEST_F(SetupTest, HiddenCursorIsRecorded) {
    struct Case {
        uint16_t cx;
        uint8_t flags;
    };
    for (const Case& c : {Case{0x0607, 0}, Case{0x2607, 1}, Case{0x0806, 1}, Case{0x0707, 0}}) {
        setup_testing::reset_setup();
        fake_pc::bios[0x10] = [&](setup_bios_regs& r) {
            // Replaces the BIOS answer for AH = 03h, read cursor. DX 0x0102 means row 1 in DH and
            // column 2 in DL, so a swap of the two would fail the checks of orig_x and orig_y.
            if (r.ah == 0x03) r.cx = c.cx, r.dx = 0x0102;
        };
        setup_store_cursor();
        EXPECT_EQ(setup_boot_params.screen_info.flags, c.flags) << std::hex << c.cx;
        EXPECT_EQ(setup_boot_params.screen_info.orig_x, 2);
        EXPECT_EQ(setup_boot_params.screen_info.orig_y, 1);
    }
}

TEST_F(SetupTest, RecalculatedVerticalEnd) {
    loader_screen(0, 0);
    // Bit 7 of register 0x11 write-protects registers 0x00 to 0x07. It has to be cleared before
    // the overflow bits in 0x07 can change, which is why 0x8E is expected to end as 0x0E.
    fake_pc::vga_registers[0x3D4][0x11] = 0x8E;
    // Starting from all ones shows which bits are touched: a bit that is neither cleared nor left
    // alone by the calculation would differ at the end.
    fake_pc::vga_registers[0x3D4][0x07] = 0xFF;
    // The request is 0x0F00, 80x25, with 0x8000 added to ask for the vertical end to be
    // recalculated.
    fake_pc::header().vid_mode = 0x8F00;
    setup_testing::load_header();
    setup_set_video();
    // 25 rows of a 16-line font: the display ends on line 399 = 0x18F.
    EXPECT_EQ(fake_pc::vga_registers[0x3D4][0x11], 0x0E);
    EXPECT_EQ(fake_pc::vga_registers[0x3D4][0x12], 0x8F);
    // Register 0x07 carries bit 8 of the display end in its bit 1 and bit 9 in its bit 6. The mask
    // 0xBD clears both; 0x18F has bit 8 set and bit 9 clear, so 0xFF becomes 0xBD and then 0xBF.
    EXPECT_EQ(fake_pc::vga_registers[0x3D4][0x07], (0xFF & 0xBD) | 0x02);
    EXPECT_EQ(setup_boot_params.hdr.vid_mode, 0x8F00);
}

TEST_F(SetupTest, VgaTextModes) {
    struct Case {
        uint16_t mode;
        int rows;
        int font;               // character height left in the BIOS data area
        bool lines480;
        int display_end;        // register 0x12, -1: untouched
    };
    const Case cases[] = {
        {0x0F00, 25, 16, false, -1},  {0x0F01, 50, 8, false, -1},   {0x0F02, 43, 8, false, -1},
        {0x0F03, 28, 14, false, -1},  {0x0F05, 30, 16, true, 479 & 0xFF},
        {0x0F06, 34, 14, true, 475 & 0xFF}, {0x0F07, 60, 8, true, 479 & 0xFF},
        {0xFFFE, 50, 8, false, -1},   // extended
    };
    for (const Case& c : cases) {
        // The reset has to empty the fake registers as well. The last case expects register 0x12
        // untouched, although 0x0F07 just before it writes that register.
        setup_testing::reset_setup();
        loader_screen(0, 0);
        fake_pc::header().vid_mode = c.mode;
        setup_testing::load_header();
        setup_set_video();
        const screen_info& si = setup_boot_params.screen_info;
        EXPECT_EQ(si.orig_video_lines, c.rows) << std::hex << c.mode;
        EXPECT_EQ(si.orig_video_cols, 80);
        EXPECT_EQ(setup_video.force_rows, c.rows);
        // Byte 0x485 of the BIOS data area is the character height. It shows that the font was
        // really loaded, which the row count alone would not.
        EXPECT_EQ(fake_pc::mem[0x485], c.font) << std::hex << c.mode;
        auto& crtc = fake_pc::vga_registers[0x3D4];
        if (c.lines480) {
            // These are the vertical timings of a 480-line picture. Register 0x06 with bit 5 of
            // register 0x07 set makes 0x20B = 523, the form in which the CRTC takes a total of 525
            // lines.
            EXPECT_EQ(crtc[0x06], 0x0B);
            EXPECT_EQ(crtc[0x10], 0xEA);
            EXPECT_EQ(crtc[0x15], 0xE7);
            EXPECT_EQ(crtc[0x16], 0x04);
            EXPECT_EQ(crtc[0x07], 0x3E);
            // From 0x67 the mask keeps the address select bit and the clock bits, 0x05, and 0xE2
            // adds the sync polarity for 480 lines: the result is 0xE7.
            EXPECT_EQ(fake_pc::vga_misc, (0x67 & 0x0D) | 0xE2);
        }
        if (c.display_end >= 0) {
            EXPECT_EQ(crtc[0x12], c.display_end) << std::hex << c.mode;
        } else {
            // count() tells a register that was not written from one written with 0. Reading it
            // with [] here would create the entry.
            EXPECT_EQ(crtc.count(0x12), 0u) << std::hex << c.mode;
        }
    }
}

TEST_F(SetupTest, EgaAndCgaAdapters) {
    // EGA: two modes, 80x43 through the 8-pixel font on 350 lines.
    loader_screen(0, 0);
    fake_pc::machine.adapter = 1;
    fake_pc::header().vid_mode = 0x0F01;
    setup_testing::load_header();
    // The default handler runs first, then the row byte is overridden for the call that loads the
    // 8x8 font. The byte holds rows minus one, so 42 stands for 350 / 8 = 43 rows. The same
    // request, 0x0F01, gives 50 rows on a VGA.
    fake_pc::bios[0x10] = [](setup_bios_regs& r) {
        fake_pc::bios_default(0x10, r);
        if (r.ax == 0x1112) fake_pc::mem[0x484] = 42;  // an EGA has 350 lines
    };
    setup_set_video();
    EXPECT_EQ(setup_video.adapter, SETUP_ADAPTER_EGA);
    EXPECT_STREQ(setup_video_cards[0].label, "EGA");
    EXPECT_EQ(setup_video_cards[0].mode_count, 2);
    EXPECT_EQ(setup_boot_params.screen_info.orig_video_lines, 43);
    EXPECT_EQ(setup_boot_params.screen_info.orig_video_isVGA, 0);

    // An adapter that leaves BL at 0x10: one mode, and nothing to scan.
    setup_testing::reset_setup();
    loader_screen(0, 0);
    fake_pc::machine.adapter = 0;
    fake_pc::machine.vbe = false;
    fake_pc::header().vid_mode = 0xFFFD;
    setup_testing::load_header();
    // Enter opens the menu, "scan" looks for more modes and leads back to the entry prompt, and
    // "0" then picks the first position. The entry prompt is therefore answered twice.
    typing("wait 30 sec", "\r");
    typing(ENTER_MODE, "scan\r");
    typing(ENTER_MODE, "0\r");
    setup_set_video();
    EXPECT_STREQ(setup_video_cards[0].label, "CGA/MDA/HGC");
    EXPECT_EQ(setup_video_cards[0].mode_count, 1);
    EXPECT_EQ(setup_video_cards[2].mode_count, 0);
    // The scan of a VGA sends a mode set for each number it tries, so a single call here shows
    // that the scan did not touch this adapter.
    EXPECT_EQ(fake_pc::count_calls(0x10, 0x0000, true), 1u);  // only the chosen 80x25
    // After the first recording the adapter is known: 25 rows.
    EXPECT_EQ(setup_boot_params.screen_info.orig_video_lines, 25);
}

// Fixture for the tests that go through the menu or its entry line. It leaves the loader's screen
// in place and requests 0xFFFD, the value that makes setup_set_video() ask the user.
class SetupMenu : public SetupTest {
protected:
    // Table tests call this again after reset_setup() for each case, since the reset throws away
    // the screen, the header and the heap prepared here. Fake modes and keys have to be added
    // after it.
    void SetUp() override {
        SetupTest::SetUp();
        loader_screen(0, 3);
        fake_pc::header().vid_mode = 0xFFFD;
        setup_testing::load_header();
    }
    // 13 VESA modes: 12 graphics modes and one text mode.
    void thirteen_vesa_modes() {
        const uint16_t sizes[][2] = {{640, 480}, {800, 600}, {1024, 768}, {1280, 1024}};
        uint16_t n = 0x110;
        // Numbers run by size and then by depth: 0x110 is 640x480x8, 0x113 is 800x600x8 and 0x11B
        // is 1280x1024x32. Depth 8 uses memory model 4, packed pixels, and the others model 6,
        // direct colour.
        for (auto s : sizes)
            for (uint8_t bpp : {8, 16, 32})
                fake_pc::machine.vbe_modes.push_back({n++, mode_info(ATTR_LFB, s[0], s[1], bpp, bpp == 8 ? 4 : 6)});
        // The text mode has the lowest number but is reported last, so the menu shows whether the
        // BIOS's own order is kept.
        fake_pc::machine.vbe_modes.push_back({0x108, mode_info(ATTR_TEXT, 80, 60, 0, 0)});
    }
};

TEST_F(SetupMenu, ListThreePerLineAndChooseByPosition) {
    thirteen_vesa_modes();
    typing("wait 30 sec", "\r");
    typing(ENTER_MODE, "2\r");
    setup_set_video();

    std::string want = std::string(PROMPT);
    // With 20 entries the list is set three to a line, so the heading comes three times. The
    // shorter list in NumbersCountModesTheMenuLeavesOut has one entry to a line and one heading.
    want += "Mode: Resolution:  Type: Mode: Resolution:  Type: Mode: Resolution:  Type: \r\n";
    struct Entry {
        unsigned number, cols;
        std::string res;
        const char* card;
    };
    std::vector<Entry> entries = {{0xF00, 80, "25", "VGA"}, {0xF01, 80, "50", "VGA"}, {0xF02, 80, "43", "VGA"},
                                  {0xF03, 80, "28", "VGA"}, {0xF05, 80, "30", "VGA"}, {0xF06, 80, "34", "VGA"},
                                  {0xF07, 80, "60", "VGA"}};
    const uint16_t sizes[][2] = {{640, 480}, {800, 600}, {1024, 768}, {1280, 1024}};
    // The setup code numbers a VBE mode as its VBE number plus 0x200, so 0x110 is listed as 310.
    unsigned n = 0x310;
    for (auto s : sizes)
        for (int bpp : {8, 16, 32}) entries.push_back({n++, s[0], std::to_string(s[1]) + "x" + std::to_string(bpp), "VESA"});
    entries.push_back({0x308, 80, "60", "VESA"});
    // One label for each of the 7 VGA and 13 VESA entries. The loop below indexes this string by
    // entry, so a longer list needs more labels here.
    const char labels[] = "0123456789abcdefghij";
    for (size_t i = 0; i < entries.size(); i++) {
        want += menu_line(labels[i], entries[i].number, entries[i].cols, entries[i].res, entries[i].card);
        if (i % 3 == 2) want += "\r\n";
    }
    want += "\r\n";  // the last line held two entries
    want += ENTER_MODE;
    want += "2\r\n";
    EXPECT_EQ(fake_pc::teletype, want);
    EXPECT_EQ(setup_boot_params.screen_info.orig_video_lines, 43);
    // The header receives what was typed, position 2, and not the mode number 0xF02 that it led
    // to.
    EXPECT_EQ(setup_boot_params.hdr.vid_mode, 2);
}

TEST_F(SetupMenu, EntriesByIdResolutionAndLabel) {
    struct Case {
        const char* keys;
        uint16_t vid_mode;
        int lines;
    };
    // Input is read as hexadecimal and tried as a mode number, a resolution code or a menu
    // position. 0x1E50 has 0x1E = 30 rows in its high byte and 0x50 = 80 columns in its low byte.
    // In "f01\b\b00" the two backspaces leave "f", which the last digits turn into f00.
    const Case cases[] = {
        {"f00\r", 0x0F00, 25},
        {"F07\r", 0x0F07, 60},
        {"1E50\r", 0x1E50, 30},   // resolution code: 30 rows of 80
        {"6\r", 6, 60},           // the seventh visible mode
        {"\r", 0x0F04, 25},       // nothing: keep the mode
        {"f01\b\b00\r", 0xF00, 25},
        {"\b\bf02\r", 0xF02, 43},  // a backspace with nothing entered is ignored
        {"0f026\r", 0xF02, 43},   // a fifth character is neither kept nor echoed
        {"g\r", 16, 0},           // the label g: position 16, which is no mode here
    };
    for (const Case& c : cases) {
        setup_testing::reset_setup();
        SetUp();
        typing("wait 30 sec", "\r");
        typing(ENTER_MODE, c.keys);
        if (c.lines == 0) {
            typing("Undefined video mode number: 10\r\n", " ");
        }
        setup_set_video();
        if (c.lines) {
            EXPECT_EQ(setup_boot_params.hdr.vid_mode, c.vid_mode) << c.keys;
            EXPECT_EQ(setup_boot_params.screen_info.orig_video_lines, c.lines) << c.keys;
        } else {
            EXPECT_NE(fake_pc::teletype.find("Undefined video mode number: 10\r\n" + std::string(PROMPT)),
                      std::string::npos);
            EXPECT_EQ(setup_boot_params.hdr.vid_mode, 0x0F04);
        }
    }
}

// A position number counts every mode with a width or a height; the menu
// lists only modes with both.  VESA modes that report one of them as 0 take
// numbers but get no line and no label, so the labels after them are not
// the numbers that select the modes they stand beside.
TEST_F(SetupMenu, NumbersCountModesTheMenuLeavesOut) {
    const std::vector<fake_pc::VbeMode> modes = {
        {0x111, mode_info(ATTR_LFB, 640, 480, 16)},   // number 7, label 7
        {0x112, mode_info(ATTR_LFB, 0, 0, 16)},       // no size: no number, no line
        {0x113, mode_info(ATTR_LFB, 800, 0, 16)},     // number 8, no line
        {0x114, mode_info(ATTR_LFB, 0, 600, 16)},     // number 9, no line
        {0x117, mode_info(ATTR_LFB, 1024, 768, 16)},  // number 10 (typed a), label 8
    };
    // The expected menu is built once, outside the loop, since the listing does not depend on
    // which position is typed afterwards.
    std::string menu = "Mode: Resolution:  Type: \r\n";
    const struct {
        unsigned number, cols;
        const char* res;
    } vga[] = {{0xF00, 80, "25"}, {0xF01, 80, "50"}, {0xF02, 80, "43"}, {0xF03, 80, "28"},
               {0xF05, 80, "30"}, {0xF06, 80, "34"}, {0xF07, 80, "60"}};
    char label = '0';
    for (const auto& v : vga) menu += menu_line(label++, v.number, v.cols, v.res, "VGA") + "\r\n";
    menu += menu_line('7', 0x311, 640, "480x16", "VESA") + "\r\n";
    menu += menu_line('8', 0x317, 1024, "768x16", "VESA") + "\r\n";

    struct Case {
        const char* keys;
        uint16_t vbe_mode;
    };
    // Typing 8 sets 0x113, the 800x0 mode without a line, although the menu shows label 8 beside
    // 317. To reach that one, VBE mode 0x117, the user has to type a.
    const Case cases[] = {{"7", 0x111}, {"8", 0x113}, {"9", 0x114}, {"a", 0x117}};
    for (const Case& c : cases) {
        setup_testing::reset_setup();
        SetUp();
        fake_pc::machine.vbe_modes = modes;
        typing("wait 30 sec", "\r");
        typing(ENTER_MODE, (std::string(c.keys) + "\r").c_str());
        setup_set_video();
        EXPECT_EQ(fake_pc::teletype, PROMPT + menu + ENTER_MODE + c.keys + "\r\n") << c.keys;
        EXPECT_EQ(fake_pc::machine.vbe_current, 0x4000 | c.vbe_mode) << c.keys;  // linear framebuffer
    }
}

// Feeds keys straight to setup_mode_entry_read() to pin down its value and its echo without a menu
// around it.
TEST_F(SetupMenu, EntryRule) {
    struct Case {
        const char* keys;
        uint32_t value;
        const char* echo;
    };
    // Letters count on past f up to z = 35 in either case, while each place is still worth 16.
    // "scan" is thus 28 * 4096 + 12 * 256 + 10 * 16 + 23 = 0x1CCB7, a value wider than 16 bits
    // that cannot be mistaken for a mode number once it is kept in 32 bits. A backspace is echoed
    // as back, space, back to wipe the character.
    const Case cases[] = {
        {"scan\r", 0x1CCB7, "scan\r\n"},
        {"ZZ\r", 35 * 16 + 35, "ZZ\r\n"},
        {"a\r", 10, "a\r\n"},
        {"12345\r", 0x1234, "1234\r\n"},
        {"1-2.\r", 0x12, "12\r\n"},
        {"ab\b\r", 10, "ab\b \b\r\n"},
        {"\r", 0x0F04, "\r\n"},
    };
    for (const Case& c : cases) {
        setup_testing::reset_setup();
        for (const char* k = c.keys; *k; k++) fake_pc::machine.keys.push_back(uint8_t(*k));
        EXPECT_EQ(setup_mode_entry_read(), c.value) << c.keys;
        EXPECT_EQ(fake_pc::teletype, c.echo) << c.keys;
    }
}

TEST_F(SetupMenu, ScanListsTheBiosModesAndShowsTheMenuAgain) {
    // Without VBE the VESA card adds no entries, so the first BIOS mode found by the scan comes
    // right after the seven VGA modes and gets label 7.
    fake_pc::machine.vbe = false;
    fake_pc::machine.text_modes_accepted = {0x54, 0x55};
    typing("wait 30 sec", "\r");
    typing(ENTER_MODE, "scan\r");
    // BIOS modes are numbered with 0x100 added, so 154, read as hexadecimal, selects BIOS mode
    // 0x54.
    typing(ENTER_MODE, "154\r");
    setup_set_video();
    ASSERT_EQ(setup_video_cards[2].mode_count, 2);
    EXPECT_EQ(setup_video_cards[2].mode_list[0].id, 0x154);
    EXPECT_EQ(setup_video_cards[2].mode_list[0].cols, 132);
    EXPECT_EQ(setup_video_cards[2].mode_list[0].rows, 43);
    // The menu is printed before and after the scan. Searching from the last heading makes sure
    // that the new entry is found in the second listing.
    size_t second_menu = fake_pc::teletype.rfind("Mode: Resolution:");
    ASSERT_NE(second_menu, std::string::npos);
    EXPECT_NE(fake_pc::teletype.find(menu_line('7', 0x154, 132, "43", "BIOS"), second_menu), std::string::npos);
    EXPECT_EQ(fake_pc::machine.video_mode, 0x54);
    EXPECT_EQ(setup_boot_params.screen_info.orig_video_cols, 132);
    // Scanning put the recorded mode back.
    EXPECT_EQ(setup_boot_params.hdr.vid_mode, 0x154);
}

TEST_F(SetupMenu, WaitingThirtySecondsKeepsTheMode) {
    fake_pc::machine.rtc_calls_per_second = 3;
    setup_set_video();
    EXPECT_EQ(setup_boot_params.hdr.vid_mode, 0x0F04);
    // The wait must end on the thirtieth second exactly; a loop that compared one second too late
    // or too early would leave another clock value here.
    EXPECT_EQ(fake_pc::machine.rtc_seconds, 30);
    EXPECT_EQ(fake_pc::count_calls(0x10, 0x0000, true), 0u);
}

TEST_F(SetupMenu, OtherKeysRingAndRestartTheWait) {
    fake_pc::machine.rtc_calls_per_second = 3;
    // An x once the clock ran 20 seconds, then nothing: 30 more seconds.
    fake_pc::bios[0x1A] = [](setup_bios_regs& r) {
        fake_pc::bios_default(0x1A, r);
        // The search for the bell in the output limits this to the time before the key is
        // answered. Without it the clock, still at second 20, could deliver another x on its next
        // call.
        if (fake_pc::machine.rtc_seconds == 20 && fake_pc::machine.typing.empty() && fake_pc::teletype.find('\a') == std::string::npos)
            fake_pc::machine.keys.push_back('x');
    };
    setup_set_video();
    EXPECT_EQ(fake_pc::teletype, std::string(PROMPT) + "\a");
    EXPECT_EQ(setup_boot_params.hdr.vid_mode, 0x0F04);
    // 20 seconds before the key and a full 30 after it. If the key did not restart the wait, the
    // clock would stop at 30.
    EXPECT_EQ(fake_pc::machine.rtc_seconds, 50);
}

TEST_F(SetupMenu, SpaceContinuesAndEarlierKeysAreDropped) {
    // These keys are already waiting when the prompt appears. If they were not thrown away, the 7
    // would ring the bell and Enter would open the menu; the output is expected to be the prompt
    // alone.
    fake_pc::machine.keys = {'7', '\r'};
    typing("wait 30 sec", " ");
    setup_set_video();
    EXPECT_EQ(setup_boot_params.hdr.vid_mode, 0x0F04);
    EXPECT_EQ(fake_pc::teletype, PROMPT);
}

TEST_F(SetupMenu, LabelsRunOutAfterZ) {
    // The width 100 + i marks each entry. The VGA modes take positions 0 to 6, so i = 28 is at
    // position 35, the last one with a label: number 0x13C + 0x200 = 0x33C, width 128. From i = 29
    // on the label is a blank.
    for (uint16_t i = 0; i < 40; i++)
        fake_pc::machine.vbe_modes.push_back({uint16_t(0x120 + i), mode_info(ATTR_LFB, uint16_t(100 + i), 100, 16)});
    typing("wait 30 sec", "\r");
    typing(ENTER_MODE, "\r");
    setup_set_video();
    std::string t = fake_pc::teletype;
    // 7 VGA modes, then the VESA ones: the 36th entry is labelled z.
    EXPECT_NE(t.find(menu_line('z', 0x33C, 128, "100x16", "VESA")), std::string::npos);
    EXPECT_NE(t.find(menu_line(' ', 0x33D, 129, "100x16", "VESA")), std::string::npos);
    EXPECT_NE(t.find(menu_line(' ', 0x347, 139, "100x16", "VESA")), std::string::npos);
}

TEST_F(SetupMenu, UndefinedModeFromTheLoaderFallsBackToThePrompt) {
    // No card offers this number. The loader's request is then reported in hexadecimal without its
    // leading zero, and the user is asked as if the menu had been requested.
    fake_pc::header().vid_mode = 0x0123;
    setup_testing::load_header();
    typing("wait 30 sec", " ");
    setup_set_video();
    EXPECT_EQ(fake_pc::teletype.substr(0, 32), "Undefined video mode number: 123");
    EXPECT_EQ(setup_boot_params.hdr.vid_mode, 0x0F04);
}

TEST_F(SetupTest, ScreenKeptAcrossModeChanges) {
    struct Case {
        uint16_t mode;
        int cols_after, rows_after;
        int cursor_x, cursor_y;  // the loader's
        int want_x, want_y;
    };
    // The saved 80x25 screen meets a new geometry and is cut or padded in each direction
    // separately. With 40 columns, x = 60 moves to the last column, 39, while row 24 still exists
    // among 30. With 20 rows, y = 22 moves to 19 and the column stays.
    const Case cases[] = {
        {0x0F01, 80, 50, 60, 20, 60, 20},   // 25 rows back, 25 blank rows added
        {0x0F00, 80, 25, 79, 24, 79, 24},
        {0x0305, 40, 30, 60, 24, 39, 24},   // a 40-column VBE text mode: rows cut, cursor moved
        {0x0306, 100, 20, 10, 22, 10, 19},  // wider and fewer rows
    };
    for (const Case& c : cases) {
        setup_testing::reset_setup();
        loader_screen(c.cursor_x, c.cursor_y);
        fake_pc::machine.vbe_modes = {{0x105, mode_info(ATTR_TEXT, 40, 30, 0, 0)},
                                      {0x106, mode_info(ATTR_TEXT, 100, 20, 0, 0)}};
        fake_pc::header().vid_mode = c.mode;
        setup_testing::load_header();
        setup_set_video();
        const screen_info& si = setup_boot_params.screen_info;
        // The geometry has to be right before the cells are read, since the loops and cell() both
        // use the expected width.
        ASSERT_EQ(si.orig_video_cols, c.cols_after) << std::hex << c.mode;
        ASSERT_EQ(si.orig_video_lines, c.rows_after);
        for (int y = 0; y < c.rows_after; y++)
            for (int x = 0; x < c.cols_after; x++) {
                // Cells outside the saved area must be 0x0720, a space in grey on black. At 100
                // columns this covers columns 80 to 99 of each row, so a copy that ran the rows
                // together would fail at once.
                uint16_t want = (y < 25 && x < 80) ? uint16_t(0x1700 | ((x + y * 3) & 0x7F)) : 0x0720;
                ASSERT_EQ(cell(x, y, c.cols_after), want) << std::hex << c.mode << std::dec << " " << x << "," << y;
            }
        EXPECT_EQ(si.orig_x, c.want_x);
        EXPECT_EQ(si.orig_y, c.want_y);
    }
}

TEST_F(SetupTest, ScreenSavedWithTwentyFiveRowsOfAFiftyRowScreen) {
    loader_screen(0, 40);
    // Fills all 50 rows with the pattern, so that a restored row beyond the 25th would differ from
    // the blanks expected there.
    fill_screen(80, 50);
    fake_pc::mem[0x484] = 49;  // the loader left 80x50
    fake_pc::header().vid_mode = 0x0F01;
    setup_testing::load_header();
    setup_set_video();
    EXPECT_EQ(setup_saved_screen.rows, 25);
    for (int y = 0; y < 50; y++) {
        uint16_t want = y < 25 ? uint16_t(0x1700 | ((3 + y * 3) & 0x7F)) : 0x0720;
        ASSERT_EQ(cell(3, y), want) << y;
    }
    EXPECT_EQ(setup_boot_params.screen_info.orig_y, 40);  // on the new screen, the cursor stays
}

TEST_F(SetupTest, ScreenNotSavedWithoutHeapRoomOrWithABiosGeometryBeyondTheTextWindow) {
    struct Case {
        uint16_t bda_cols;
        uint32_t heap_end_ptr;
        bool saved;
    };
    // The save needs 80 * 25 * 2 = 4000 bytes and asks for 512 more. The heap begins at 0x6000 and
    // ends 0x200 above heap_end_ptr, hence the subtraction. Exactly enough room is accepted and
    // one byte less is refused. At 255 columns the cells take 12750 bytes.
    const Case cases[] = {
        {80, 0xFE00, true},
        {80, 0x6000 + 4000 + 512 - 0x200 - 1, false},  // one byte short of the room the save asks for
        {80, 0x6000 + 4000 + 512 - 0x200, true},
        {255, 0xFE00, true},       // 255 x 25 cells fit the 32 KiB window
        {0, 0xFE00, false},        // no columns: nothing to save
    };
    for (const Case& c : cases) {
        setup_testing::reset_setup();
        loader_screen(0, 0);
        fake_pc::header().heap_end_ptr = uint16_t(c.heap_end_ptr);
        // Keeping the current mode means that no mode set rewrites the column count stored below.
        // It also shows that the screen is saved before it is known whether a restore will be
        // needed.
        fake_pc::header().vid_mode = 0x0F04;
        setup_testing::load_header();
        std::memcpy(&fake_pc::mem[0x44A], &c.bda_cols, 2);
        // The heap was first set up in loader_screen() with the old heap_end_ptr, so it has to be
        // set up again from the header just loaded.
        setup_heap_init();
        setup_set_video();
        EXPECT_EQ(setup_saved_screen.cells != nullptr, c.saved) << c.heap_end_ptr;
    }
}

TEST_F(SetupTest, NoRestoreIntoAGeometryBeyondTheTextWindow) {
    // A BIOS mode after which the BIOS data area claims 255 x 255 cells:
    // more than the 32 KiB text window holds.
    loader_screen(70, 20);
    fake_pc::machine.text_modes_accepted = {0x54};
    fake_pc::bios[0x10] = [](setup_bios_regs& r) {
        fake_pc::bios_default(0x10, r);
        // Bit 7 of AL asks the BIOS not to clear the screen and is not part of the mode number.
        // The false geometry goes in after the default handler, which would otherwise overwrite
        // it.
        if (r.ah == 0x00 && (r.al & 0x7F) == 0x54) {
            uint16_t cols = 255;
            std::memcpy(&fake_pc::mem[0x44A], &cols, 2);
            fake_pc::mem[0x484] = 254;
            // 255 * 255 cells would take 130050 bytes. The fill covers 64 KiB, twice the window,
            // so a restore would leave a mark both inside it and just past its end.
            std::memset(&fake_pc::mem[TEXT], 0xEE, 0x10000);
        }
    };
    fake_pc::header().vid_mode = 0x0154;
    setup_testing::load_header();
    setup_set_video();
    // The save itself succeeded, because it was made from the loader's 80x25 screen before the
    // mode changed. What is refused is the restore alone.
    EXPECT_NE(setup_saved_screen.cells, nullptr);
    EXPECT_EQ(setup_boot_params.screen_info.orig_video_cols, 255);
    EXPECT_EQ(setup_boot_params.screen_info.orig_video_lines, 255);
    for (uint32_t i = 0; i < 0x10000; i++) ASSERT_EQ(fake_pc::mem[TEXT + i], 0xEE) << i;
    EXPECT_EQ(fake_pc::count_calls(0x10, 0x0200, true), 0u);  // nor is the cursor moved
}

TEST_F(SetupTest, VesaEnumerationKeepsTextAndPackedLinearModes) {
    fake_pc::machine.vbe_modes = {
        {0x101, mode_info(ATTR_LFB, 640, 480, 8, 4)},
        {0x111, mode_info(ATTR_LFB, 640, 480, 16, 6)},
        {0x112, mode_info(ATTR_LFB, 640, 480, 24, 5)},     // memory model 5: not listed
        {0x102, mode_info(ATTR_LFB, 800, 600, 4, 3, 4)},   // planar: not listed
        {0x113, mode_info(0x001B, 800, 600, 16, 6)},        // no linear framebuffer
        {0x109, mode_info(ATTR_TEXT, 132, 25, 0, 0)},
        {0x203, mode_info(ATTR_LFB, 320, 200, 8, 4)},      // above 0x1FF: skipped
        {0x114, mode_info(0x0006, 800, 600, 16, 6)},        // not supported
    };
    setup_testing::load_header();
    setup_video_cards_init();
    setup_heap_init();
    setup_heap_rewind();
    // The return value is the length of the list, and the entries are expected in the order of the
    // BIOS list: 0x101, 0x111 and 0x109, each with 0x200 added.
    EXPECT_EQ(setup_vesa_enumerate(), 3);
    const setup_mode_info* m = setup_video_cards[1].mode_list;
    EXPECT_EQ(m[0].id, 0x301);
    EXPECT_EQ(m[0].depth, 8);
    EXPECT_EQ(m[1].id, 0x311);
    EXPECT_EQ(m[1].cols, 640);
    EXPECT_EQ(m[1].rows, 480);
    EXPECT_EQ(m[1].depth, 16);
    EXPECT_EQ(m[2].id, 0x309);
    EXPECT_EQ(m[2].depth, 0);
    // Eight modes are reported but seven are queried: 0x203 is dropped by its number before its
    // information is asked for.
    EXPECT_EQ(fake_pc::count_calls(0x10, 0x4F01), 7u);
    // The mode of memory model 5 can still be set by number.
    setup_video_cards[1].mode_count = 3;
    EXPECT_EQ(setup_set_mode(0x312), 0);
    EXPECT_EQ(fake_pc::machine.vbe_current, 0x4112);
}

TEST_F(SetupTest, VesaEnumerationStopsWhereTheHeapEnds) {
    for (uint16_t i = 0; i < 20; i++) fake_pc::machine.vbe_modes.push_back({uint16_t(0x120 + i), mode_info(ATTR_LFB, 640, 480, 16)});
    setup_video_cards_init();
    setup_heap_ptr = pc::image_end();
    // A list entry takes 8 bytes. 47 bytes hold five entries and leave 7, one short of a sixth, so
    // this catches a check that tests for some room instead of a whole entry.
    setup_heap_end = setup_heap_ptr + 5 * 8 + 7;
    EXPECT_EQ(setup_vesa_enumerate(), 5);
    // No heap at all: an empty list.
    setup_heap_ptr = setup_heap_end = pc::image_end();
    EXPECT_EQ(setup_vesa_enumerate(), 0);
}

TEST_F(SetupTest, VesaListWithoutEndStopsAtItsSegmentEnd) {
    fake_pc::machine.vbe_modes = {{0x111, mode_info(ATTR_LFB, 640, 480, 16)}};
    fake_pc::bios[0x10] = [](setup_bios_regs& r) {
        fake_pc::bios_default(0x10, r);
        // The default handler has already replaced AX with the success code 0x004F, so the
        // function that was asked for is looked up in the recorded call.
        if (r.ax == 0x004F && fake_pc::calls.back().in.ax == 0x4F00) {
            uint16_t off = 0xFFF0, seg = 0x7000;  // numbers up to the segment's end, no 0xFFFF
            std::memcpy(setup_vbe_controller_info + 14, &off, 2);
            std::memcpy(setup_vbe_controller_info + 16, &seg, 2);
            // 0x7000:0xFFF0 is linear 0x7FFF0, which leaves 16 bytes or eight numbers before the
            // offset would wrap to 0. Each is 0x0111 in little-endian order, and the same mode
            // listed eight times counts eight times.
            for (uint32_t i = 0; i < 16; i += 2) fake_pc::mem[0x7FFF0 + i] = 0x11, fake_pc::mem[0x7FFF1 + i] = 0x01;
        }
    };
    setup_testing::load_header();
    setup_video_cards_init();
    setup_heap_init();
    setup_heap_rewind();
    EXPECT_EQ(setup_vesa_enumerate(), 8);
}

TEST_F(SetupTest, VesaGraphicsModeDescribesTheFramebuffer) {
    fake_pc::machine.vbe_modes = {{0x111, mode_info(ATTR_LFB, 640, 480, 16)}};
    loader_screen(0, 0);
    fake_pc::header().vid_mode = 0x311;
    setup_testing::load_header();
    setup_set_video();
    const screen_info& si = setup_boot_params.screen_info;
    // 0x311 is VBE mode 0x111, set with bit 14 (0x4000) to ask for the linear framebuffer.
    EXPECT_EQ(fake_pc::machine.vbe_current, 0x4111);
    EXPECT_EQ(setup_video.graphics_active, 1);
    EXPECT_EQ(si.orig_video_isVGA, 0x23);
    EXPECT_EQ(si.vesa_attributes, ATTR_LFB);
    EXPECT_EQ(si.lfb_width, 640);
    EXPECT_EQ(si.lfb_height, 480);
    EXPECT_EQ(si.lfb_depth, 16);
    EXPECT_EQ(si.lfb_linelength, 1280);
    EXPECT_EQ(si.lfb_base, 0xFD000000u);
    // The size is counted in blocks of 64 KiB, so 256 stands for 16 MiB of video memory and not
    // for the size of the visible picture.
    EXPECT_EQ(si.lfb_size, 256u);
    EXPECT_EQ(si.pages, 7);
    const uint8_t colours[8] = {5, 11, 6, 5, 5, 0, 1, 15};
    // Compares eight fields in one go, which relies on the size and position bytes following
    // red_size without a gap, in the same order as in the mode information block.
    EXPECT_EQ(0, std::memcmp(&si.red_size, colours, 8));
    EXPECT_EQ(si.vesapm_seg, 0xC000);
    EXPECT_EQ(si.vesapm_off, 0x4000);
    // The text bookkeeping ends with a graphics mode: the geometry is the
    // one recorded before, and the screen is not written.
    EXPECT_EQ(si.orig_video_cols, 80);
    EXPECT_EQ(cell(0, 0), 0x1700);
}

TEST_F(SetupTest, PaletteModeColourSizesComeFromTheDac) {
    struct Case {
        uint32_t capabilities;
        uint8_t size;
    };
    // Bit 0 of the capabilities says that the DAC can be switched to 8 bits per colour. If it is
    // clear, the width is 6 and function 4F08h is not called; if set, one call switches it and the
    // width becomes 8. The positions are 0 because a pixel is a palette index.
    for (const Case& c : {Case{0, 6}, Case{1, 8}}) {
        setup_testing::reset_setup();
        fake_pc::machine.vbe_capabilities = c.capabilities;
        fake_pc::machine.vbe_modes = {{0x101, mode_info(ATTR_LFB, 640, 480, 8, 4)}};
        loader_screen(0, 0);
        fake_pc::header().vid_mode = 0x301;
        setup_testing::load_header();
        setup_set_video();
        const screen_info& si = setup_boot_params.screen_info;
        const uint8_t want[8] = {c.size, 0, c.size, 0, c.size, 0, c.size, 0};
        EXPECT_EQ(0, std::memcmp(&si.red_size, want, 8)) << c.capabilities;
        EXPECT_EQ(fake_pc::count_calls(0x10, 0x4F08), c.capabilities ? 1u : 0u);
    }
}

TEST_F(SetupTest, VesaTextModeWritesNoFramebufferFields) {
    fake_pc::machine.vbe_modes = {{0x109, mode_info(ATTR_TEXT, 132, 25, 0, 0)}};
    loader_screen(0, 0);
    fake_pc::header().vid_mode = 0x309;
    setup_testing::load_header();
    setup_set_video();
    const screen_info& si = setup_boot_params.screen_info;
    EXPECT_EQ(si.orig_video_cols, 132);
    EXPECT_EQ(si.orig_video_lines, 25);
    EXPECT_EQ(si.lfb_width, 0);
    EXPECT_EQ(si.lfb_base, 0u);
    // The adapter stays marked as a plain VGA in text mode, in contrast to the 0x23 that a linear
    // framebuffer gets.
    EXPECT_EQ(si.orig_video_isVGA, 1);
    EXPECT_EQ(setup_video.graphics_active, 0);
}

TEST_F(SetupTest, BiosModeThatTurnsIntoAnotherIsNotListed) {
    // Mode 0x50 becomes mode 0x51; the recorded mode is 3: set again.
    fake_pc::bios[0x10] = [](setup_bios_regs& r) {
        // The number is changed before the default handler sees it, so the fake really enters 0x51
        // and reports that when asked for its current mode.
        if (r.ah == 0x00 && r.al == 0x50) r.al = 0x51;
        fake_pc::bios_default(0x10, r);
    };
    fake_pc::machine.text_modes_accepted = {0x51};
    setup_testing::load_header();
    setup_heap_init();
    setup_heap_rewind();
    setup_video_cards_init();
    // Records mode 3 as the one to go back to. It must run before the first trial, or there would
    // be no known mode to return to after 0x50 fails.
    setup_store_mode_params();
    setup_video.adapter = SETUP_ADAPTER_VGA;
    // The call is judged by the mode read back afterwards. 0x51 is not the 0x50 requested, so it
    // fails and sets the recorded mode again, and that set also clears the screen, which is why a
    // restore is now pending.
    EXPECT_EQ(setup_bios_video_mode_set(0x50), -1);
    EXPECT_EQ(fake_pc::machine.video_mode, 3);
    EXPECT_EQ(setup_video.restore_pending, 1);
    // The one that sticks is listed, the other not.
    EXPECT_EQ(setup_bios_enumerate(), 1);
    EXPECT_EQ(setup_video_cards[2].mode_list[0].id, 0x151);
    EXPECT_EQ(fake_pc::machine.video_mode, 3);
}

TEST_F(SetupTest, BiosScanSkipsGraphicsAndKnownModes) {
    fake_pc::machine.text_modes_accepted = {0x20, 0x21, 0x22, 0x23};
    fake_pc::bios[0x10] = [](setup_bios_regs& r) {
        fake_pc::bios_default(0x10, r);
        // Other BIOS calls leave the registers alone, so what the scan reads belongs to the last
        // mode set.
        if (r.ah != 0x00) return;
        auto& attr = fake_pc::vga_registers[0x3C0];
        auto& gc = fake_pc::vga_registers[0x3CE];
        auto& crtc = fake_pc::vga_registers[0x3D4];
        // Each of the first three modes fails one test for being plain text, and 0x23 passes them
        // all. Giving every mode a single fault shows that each test works without help from the
        // others.
        attr[0x10] = r.al == 0x20 ? 1 : 0;   // graphics
        gc[0x06] = r.al == 0x21 ? 1 : 0;     // not alphanumeric
        crtc[0x0F] = r.al == 0x22 ? 5 : 0;   // cursor not at the start
    };
    setup_testing::load_header();
    setup_heap_init();
    setup_heap_rewind();
    setup_video_cards_init();
    setup_store_mode_params();
    setup_video.adapter = SETUP_ADAPTER_VGA;
    EXPECT_EQ(setup_bios_enumerate(), 1);
    EXPECT_EQ(setup_video_cards[2].mode_list[0].id, 0x123);
    // Every number from 0x14 to 0x7F was tried; after 0x24 the BIOS stayed
    // in 0x23, so mode 3 was set again; and at the end mode 3 once more.
    EXPECT_EQ(fake_pc::count_calls(0x10, 0x0000, true), size_t(0x7F - 0x14 + 1) + 2);
}

}  // namespace
