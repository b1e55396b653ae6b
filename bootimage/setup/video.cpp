// Choosing and setting the screen mode, the menu, and keeping the screen's
// contents across a text-mode change.
#include "setup/video.h"

#include "setup/console.h"
#include "setup/setup.h"

setup_video_card setup_video_cards[SETUP_VIDEO_CARDS];
setup_video_state setup_video;
setup_saved_screen_state setup_saved_screen;

namespace {

constexpr u8 INT_KEYBOARD = 0x16;
constexpr u8 INT_CLOCK = 0x1A;
constexpr u16 BLANK_CELL = 0x0720;   // space, attribute 7
constexpr u32 TEXT_WINDOW = 0x8000;  // bytes of text memory at B000 or B800
constexpr int KEY_WAIT_SECONDS = 30;

bool visible_for_numbering(const setup_mode_info& m) { return m.cols || m.rows; }
bool visible_for_menu(const setup_mode_info& m) { return m.cols && m.rows; }

// Whether a cols x rows screen fits the text window: these come from the
// BIOS and bound copies.
bool screen_fits(u32 cols, u32 rows) { return cols && rows && cols * rows * 2 <= TEXT_WINDOW; }

// Copies the text screen to the heap. Size, cursor and text segment come from
// setup_store_mode_params, which must have run first.
void save_screen() {
    setup_saved_screen_state& saved = setup_saved_screen;
    screen_info& si = setup_boot_params.screen_info;
    saved.cols = si.orig_video_cols;
    saved.rows = si.orig_video_lines;
    saved.cursor_x = si.orig_x;
    saved.cursor_y = si.orig_y;
    // Stays null when the size is out of bounds or the heap is short, and setup_set_video then
    // skips the restore. An 80x25 screen has 2000 cells, so it needs 4000 bytes and 512 to spare.
    saved.cells = nullptr;
    u32 cells = u32(saved.cols) * u32(saved.rows);
    if (!screen_fits(saved.cols, saved.rows) || !setup_heap_room(cells * 2 + 512)) return;
    saved.cells = static_cast<u16*>(setup_heap_alloc(2, cells));
    for (u32 i = 0; i < cells; i++) saved.cells[i] = pc::far_read16(setup_video.text_segment, i * 2);
}

// Redraws the saved cells at the new mode's size: surplus columns and rows are cut off, missing
// ones are blanked. The caller has checked that cells is not null.
void restore_screen() {
    const setup_saved_screen_state& saved = setup_saved_screen;
    const screen_info& si = setup_boot_params.screen_info;
    int xs = si.orig_video_cols, ys = si.orig_video_lines;
    if (!screen_fits(u32(xs), u32(ys))) return;
    u32 at = 0;
    const u16* src = saved.cells;
    for (int y = 0; y < ys; y++) {
        int x = 0;
        if (y < saved.rows) {
            int copy = xs < saved.cols ? xs : saved.cols;
            for (; x < copy; x++, at += 2) pc::far_write16(setup_video.text_segment, at, src[x]);
            // Advance by the old width, not by what was copied: going from 132 to 80 columns skips
            // the 52 cells that no longer fit.
            src += saved.cols;
        }
        for (; x < xs; x++, at += 2) pc::far_write16(setup_video.text_segment, at, BLANK_CELL);
    }
    // Keep the cursor on the new screen: saved row 49 becomes row 24 when there are 25 rows.
    int cx = saved.cursor_x >= xs ? xs - 1 : saved.cursor_x;
    int cy = saved.cursor_y >= ys ? ys - 1 : saved.cursor_y;
    setup_bios_regs r;
    setup_bios(INT_VIDEO, &r, 0x0200, 0, 0, u32(cy << 8) | u8(cx));
    setup_store_cursor();
}

}  // namespace

void setup_store_cursor() {
    setup_bios_regs r;
    setup_bios(INT_VIDEO, &r, 0x0300);
    screen_info& si = setup_boot_params.screen_info;
    si.orig_x = r.dl;
    si.orig_y = r.dh;
    if ((r.ch & 0x20) || (r.ch & 0x1F) > (r.cl & 0x1F)) si.flags |= 1;  // cursor hidden
}

