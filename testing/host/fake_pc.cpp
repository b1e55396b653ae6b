/*
 * Plays a real-mode PC for setup code built to run on the host. Port, MSR, far-memory and
 * descriptor-table accesses come in through namespace pc, and BIOS interrupts through
 * setup_bios_call, which records each call and hands it to a test's handler in bios or else to
 * bios_default. The default services read the test's settings from machine and share mem, a20 and
 * the cursor with the port and memory functions, so an A20 change made through a port shows in the
 * next far read. Halting and the jump to protected mode leave by exception. A test calls reset
 * first, then changes what it needs.
 */
#include "host/fake_pc.h"

#include <cstring>
#include <stdexcept>

#include "extractor/hw.h"

namespace fake_pc {

alignas(16) uint8_t mem[MEM_SIZE];
bool a20;
uint16_t ds;
uint32_t image_end;
uint32_t sp;
std::map<uint8_t, Handler> bios;
std::vector<Call> calls;
Machine machine;
std::string teletype;
int cursor_x, cursor_y;
uint8_t vga_misc;
std::map<uint16_t, std::map<uint8_t, uint8_t>> vga_registers;
uint8_t pic_mask_primary, pic_mask_secondary;
std::function<int(uint16_t)> port_read;
bool free_io_delays;
uint64_t io_delays;
std::map<uint32_t, uint64_t> msrs;
std::vector<std::pair<uint32_t, uint64_t>> msr_writes;
std::function<void(uint32_t, uint64_t)> msr_written;
bool interrupts;
std::vector<uint32_t> hook_calls;
std::function<void()> hook;
std::vector<uint8_t> idt_loaded, gdt_loaded;

namespace {

// The BIOS data area: text columns at offset 0x4A, rows less one at 0x84 and character height at
// 0x85.
constexpr uint32_t BDA = 0x400;
constexpr uint32_t TEXT = 0xB8000;
constexpr uint16_t VBE_MODE_LIST_SEG = 0xC000, VBE_MODE_LIST_OFF = 0x0100;

// Per UART base: line control, divisor; reads answer as a real 8250 would
// after the writes seen.
struct Uart {
    // Divisor 12 is 9600 baud (115200 / 12), and line control 3 is eight data bits, no parity, one
    // stop bit.
    uint8_t lcr = 0x03, dll = 12, dlm = 0;
    std::string sent;
};
std::map<uint16_t, Uart> uarts;
// Set by command 0xD1 on port 0x64: the next byte to port 0x60 is then the controller's output
// port, which carries A20.
bool kbc_expect_output_port;
uint8_t scan_lines_mode;  // 0: 400, 1: 350 (after AX=0x1201 BL=0x30)

bool is_uart(uint16_t base) { return base == 0x3F8 || base == 0x2F8 || base == 0x3E8 || base == 0x2E8; }

uint16_t bda16(uint32_t off) {
    uint16_t v;
    std::memcpy(&v, &mem[BDA + off], 2);
    return v;
}
void set_bda16(uint32_t off, uint16_t v) { std::memcpy(&mem[BDA + off], &v, 2); }

// The buffer at seg:off that the BIOS writes or reads.
uint8_t* buffer(uint16_t seg, uint32_t off) {
    // An offset of 64 KiB or more in segment ds cannot be a real-mode offset and is taken as a
    // host address. It has only 32 bits, so such objects must lie below 4 GiB. Anything else goes
    // through linear and obeys A20.
    if (seg == ds && off >= 0x10000) return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(off));
    return linear(uint32_t(seg) * 16 + (off & 0xFFFF));
}

void set_carry(setup_bios_regs& r, bool on) { r.eflags = on ? (r.eflags | X86_EFLAGS_CF) : (r.eflags & ~X86_EFLAGS_CF); }

void text_mode(uint8_t mode, int cols, int rows, int height) {
    machine.video_mode = mode;
    set_bda16(0x4A, uint16_t(cols));
    mem[BDA + 0x84] = uint8_t(rows - 1);
    set_bda16(0x85, uint16_t(height));
    // Fills the 32 KiB from 0xB8000 with blanks (0x20) in attribute 7.
    for (uint32_t i = 0; i < 0x4000; i++) *reinterpret_cast<uint16_t*>(&mem[TEXT + i * 2]) = 0x0720;
    cursor_x = cursor_y = 0;
}

// The row count follows from scan lines and font height: 400 / 8 gives 50 rows, stored as 49,
// while 350 / 8 gives 43, stored as 42. Screen and cursor stay as they are.
void load_font(int height) {
    int lines = scan_lines_mode ? 350 : 400;
    set_bda16(0x85, uint16_t(height));
    mem[BDA + 0x84] = uint8_t(lines / height - 1);
}

void teletype_out(uint8_t c) {
    teletype += char(c);
    if (c == '\r') cursor_x = 0;
    else if (c == '\n') cursor_y = cursor_y < 24 ? cursor_y + 1 : 24;
    else if (c == '\b') cursor_x = cursor_x ? cursor_x - 1 : 0;
    else if (c != 7 && ++cursor_x == 80) cursor_x = 0, cursor_y = cursor_y < 24 ? cursor_y + 1 : 24;
}

// A function that is not served leaves the registers alone; callers tell support by the values
// that come back.
void video(setup_bios_regs& r) {
    switch (r.ah) {
    case 0x00: {
        // Bit 7 asks a BIOS to keep the screen contents; it is dropped so that video_mode holds
        // the bare mode number.
        uint8_t m = r.al & 0x7F;
        // Modes other than 3 and 7 must be listed in text_modes_accepted. A refused mode changes
        // nothing, which a caller finds out by reading the mode back with AH=0x0F.
        if (m == 3 || m == 7)
            text_mode(m, 80, 25, 16);
        else
            for (uint8_t a : machine.text_modes_accepted)
                if (a == m) text_mode(m, 132, 43, 8);
        break;
    }
    case 0x01:
        break;
    case 0x02:
        cursor_x = r.dl;
        cursor_y = r.dh;
        break;
    case 0x03:
        r.dl = uint8_t(cursor_x);
        r.dh = uint8_t(cursor_y);
        r.cx = 0x0607;
        break;
    case 0x0E:
        teletype_out(r.al);
        break;
    case 0x0F:
        r.al = machine.video_mode;
        r.ah = uint8_t(bda16(0x4A));
        r.bh = 0;
        break;
    case 0x11:
        if (r.al == 0x12) load_font(8);
        if (r.al == 0x11) load_font(14);
        break;
    case 0x12:
        // With adapter 0, BL comes back as 0x10, the sign that no EGA or VGA BIOS answered.
        if (r.bl == 0x10 && machine.adapter != 0) r.bx = 0x0003;  // colour, 256 KiB
        if (r.bl == 0x30) scan_lines_mode = 1;
        break;
    case 0x1A:
        if (r.al == 0x00 && machine.adapter == 2) {
            // AL=0x1A says the function exists; BL=8 is a VGA with a colour display.
            r.al = 0x1A;
            r.bx = 0x0008;
        }
        break;
    case 0x4F: {
        // AX keeps its 0x4Fxx value instead of 0x004F, so the caller sees no VBE.
        if (!machine.vbe) break;
        uint8_t* es_di = buffer(r.es, r.edi);
        if (r.al == 0x00) {
            std::memset(es_di, 0, 256);
            std::memcpy(es_di, "VESA", 4);
            std::memcpy(es_di + 4, &machine.vbe_version, 2);
            std::memcpy(es_di + 10, &machine.vbe_capabilities, 4);
            // The mode list is given as a far pointer, offset before segment, and lies at linear
            // 0xC0100. The word 0xFFFF ends it, also when vbe_modes is empty.
            uint16_t off = VBE_MODE_LIST_OFF, seg = VBE_MODE_LIST_SEG;
            std::memcpy(es_di + 14, &off, 2);
            std::memcpy(es_di + 16, &seg, 2);
            std::memcpy(es_di + 18, &machine.vbe_total_memory, 2);
            uint8_t* list = linear(uint32_t(seg) * 16 + off);
            size_t i = 0;
            for (const VbeMode& m : machine.vbe_modes) std::memcpy(list + 2 * i++, &m.number, 2);
            uint16_t end = 0xFFFF;
            std::memcpy(list + 2 * i, &end, 2);
            r.ax = 0x004F;
        } else if (r.al == 0x01) {
            for (const VbeMode& m : machine.vbe_modes)
                if (m.number == r.cx) {
                    std::memcpy(es_di, m.info.data(), 256);
                    r.ax = 0x004F;
                }
        } else if (r.al == 0x02) {
            for (const VbeMode& m : machine.vbe_modes)
                if (m.number == (r.bx & 0x1FF)) {
                    // Only the low nine bits choose the mode, but the flags are kept: BX=0x4112
                    // matches mode 0x112 and vbe_current becomes 0x4112.
                    machine.vbe_current = r.bx;
                    r.ax = 0x004F;
                }
        } else if (r.al == 0x08) {
            // Capability bit 0 says the DAC can switch to 8 bits per colour; without it the call
            // answers 0x014F, supported but failed.
            if (machine.vbe_capabilities & 1) {
                r.bh = 8;
                r.ax = 0x004F;
            } else {
                r.ax = 0x014F;
            }
        } else if (r.al == 0x0A) {
            r.es = 0xC000;
            r.di = 0x4000;
            r.ax = 0x004F;
        }
        break;
    }
    }
}

const Disk* find_disk(uint8_t drive) {
    for (const Disk& d : machine.disks)
        if (d.drive == drive) return &d;
    return nullptr;
}

// Success clears carry; a failure leaves it as it came in. The caller must therefore enter with
// carry set, or an unanswered call looks like a success.
void disk(setup_bios_regs& r) {
    const Disk* d = find_disk(r.dl);
    switch (r.ah) {
    case 0x41:
        // The swapped signature in BX tells the caller that the extensions are present.
        if (d && d->edd && r.bx == 0x55AA) {
            r.bx = 0xAA55;
            r.ah = d->version;
            r.cx = d->interface_support;
            set_carry(r, false);
        } else {
            r.ah = 0x01;
        }
        break;
    case 0x48:
        if (d && d->edd) {
            std::memcpy(buffer(r.ds, r.esi), d->params.data(), d->params.size());
            set_carry(r, false);
        }
        break;
    case 0x08:
        if (d && d->geometry) {
            r.ch = d->ch;
            r.cl = d->cl;
            r.dh = d->dh;
            set_carry(r, false);
        }
        break;
    case 0x02:
        // Serves just one read: one sector, cylinder 0, head 0, sector 1 (CX=1, as sectors count
        // from 1).
        if (d && !d->sector0.empty() && r.al == 1 && r.cx == 1 && r.dh == 0) {
            std::memcpy(buffer(r.es, r.ebx), d->sector0.data(), d->sector0.size());
            set_carry(r, false);
        }
        break;
    }
}

void system_services(setup_bios_regs& r) {
    if (r.ax == 0xE820 && machine.e820_supported) {
        // EBX is the index of the entry wanted. With the four entries set by reset it runs 0, 1,
        // 2, 3 and comes back as 0 after the last. A bad signature or index returns without
        // touching any register.
        if (r.edx != 0x534D4150 || r.ebx >= machine.e820.size()) return;
        std::memcpy(buffer(r.es, r.edi), &machine.e820[r.ebx], 20);
        r.eax = 0x534D4150;
        r.ecx = 20;
        r.ebx = r.ebx + 1 < machine.e820.size() ? r.ebx + 1 : 0;
        set_carry(r, false);
    } else if (r.ax == 0xE801 && machine.e801_supported) {
        r.ax = machine.e801_ax;
        r.bx = machine.e801_bx;
        r.cx = machine.e801_cx;
        r.dx = machine.e801_dx;
        set_carry(r, false);
    } else if (r.ah == 0x88) {
        r.ax = machine.ext_mem_88;
        set_carry(r, false);
    } else if (r.ax == 0x2401 && machine.a20_bios) {
        a20 = true;
        r.ah = 0;
        set_carry(r, false);
    } else {
        r.ah = 0x86;  // unsupported: carry stays set
    }
}

// The next typing entry, once its text showed and the user had a moment.
void type_keys(bool waiting) {
    // Keys still queued hold back the next entry, so entries are typed strictly in turn.
    if (machine.typing.empty() || !machine.keys.empty()) return;
    // The search starts where the output ended when the last entry was typed; older text cannot
    // set off a new entry.
    if (teletype.find(machine.typing.front().when, machine.typed_at) == std::string::npos) return;
    // The first poll that finds the text still reports no key and the next one types. A blocking
    // read types at once, since no later poll would come.
    if (!waiting && !machine.typing_seen) {
        machine.typing_seen = true;
        return;
    }
    // Typed characters arrive with the character in AL and a scan code of 0 in AH.
    for (char c : machine.typing.front().keys) machine.keys.push_back(uint8_t(c));
    machine.typing.pop_front();
    machine.typed_at = teletype.size();
    machine.typing_seen = false;
}

void keyboard(setup_bios_regs& r) {
    if (r.ah == 0x00 || r.ah == 0x01) type_keys(r.ah == 0x00);
    switch (r.ah) {
    case 0x00:
        // A real BIOS would wait forever here; throwing ends the test instead.
        if (machine.keys.empty()) throw std::runtime_error("fake PC: read of a key that never comes");
        r.ax = machine.keys.front();
        machine.keys.pop_front();
        break;
    case 0x01:
        if (machine.keys.empty()) {
            r.eflags |= X86_EFLAGS_ZF;
        } else {
            r.eflags &= ~X86_EFLAGS_ZF;
            // A poll only peeks: the key stays queued until AH=0x00 takes it.
            r.ax = machine.keys.front();
        }
        break;
    case 0x02:
        r.al = machine.shift_flags;
        break;
    }
}

void real_time_clock(setup_bios_regs& r) {
    if (r.ah != 0x02) return;
    // Time moves with reads, not with the host clock: at 3 calls per second, the reads that bring
    // rtc_reads to 3, 6 and 9 each advance a second. With 0 it stands still, so a timeout loop
    // never ends by itself.
    if (machine.rtc_calls_per_second && ++machine.rtc_reads % machine.rtc_calls_per_second == 0)
        machine.rtc_seconds = uint8_t((machine.rtc_seconds + 1) % 60);
    r.dh = machine.rtc_seconds;
    set_carry(r, false);
}

// Register files behind an index port and its data port (index + 1).
bool vga_index_port(uint16_t p) { return p == 0x3D4 || p == 0x3B4 || p == 0x3C0 || p == 0x3CE || p == 0x3C4; }
std::map<uint16_t, uint8_t> vga_index;

int device_read(uint16_t port) {
    // UART bases are multiples of 8, so the low three bits pick the register. Bit 7 of line
    // control turns registers 0 and 1 into the divisor latch.
    uint16_t base = port & ~7;
    if (is_uart(base)) {
        Uart& u = uarts[base];
        switch (port & 7) {
        case 0:
            return (u.lcr & 0x80) ? u.dll : 0;
        case 1:
            return (u.lcr & 0x80) ? u.dlm : 0;
        case 3:
            return u.lcr;
        case 5:
            return 0x60;  // transmitter empty
        }
        return 0;
    }
    // Status 0x1C has both buffer bits clear, so loops waiting for the controller end at once.
    // Absent devices read 0xFF, like an empty bus.
    if (port == 0x64) return machine.kbc_present ? 0x1C : 0xFF;
    if (port == 0x60) return machine.kbc_present ? 0 : 0xFF;
    if (port == 0x92) return machine.port92 ? (a20 ? 0x02 : 0x00) : 0xFF;
    if (port == 0x3CC) return vga_misc;
    if (vga_index_port(port - 1)) return vga_registers[uint16_t(port - 1)][vga_index[uint16_t(port - 1)]];
    return 0xFF;
}

void device_write(uint8_t v, uint16_t port) {
    uint16_t base = port & ~7;
    if (is_uart(base)) {
        Uart& u = uarts[base];
        if ((port & 7) == 3) u.lcr = v;
        if ((port & 7) == 0 && (u.lcr & 0x80)) u.dll = v;
        if ((port & 7) == 0 && !(u.lcr & 0x80)) u.sent += char(v);
        if ((port & 7) == 1 && (u.lcr & 0x80)) u.dlm = v;
        return;
    }
    // Any other command cancels a pending output-port write.
    if (port == 0x64 && machine.kbc_present) kbc_expect_output_port = v == 0xD1;
    if (port == 0x60 && machine.kbc_present && kbc_expect_output_port) {
        a20 = v & 0x02;
        kbc_expect_output_port = false;
    }
    if (port == 0x92 && machine.port92) a20 = v & 0x02;
    if (port == 0x3C2) vga_misc = v;
    if (port == 0x21) pic_mask_primary = v;
    if (port == 0xA1) pic_mask_secondary = v;
    // The index is latched here and used by later accesses to the data port, so it must be written
    // first.
    if (vga_index_port(port)) vga_index[port] = v;
    if (vga_index_port(port - 1)) vga_registers[uint16_t(port - 1)][vga_index[uint16_t(port - 1)]] = v;
}

}  // namespace

