// A fake PC for host tests of the 16-bit setup program (the host side of
// bootimage/setup/pc.h and of setup_bios_call): linear memory below 1 MiB
// and the 64 KiB above it that wraps while A20 is off, a BIOS with answers
// the test can replace per interrupt, and the devices the program touches
// through ports (UARTs, keyboard controller, port 0x92, VGA registers).
// Ports are logged in fake_hw::port_log; CPUID, EFLAGS, CR0 and the x87 unit
// are those of the extractor's fake processor (host/hw_fake.h).
//
// The program's own data are host globals; the tests link it at a low
// address (-no-pie), so their 32-bit near addresses are host addresses.
// The setup segment itself (header, heap, stack) lies in the fake memory at
// segment ds; a BIOS buffer address at ES = ds at or above 0x10000 is taken
// as a host address.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "host/hw_fake.h"
#include "setup/setup.h"

namespace fake_pc {

constexpr uint32_t MEM_SIZE = 0x110000;
alignas(16) extern uint8_t mem[MEM_SIZE];
extern bool a20;

// The setup segment and where the program's image ends in it.
extern uint16_t ds;
extern uint32_t image_end;   // offset in the segment
extern uint32_t sp;          // offset in the segment

// Thrown by setup_pm_jump.
struct Jumped {
    uint32_t entry, boot_params;
};

// ---- BIOS.
using Handler = std::function<void(setup_bios_regs&)>;
// Replaces the small PC's answer for one interrupt; the handler gets the
// input registers and leaves the output ones.
extern std::map<uint8_t, Handler> bios;
struct Call {
    uint8_t int_no;
    setup_bios_regs in;
};
extern std::vector<Call> calls;
// Calls of int_no whose AX (or AH, when match_ah) equals ax.
size_t count_calls(uint8_t int_no, uint16_t ax, bool match_ah = false);

// The small PC's own answers (bios_default), all adjustable by tests.
struct Disk {
    uint8_t drive;
    bool edd;                    // answers AH=0x41
    uint8_t version;
    uint16_t interface_support;
    std::vector<uint8_t> params;  // what AH=0x48 writes (74 bytes)
    bool geometry;               // answers AH=0x08
    uint8_t ch, cl, dh;
    std::vector<uint8_t> sector0;  // what AH=0x02 reads; empty: the read fails
};
struct VbeMode {
    uint16_t number;
    std::vector<uint8_t> info;  // 256 bytes of mode information
};
struct Machine {
    std::vector<boot_e820_entry> e820;
    bool e820_supported = true;
    uint16_t e801_ax = 0x3C00, e801_bx = 0x1000, e801_cx = 0x3C00, e801_dx = 0x1000;
    bool e801_supported = true;
    uint16_t ext_mem_88 = 0xFC00;
    std::vector<Disk> disks;
    uint8_t shift_flags = 0x20;
    std::deque<uint8_t> keys;
    // Keys a user types once the screen shows a text: each entry waits for
    // its text in what was printed after the previous entry was typed.  A
    // user reacts a moment later: a poll (AH=0x01) right after the text
    // appeared finds no key yet; a read that waits (AH=0x00) gets them.
    struct Typing {
        std::string when;
        std::string keys;
    };
    std::deque<Typing> typing;
    size_t typed_at = 0;
    bool typing_seen = false;
    // The clock's seconds advance by one every rtc_calls_per_second reads
    // (0: never).
    unsigned rtc_calls_per_second = 4;
    uint8_t rtc_seconds = 0;
    unsigned rtc_reads = 0;
    int adapter = 2;             // 0 CGA, 1 EGA, 2 VGA
    uint8_t video_mode = 3;
    std::vector<uint8_t> text_modes_accepted;  // BIOS modes beyond 3 and 7 that stick
    bool vbe = true;
    uint16_t vbe_version = 0x0200;
    uint32_t vbe_capabilities = 0;
    uint16_t vbe_total_memory = 256;
    std::vector<VbeMode> vbe_modes;
    uint16_t vbe_current = 0;
    bool a20_bios = true;        // int 0x15 AX=0x2401 switches A20 on
    bool kbc_present = true;
    bool port92 = true;
};
extern Machine machine;
void bios_default(uint8_t int_no, setup_bios_regs& r);

// What the BIOS teletype printed (CR LF kept).
extern std::string teletype;
extern int cursor_x, cursor_y;

// ---- Devices.
extern uint8_t vga_misc;
extern std::map<uint16_t, std::map<uint8_t, uint8_t>> vga_registers;  // index port -> index -> value
extern uint8_t pic_mask_primary, pic_mask_secondary;
// When set, a write to port 0x80 (the bus delay) costs nothing: it is only
// counted in io_delays, not logged.  The A20 failure path makes over half a
// billion of them.
extern bool free_io_delays;
extern uint64_t io_delays;
// A read answered here instead of by the devices, when set and it returns
// a value >= 0.
extern std::function<int(uint16_t)> port_read;
// What the UART at base sent (data writes while the divisor latch is off).
std::string transmitted(uint16_t base);
// The divisor latch of the UART at base, as the firmware left it.
void set_uart_divisor(uint16_t base, uint8_t dll, uint8_t dlm);

// ---- Processor.
extern std::map<uint32_t, uint64_t> msrs;
extern std::vector<std::pair<uint32_t, uint64_t>> msr_writes;
// Called after each MSR write: lets a test make the processor change.
extern std::function<void(uint32_t, uint64_t)> msr_written;
extern bool interrupts;
extern std::vector<uint32_t> hook_calls;
extern std::function<void()> hook;
extern std::vector<uint8_t> idt_loaded, gdt_loaded;  // the 6-byte descriptors

void reset();

// The setup segment's bytes and the header in them.
uint8_t* segment();
setup_header& header();
// Puts a NUL-terminated command line at linear address at and points the
// header at it.
void command_line(uint32_t at, const std::string& text);
// Linear memory as the processor sees it now.
uint8_t* linear(uint32_t addr);

}  // namespace fake_pc
