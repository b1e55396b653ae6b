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

// ---- Processor identification, FPU presence, randomness and timing ----
// Used by the feature probe and the boot randomness routine.

struct cpuid_regs {
    u32 eax, ebx, ecx, edx;
};

constexpr u64 CR0_EM = 1u << 2;   // x87 instructions trap
constexpr u64 CR0_TS = 1u << 3;   // task switched: x87 instructions trap

#ifdef TAVIK_HOSTED

cpuid_regs cpuid(u32 leaf, u32 subleaf);
u64 read_flags();
void write_flags(u64 flags);
u64 read_cr0();
void write_cr0(u64 value);
void fpu_init();
void fpu_store_status(u16* status);
void fpu_store_control(u16* control);
bool rdrand64(u64* value);
u64 rdtsc();

#else

inline cpuid_regs cpuid(u32 leaf, u32 subleaf) {
    cpuid_regs r;
    asm volatile("cpuid" : "=a"(r.eax), "=b"(r.ebx), "=c"(r.ecx), "=d"(r.edx) : "a"(leaf), "c"(subleaf));
    return r;
}

inline u64 read_flags() {
    u64 f;
    asm volatile("pushfq; popq %0" : "=r"(f) : : "memory");
    return f;
}

inline void write_flags(u64 flags) { asm volatile("pushq %0; popfq" : : "r"(flags) : "memory", "cc"); }

inline u64 read_cr0() {
    u64 v;
    asm volatile("movq %%cr0, %0" : "=r"(v));
    return v;
}

inline void write_cr0(u64 value) { asm volatile("movq %0, %%cr0" : : "r"(value) : "memory"); }

inline void fpu_init() { asm volatile("fninit" ::: "memory"); }

// Without an FPU the stores do not happen: the caller presets the locations.
inline void fpu_store_status(u16* status) { asm volatile("fnstsw %0" : "+m"(*status)); }
inline void fpu_store_control(u16* control) { asm volatile("fnstcw %0" : "+m"(*control)); }

inline bool rdrand64(u64* value) {
    bool ok;
    u64 v;
    asm volatile("rdrand %0" : "=r"(v), "=@ccc"(ok));
    *value = v;
    return ok;
}

inline u64 rdtsc() {
    u32 lo, hi;
    asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
    return (u64(hi) << 32) | lo;
}

#endif

// ---- Model-specific registers, extended state, hypervisor exits ----
// Used by the confidential-guest support.

#ifdef TAVIK_HOSTED

u64 rdmsr(u32 msr);
void wrmsr(u32 msr, u64 value);
u64 xgetbv(u32 index);
void vmgexit();
u64 shared_load64(const volatile u64* p);
[[noreturn]] void halt_forever_with_stack(u64 sp);
u64 svsm_vmgexit(u64 rax, u64 rcx);

#else

inline u64 rdmsr(u32 msr) {
    u32 lo, hi;
    asm volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(msr));
    return (u64(hi) << 32) | lo;
}

inline void wrmsr(u32 msr, u64 value) {
    asm volatile("wrmsr" : : "c"(msr), "a"(u32(value)), "d"(u32(value >> 32)) : "memory");
}

inline u64 xgetbv(u32 index) {
    u32 lo, hi;
    asm volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(index));
    return (u64(hi) << 32) | lo;
}

// Hands control to the hypervisor, which reads and writes the GHCB MSR and
// page: a compiler barrier on both sides.
inline void vmgexit() { asm volatile("rep; vmmcall" ::: "memory"); }

// One read of memory the hypervisor may change at any time.
inline u64 shared_load64(const volatile u64* p) { return *p; }

// VMGEXIT with an SVSM call in the registers (RAX the call, RCX the
// request's physical address, RDX, R8, R9 zero); the SVSM's answer in RAX.
inline u64 svsm_vmgexit(u64 rax, u64 rcx) {
    register u64 r8 asm("r8") = 0;
    register u64 r9 asm("r9") = 0;
    u64 rdx = 0;
    asm volatile("rep; vmmcall" : "+a"(rax), "+c"(rcx), "+d"(rdx), "+r"(r8), "+r"(r9) : : "memory");
    return rax;
}

// Halts with a stack pointer of the caller's choice, so that an interrupt
// of the halt cannot run on the stack in use.
[[noreturn]] inline void halt_forever_with_stack(u64 sp) {
    asm volatile("movq %0, %%rsp\n1: hlt\n jmp 1b" : : "r"(sp) : "memory");
    __builtin_unreachable();
}

#endif

// PVALIDATE and RMPADJUST are the same inline assembly in host builds: a
// user process traps on them, and host tests answer the trap from the
// registers (testing/host/snp_traps.h).

// PVALIDATE (F2 0F 01 FF) of one 4 KiB page: the return code, and whether
// the page's state was already the one asked for (carry set).
inline u32 pvalidate(u64 vaddr, bool validate, bool* unchanged) {
    u32 rc;
    bool cf;
    asm volatile(".byte 0xf2, 0x0f, 0x01, 0xff"
                 : "=a"(rc), "=@ccc"(cf)
                 : "a"(vaddr), "c"(0), "d"(u32(validate))
                 : "memory");
    *unchanged = cf;
    return rc;
}

// RMPADJUST (F3 0F 01 FE): the return code.
inline u32 rmpadjust(u64 vaddr, u64 page_size, u64 attributes) {
    u32 rc;
    asm volatile(".byte 0xf3, 0x0f, 0x01, 0xfe" : "=a"(rc) : "a"(vaddr), "c"(page_size), "d"(attributes) : "memory");
    return rc;
}

template <typename T>
inline T* phys(u64 addr) { return static_cast<T*>(phys_ptr(addr)); }

}  // namespace hw
