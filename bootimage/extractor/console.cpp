/*
 * Sends text to a serial port, to VGA text memory, or to both, depending on which of the shared
 * globals are non-zero. Before setup they are all zero and console_write does nothing. Numbers,
 * warnings and fatal errors are all reduced to console_write calls. The VGA cursor lives in the
 * screen_info of the boot_params record, so each write continues where the previous one stopped.
 */
#include "extractor/console.h"

#include <tavik/boot_params.h>

#include "extractor/boot_params_ref.h"
#include "extractor/hw.h"
#include "extractor/memory.h"
#include "extractor/port_io.h"

u32 serial_base;
uptr vga_base;
u16 vga_crtc_port;
s32 vga_cols;
s32 vga_lines;

void vga_setup(screen_info& si) {
    bool mono = si.orig_video_mode == VGA_MONO_MODE;
    vga_base = mono ? VGA_MONO_TEXT_BASE : VGA_COLOUR_TEXT_BASE;
    vga_crtc_port = mono ? VGA_MONO_CRTC_INDEX : VGA_COLOUR_CRTC_INDEX;
    vga_cols = si.orig_video_cols;
    vga_lines = si.orig_video_lines;
    // A cursor outside the screen would make every write land beyond the
    // text memory.
    if (vga_cols && si.orig_x >= vga_cols) si.orig_x = static_cast<u8>(vga_cols - 1);
    if (vga_lines && si.orig_y >= vga_lines) si.orig_y = static_cast<u8>(vga_lines - 1);
}

void serial_put_char(u8 c) {
    u16 base = static_cast<u16>(serial_base);
    // A UART that never drains costs a bounded wait per character; the byte
    // is written anyway.
    for (u32 i = 0; i < UART_TX_WAIT_READS; i++) {
        if (port_io_ops.read8(base + UART_LSR) & UART_LSR_THRE) break;
        hw::pause();
    }
    port_io_ops.write8(c, base + UART_TX);
}

// A cell is two bytes, the character and its attribute. On an 80x25 screen a line is 160 bytes,
// 3840 bytes move up and the last line starts at offset 3840. The ranges overlap, hence memmove.
// Only the characters of the last line are blanked; its attributes stay.
void vga_scroll_up() {
    u8* screen = hw::phys<u8>(vga_base);
    size_t line_bytes = static_cast<size_t>(vga_cols) * 2;
    memmove(screen, screen + line_bytes, static_cast<size_t>(vga_lines - 1) * line_bytes);
    u8* last = screen + static_cast<size_t>(vga_lines - 1) * line_bytes;
    for (s32 x = 0; x < vga_cols; x++) last[x * 2] = ' ';
}

namespace {

void serial_write(const char* text) {
    for (const char* p = text; *p; p++) {
        if (*p == '\n') serial_put_char('\r');
        serial_put_char(static_cast<u8>(*p));
    }
}

void vga_write(const char* text) {
    screen_info& si = boot_params_ref->screen_info;
    s32 x = si.orig_x, y = si.orig_y;
    u8* screen = hw::phys<u8>(vga_base);
    // Shared by newline and wrap-around. On the bottom line y stays put and the text moves
    // instead, so y remains below vga_lines.
    auto end_line = [&] {
        x = 0;
        if (y + 1 < vga_lines)
            y++;
        else
            vga_scroll_up();
    };
    for (const char* p = text; *p; p++) {
        if (*p == '\n') {
            end_line();
            continue;
        }
        screen[(static_cast<size_t>(y) * vga_cols + x) * 2] = static_cast<u8>(*p);
        // Wraps as soon as the last column is filled, which keeps x a valid column for the next
        // store and for the saved cursor.
        if (++x >= vga_cols) end_line();
    }
    si.orig_x = static_cast<u8>(x);
    si.orig_y = static_cast<u8>(y);
    // CRTC registers 14 and 15 take the high and low byte of the cursor's cell number: row 10,
    // column 5 of 80 columns is 805, written as 0x03 and 0x25.
    u32 pos = static_cast<u32>(y * vga_cols + x);
    port_io_ops.write8(14, vga_crtc_port);
    port_io_ops.write8(static_cast<u8>(pos >> 8), vga_crtc_port + 1);
    port_io_ops.write8(15, vga_crtc_port);
    port_io_ops.write8(static_cast<u8>(pos & 0xFF), vga_crtc_port + 1);
}

}  // namespace

void console_write(const char* text) {
    if (serial_base) serial_write(text);
    if (vga_lines && vga_cols) vga_write(text);
}

// Digits are filled in backwards from the end of buf: 0x1F in base 16 with min_digits 4 prints
// "001f". The loop body runs at least once, so 0 prints a digit, and pos stops a large min_digits
// at 79 digits. base must be 2 to 36 to give digits and letters.
void console_write_number(u64 value, u32 base, int min_digits) {
    char buf[80];
    int pos = 79;
    buf[pos] = 0;
    int digits = 0;
    do {
        u32 d = static_cast<u32>(value % base);
        buf[--pos] = static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10);
        value /= base;
        digits++;
    } while ((value > 0 || digits < min_digits) && pos > 0);
    console_write(buf + pos);
}

void boot_warn(const char* message) {
    console_write("\n\n");
    console_write(message);
    console_write("\n\n");
}

void boot_error(const char* message) {
    boot_warn(message);
    console_write(" -- System halted");
    hw::halt_forever();
}
