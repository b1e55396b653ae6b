// The setup program's command-line lookups and serial options on a hostile
// line anywhere in its window (up to the window's end): value buffers of the
// exact size, stores inside them, a UART set up completely or not touched.
#include <cstdint>
#include <cstring>
#include <vector>

#include "host/fake_pc.h"
#include "setup/console.h"
#include "setup/setup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t len) {
    if (len < 3) return 0;
    const int size = static_cast<int8_t>(data[0]) & 0x7F;
    const size_t name_len = data[1] % 16;
    const uint32_t low = data[2];  // where the line starts: its window's offset and end
    data += 3;
    len -= 3;
    if (name_len > len) return 0;
    std::vector<char> option(data, data + name_len);
    option.push_back(0);

    fake_pc::reset();
    setup_port_io_install();
    setup_serial_base = 0;
    // From 0x2F000 + low, so that long lines run into the window's end at
    // 0x3FFFF (the window is FS = the address >> 4).
    const uint32_t at = 0x2FF00 + low;
    size_t line_len = len - name_len;
    if (line_len > 0x3FFFF - at) line_len = 0x3FFFF - at;
    std::memcpy(&fake_pc::mem[at], data + name_len, line_len);
    fake_pc::mem[at + line_len] = 0;
    setup_boot_params.hdr.cmd_line_ptr = at;

    std::vector<char> buf(size ? size : 1, 'Z');
    int r = setup_cmdline_find_option(option.data(), buf.data(), size);
    if (size) {
        if (::strnlen(buf.data(), buf.size()) == buf.size()) __builtin_trap();  // unterminated
        if (r >= 0 && ::strnlen(buf.data(), buf.size()) != size_t(r < size - 1 ? r : size - 1)) __builtin_trap();
    }
    if (r < -1) __builtin_trap();
    int b = setup_cmdline_find_option_bool(option.data());
    if (b < 0 || uint32_t(b) > 0x10000 - (at & 0xF)) __builtin_trap();

    setup_console_init();
    if (setup_serial_base == 0 && !fake_hw::port_log.empty()) __builtin_trap();
    if (setup_serial_base != 0 && (fake_hw::port_log.empty() || fake_hw::port_log.back().kind != 'w' ||
                                   fake_hw::port_log.back().port != uint16_t(setup_serial_base + 3)))
        __builtin_trap();
    return 0;
}