// Records the text mode the BIOS is in now. It runs before the change, to give save_screen its
// source, and again afterwards, so that the boot parameters describe the new mode.
void setup_store_mode_params() {
    setup_store_cursor();
    setup_bios_regs r;
    setup_bios(INT_VIDEO, &r, 0x0F00);
    screen_info& si = setup_boot_params.screen_info;
    si.orig_video_mode = r.al & 0x7F;
    si.orig_video_page = r.bh;
    setup_video.text_segment = si.orig_video_mode == 7 ? 0xB000 : 0xB800;
    si.orig_video_points = pc::far_read16(0, BDA_CHAR_HEIGHT);
    int cols = pc::far_read16(0, BDA_TEXT_COLUMNS);
    // The adapter is not known before the VGA card's enumeration: 25 rows.
    int rows = setup_video.adapter == SETUP_ADAPTER_CGA ? 25 : pc::far_read8(0, BDA_TEXT_ROWS_M1) + 1;
    // A size left by a card's activate wins over the BIOS data area. Zero means none was given, as
    // with a raw mode number.
    if (setup_video.force_cols) cols = setup_video.force_cols;
    if (setup_video.force_rows) rows = setup_video.force_rows;
    si.orig_video_cols = u8(cols);
    si.orig_video_lines = u8(rows);
}

// level is 0 for the cards listed at once and 1 for the scan-only ones. The flag keeps a second
// "scan" from trying the modes again and taking more heap.
void setup_probe_cards(int level) {
    if (setup_video.cards_probed[level]) return;
    setup_video.cards_probed[level] = true;
    for (setup_video_card& card : setup_video_cards)
        if (card.scan_only == level) card.mode_count = card.enumerate ? card.enumerate() : 0;
}

bool setup_mode_known(u16 id) {
    for (const setup_video_card& card : setup_video_cards)
        for (int i = 0; i < card.mode_count; i++)
            if (card.mode_list[i].id == id) return true;
    return false;
}

// Finds the card that owns a mode number and lets it make the switch. Returns 0 on success, -1 for
// an unknown number, or the card's own error.
int setup_set_mode(u16 mode) {
    if (mode == SETUP_VMODE_CURRENT) return 0;
    // Aliases go first: 0xFFFF and 0xFFFE contain the SETUP_VMODE_RECALC bit, which would
    // otherwise be taken as a request to recompute.
    if (mode == SETUP_VMODE_NORMAL) mode = SETUP_VMODE_80X25;
    else if (mode == SETUP_VMODE_EXTENDED) mode = SETUP_VMODE_8PIXEL;

    u32 m = mode & 0x7FFF;
    const setup_video_card* chosen_card = nullptr;
    const setup_mode_info* chosen = nullptr;
    // Counts visible modes across the cards, so after seven VGA modes the first VESA mode is
    // number 7.
    u32 n = 0;
    for (const setup_video_card& card : setup_video_cards) {
        for (int i = 0; i < card.mode_count && !chosen; i++) {
            const setup_mode_info& mi = card.mode_list[i];
            bool visible = visible_for_numbering(mi);
            // A mode answers to its position, its id or its size. VGA's 80x25 is 0, 0x0F00 or
            // 0x1950, the last being 25 rows in the high byte and 80 columns in the low one.
            if ((m == n && visible) || m == mi.id || m == (u32(mi.rows) << 8) + mi.cols) {
                chosen = &mi;
                chosen_card = &card;
            }
            if (visible) n++;
        }
        if (chosen) break;
    }
    // An unlisted number inside a card's raw range is still tried. Its size is unknown, hence the
    // zeros.
    setup_mode_info raw = {u16(m), 0, 0, 0};
    if (!chosen) {
        for (const setup_video_card& card : setup_video_cards) {
            if (m >= card.raw_first && m < u32(card.raw_first) + card.raw_count) {
                chosen = &raw;
                chosen_card = &card;
                break;
            }
        }
    }
    if (!chosen) return -1;
    int err = chosen_card->activate(chosen);
    if (err) return err;
    if (mode & SETUP_VMODE_RECALC) setup_vga_recompute_vertical();
    return 0;
}

