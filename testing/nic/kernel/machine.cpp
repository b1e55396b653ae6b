/*
 * Brings up a bare x86-64 machine and carries its interrupts and text output. machine_init sets up
 * the serial port first, then the descriptor tables and the interrupt controllers, and has to run
 * before interrupts are enabled. From then on the vector stubs lead to trap_dispatch, which calls
 * the handler registered for the line or, for an exception, reports it and ends the run. A device
 * line stays silent until mask_line opens it.
 */
#include "machine.h"

#include "extractor/format.h"
#include "tavik/module/port_io.h"

namespace {

constexpr u16 com1 = 0x3F8;
constexpr u16 exit_port = 0xF4;
constexpr u8 exit_ok = 0x10, exit_fail = 0x11;  // QEMU exits with (v << 1) | 1
constexpr u16 pic1 = 0x20, pic2 = 0xA0;

// Mirrors the stack, lowest address first. The processor pushes rip to ss itself, so the fields
// before them must keep the order in which the stubs leave them.
struct trap_frame {
    u64 r11, r10, r9, r8, rdi, rsi, rdx, rcx, rax, rbx;
    u64 vector, error, rip, cs, rflags, rsp, ss;
};

struct idt_gate {
    u16 offset_low, selector;
    u8 ist, type;
    u16 offset_mid;
    u32 offset_high, zero;
};
static_assert(sizeof(idt_gate) == 16);

u64 gdt[3];
idt_gate idt[48];
u16 line_mask = 0xFFFB;  // all lines masked but the cascade
line_handler handlers[16];
void* contexts[16];

void serial_putc(char c)
{
    // The wait for an empty transmit register is bounded, so a port that never gets ready slows
    // output but cannot hang the kernel.
    for (int i = 0; i < 100000 && !(inb(com1 + 5) & 0x20); i++) {
    }
    outb(u8(c), com1);
}

void write_masks()
{
    outb(u8(line_mask), pic1 + 1);
    outb(u8(line_mask >> 8), pic2 + 1);
}

void init_pics()
{
    // ICW1-4: edge triggered, cascaded, vectors 0x20 and 0x28, 8086 mode.
    outb(0x11, pic1);
    // After this first word a controller expects its next words on the data port in fixed order,
    // so the masks can be written only once all four are in.
    outb(0x11, pic2);
    outb(0x20, pic1 + 1);
    outb(0x28, pic2 + 1);
    outb(0x04, pic1 + 1);
    outb(0x02, pic2 + 1);
    outb(0x01, pic1 + 1);
    outb(0x01, pic2 + 1);
    write_masks();
}

extern "C" void load_gdt(const void* base, u16 limit);
extern "C" char vector_stubs[];

}  // namespace

extern "C" void trap_dispatch(trap_frame* f)
{
    if (f->vector >= 0x20 && f->vector < 0x30) {
        const unsigned line = unsigned(f->vector - 0x20);
        if (handlers[line]) handlers[line](line, contexts[line]);
        if (line >= 8) outb(0x20, pic2);
        outb(0x20, pic1);
        return;
    }
    print("NICTEST: exception %llu error 0x%llx at 0x%llx\n", (unsigned long long)f->vector, (unsigned long long)f->error,
          (unsigned long long)f->rip);
    exit_qemu(false);
}

void machine_init()
{
    outb(0x00, com1 + 1);
    // Bit 7 turns the first two ports into the baud rate divisor, here 1; writing 0x03 below turns
    // them back and selects 8 data bits, no parity, one stop bit.
    outb(0x80, com1 + 3);
    outb(0x01, com1);  // 115200 baud
    outb(0x00, com1 + 1);
    outb(0x03, com1 + 3);
    gdt[0] = 0;
    gdt[1] = 0x00AF9A000000FFFFull;  // 64-bit code
    gdt[2] = 0x00CF92000000FFFFull;  // data
    load_gdt(gdt, sizeof gdt - 1);
    for (unsigned v = 0; v < 48; v++) {
        // The stubs must lie exactly 16 bytes apart: vector 0x21 enters at vector_stubs + 528.
        const u64 at = reinterpret_cast<u64>(vector_stubs) + 16 * v;
        idt[v] = {u16(at), 0x08, 0, 0x8E, u16(at >> 16), u32(at >> 32), 0};
    }
    struct [[gnu::packed]] {
        u16 limit;
        u64 base;
    } idtr = {sizeof idt - 1, reinterpret_cast<u64>(idt)};
    asm volatile("lidt %0" : : "m"(idtr));
    init_pics();
}

void vprint(const char* fmt, va_list ap)
{
    char buf[512];
    vsnprintf(buf, sizeof buf, fmt, ap);
    for (const char* p = buf; *p; p++) {
        if (*p == '\n') serial_putc('\r');
        serial_putc(*p);
    }
}

void print(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vprint(fmt, ap);
    va_end(ap);
}

void exit_qemu(bool ok)
{
    outb(ok ? exit_ok : exit_fail, exit_port);
    // Keeps the promise not to return if the port write does not end the machine.
    for (;;) asm volatile("cli; hlt");
}

void set_line_handler(unsigned line, line_handler handler, void* context)
{
    handlers[line] = handler;
    contexts[line] = context;
}

void mask_line(unsigned line, bool masked)
{
    if (masked)
        line_mask |= u16(1u << line);
    else
        line_mask &= u16(~(1u << line));
    write_masks();
}

extern "C" {

void* memcpy(void* dst, const void* src, size_t n)
{
    auto* d = static_cast<u8*>(dst);
    const auto* s = static_cast<const u8*>(src);
    for (size_t i = 0; i < n; i++) d[i] = s[i];
    return dst;
}

void* memset(void* dst, int c, size_t n)
{
    auto* d = static_cast<u8*>(dst);
    for (size_t i = 0; i < n; i++) d[i] = u8(c);
    return dst;
}

}  // extern "C"
