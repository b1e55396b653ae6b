// The test kernel's machine: serial output, the exit port, descriptor
// tables, the interrupt controllers and the lines behind them.
#pragma once
#include <stdarg.h>

#include "tavik/types.h"

void machine_init();
// Prints to the serial port.
void print(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void vprint(const char* fmt, va_list ap);
// Ends the run through the isa-debug-exit port.
[[noreturn]] void exit_qemu(bool ok);

// Interrupt lines of the two 8259s, remapped to vectors 0x20-0x2F.
using line_handler = void (*)(unsigned line, void* context);
void set_line_handler(unsigned line, line_handler handler, void* context);
void mask_line(unsigned line, bool masked);

inline void enable_interrupts() { asm volatile("sti" ::: "memory"); }
inline void disable_interrupts() { asm volatile("cli" ::: "memory"); }
inline u64 read_flags()
{
    u64 f;
    asm volatile("pushfq; popq %0" : "=r"(f));
    return f;
}

extern "C" {
void* memcpy(void* dst, const void* src, size_t n);
void* memset(void* dst, int c, size_t n);
}