// Sets the CRTC's last displayed scan line to match the row count and the character height.
void setup_vga_recompute_vertical() {
    u32 font = pc::far_read8(0, BDA_CHAR_HEIGHT);
    u32 rows = setup_video.force_rows ? u32(setup_video.force_rows) : pc::far_read8(0, BDA_TEXT_ROWS_M1) + 1u;
    u32 lines = rows * font - 1;
    u16 crtc = setup_vga_crtc_base();
    setup_vga_reg_write(setup_vga_reg_read(crtc, 0x11) & 0x7F, crtc, 0x11);  // unlock registers 0-7
    setup_vga_reg_write(u8(lines), crtc, 0x12);
    u8 overflow = setup_vga_reg_read(crtc, 0x07);
    // Bits 8 and 9 of the line number live in bits 1 and 6 of this register. For 25 rows of 16
    // lines, 399 is 0x18F: 0x8F went to register 0x12, bit 8 sets 0x02 here and bit 9 is clear.
    setup_vga_reg_write(u8((overflow & 0xBD) | ((lines >> 7) & 0x02) | ((lines >> 3) & 0x40)), crtc, 0x07);
}

// Bit 0 of the miscellaneous output register tells whether the CRTC answers at the colour or the
// monochrome address.
u16 setup_vga_crtc_base() { return (setup_port_io.read8(0x3CC) & 1) ? 0x3D4 : 0x3B4; }

u8 setup_vga_reg_read(u16 port, u8 index) {
    setup_port_io.write8(index, port);
    return setup_port_io.read8(u16(port + 1));
}

// One 16-bit write reaches both ports: the index in the low byte goes to port, the value in the
// high byte to port + 1.
void setup_vga_reg_write(u8 value, u16 port, u8 index) { setup_port_io.write16(u16((value << 8) | index), port); }

// ---- Keyboard and clock.

bool setup_key_pending() {
    setup_bios_regs r;
    setup_bios(INT_KEYBOARD, &r, 0x0100);
    // The BIOS sets the zero flag when no key waits. A waiting key stays in the buffer until
    // setup_read_key takes it.
    return !(r.eflags & X86_EFLAGS_ZF);
}

// Blocks until there is a key, so callers that must not wait ask setup_key_pending first.
u8 setup_read_key() {
    setup_bios_regs r;
    setup_bios(INT_KEYBOARD, &r, 0x0000);
    return r.al;
}

void setup_drain_keys() {
    while (setup_key_pending()) setup_read_key();
}

// The BIOS returns BCD. setup_wait_key only looks for a change, so no conversion is needed.
u8 setup_rtc_seconds() {
    setup_bios_regs r;
    setup_bios(INT_CLOCK, &r, 0x0200);
    return r.dh;
}

// A key, or 0 once the clock's seconds value changed 30 times.
u8 setup_wait_key() {
    u8 t = setup_rtc_seconds();
    // The first change may come at once, so the wait lasts between 29 and 30 seconds.
    int left = KEY_WAIT_SECONDS;
    for (;;) {
        if (setup_key_pending()) return setup_read_key();
        u8 s = setup_rtc_seconds();
        if (s != t) {
            if (--left == 0) return 0;
            t = s;
        }
    }
}

// ---- The menu.

