// A register-level model of an NS8390 network chip on an NE2000-style
// board: the chip's three register pages, remote DMA through the board's
// data port, the receive ring in card memory with its header format, the
// address filter, the interrupt and transmit-status bits, the tally
// counters, ring overrun, a transmitter that can be kept busy, and
// loopback.  Like the chips it stands for, it keeps the frame check
// sequence after each frame in the ring.  The board adds a 32-byte address PROM at card address 0, 32 KiB
// of packet memory from 0x4000, the data port at +0x10 and the reset port
// at +0x1F.  Every access is recorded, so that tests can compare exact
// port sequences.  Built for the module host, where a module's port
// instructions are routed here.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace ne2000 {

using u8 = uint8_t;
using u16 = uint16_t;
using u32 = uint32_t;

inline constexpr u16 data_port = 0x10;
inline constexpr u16 reset_port = 0x1F;
inline constexpr u16 io_size = 0x20;
inline constexpr u32 ram_start = 0x4000;
inline constexpr u32 ram_end = 0xC000;

// One port access as the chip saw it.
struct access {
    bool write;
    u16 offset;  // from the I/O base
    u8 width;    // bytes
    u32 value;
    u8 page;     // register page selected at the time
    bool operator==(const access&) const = default;
};

// How a frame from the wire goes wrong.
enum class rx_fault { none, crc, alignment };

struct chip {
    explicit chip(const u8 station[6]);

    // One port access: offset from the base, width 1 or 2.  Reads answer
    // the value.
    u32 io(bool write, u16 offset, u32 value, unsigned width);
    // The board's interrupt output: an enabled interrupt-status bit is set.
    bool interrupt() const;

    // A frame arrives from the wire.  Answers whether the chip stored it in
    // the ring (false when filtered, stopped, in monitor mode, overrun).
    bool receive(const std::vector<u8>& frame, rx_fault fault = rx_fault::none);

    // Test controls.
    void hold_transmitter(bool on);    // a started transmission stays busy
    void complete_transmit();          // ends a held transmission
    void next_transmit_status(u8 tsr); // status of the next completion
    void bump_counter(int which, unsigned n);  // CNTR0..2 as the wire would
    // Runs before each port access takes effect (value 0 for a read),
    // outside the model's lock: a frame can come in from the wire at an
    // exact point of a driver's register sequence.
    std::function<void(const access&)> before_access;

    // Everything below is the model's state, open to tests.
    std::mutex lock;        // one access at a time, from any thread
    std::vector<access> trace;
    bool tracing = true;
    std::vector<std::vector<u8>> sent;  // frames that left on the wire
    u8 mem[0x10000] = {};

    // Registers.
    bool running = false;  // STA given, STP not since: a CR write with neither keeps it
    u8 cr = 0x21, pstart = 0, pstop = 0, bnry = 0, tpsr = 0, isr = 0, imr = 0, rcr = 0, tcr = 0, dcr = 0;
    u16 tbcr = 0, rsar = 0, rbcr = 0;
    u8 tsr = 0, rsr = 0, ncr = 0, curr = 0;
    u8 par[6] = {}, mar[8] = {};
    u8 cntr[3] = {};

    bool held = false;           // hold_transmitter
    bool transmitting = false;   // a held transmission runs
    std::vector<u8> in_flight;
    u8 status_next = 0x01;
    int resets = 0;

private:
    u8 page() const { return cr >> 6; }
    void command(u8 v);
    void start_transmit();
    void finish_transmit(const std::vector<u8>& frame, u8 status);
    bool accepts(const std::vector<u8>& frame) const;
    bool store(const std::vector<u8>& frame, u8 status);
    u8 dma_read();
    void dma_write(u8 v);
    void dma_step();
    void count(int which);
    void reset();
    u8 read_register(u16 reg);
    void write_register(u16 reg, u8 v);
};

// The filter index of a multicast address as the chip hashes it: the
// high 6 bits of the CRC-32 (polynomial 0x04C11DB7, register preset to
// all ones) over the address bits in the order they are sent, low bit of
// each byte first.
unsigned multicast_index(const u8 addr[6]);

}  // namespace ne2000
