// The setup program's output (BIOS teletype, and a UART when the command
// line names one), its formatter and its command-line lookups.
#pragma once
#include <stdarg.h>

#include <tavik/types.h>

extern u32 setup_serial_base;  // 0: no serial output

void setup_putchar(int c);
void setup_puts(const char* text);
int setup_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
int setup_sprintf(char* buffer, const char* format, ...) __attribute__((format(printf, 2, 3)));
int setup_vsprintf(char* buffer, const char* format, va_list args);

constexpr u32 SETUP_PRINTF_BUFFER = 1024;

// The command line lies at the linear address hdr.cmd_line_ptr and is read
// through a real-mode window: none (0) or one at or above 1 MiB answers -1.
int setup_cmdline_find_option(const char* option, char* buffer, int bufsize);
int setup_cmdline_find_option_bool(const char* option);

void setup_console_init();
void setup_serial_init(int port, int baud);