void setup_mode_list_show() {
    int total = 0;
    for (const setup_video_card& card : setup_video_cards) total += card.mode_count;
    int per_line = total >= 20 ? 3 : 1;
    for (int i = 0; i < per_line; i++) setup_puts("Mode: Resolution:  Type: ");
    setup_putchar('\n');
    char label = '0';
    int column = 0;
    for (const setup_video_card& card : setup_video_cards) {
        for (int i = 0; i < card.mode_count; i++) {
            const setup_mode_info& mi = card.mode_list[i];
            if (!visible_for_menu(mi)) continue;
            char resolution[32];
            if (mi.depth)
                setup_sprintf(resolution, "%dx%d", mi.rows, mi.depth);
            else
                setup_sprintf(resolution, "%d", mi.rows);
            // The number shown is one that setup_set_mode accepts: the id, or rows and columns
            // packed together when the id is 0.
            u32 number = mi.id ? mi.id : (u32(mi.rows) << 8) + mi.cols;
            setup_printf("%c %03X %4dx%-7s %-6s", label, number, mi.cols, resolution, card.label);
            if (++column == per_line) {
                setup_putchar('\n');
                column = 0;
            }
            // Labels run 0-9 and then a-z; after 36 modes they stay blank and the hexadecimal
            // number has to be typed.
            if (label == '9')
                label = 'a';
            else if (label == 'z' || label == ' ')
                label = ' ';
            else
                label++;
        }
    }
    if (column) setup_putchar('\n');
}

// Reads up to four letters or digits, with backspace, until Enter. An empty entry keeps the
// current mode.
u32 setup_mode_entry_read() {
    char entry[4];
    int len = 0;
    for (;;) {
        char key = char(setup_read_key());
        if (key == '\r') break;
        if (key == '\b') {
            if (len > 0) {
                setup_puts("\b \b");
                len--;
            }
        } else if ((key >= '0' && key <= '9') || (key >= 'A' && key <= 'Z') || (key >= 'a' && key <= 'z')) {
            if (len < 4) {
                entry[len++] = key;
                setup_putchar(key);
            }
        }
    }
    setup_putchar('\n');
    if (len == 0) return SETUP_VMODE_CURRENT;
    u32 v = 0;
    for (int i = 0; i < len; i++) {
        char c = entry[i];
        // Letters past f count on from 15, so "scan" reads as digits 28, 12, 10, 23 and gives
        // 0x1CCB7, which is SETUP_VMODE_SCAN. That needs 17 bits, hence the u32 result.
        u32 d = (c >= '0' && c <= '9') ? u32(c - '0') : u32((c | 0x20) - 'a' + 10);
        v = v * 16 + d;
    }
    return v;
}

u16 setup_mode_prompt() {
    setup_puts("Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\n");
    // Keys typed before the prompt appeared must not answer it.
    setup_drain_keys();
    for (;;) {
        u8 key = setup_wait_key();
        if (key == 0 || key == ' ') return SETUP_VMODE_CURRENT;
        if (key == '\r') break;
        setup_putchar(0x07);
    }
    for (;;) {
        setup_mode_list_show();
        setup_puts("Enter a video mode or \"scan\" to scan for additional modes: ");
        u32 v = setup_mode_entry_read();
        if (v != SETUP_VMODE_SCAN) return u16(v);
        setup_probe_cards(1);
    }
}

// Order matters here: the card table is filled before any probe, and the screen is recorded and
// saved before a card can change the mode. A number that fails leads to the prompt until one
// works.
void setup_set_video() {
    setup_video_cards_init();
    u16 mode = setup_boot_params.hdr.vid_mode;
    setup_heap_rewind();
    setup_store_mode_params();
    save_screen();
    setup_probe_cards(0);
    for (;;) {
        if (mode == SETUP_VMODE_ASK) mode = setup_mode_prompt();
        if (setup_set_mode(mode) == 0) break;
        setup_printf("Undefined video mode number: %x\n", mode);
        mode = SETUP_VMODE_ASK;
    }
    setup_boot_params.hdr.vid_mode = mode;
    // Graphics modes have no text cells or text size to record, so both steps are left out for
    // them.
    if (!setup_video.graphics_active) setup_store_mode_params();
    if (setup_video.restore_pending && !setup_video.graphics_active && setup_saved_screen.cells) restore_screen();
}