std::string transmitted(uint16_t base) { return uarts[base].sent; }

void set_uart_divisor(uint16_t base, uint8_t dll, uint8_t dlm) {
    uarts[base].dll = dll;
    uarts[base].dlm = dlm;
}

// With match_ah only the high byte of ax counts: 0x0E00 finds each AH=0x0E call whatever its AL.
// The registers compared are those on entry.
size_t count_calls(uint8_t int_no, uint16_t ax, bool match_ah) {
    size_t n = 0;
    for (const Call& c : calls)
        if (c.int_no == int_no && (match_ah ? c.in.ah == (ax >> 8) : c.in.ax == ax)) n++;
    return n;
}

// A test's handler replaces this for its interrupt and may call it for the cases it leaves alone.
// Interrupts not listed change no register.
void bios_default(uint8_t int_no, setup_bios_regs& r) {
    switch (int_no) {
    case 0x10:
        video(r);
        break;
    case 0x13:
        disk(r);
        break;
    case 0x15:
        system_services(r);
        break;
    case 0x16:
        keyboard(r);
        break;
    case 0x1A:
        real_time_clock(r);
        break;
    }
}

uint8_t* linear(uint32_t addr) {
    // With A20 off, bit 20 is lost and addresses wrap as on an 8086: FFFF:0210 is 0x100200 and
    // lands on 0x200.
    if (!a20) addr &= ~0x100000u;
    if (addr >= MEM_SIZE) throw std::runtime_error("fake PC: linear address beyond 1 MiB + 64 KiB");
    return &mem[addr];
}

