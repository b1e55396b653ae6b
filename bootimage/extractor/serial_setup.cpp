#include "extractor/serial_setup.h"

#include <stdarg.h>

#include "extractor/cmdline.h"
#include "extractor/console.h"
#include "extractor/format.h"
#include "extractor/port_io.h"
#include "extractor/text.h"

namespace {

char boot_error_buf[BOOT_ERROR_BUF_SIZE];

constexpr s32 EARLYPRINTK_VALUE_SIZE = 32;
constexpr s32 CONSOLE_VALUE_SIZE = 64;

// A baud rate from the option text: the low 32 bits of the number; no digits
// or 0 mean the default.
s32 parse_baud(const char* s) {
    char* end;
    s32 baud = static_cast<s32>(static_cast<u32>(parse_u64_prefixed(s, &end, 0)));
    return (end == s || baud == 0) ? UART_DEFAULT_BAUD : baud;
}

bool starts_with(const char* s, const char* prefix) { return strncmp(s, prefix, strlen(prefix)) == 0; }

// "earlyprintk": serial[,0xPORT|,ttySn][,baud] or ttySn[,baud].
bool setup_from_earlyprintk() {
    char arg[EARLYPRINTK_VALUE_SIZE];
    if (cmdline_option_value("earlyprintk", arg, sizeof arg) <= 0) return false;

    u16 port = 0;
    size_t p = 0;
    bool explicit_port = false;
    if (starts_with(arg, "serial")) {
        port = legacy_serial_ports[0];
        p = 6;
        if (arg[p] == ',') {
            p = 7;
            if (arg[7] == '0' && arg[8] == 'x') {
                explicit_port = true;
                char* end;
                // Only the low 16 bits address a port; a number whose low
                // bits are 0 would reach the DMA controller, so it counts
                // as no number.
                u16 given = static_cast<u16>(parse_u64_prefixed(arg + 7, &end, 16));
                if (given != 0 && end != arg + 9) {
                    port = given;
                    p = static_cast<size_t>(end - arg);
                }
            }
        }
    } else if (arg[0] == ',') {
        p = 1;
    }
    if (!explicit_port && starts_with(arg + p, "ttyS")) {
        p += 4;
        port = legacy_serial_ports[arg[p] == '1' ? 1 : 0];
        // The digit is stepped over only when there is one: at the end of
        // the value the terminator stays the next byte read.
        if (arg[p]) p++;
    }
    if (arg[p] == ',') p++;
    s32 baud = parse_baud(arg + p);
    if (!port) return false;
    uart_setup(port, baud);
    return true;
}

// The divisor the UART runs at now, as a baud rate.
s32 current_baud(u16 port) {
    u8 lcr = port_io_ops.read8(port + UART_LCR);
    port_io_ops.write8(static_cast<u8>(lcr | UART_LCR_DLAB), port + UART_LCR);
    u32 low = port_io_ops.read8(port + UART_DLL);
    u32 high = port_io_ops.read8(port + UART_DLM);
    port_io_ops.write8(lcr, port + UART_LCR);
    u32 divisor = high * 256 + low;
    return divisor ? UART_CLOCK_BAUD / static_cast<s32>(divisor) : UART_DEFAULT_BAUD;
}

// "console": uart8250,io,PORT[,baud] or uart,io,PORT[,baud].
void setup_from_console() {
    char arg[CONSOLE_VALUE_SIZE];
    if (cmdline_option_value("console", arg, sizeof arg) <= 0) return;
    const char* q;
    if (starts_with(arg, "uart8250,io,"))
        q = arg + 12;
    else if (starts_with(arg, "uart,io,"))
        q = arg + 8;
    else
        return;
    char* end;
    u16 port = static_cast<u16>(parse_u64_prefixed(q, &end, 0));
    // Checked before the divisor is read back: port 0 must see no access.
    if (port == 0) return;
    s32 baud = *end == ',' ? parse_baud(end + 1) : current_baud(port);
    uart_setup(port, baud);
}

}  // namespace

void uart_setup(u16 port, s32 baud) {
    port_io_ops.write8(UART_LCR_8N1, port + UART_LCR);
    port_io_ops.write8(0x00, port + UART_IER);
    port_io_ops.write8(0x00, port + UART_FCR);
    port_io_ops.write8(UART_MCR_DTR_RTS, port + UART_MCR);

    // A baud above the clock gives divisor 0, programmed as it is.
    s32 divisor = UART_CLOCK_BAUD / baud;
    u8 lcr = port_io_ops.read8(port + UART_LCR);
    port_io_ops.write8(static_cast<u8>(lcr | UART_LCR_DLAB), port + UART_LCR);
    port_io_ops.write8(static_cast<u8>(divisor & 0xFF), port + UART_DLL);
    port_io_ops.write8(static_cast<u8>((divisor >> 8) & 0xFF), port + UART_DLM);
    port_io_ops.write8(static_cast<u8>(lcr & ~UART_LCR_DLAB), port + UART_LCR);

    serial_base = port;
}

void boot_console_setup() {
    setup_from_earlyprintk();
    if (serial_base == 0) setup_from_console();
}

void boot_error_printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vsnprintf(boot_error_buf, sizeof boot_error_buf, format, args);
    va_end(args);
    size_t len = strlen(boot_error_buf);
    if (len > 0 && boot_error_buf[len - 1] == '\n') boot_error_buf[len - 1] = 0;
    boot_error(boot_error_buf);
}
