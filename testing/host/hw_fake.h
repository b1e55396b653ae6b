// The host build's side of the hardware seam (bootimage/extractor/hw.h):
// port I/O is recorded and scripted, fixed physical addresses are backed by
// buffers the test registers, and halting throws.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace fake_hw {

struct PortEvent {
    char kind;        // 'r' read8, 'w' write8, 'W' write16
    uint16_t port;
    uint16_t value;
    bool operator==(const PortEvent&) const = default;
};

// Thrown by hw::halt_forever: the boot code never returns from a halt.
struct Halted {};

extern std::vector<PortEvent> port_log;
// Answers port reads; the default answers 0xFF (a UART that is always ready).
extern std::function<uint8_t(uint16_t)> read8;
extern size_t pause_count;
extern size_t halt_count;

// Backs physical addresses [phys, phys + len) with host memory.  Addresses
// outside every registered range are taken as host pointers.
void map_phys(uint64_t phys, void* host, size_t len);
void reset();

// The bytes written to an I/O port, in order.
std::string bytes_written_to(uint16_t port);

}  // namespace fake_hw

// Names the host build gives to the boot image's C-library-named routines
// (testing/host/host_names.h).
extern "C" {
void* tavik_memset(void* dst, int c, size_t n);
void* tavik_memmove(void* dst, const void* src, size_t n);
void* tavik_memcpy(void* dst, const void* src, size_t n);
}
