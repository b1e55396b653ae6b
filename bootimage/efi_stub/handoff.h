// The stub's direct acts on the processor: the jump into the kernel proper
// and the final stop.  Host builds record them instead
// (testing/host/hw_fake.cpp).
#pragma once
#include <tavik/boot_params.h>

#ifdef TAVIK_HOSTED

[[noreturn]] void efi_enter_kernel(u64 entry, boot_params* bp);
[[noreturn]] void efi_stop_machine();

#else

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
