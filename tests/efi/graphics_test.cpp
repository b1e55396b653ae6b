// The frame buffer in screen_info: the "video=efifb:" items, the GOP
// device and mode choice, the mode listing with its timed key wait, and the
// UGA fallback.
#include <cstring>
#include <string>
#include <vector>

#include "efi_fixture.h"
#include "efi_stub/graphics.h"
#include "efi_stub/protocols.h"

namespace {

using efi_testing::EfiDevices;
using testing_support::GopMode;

// Each text is scanned into the global efi_video_option and the five fields are compared.
// Comma-separated items apply from left to right, so a later item overwrites the fields it sets.
// An item that does not parse changes nothing: "mode=3x" and "800x" leave the record zero, and in
// "autox,list" the scan goes on to the second item.
TEST(VideoOption, Items) {
    struct Case {
        const char* text;
        efi_video_option_t want;
    };
    using K = efi_video_request;
    // The fields run kind, mode_or_width, height, format, depth. A resolution with no colour
    // suffix stores format -1, since 0 already means rgb and 1 bgr. Mode numbers follow the C
    // prefixes, so 0x3 is 3 and 010 is octal 8. In "1024x768,list" the second item replaces just
    // the kind, which is why 1024, 768 and -1 remain.
    const Case cases[] = {
        {"1024x768,list", {K::list, 1024, 768, -1, 0}},
        {"mode=0x3", {K::mode, 3, 0, 0, 0}},
        {"mode=010", {K::mode, 8, 0, 0, 0}},
        {"mode=", {K::mode, 0, 0, 0, 0}},
        {"mode=3x", {K::none, 0, 0, 0, 0}},
        {"800X600", {K::none, 0, 0, 0, 0}},
        {"800x600-rgbx", {K::none, 0, 0, 0, 0}},
        {"800x600-", {K::none, 0, 0, 0, 0}},
        {"800x", {K::none, 0, 0, 0, 0}},
        {"800x600-32", {K::resolution, 800, 600, -1, 32}},
        {"800x600-rgb", {K::resolution, 800, 600, 0, 0}},
        {"800x600-bgr", {K::resolution, 800, 600, 1, 0}},
        {"640x480", {K::resolution, 640, 480, -1, 0}},
        {"auto", {K::best, 0, 0, 0, 0}},
        {"autox,list", {K::list, 0, 0, 0, 0}},
        {"foo,auto", {K::best, 0, 0, 0, 0}},
        {"mode=2,800x600-24", {K::resolution, 800, 600, -1, 24}},
        {"800x600-24,mode=2", {K::mode, 2, 600, -1, 24}},   // a mode item writes only kind and number
    };
    for (const auto& c : cases) {
        // A scan leaves alone the fields its items do not set, so without this reset the values of
        // the previous case would show up in this one.
        efi_video_option = {};
        efi_scan_video_option(c.text);
        const efi_video_option_t& o = efi_video_option;
        EXPECT_EQ(o.kind, c.want.kind) << c.text;
        EXPECT_EQ(o.mode_or_width, c.want.mode_or_width) << c.text;
        EXPECT_EQ(o.height, c.want.height) << c.text;
        EXPECT_EQ(o.format, c.want.format) << c.text;
        EXPECT_EQ(o.depth, c.want.depth) << c.text;
    }
    // efi_setup_graphics reads the same global, so a leftover request would steer a later test in
    // this process.
    efi_video_option = {};
}

// With bit masks the depth is how far the masks reach when taken together, not the number of bits
// set: gap has 12 bits set but runs from bit 0 to bit 29, hence 30. The two other formats tried
// here give 32 whatever the masks hold.
TEST(PixelDepth, MasksAndFormats) {
    const u32 rgb565[4] = {0xF800, 0x7E0, 0x1F, 0};
    const u32 bgr888[4] = {0xFF, 0xFF00, 0xFF0000, 0};
    const u32 none[4] = {0, 0, 0, 0};
    const u32 gap[4] = {0x3F000000, 0, 0x3F, 0};   // a hole in the middle still counts
    EXPECT_EQ(gop_pixel_depth(PIXEL_BIT_MASK, rgb565), 16);
    EXPECT_EQ(gop_pixel_depth(PIXEL_BIT_MASK, bgr888), 24);
    EXPECT_EQ(gop_pixel_depth(PIXEL_BIT_MASK, none), 0);
    EXPECT_EQ(gop_pixel_depth(PIXEL_BIT_MASK, gap), 30);
    EXPECT_EQ(gop_pixel_depth(PIXEL_BGR_RESERVED_8BIT, none), 32);
    EXPECT_EQ(gop_pixel_depth(PIXEL_BLT_ONLY, rgb565), 32);
    // Both outputs start at 99 so that the zero-mask check below proves they are written even when
    // there is no bit to find.
    u8 pos = 99, size = 99;
    // 0x7E0 covers bits 5 to 10: position 5, size 6.
    gop_mask_pos_size(0x7E0, &pos, &size);
    EXPECT_EQ(pos, 5);
    EXPECT_EQ(size, 6);
    gop_mask_pos_size(0, &pos, &size);
    EXPECT_EQ(pos, 0);
    EXPECT_EQ(size, 0);
    // The top bit alone is the far edge of the scan: 31 zero bits below it and nothing above it to
    // end the run.
    gop_mask_pos_size(0x80000000, &pos, &size);
    EXPECT_EQ(pos, 31);
    EXPECT_EQ(size, 1);
}

// A GopMode gives width, height, format, then the red, green, blue and reserved masks, and may end
// with the pixels per scan line. The place of a mode in the list handed to add_gop is its mode
// number.
const GopMode BGR_1024{1024, 768, PIXEL_BGR_RESERVED_8BIT};
const GopMode RGB_800{800, 600, PIXEL_RGB_RESERVED_8BIT};
const GopMode BLT_640{640, 480, PIXEL_BLT_ONLY};
const GopMode MASK_1024_24{1024, 768, PIXEL_BIT_MASK, {0xFF0000, 0xFF00, 0xFF, 0}};
// The reserved mask fills bits 24 to 31, which lifts the depth from 24 to 32 and makes this mode
// tie with BGR_1024 in both area and depth.
const GopMode MASK_1024_32{1024, 768, PIXEL_BIT_MASK, {0xFF0000, 0xFF00, 0xFF, 0xFF000000}};
// Fits in 32 bits, so the upper half of the base stays zero in the tests that use it.
constexpr u64 FB = 0x80000000;

// Fixture for the screen_info tests. A test adds devices, may call request(), then calls setup()
// and reads si; the option has to be scanned before setup() because the mode is chosen there.
class Graphics : public EfiDevices {
protected:
    screen_info si{};
    void setup() {
        // The fill makes untouched fields visible: any zero found afterwards was written by
        // efi_setup_graphics, not left over from the initialiser.
        std::memset(&si, 0xEE, sizeof si);
        run([&] { efi_setup_graphics(si); });
    }
    void request(const char* text) { efi_scan_video_option(text); }
};

// The arguments after the mode list are the current mode, whether the device is the console, and
// the frame buffer address. Mode 1 is current here, so the 1024x768 bgr mode must be described and
// not the first in the list.
TEST_P(Graphics, TheCurrentModeOfTheConsoleDevice) {
    dev->add_gop({RGB_800, BGR_1024}, 1, true, FB);
    setup();
    EXPECT_EQ(si.orig_video_isVGA, 0x70);
    EXPECT_EQ(si.lfb_width, 1024);
    EXPECT_EQ(si.lfb_height, 768);
    EXPECT_EQ(si.lfb_depth, 32);
    EXPECT_EQ(si.lfb_base, FB);
    EXPECT_EQ(si.ext_lfb_base, 0u);
    EXPECT_EQ(si.capabilities, 1u);
    EXPECT_EQ(si.pages, 1);
    // 1024 pixels of 4 bytes make 4096 bytes a line, and 768 such lines make the 3145728 bytes of
    // lfb_size.
    EXPECT_EQ(si.lfb_linelength, 4096);
    EXPECT_EQ(si.lfb_size, 768u * 4096);
    EXPECT_EQ(si.red_size, 8);
    EXPECT_EQ(si.red_pos, 16);
    EXPECT_EQ(si.green_pos, 8);
    EXPECT_EQ(si.blue_pos, 0);
    EXPECT_EQ(si.rsvd_size, 8);
    EXPECT_EQ(si.rsvd_pos, 24);
    // Everything else stays zero.
    EXPECT_EQ(si.orig_x, 0);
    EXPECT_EQ(si.orig_video_mode, 0);
    EXPECT_EQ(si.cl_magic, 0);
    EXPECT_EQ(si.vesapm_seg, 0);
    // With no option given, the mode in force is described as it is, without a SetMode call.
    EXPECT_TRUE(dev->set_modes.empty());
    EXPECT_EQ(fw->console(), "");
    EXPECT_TRUE(fw->pool.empty());
}

// Describes one mode per device and checks depth, line length and channel layout against it. The
// line length comes from the pixels per scan line where that differs from the width: 808 pixels at
// 16 bits are 1616 bytes for an 800 pixel mode.
TEST_P(Graphics, PixelLayoutsAndAHighFrameBuffer) {
    struct Case {
        GopMode mode;
        u64 fb;
        u16 depth, linelength;
        u8 red[2], green[2], blue[2], rsvd[2];   // size, position
        u32 capabilities;
    };
    // The third case uses 3 bytes a pixel, 1024 * 3 = 3072, and a base above 4 GiB: 0x4000000000
    // splits into a low word of 0 and a high word of 0x40, and the capabilities go from 1 to 3.
    const Case cases[] = {
        {RGB_800, FB, 32, 3200, {8, 0}, {8, 8}, {8, 16}, {8, 24}, 1},
        {{800, 600, PIXEL_BIT_MASK, {0xF800, 0x7E0, 0x1F, 0}, 808}, FB, 16, 1616, {5, 11}, {6, 5}, {5, 0}, {0, 0}, 1},
        {{1024, 768, PIXEL_BIT_MASK, {0xFF0000, 0xFF00, 0xFF, 0}}, 0x4000000000, 24, 3072, {8, 16}, {8, 8}, {8, 0}, {0, 0}, 3},
        {{640, 480, -5}, FB, 32, 2560, {8, 16}, {8, 8}, {8, 0}, {8, 24}, 1},   // a negative format counts as usable
    };
    for (const auto& c : cases) {
        restart();
        dev->add_gop({c.mode}, 0, true, c.fb);
        setup();
        EXPECT_EQ(si.lfb_depth, c.depth) << c.mode.width;
        EXPECT_EQ(si.lfb_linelength, c.linelength) << c.mode.width;
        // Height times line length, so padding at the end of each line is counted in the size.
        EXPECT_EQ(si.lfb_size, u32(c.mode.height) * c.linelength) << c.mode.width;
        EXPECT_EQ(si.red_size, c.red[0]);
        EXPECT_EQ(si.red_pos, c.red[1]);
        EXPECT_EQ(si.green_size, c.green[0]);
        EXPECT_EQ(si.green_pos, c.green[1]);
        EXPECT_EQ(si.blue_size, c.blue[0]);
        EXPECT_EQ(si.blue_pos, c.blue[1]);
        EXPECT_EQ(si.rsvd_size, c.rsvd[0]);
        EXPECT_EQ(si.rsvd_pos, c.rsvd[1]);
        EXPECT_EQ(si.lfb_base, u32(c.fb));
        EXPECT_EQ(si.ext_lfb_base, u32(c.fb >> 32));
        EXPECT_EQ(si.capabilities, c.capabilities);
    }
}

// Each device has its own frame buffer address, so lfb_base tells which one was chosen.
TEST_P(Graphics, TheDeviceChoice) {
    // A blt-only current mode never serves; the console device wins over
    // an earlier usable one; without a console the first usable one serves.
    dev->add_gop({BLT_640}, 0, true, 0x1000000);
    dev->add_gop({RGB_800}, 0, false, 0x2000000);
    dev->add_gop({BGR_1024}, 0, true, 0x3000000);
    setup();
    EXPECT_EQ(si.lfb_base, 0x3000000u);

    restart();
    dev->add_gop({BLT_640}, 0, true, 0x1000000);
    dev->add_gop({RGB_800}, 0, false, 0x2000000);
    dev->add_gop({BGR_1024}, 0, false, 0x3000000);
    setup();
    EXPECT_EQ(si.lfb_base, 0x2000000u);

    // Only a blt-only device: the UGA fallback runs.
    restart();
    // RGB_800 is usable, but it is not the current mode. The choice looks at the mode in force, so
    // the device is passed over all the same.
    dev->add_gop({BLT_640, RGB_800}, 0, true, 0x1000000);
    dev->add_uga(1280, 1024, false);
    setup();
    EXPECT_EQ(si.lfb_width, 1280);
    // The size comes from UGA, which reports no frame buffer address, so the base stays zero.
    EXPECT_EQ(si.lfb_base, 0u);
    EXPECT_EQ(fw->count("UgaGetMode"), 1u);
}

// Mode 1, 800x600, is in force and "mode=" asks for another. A refused request reports its reason
// and leaves the current mode both in force and described.
TEST_P(Graphics, AModeNumber) {
    struct Case {
        const char* option;
        std::vector<uint32_t> failing;
        int set;   // -1: none
        std::string console;
    };
    // The device has four modes, so 3 is the highest valid number and 4 is out of range. Mode 0 is
    // blt-only and is refused for its pixel format. In the fourth case the query for mode 2 itself
    // fails, which gives a message of its own.
    const Case cases[] = {
        {"mode=2", {}, 2, ""},
        {"mode=1", {}, -1, ""},   // the current one
        {"mode=4", {}, -1, "EFI stub: ERROR: Requested mode is invalid\r\n"},
        {"mode=2", {2}, -1, "EFI stub: ERROR: Couldn't get mode information\r\n"},
        {"mode=0", {}, -1, "EFI stub: ERROR: Invalid PixelFormat\r\n"},
    };
    for (const auto& c : cases) {
        restart();
        const u64 gop = dev->add_gop({BLT_640, RGB_800, BGR_1024, MASK_1024_24}, 1, true, FB, c.failing);
        request(c.option);
        setup();
        // Asking for the mode already in force succeeds without a SetMode call.
        EXPECT_EQ(dev->set_modes.size(), c.set < 0 ? 0u : 1u) << c.option;
        EXPECT_EQ(dev->gop_current(gop), c.set < 0 ? 1u : u32(c.set)) << c.option;
        EXPECT_EQ(si.lfb_width, c.set == 2 ? 1024 : 800) << c.option;
        EXPECT_EQ(fw->console(), c.console) << c.option;
        EXPECT_TRUE(fw->pool.empty()) << c.option;   // every queried record freed
        efi_video_option = {};
    }
}

// The modes are 0 RGB_800, 1 BLT_640, 2 BGR_1024 and 3 MASK_1024_24; want is the mode in force
// afterwards. When nothing matches, the error is printed and the current mode stays.
TEST_P(Graphics, AResolution) {
    struct Case {
        const char* option;
        u32 current;
        std::vector<uint32_t> failing;
        u32 want;
        std::string console;
    };
    const std::string none = "EFI stub: ERROR: Couldn't find requested mode\r\n";
    // A suffix narrows the match: "1024x768-24" from mode 0 passes mode 2, whose depth is 32, and
    // takes mode 3. With mode 2 failing, "-bgr" finds nothing, since mode 3 has the right size but
    // describes its colours by masks.
    const Case cases[] = {
        {"1024x768", 0, {}, 2, ""},                 // the first match in mode order
        {"1024x768", 3, {}, 3, ""},                 // the current mode matches first
        {"1024x768-24", 0, {}, 3, ""},
        {"1024x768-32", 0, {}, 2, ""},              // the bgr mode's depth is 32
        {"1024x768-rgb", 0, {}, 0, none},
        {"1024x768-bgr", 0, {}, 2, ""},
        {"1024x768-bgr", 0, {2}, 0, none},          // a failing query skips the mode
        {"640x480", 0, {}, 0, none},                // blt-only is never a target
        {"1024x768-24", 0, {3}, 0, none},
    };
    for (const auto& c : cases) {
        restart();
        const u64 gop = dev->add_gop({RGB_800, BLT_640, BGR_1024, MASK_1024_24}, c.current, true, FB, c.failing);
        request(c.option);
        setup();
        EXPECT_EQ(dev->gop_current(gop), c.want) << c.option << " from " << c.current;
        EXPECT_EQ(fw->console(), c.console) << c.option;
        efi_video_option = {};
    }
}

// "auto" ranks usable modes by area, then by depth. 1024x768 is 786432 pixels against 480000 for
// 800x600, so the two large modes compete and the depth or the tie rule decides between them.
TEST_P(Graphics, TheLargestModeAndItsTies) {
    struct Case {
        std::vector<GopMode> modes;
        u32 current, want;
    };
    // In the third case modes 1 and 2 are equal in area and depth. The earlier one would win from
    // mode 0, but mode 2 is current and so no switch is made.
    const Case cases[] = {
        {{RGB_800, MASK_1024_24, BGR_1024}, 0, 2},       // equal area: the greater depth
        {{RGB_800, MASK_1024_32, BGR_1024}, 0, 1},       // equal area and depth: the earlier
        {{RGB_800, MASK_1024_32, BGR_1024}, 2, 2},       // the current one wins every tie
        {{RGB_800, {1600, 1200, PIXEL_BLT_ONLY}, BGR_1024}, 0, 2},   // unusable modes are skipped
    };
    for (const auto& c : cases) {
        restart();
        const u64 gop = dev->add_gop(c.modes, c.current, true, FB);
        request("auto");
        setup();
        EXPECT_EQ(dev->gop_current(gop), c.want) << c.current;
        efi_video_option = {};
    }
}

TEST_P(Graphics, TheModeListing) {
    // Format 7 is unknown and listed as unusable, while -1 is just as unknown but counts as usable
    // because it is negative. Mode 6 is the one whose query is made to fail below: it is counted
    // in "0-6" but gets no line.
    const std::vector<GopMode> modes = {BGR_1024, RGB_800, MASK_1024_24, {320, 200, PIXEL_BLT_ONLY},
                                        {10, 10, 7}, {10, 10, -1}, RGB_800};
    const std::string listing = "Available graphics modes are 0-6\r\n"
                                "  * = current mode\r\n  - = unusable mode\r\n"
                                "Mode   0   : Resolution 1024x768-bgr\r\n"
                                "Mode   1 * : Resolution 800x600-rgb\r\n"
                                "Mode   2   : Resolution 1024x768-24\r\n"
                                "Mode   3  -: Resolution 320x200-blt\r\n"
                                "Mode   4  -: Resolution 10x10-xxx\r\n"
                                "Mode   5   : Resolution 10x10-xxx\r\n"
                                "\r\nPress any key to continue (or wait 10 seconds)\r\n";
    // tail is what follows the common listing on the console, and stalls is the number of Stall
    // calls expected when the key wait cannot be used.
    struct Case {
        const char* what;
        bool con_in, key;
        std::string tail;
        size_t stalls;
    };
    const Case cases[] = {
        {"a key", true, true, "", 0},
        {"the time runs out", true, false, "", 0},
        {"no console input", false, false, "EFI stub: ERROR: Unable to read key, continuing in 10 seconds\r\n", 1},
    };
    for (const auto& c : cases) {
        restart();
        const u64 gop = dev->add_gop(modes, 1, true, FB, {6});
        fw->offer_con_in(c.con_in);
        if (c.key) fw->queue_key(0, 'x');
        request("list");
        setup();
        EXPECT_EQ(fw->console(), listing + c.tail) << c.what;
        EXPECT_EQ(dev->gop_current(gop), 1u) << c.what;
        // The key is read just when one arrived; when the timer ends the wait there is nothing to
        // fetch.
        EXPECT_EQ(fw->count("ReadKeyStroke"), c.key ? 1u : 0u) << c.what;
        auto stalls = fw->calls_to("Stall");
        ASSERT_EQ(stalls.size(), c.stalls) << c.what;
        // Stall counts in microseconds, so this is the same 10 seconds that the timer would have
        // given.
        if (c.stalls) EXPECT_EQ(stalls[0].args[0], 10000000u);
        if (c.con_in) {
            auto timers = fw->calls_to("SetTimer");
            ASSERT_EQ(timers.size(), 1u) << c.what;
            EXPECT_EQ(timers[0].args[1], EFI_TIMER_RELATIVE);
            EXPECT_EQ(timers[0].args[2], 100000000u);   // 10 s in 100 ns units
            EXPECT_EQ(fw->count("CloseEvent"), 1u) << c.what;
            EXPECT_EQ(fw->open_events.size(), 1u) << c.what;   // the console's own event only
        }
        EXPECT_TRUE(fw->pool.empty()) << c.what;
        efi_video_option = {};
    }
}

// Here the console input exists but the wait itself fails. The timer event must still be closed,
// and the stall takes over so that the listing stays readable.
TEST_P(Graphics, AKeyWaitThatFailsStallsInstead) {
    dev->add_gop({RGB_800}, 0, true, FB);
    fw->offer_con_in(true);
    fw->fail("WaitForEvent", EFI_DEVICE_ERROR);
    request("list");
    setup();
    EXPECT_NE(fw->console().find("EFI stub: ERROR: Unable to read key, continuing in 10 seconds\r\n"),
              std::string::npos);
    EXPECT_EQ(fw->count("Stall"), 1u);
    EXPECT_EQ(fw->count("CloseEvent"), 1u);
    efi_video_option = {};
}

// The description is made after the attempt to switch, from the mode really in force. Taking the
// size from the requested mode would give 1024 and not match what the device shows.
TEST_P(Graphics, AFailedSetModeDescribesTheModeInForce) {
    const u64 gop = dev->add_gop({RGB_800, BGR_1024}, 0, true, FB);
    fw->fail("SetMode", EFI_DEVICE_ERROR);
    request("mode=1");
    setup();
    EXPECT_EQ(fw->console(), "EFI stub: ERROR: Failed to set requested mode\r\n");
    EXPECT_EQ(dev->gop_current(gop), 0u);
    EXPECT_EQ(si.lfb_width, 800);
    efi_video_option = {};
}

// With no GOP device, UGA supplies the resolution. An answer from a device off PCI is held
// provisionally while the search goes on, and the first PCI device that answers settles it.
TEST_P(Graphics, TheUgaFallback) {
    struct Case {
        const char* what;
        std::vector<std::tuple<u32, u32, bool, bool>> devices;   // width, height, on PCI, answers
        u16 width, height;
    };
    // In the first case 640x480 does not replace 800x600, as neither is on PCI. In the second,
    // 1024x768 replaces 800x600 and the later 1280x1024 is not considered. A device that answers
    // 0x0 counts as having no resolution.
    const Case cases[] = {
        {"the first that answers", {{0, 0, false, false}, {800, 600, false, true}, {640, 480, false, true}}, 800, 600},
        {"a PCI device replaces it and ends the search",
         {{800, 600, false, true}, {1024, 768, true, true}, {1280, 1024, true, true}}, 1024, 768},
        {"a PCI device first", {{1024, 768, true, true}, {800, 600, false, true}}, 1024, 768},
        {"no resolution", {{0, 0, false, true}}, 0, 0},
        {"none answers", {{800, 600, true, false}}, 0, 0},
    };
    for (const auto& c : cases) {
        restart();
        for (auto [w, h, pci, answers] : c.devices) dev->add_uga(w, h, pci, answers);
        setup();
        EXPECT_EQ(si.lfb_width, c.width) << c.what;
        EXPECT_EQ(si.lfb_height, c.height) << c.what;
        // UGA yields a size and a fixed 32-bit bgr layout but no memory layout, so base, line
        // length, pages and capabilities remain zero.
        if (c.width) {
            EXPECT_EQ(si.orig_video_isVGA, 0x70) << c.what;
            EXPECT_EQ(si.lfb_depth, 32);
            EXPECT_EQ(si.red_pos, 16);
            EXPECT_EQ(si.blue_pos, 0);
            EXPECT_EQ(si.rsvd_pos, 24);
            EXPECT_EQ(si.lfb_base, 0u);
            EXPECT_EQ(si.lfb_linelength, 0);
            EXPECT_EQ(si.pages, 0);
            EXPECT_EQ(si.capabilities, 0u);
        } else {
            EXPECT_EQ(si.orig_video_isVGA, 0) << c.what;
        }
        EXPECT_EQ(fw->console(), "") << c.what;
        EXPECT_TRUE(fw->pool.empty()) << c.what;
    }
}

// setup() fills the record with 0xEE first, so the 64 zero bytes show that it is cleared even when
// no graphics device exists.
TEST_P(Graphics, NothingToShowLeavesScreenInfoZero) {
    setup();
    const std::vector<uint8_t> zero(64, 0);
    EXPECT_EQ(std::memcmp(&si, zero.data(), 64), 0);
    EXPECT_EQ(fw->console(), "");
}

// Runs each TEST_P above twice, with the parameter false and true.
INSTANTIATE_TEST_SUITE_P(Widths, Graphics, ::testing::Bool(), efi_testing::width_name);

}  // namespace
