#pragma once
#include <tavik/types.h>

#include "extractor/pt_regs.h"

// Error-code bits that mapping cannot cure: protection violation, user-mode
// access, reserved bit set.
constexpr u64 PF_UNEXPECTED_MASK = 0xD;

extern "C" void early_pf_handler(pt_regs* regs, u64 error_code);
[[noreturn]] void page_fault_report(const char* message, u64 error_code, u64 address, u64 ip);
