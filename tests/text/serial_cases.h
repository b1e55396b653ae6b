// The serial-console options and what each must program: one table for
// the extractor's set-up and the setup program's, which read the same
// options the same way.
#pragma once
#include <cstdint>
#include <vector>

#include "host/hw_fake.h"

namespace serial_cases {

using fake_hw::PortEvent;

// The writes and reads that program the 8250 at port for divisor, on a UART
// whose line control reads back 0x03.
inline std::vector<PortEvent> programming(uint16_t port, unsigned divisor) {
    return {
        {'w', uint16_t(port + 3), 0x03}, {'w', uint16_t(port + 1), 0x00},
        {'w', uint16_t(port + 2), 0x00}, {'w', uint16_t(port + 4), 0x03},
        {'r', uint16_t(port + 3), 0x03}, {'w', uint16_t(port + 3), 0x83},
        {'w', port, uint16_t(divisor & 0xFF)}, {'w', uint16_t(port + 1), uint16_t((divisor >> 8) & 0xFF)},
        {'w', uint16_t(port + 3), 0x03},
    };
}

struct Accepted {
    const char* line;
    uint16_t port;
    unsigned divisor;
};
inline const Accepted accepted[] = {
    {"earlyprintk=serial", 0x3F8, 12},
    {"earlyprintk=ttyS0", 0x3F8, 12},
    {"earlyprintk=ttyS1,115200", 0x2F8, 1},
    {"earlyprintk=serial,0x2e8,57600", 0x2E8, 2},
    {"earlyprintk=serial,ttyS1", 0x2F8, 12},
    {"earlyprintk=serial,ttyS0,38400", 0x3F8, 3},
    {"earlyprintk=ttyS7", 0x3F8, 12},                  // only the digit 1 picks the second port
    {"earlyprintk=,ttyS1,38400", 0x2F8, 3},
    {"earlyprintk=ttyS0,0x4b00", 0x3F8, 6},           // 19200 in hex
    {"earlyprintk=ttyS0,011", 0x3F8, 12800},          // a leading 0 is octal: 9 baud
    {"earlyprintk=ttyS0,0", 0x3F8, 12},               // 0 means the default
    {"earlyprintk=ttyS0,abc", 0x3F8, 12},             // so do no digits
    {"earlyprintk=serial,0x3f8,230400", 0x3F8, 0},    // above 115200: divisor 0, as it is
    {"earlyprintk=serial,0x0,38400", 0x3F8, 12},      // port 0: default port, the rest read as the baud
    {"earlyprintk=serial,0x10000", 0x3F8, 1},         // ports are 16 bits: port 0 as well (65536 baud)
    {"earlyprintk=ttyS1 earlyprintk=serial", 0x3F8, 12},   // the last occurrence wins
    {"earlyprintk=ttyS", 0x3F8, 12},                  // value ends right after ttyS
    {"earlyprintk=serial,ttyS", 0x3F8, 12},
    {"console=uart8250,io,0x3f8,115200", 0x3F8, 1},
    {"console=uart,io,0x2f8,19200", 0x2F8, 6},
    {"console=uart,io,1016,9600", 0x3F8, 12},
    {"console=uart,io,0x2f8,0", 0x2F8, 12},
    {"earlyprintk=vga console=uart,io,0x2f8,57600", 0x2F8, 2},
    {"earlyprintk= console=uart,io,0x2f8,57600", 0x2F8, 2},
    {"earlyprintk=ttyS1 console=uart8250,io,0x3f8,115200", 0x2F8, 12},  // earlyprintk alone is used
};

// Command lines that set up no UART and touch no port.
inline const char* const rejected[] = {
    "",
    "quiet",
    "earlyprintk",                       // no value
    "earlyprintk=vga",
    "earlyprintk=",
    "earlyprintk=keep",
    "console=ttyS0,115200",
    "console=uart8250,mmio,0x3f8",
    "console=uart,io,0",                  // port 0: rejected before any register is read
    "console=uart,io,0x0,115200",
    "console=uart,io,0x10000",           // ports are 16 bits: this is port 0 too
    "console=uart,io,",
    "console=",
    "console=uart,io",
};

}  // namespace serial_cases
