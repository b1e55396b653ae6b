// The exception frame the extractor's entry stubs build: fifteen registers
// pushed by the stub, then the error code and what the processor pushed.
#pragma once
#include <tavik/types.h>

struct pt_regs {
    u64 r15, r14, r13, r12, bp, bx, r11, r10, r9, r8, ax, cx, dx, si, di;
    u64 orig_ax;  // the processor's error code, or 0 for NMIs
    u64 ip, cs, flags, sp, ss;
};
static_assert(sizeof(pt_regs) == 21 * 8);
static_assert(offsetof(pt_regs, orig_ax) == 15 * 8);
static_assert(offsetof(pt_regs, ip) == 16 * 8);