uint8_t* segment() { return &mem[uint32_t(ds) * 16]; }
// Found through ds, so a test that changes ds must fill in a header there again.
setup_header& header() { return *reinterpret_cast<setup_header*>(segment() + 0x1F1); }

// The text and its terminating zero must fit in mem at the linear address at.
void command_line(uint32_t at, const std::string& text) {
    std::memcpy(&mem[at], text.c_str(), text.size() + 1);
    header().cmd_line_ptr = at;
}

void reset() {
    fake_hw::reset();
    std::memset(mem, 0, sizeof mem);
    a20 = true;
    ds = 0x1000;
    image_end = 0x6000;
    sp = 0xFFF0;
    bios.clear();
    calls.clear();
    machine = Machine{};
    // 512 MiB of RAM: usable up to 0x9FC00, reserved from there to 640 KiB, the ROM area at
    // 0xF0000, then usable from 1 MiB to 0x20000000.
    machine.e820 = {{0, 0x9FC00, 1}, {0x9FC00, 0x400, 2}, {0xF0000, 0x10000, 2}, {0x100000, 0x1FF00000, 1}};
    teletype.clear();
    uarts.clear();
    kbc_expect_output_port = false;
    scan_lines_mode = 0;
    vga_misc = 0x67;
    vga_registers.clear();
    vga_index.clear();
    pic_mask_primary = pic_mask_secondary = 0;
    port_read = nullptr;
    free_io_delays = false;
    io_delays = 0;
    msrs.clear();
    msr_writes.clear();
    msr_written = nullptr;
    interrupts = true;
    hook_calls.clear();
    hook = nullptr;
    idt_loaded.clear();
    gdt_loaded.clear();
    // Must follow the clearing of mem and machine, since it writes to both; the header lines below
    // likewise need mem cleared and ds set.
    text_mode(3, 80, 25, 16);
    header().setup_sects = 39;
    header().header = SETUP_HEADER_MAGIC;
    header().setup_move_size = 0x8000;
    header().code32_start = 0x100000;
    header().heap_end_ptr = 0xFE00;
    header().loadflags = BOOT_LF_LOADED_HIGH | BOOT_LF_CAN_USE_HEAP;
    header().vid_mode = 0xFFFF;
}

}  // namespace fake_pc

