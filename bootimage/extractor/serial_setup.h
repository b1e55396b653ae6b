// Switching the boot console's serial side on from the command line, and the
// formatted fatal error.
#pragma once
#include <tavik/types.h>

// 8250 registers (offsets from the base) used by the set-up.
constexpr u16 UART_DLL = 0;   // divisor low, while LCR_DLAB is set
constexpr u16 UART_IER = 1;   // interrupt enable
constexpr u16 UART_DLM = 1;   // divisor high, while LCR_DLAB is set
constexpr u16 UART_FCR = 2;   // FIFO control
constexpr u16 UART_LCR = 3;   // line control
constexpr u16 UART_MCR = 4;   // modem control
constexpr u8 UART_LCR_DLAB = 0x80;
constexpr u8 UART_LCR_8N1 = 0x03;
constexpr u8 UART_MCR_DTR_RTS = 0x03;
constexpr s32 UART_CLOCK_BAUD = 115200;  // baud = UART_CLOCK_BAUD / divisor
constexpr s32 UART_DEFAULT_BAUD = 9600;

// The bases that "ttyS0" and "ttyS1" name.
constexpr u16 legacy_serial_ports[2] = {0x3F8, 0x2F8};

constexpr size_t BOOT_ERROR_BUF_SIZE = 1024;

// Programs the UART at port for 8N1 at baud (not 0) and makes it the
// console's serial side.
void uart_setup(u16 port, s32 baud);

// Reads "earlyprintk" (and, when that names no port, "console") and turns the
// serial console on when one of them names a port.  Called once.
void boot_console_setup();

// Formats like snprintf (one trailing line feed dropped) and ends in
// boot_error.
[[noreturn]] void boot_error_printf(const char* format, ...);
