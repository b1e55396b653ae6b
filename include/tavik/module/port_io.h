// Port input and output for drivers of port-mapped devices.
#pragma once
#include "tavik/types.h"

// Wraps the x86 IN and OUT instructions for byte and word accesses; each helper narrows the port
// to 16 bits, and volatile keeps reads with unused results.
inline u8 inb(unsigned long port)
{
    u8 v;
    asm volatile("inb %w1, %0" : "=a"(v) : "Nd"(u16(port)));
    return v;
}

inline u16 inw(unsigned long port)
{
    u16 v;
    asm volatile("inw %w1, %0" : "=a"(v) : "Nd"(u16(port)));
    return v;
}

inline void outb(u8 v, unsigned long port) { asm volatile("outb %0, %w1" : : "a"(v), "Nd"(u16(port))); }

inline void outw(u16 v, unsigned long port) { asm volatile("outw %0, %w1" : : "a"(v), "Nd"(u16(port))); }
