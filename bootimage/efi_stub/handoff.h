// The stub's direct acts on the processor: the paging switch at hand-off,
// the jump into the kernel proper and the final stop.  Host builds record
// them instead (testing/host/hw_fake_efi.cpp).
#pragma once
#include <tavik/boot_params.h>

#include "extractor/hw_paging.h"

#ifdef TAVIK_HOSTED

void efi_disable_interrupts();
void efi_load_gdt(const hw::table_pointer& gdt);
void efi_call_paging_trampoline(u64 code, u64 new_root);
[[noreturn]] void efi_enter_kernel(u64 entry, boot_params* bp);
[[noreturn]] void efi_stop_machine();

#else

inline void efi_disable_interrupts() { asm volatile("cli" ::: "memory"); }

inline void efi_load_gdt(const hw::table_pointer& gdt) { asm volatile("lgdt %0" : : "m"(gdt) : "memory"); }

// The trampoline copy at `code` takes the new top-level table as its one
// argument and preserves the callee-saved registers.
inline void efi_call_paging_trampoline(u64 code, u64 new_root) {
    reinterpret_cast<void (*)(u64)>(code)(new_root);
}

// Interrupts go off first: the firmware's handlers and timers are no
// longer ours to run once boot services are gone.
[[noreturn]] inline void efi_enter_kernel(u64 entry, boot_params* bp) {
    asm volatile("cli\n\tjmp *%0" : : "r"(entry), "S"(bp) : "memory");
    __builtin_unreachable();
}

// Halts for good, with nothing left to wake the processor but NMIs.
[[noreturn]] inline void efi_stop_machine() {
    for (;;) asm volatile("cli\n\thlt" ::: "memory");
}

#endif
