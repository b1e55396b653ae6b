// The extractor's seam to the paging and descriptor-table state: control
// registers, the exception table register and cache control.  Same pattern
// as hw.h: inline assembly in the boot image, a scripted fake on the host
// (testing/host/hw_fake_paging.cpp).
#pragma once
#include <tavik/types.h>

namespace hw {

struct __attribute__((packed)) table_pointer {
    u16 limit;
    u64 base;
};
static_assert(sizeof(table_pointer) == 10);

#ifdef TAVIK_HOSTED

u64 read_cr2();
u64 read_cr3();
void write_cr3(u64 value);
u64 read_cr4();
void write_cr4(u64 value);
u64 read_through_table(u64 table, const volatile u64* p);
void load_idt(const table_pointer& ptr);
void mfence();
void clflush(const void* line);

#else

inline u64 read_cr2() {
    u64 v;
    asm volatile("mov %%cr2, %0" : "=r"(v));
    return v;
}
inline u64 read_cr3() {
    u64 v;
    asm volatile("mov %%cr3, %0" : "=r"(v));
    return v;
}
// Also flushes the non-global translation caches.
inline void write_cr3(u64 value) { asm volatile("mov %0, %%cr3" : : "r"(value) : "memory"); }
inline u64 read_cr4() {
    u64 v;
    asm volatile("mov %%cr4, %0" : "=r"(v));
    return v;
}
inline void write_cr4(u64 value) { asm volatile("mov %0, %%cr4" : : "r"(value) : "memory"); }
// Reads *p with CR3 pointing at table for the length of the read, and
// touches no stack meanwhile (the stack may read differently through it).
inline u64 read_through_table(u64 table, const volatile u64* p) {
    u64 saved, v;
    asm volatile("mov %%cr3, %0\n mov %2, %%cr3\n mov (%3), %1\n mov %0, %%cr3"
                 : "=&r"(saved), "=&r"(v)
                 : "r"(table), "r"(p)
                 : "memory");
    return v;
}
inline void load_idt(const table_pointer& ptr) { asm volatile("lidt %0" : : "m"(ptr)); }
inline void mfence() { asm volatile("mfence" ::: "memory"); }
inline void clflush(const void* line) {
    asm volatile("clflush %0" : : "m"(*static_cast<const volatile u8*>(line)) : "memory");
}

#endif

}  // namespace hw
