/*
 * Sends each character to the BIOS teletype and, when setup_serial_base is nonzero, to the UART
 * there as well; a newline is preceded by a carriage return on both.
 */
#include "setup/console.h"

#include "setup/setup.h"

u32 setup_serial_base;

namespace {

constexpr u8 INT_VIDEO = 0x10;
constexpr u8 VIDEO_TELETYPE = 0x0E;
constexpr u16 UART_LSR = 5;
constexpr u8 UART_LSR_THRE = 0x20;
constexpr u32 UART_WAIT_READS = 65535;

void serial_putchar(int c) {
    // Bounded, so a UART that never reports ready cannot hang the boot.
    for (u32 i = 0; i < UART_WAIT_READS; i++) {
        if (setup_port_io.read8(u16(setup_serial_base + UART_LSR)) & UART_LSR_THRE) break;
        pc::pause();
    }
    setup_port_io.write8(u8(c), u16(setup_serial_base));
}

}  // namespace

void setup_putchar(int c) {
    if (c == '\n') setup_putchar('\r');
    setup_bios_regs r;
    setup_bios(INT_VIDEO, &r, (VIDEO_TELETYPE << 8) | u8(c), 0x0007 /* page 0, attribute 7 */, 1);
    if (setup_serial_base) serial_putchar(c);
}

void setup_puts(const char* text) {
    while (*text) setup_putchar(*text++);
}