// ---- The seam, as bootimage/setup/pc.h declares it for hosted builds.
namespace pc {

u8 in8(u16 port) {
    // A negative answer from the test's port_read passes the read on to the default devices.
    int v = fake_pc::port_read ? fake_pc::port_read(port) : -1;
    if (v < 0) v = fake_pc::device_read(port);
    fake_hw::port_log.push_back({'r', port, uint16_t(v)});
    return u8(v);
}

void out8(u8 value, u16 port) {
    // Delay writes are then only counted and stay out of port_log.
    if (port == 0x80 && fake_pc::free_io_delays) {
        fake_pc::io_delays++;
        return;
    }
    fake_hw::port_log.push_back({'w', port, value});
    fake_pc::device_write(value, port);
}

void out16(u16 value, u16 port) {
    // Logged as one access but served as two bytes, low byte first: 0x0E11 to 0x3D4 selects
    // register 0x11 and stores 0x0E in it.
    fake_hw::port_log.push_back({'W', port, value});
    fake_pc::device_write(u8(value), port);
    fake_pc::device_write(u8(value >> 8), u16(port + 1));
}

void pause() { fake_hw::pause_count++; }

u16 ds() { return fake_pc::ds; }
u16 fs() { return 0; }
u16 gs() { return 0; }
// A host address cut to 32 bits, so mem has to lie below 4 GiB for it, image_end and stack_pointer
// to be usable as pointers.
u32 origin() { return static_cast<u32>(reinterpret_cast<uintptr_t>(fake_pc::segment())); }
u32 image_end() { return origin() + fake_pc::image_end; }
u32 stack_pointer() { return origin() + fake_pc::sp; }

u8 far_read8(u16 seg, u32 off) { return *fake_pc::linear(u32(seg) * 16 + off); }
u16 far_read16(u16 seg, u32 off) {
    u16 v;
    std::memcpy(&v, fake_pc::linear(u32(seg) * 16 + off), 2);
    return v;
}
u32 far_read32(u16 seg, u32 off) {
    u32 v;
    std::memcpy(&v, fake_pc::linear(u32(seg) * 16 + off), 4);
    return v;
}
void far_write16(u16 seg, u32 off, u16 value) { std::memcpy(fake_pc::linear(u32(seg) * 16 + off), &value, 2); }
void far_write32(u16 seg, u32 off, u32 value) { std::memcpy(fake_pc::linear(u32(seg) * 16 + off), &value, 4); }

u32 read_eflags() { return u32(hw::read_flags()); }
void write_eflags(u32 value) { hw::write_flags(value); }
u32 read_cr0() { return u32(hw::read_cr0()); }
void write_cr0(u32 value) { hw::write_cr0(value); }
void fpu_init() { hw::fpu_init(); }
void fpu_store_status(u16* status) { hw::fpu_store_status(status); }
void fpu_store_control(u16* control) { hw::fpu_store_control(control); }
cpuid_answer cpuid(u32 leaf, u32 subleaf) {
    hw::cpuid_regs r = hw::cpuid(leaf, subleaf);
    return {r.eax, r.ebx, r.ecx, r.edx};
}
// An MSR never set reads as 0.
u64 rdmsr(u32 msr) { return fake_pc::msrs[msr]; }
void wrmsr(u32 msr, u64 value) {
    fake_pc::msrs[msr] = value;
    fake_pc::msr_writes.push_back({msr, value});
    // Runs after the value is stored, so the callback can replace it in msrs.
    if (fake_pc::msr_written) fake_pc::msr_written(msr, value);
}

void cli() { fake_pc::interrupts = false; }
void load_idt(const void* d) {
    auto* p = static_cast<const uint8_t*>(d);
    // Copies the six-byte operand, a 16-bit limit and a 32-bit base, so the caller's copy may go
    // away.
    fake_pc::idt_loaded.assign(p, p + 6);
}
void load_gdt(const void* d) {
    auto* p = static_cast<const uint8_t*>(d);
    fake_pc::gdt_loaded.assign(p, p + 6);
}

}  // namespace pc

extern "C" {

void setup_bios_call(u8 int_no, const setup_bios_regs* in, setup_bios_regs* out) {
    // Working on a copy lets in and out be the same structure and keeps the entry registers in
    // calls. The call is recorded before it is served, so it is there even if the handler throws;
    // out is then left unwritten.
    setup_bios_regs r = *in;
    fake_pc::calls.push_back({int_no, r});
    auto it = fake_pc::bios.find(int_no);
    if (it != fake_pc::bios.end())
        it->second(r);
    else
        fake_pc::bios_default(int_no, r);
    if (out) *out = r;
}

// Never returns, like the halt it stands for; the exception unwinds to the test.
void setup_die() {
    fake_hw::halt_count++;
    throw fake_hw::Halted{};
}

void setup_pm_jump(u32 entry, u32 boot_params) { throw fake_pc::Jumped{entry, boot_params}; }

void setup_call_hook(u32 far_pointer) {
    fake_pc::hook_calls.push_back(far_pointer);
    if (fake_pc::hook) fake_pc::hook();
}

}  // extern "C"
