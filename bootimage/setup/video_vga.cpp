// The VGA card: the standard text modes of VGA, EGA and CGA/MDA adapters,
// and the card table.
#include "setup/console.h"
#include "setup/setup.h"
#include "setup/video.h"

namespace {

constexpr setup_mode_info cga_modes[] = {{SETUP_VMODE_80X25, 80, 25, 0}};
// The 8-pixel font gives 43 full rows on the EGA's 350 scan lines and 50 on the VGA's 400, so one
// id has two sizes.
constexpr setup_mode_info ega_modes[] = {{SETUP_VMODE_80X25, 80, 25, 0}, {SETUP_VMODE_8PIXEL, 80, 43, 0}};
constexpr setup_mode_info vga_modes[] = {
    {SETUP_VMODE_80X25, 80, 25, 0}, {SETUP_VMODE_8PIXEL, 80, 50, 0}, {SETUP_VMODE_80X43, 80, 43, 0},
    {SETUP_VMODE_80X28, 80, 28, 0}, {SETUP_VMODE_80X30, 80, 30, 0}, {SETUP_VMODE_80X34, 80, 34, 0},
    {SETUP_VMODE_80X60, 80, 60, 0},
};

void video_call(u16 ax, u16 bx, u16 cx = 0) {
    setup_bios_regs r;
    setup_bios(INT_VIDEO, &r, ax, bx, cx);
}

void font_8_pixel() {
    video_call(0x1112, 0);            // load the 8x8 font
    video_call(0x1200, 0x20);         // alternate print screen
    video_call(0x1201, 0x34);         // cursor emulation off
    video_call(0x0100, 0, 0x0607);    // cursor on scan lines 6-7
}

void font_14_pixel() {
    video_call(0x1111, 0);            // load the 8x14 font
    video_call(0x1201, 0x34);
    video_call(0x0100, 0, 0x0B0C);    // cursor on scan lines 11-12
}

// Reprograms the CRTC for 480 scan lines. Register 0x11 comes first because clearing its bit 7
// unlocks registers 0-7, two of which are written next.
void scan_lines_480() {
    u16 crtc = setup_vga_crtc_base();
    constexpr u8 regs[][2] = {{0x11, 0x0C}, {0x06, 0x0B}, {0x07, 0x3E}, {0x10, 0xEA},
                              {0x12, 0xDF}, {0x15, 0xE7}, {0x16, 0x04}};
    for (const auto& r : regs) setup_vga_reg_write(r[1], crtc, r[0]);
    u8 misc = setup_port_io.read8(0x3CC);
    // Read at 0x3CC but written at 0x3C2. The CRTC address and clock bits are kept; bits 6 and 7
    // together select the 480-line sync polarity.
    setup_port_io.write8(u8((misc & 0x0D) | 0xE2), 0x3C2);
}

// Sets the last displayed line. The fixed 0x3E supplies bit 8 as 1 and bit 9 as 0, so lines must
// lie within 257-512: 480 gives 479, or 0x1DF, with 0xDF in register 0x12.
void display_end(u32 lines) {
    u16 crtc = setup_vga_crtc_base();
    setup_vga_reg_write(0x3E, crtc, 0x07);
    setup_vga_reg_write(u8((lines - 1) & 0xFF), crtc, 0x12);
}

}  // namespace

// Finds the adapter type, which setup_store_mode_params and the BIOS card rely on, and picks the
// matching mode table. The returned counts must equal the table lengths.
int setup_vga_enumerate() {
    setup_bios_regs r;
    setup_bios(INT_VIDEO, &r, 0x1200, 0x10);  // EGA information
    screen_info& si = setup_boot_params.screen_info;
    si.orig_video_ega_bx = r.bx;
    // BL comes back unchanged when the BIOS lacks this EGA call, which leaves CGA or MDA.
    if (r.bl == 0x10) {
        setup_video.adapter = SETUP_ADAPTER_CGA;
    } else {
        setup_bios(INT_VIDEO, &r, 0x1A00);  // display combination
        if (r.al == 0x1A) {
            setup_video.adapter = SETUP_ADAPTER_VGA;
            si.orig_video_isVGA = 1;
        } else {
            setup_video.adapter = SETUP_ADAPTER_EGA;
        }
    }
    setup_video_card& card = setup_video_cards[0];
    switch (setup_video.adapter) {
    case SETUP_ADAPTER_CGA:
        card.label = "CGA/MDA/HGC";
        card.mode_list = cga_modes;
        return 1;
    case SETUP_ADAPTER_EGA:
        card.label = "EGA";
        card.mode_list = ega_modes;
        return 2;
    default:
        card.label = "VGA";
        card.mode_list = vga_modes;
        return 7;
    }
}

int setup_vga_activate(const setup_mode_info* mode) {
    setup_bios_regs r;
    setup_bios(INT_VIDEO, &r, 0x0F00);
    // Start from a standard text mode, so that the fonts and registers below build on known
    // settings. A monochrome screen stays in mode 7.
    video_call(r.al == 7 ? 0x0007 : 0x0003, 0);
    setup_video.restore_pending = 1;
    setup_video.force_cols = mode->cols;
    setup_video.force_rows = mode->rows;
    // 80x25 has no case, as the mode set above already gives it.
    switch (mode->id) {
    case SETUP_VMODE_8PIXEL:
        font_8_pixel();
        break;
    case SETUP_VMODE_80X43:
        video_call(0x1201, 0x30);  // 350 scan lines
        // The scan-line choice takes effect only at the next mode set, hence the second one. 350
        // lines / 8 gives 43 rows.
        video_call(0x0003, 0);
        font_8_pixel();
        break;
    case SETUP_VMODE_80X28:
        font_14_pixel();
        break;
    case SETUP_VMODE_80X30:
        scan_lines_480();
        display_end(480);
        break;
    case SETUP_VMODE_80X34:
        scan_lines_480();
        font_14_pixel();
        // Comes after the font, because loading it makes the BIOS reprogram the vertical
        // registers. 34 rows of 14 lines are 476.
        display_end(476);
        break;
    case SETUP_VMODE_80X60:
        scan_lines_480();
        font_8_pixel();
        display_end(480);
        break;
    }
    return 0;
}

// Filled at run time: the boot image holds no initialised pointers.
void setup_video_cards_init() {
    // The order is fixed: each enumerate function writes to its own card by index, and positions
    // in the menu follow it.
    setup_video_card* c = setup_video_cards;
    c[0].label = "VGA";
    c[0].enumerate = setup_vga_enumerate;
    c[0].activate = setup_vga_activate;
    c[1].label = "VESA";
    c[1].enumerate = setup_vesa_enumerate;
    c[1].activate = setup_vesa_activate;
    // Raw ranges must not overlap, as the first match wins: VESA takes 0x200-0x3FF and BIOS
    // 0x100-0x17F. The VGA card has none.
    c[1].raw_first = SETUP_VMODE_VESA;
    c[1].raw_count = 0x200;
    c[2].label = "BIOS";
    c[2].enumerate = setup_bios_enumerate;
    c[2].activate = setup_bios_activate;
    // Trying BIOS modes switches the screen again and again, so it waits until the user enters
    // "scan".
    c[2].scan_only = 1;
    c[2].raw_first = SETUP_VMODE_BIOS;
    c[2].raw_count = 0x80;
}
