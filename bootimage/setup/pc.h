// The setup program's seam to the PC.  Everything it does to the machine
// other than BIOS calls (which all go through setup_bios_call) passes through
// these few functions: port I/O, memory outside its own segment, the
// processor's flags, control registers, CPUID, MSRs and the x87 unit.  The
// boot image gets inline assembly for real mode; host builds link a fake PC
// (testing/host/fake_pc.cpp).
//
// Addresses: the program's own code and data lie in one real-mode segment,
// so a pointer is an offset in it ("near" address, 32 bits wide with the
// upper half zero).  Offsets fixed by the boot protocol (the header at
// 0x1F1, heap_end_ptr, the stack pointer) count from the segment's start,
// which is near address pc::origin(): 0 in real mode.
#pragma once
#include <tavik/types.h>

struct cpuid_answer {
    u32 eax, ebx, ecx, edx;
};

namespace pc {

#ifdef TAVIK_HOSTED

u8 in8(u16 port);
void out8(u8 value, u16 port);
void out16(u16 value, u16 port);
void pause();

u16 ds();
u16 fs();
u16 gs();
u32 origin();
u32 image_end();
u32 stack_pointer();

u8 far_read8(u16 seg, u32 off);
u16 far_read16(u16 seg, u32 off);
u32 far_read32(u16 seg, u32 off);
void far_write16(u16 seg, u32 off, u16 value);
void far_write32(u16 seg, u32 off, u32 value);

u32 read_eflags();
void write_eflags(u32 value);
u32 read_cr0();
void write_cr0(u32 value);
void fpu_init();
void fpu_store_status(u16* status);
void fpu_store_control(u16* control);
cpuid_answer cpuid(u32 leaf, u32 subleaf);
u64 rdmsr(u32 msr);
void wrmsr(u32 msr, u64 value);

void cli();
void load_idt(const void* descriptor);
void load_gdt(const void* descriptor);

#else

inline u8 in8(u16 port) {
    u8 v;
    asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}
inline void out8(u8 value, u16 port) { asm volatile("outb %0, %1" : : "a"(value), "Nd"(port)); }
inline void out16(u16 value, u16 port) { asm volatile("outw %0, %1" : : "a"(value), "Nd"(port)); }
inline void pause() { asm volatile("pause" ::: "memory"); }

inline u16 ds() {
    u16 v;
    asm("movw %%ds, %0" : "=rm"(v));
    return v;
}
inline u16 fs() {
    u16 v;
    asm volatile("movw %%fs, %0" : "=rm"(v));
    return v;
}
inline u16 gs() {
    u16 v;
    asm volatile("movw %%gs, %0" : "=rm"(v));
    return v;
}
inline u32 origin() { return 0; }
extern "C" char setup_image_end[];
inline u32 image_end() { return reinterpret_cast<u32>(setup_image_end); }
inline u32 stack_pointer() {
    u32 v;
    asm volatile("movl %%esp, %0" : "=r"(v));
    return v;
}

// Memory outside the segment, through FS.
inline u8 far_read8(u16 seg, u32 off) {
    u8 v;
    asm volatile("movw %w1, %%fs\n\tmovb %%fs:(%2), %0" : "=q"(v) : "r"(seg), "r"(off) : "memory");
    return v;
}
inline u16 far_read16(u16 seg, u32 off) {
    u16 v;
    asm volatile("movw %w1, %%fs\n\tmovw %%fs:(%2), %0" : "=r"(v) : "r"(seg), "r"(off) : "memory");
    return v;
}
inline u32 far_read32(u16 seg, u32 off) {
    u32 v;
    asm volatile("movw %w1, %%fs\n\tmovl %%fs:(%2), %0" : "=r"(v) : "r"(seg), "r"(off) : "memory");
    return v;
}
inline void far_write16(u16 seg, u32 off, u16 value) {
    asm volatile("movw %w0, %%fs\n\tmovw %1, %%fs:(%2)" : : "r"(seg), "r"(value), "r"(off) : "memory");
}
inline void far_write32(u16 seg, u32 off, u32 value) {
    asm volatile("movw %w0, %%fs\n\tmovl %1, %%fs:(%2)" : : "r"(seg), "r"(value), "r"(off) : "memory");
}

inline u32 read_eflags() {
    u32 f;
    asm volatile("pushfl\n\tpopl %0" : "=r"(f) : : "memory");
    return f;
}
inline void write_eflags(u32 value) { asm volatile("pushl %0\n\tpopfl" : : "r"(value) : "memory", "cc"); }
inline u32 read_cr0() {
    u32 v;
    asm volatile("movl %%cr0, %0" : "=r"(v));
    return v;
}
inline void write_cr0(u32 value) { asm volatile("movl %0, %%cr0" : : "r"(value) : "memory"); }
inline void fpu_init() { asm volatile("fninit" ::: "memory"); }
// Without an x87 unit the stores do not happen: callers preset the words.
inline void fpu_store_status(u16* status) { asm volatile("fnstsw %0" : "+m"(*status)); }
inline void fpu_store_control(u16* control) { asm volatile("fnstcw %0" : "+m"(*control)); }
inline cpuid_answer cpuid(u32 leaf, u32 subleaf) {
    cpuid_answer r;
    asm volatile("cpuid" : "=a"(r.eax), "=b"(r.ebx), "=c"(r.ecx), "=d"(r.edx) : "a"(leaf), "c"(subleaf));
    return r;
}
inline u64 rdmsr(u32 msr) {
    u32 lo, hi;
    asm volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(msr));
    return (u64(hi) << 32) | lo;
}
inline void wrmsr(u32 msr, u64 value) {
    asm volatile("wrmsr" : : "c"(msr), "a"(u32(value)), "d"(u32(value >> 32)) : "memory");
}

inline void cli() { asm volatile("cli" ::: "memory"); }
// The 0x66 forms load all 32 bits of the base.
inline void load_idt(const void* descriptor) { asm volatile("lidtl %0" : : "m"(*static_cast<const u8*>(descriptor))); }
inline void load_gdt(const void* descriptor) { asm volatile("lgdtl %0" : : "m"(*static_cast<const u8*>(descriptor))); }

#endif

// A pointer into the segment as the 32-bit near address that goes into a
// register, and back.
inline u32 near(const void* p) { return static_cast<u32>(reinterpret_cast<uptr>(p)); }
template <typename T>
inline T* from_near(u32 addr) {
    return reinterpret_cast<T*>(static_cast<uptr>(addr));
}

// Offsets from the segment's start, as the boot protocol counts them.
inline u32 seg_offset_near(u32 offset) { return origin() + offset; }
inline u32 near_seg_offset(u32 addr) { return addr - origin(); }

}  // namespace pc
