// The extractor's seam to the hardware.  Everything the 64-bit boot code does
// to the machine directly (port I/O, halting, spinning, reaching fixed
// physical addresses) goes through these few functions.  The boot image gets
// inline assembly; host builds link an implementation that records and
// scripts them (testing/host/hw_fake.cpp).
#pragma once
#include <tavik/types.h>

namespace hw {

#ifdef TAVIK_HOSTED

u8 in8(u16 port);
void out8(u8 value, u16 port);
void out16(u16 value, u16 port);
void pause();
[[noreturn]] void halt_forever();
void* phys_ptr(u64 addr);

#else

inline u8 in8(u16 port) {
    u8 v;
    asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}

inline void out8(u8 value, u16 port) {
    asm volatile("outb %0, %1" : : "a"(value), "Nd"(port));
}

inline void out16(u16 value, u16 port) {
    asm volatile("outw %0, %1" : : "a"(value), "Nd"(port));
}

inline void pause() { asm volatile("pause" ::: "memory"); }

// An interrupt or NMI that wakes the processor lands on the next HLT.
[[noreturn]] inline void halt_forever() {
    for (;;) asm volatile("hlt" ::: "memory");
}

// The extractor runs on an identity mapping: a physical address is a pointer.
inline void* phys_ptr(u64 addr) { return reinterpret_cast<void*>(addr); }

#endif

template <typename T>
inline T* phys(u64 addr) { return static_cast<T*>(phys_ptr(addr)); }

}  // namespace hw
