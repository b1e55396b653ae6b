// The extractor's only output before the kernel proper runs: a serial port and
// the VGA text screen, written together, and the two severities of report.
#pragma once
#include <tavik/types.h>

struct screen_info;

constexpr u16 UART_TX = 0;      // transmit holding register
constexpr u16 UART_LSR = 5;     // line status register
constexpr u8 UART_LSR_THRE = 0x20;
constexpr u32 UART_TX_WAIT_READS = 65535;

constexpr uptr VGA_COLOUR_TEXT_BASE = 0xB8000;
constexpr uptr VGA_MONO_TEXT_BASE = 0xB0000;
constexpr u16 VGA_COLOUR_CRTC_INDEX = 0x3D4;
constexpr u16 VGA_MONO_CRTC_INDEX = 0x3B4;
constexpr u8 VGA_MONO_MODE = 7;

// Process-wide console state; all zero until set up.
extern u32 serial_base;      // I/O base of the serial console, 0 = none
extern uptr vga_base;
extern u16 vga_crtc_port;
extern s32 vga_cols;
extern s32 vga_lines;        // 0 = no VGA output

// Fills the VGA fields from a loader's screen_info, and brings a cursor the
// loader left outside the screen back onto it.
void vga_setup(screen_info& si);

void serial_put_char(u8 c);
void vga_scroll_up();
void console_write(const char* text);
void console_write_number(u64 value, u32 base, int min_digits);
inline void console_write_hex(u64 value) { console_write_number(value, 16, 16); }
inline void console_write_dec(u64 value) { console_write_number(value, 10, 1); }

void boot_warn(const char* message);
[[noreturn]] void boot_error(const char* message);
