#include "setup/console.h"
#include "setup/setup.h"

namespace {

constexpr u16 UART_DLL = 0, UART_IER = 1, UART_DLM = 1, UART_FCR = 2, UART_LCR = 3, UART_MCR = 4;
constexpr u8 UART_LCR_DLAB = 0x80;
constexpr u8 UART_LCR_8N1 = 0x03;
constexpr u8 UART_MCR_DTR_RTS = 0x03;
constexpr int UART_CLOCK_BAUD = 115200;
constexpr int UART_DEFAULT_BAUD = 9600;
constexpr u16 LEGACY_PORTS[2] = {0x3F8, 0x2F8};
constexpr u32 ONE_MIB = 0x100000;

int parse_baud(const char* s) {
    char* end;
    int baud = int(u32(setup_strtoull(s, &end, 0)));
    return (end == s || baud == 0) ? UART_DEFAULT_BAUD : baud;
}

bool starts_with(const char* s, const char* prefix) {
    return setup_strncmp(s, prefix, setup_strnlen(prefix, 64)) == 0;
}

// "earlyprintk": serial[,0xPORT|,ttySn][,baud] or [,]ttySn[,baud].
void from_earlyprintk() {
    char arg[32];
    if (setup_cmdline_find_option("earlyprintk", arg, sizeof arg) <= 0) return;
    u32 p = 0;
    int port = 0;
    int baud = UART_DEFAULT_BAUD;
    if (starts_with(arg, "serial")) {
        port = LEGACY_PORTS[0];
        p = 6;
    }
    bool explicit_port = false;
    if (arg[p] == ',') {
        p++;
        if (p == 7 && starts_with(arg + p, "0x")) {
            explicit_port = true;
            char* end;
            // Ports are 16 bits; one whose low bits are 0 counts as no number.
            u16 given = u16(setup_strtoull(arg + p, &end, 16));
            if (given != 0 && end != arg + p + 2) {
                port = given;
                p = u32(end - arg);
            } else {
                port = LEGACY_PORTS[0];
            }
        }
    }
    if (!explicit_port && starts_with(arg + p, "ttyS")) {
        p += 4;
        port = LEGACY_PORTS[arg[p] == '1' ? 1 : 0];
        // Stepped over only when there is a digit: at the end of the value
        // the terminator stays the next byte read.
        if (arg[p]) p++;
    }
    if (arg[p] == ',') p++;
    baud = parse_baud(arg + p);
    if (port) setup_serial_init(port, baud);
}

// The baud the UART runs at now, from its divisor.
int current_baud(u16 port) {
    u8 lcr = setup_port_io.read8(u16(port + UART_LCR));
    setup_port_io.write8(u8(lcr | UART_LCR_DLAB), u16(port + UART_LCR));
    u32 low = setup_port_io.read8(u16(port + UART_DLL));
    u32 high = setup_port_io.read8(u16(port + UART_DLM));
    setup_port_io.write8(lcr, u16(port + UART_LCR));
    u32 divisor = high * 256 + low;
    return divisor ? UART_CLOCK_BAUD / int(divisor) : UART_DEFAULT_BAUD;
}

// "console": uart8250,io,PORT[,baud] or uart,io,PORT[,baud].
void from_console() {
    char arg[64];
    if (setup_cmdline_find_option("console", arg, sizeof arg) <= 0) return;
    const char* q;
    if (starts_with(arg, "uart8250,io,"))
        q = arg + 12;
    else if (starts_with(arg, "uart,io,"))
        q = arg + 8;
    else
        return;
    char* end;
    u16 port = u16(setup_strtoull(q, &end, 0));
    // Checked before the divisor is read back: port 0 must see no access.
    if (port == 0) return;
    int baud = *end == ',' ? parse_baud(end + 1) : current_baud(port);
    setup_serial_init(port, baud);
}

}  // namespace

void setup_serial_init(int port, int baud) {
    u16 base = u16(port);
    setup_port_io.write8(UART_LCR_8N1, u16(base + UART_LCR));
    setup_port_io.write8(0x00, u16(base + UART_IER));
    setup_port_io.write8(0x00, u16(base + UART_FCR));
    setup_port_io.write8(UART_MCR_DTR_RTS, u16(base + UART_MCR));
    // A baud above the clock gives divisor 0, programmed as it is.
    int divisor = UART_CLOCK_BAUD / baud;
    u8 lcr = setup_port_io.read8(u16(base + UART_LCR));
    setup_port_io.write8(u8(lcr | UART_LCR_DLAB), u16(base + UART_LCR));
    setup_port_io.write8(u8(divisor & 0xFF), u16(base + UART_DLL));
    setup_port_io.write8(u8((divisor >> 8) & 0xFF), u16(base + UART_DLM));
    setup_port_io.write8(u8(lcr & ~UART_LCR_DLAB), u16(base + UART_LCR));
    setup_serial_base = base;
}

void setup_console_init() {
    u32 cmdline = setup_boot_params.hdr.cmd_line_ptr;
    if (cmdline >= ONE_MIB) return;
    from_earlyprintk();
    if (setup_serial_base == 0) from_console();
}
