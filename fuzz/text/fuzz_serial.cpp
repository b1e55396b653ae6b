// The serial console set-up on a hostile command line: whatever it reads, it
// either programs one UART and makes it the console, or touches no port.
#include <cstdint>
#include <vector>

#include <tavik/boot_params.h>

#include "extractor/boot_params_ref.h"
#include "extractor/console.h"
#include "extractor/port_io.h"
#include "extractor/serial_setup.h"
#include "host/hw_fake.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t len) {
    if (len < 1) return 0;
    const uint8_t divisor_low = data[0];
    std::vector<char> line(data + 1, data + len);
    line.push_back(0);
    line.shrink_to_fit();

    fake_hw::reset();
    fake_hw::read8 = [&](uint16_t port) -> uint8_t { return (port & 7) == 0 ? divisor_low : 0; };
    port_io_install_defaults();
    serial_base = 0;
    static boot_params bp;
    bp = {};
    constexpr u64 phys = 0x20000;
    fake_hw::map_phys(phys, line.data(), line.size());
    bp.hdr.cmd_line_ptr = phys;
    boot_params_ref = &bp;

    boot_console_setup();

    if (serial_base == 0 && !fake_hw::port_log.empty()) __builtin_trap();
    if (serial_base != 0) {
        if (fake_hw::port_log.empty()) __builtin_trap();
        // The last access restores the line control of the chosen UART.
        const auto& last = fake_hw::port_log.back();
        if (last.kind != 'w' || last.port != static_cast<uint16_t>(serial_base + 3)) __builtin_trap();
    }
    return 0;
}
