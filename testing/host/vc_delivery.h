// #VC exceptions for host tests: instruction bytes run in the test process,
// and where an SEV-ES processor would raise #VC, a hardware-shaped exception
// frame goes to the boot image's real entry stub (vc_entry_stub_stage2, or
// vc_entry_stub_stage1 for the early table), which calls the real handler
// and returns with IRETQ.  Port I/O raises
// SIGSEGV in a user process: the signal handler plays the processor and
// delivers the #VC.  CPUID, RDTSC and RDTSCP run in user mode, so their
// first #VC is delivered directly.
#pragma once
#include <cstdint>
#include <vector>

namespace fake_vc {

struct Registers {
    uint64_t rax, rbx, rcx, rdx, rsi, rdi, rbp, r8, r9, r10, r11, r12, r13, r14, r15, rflags;
};

struct Outcome {
    Registers regs;
    unsigned deliveries;   // #VC exceptions delivered
};

// The exception table the #VC goes through: the full one, or the early one
// that is in place while no GHCB page can exist.
enum class Table { Full, Early };

// Runs the instruction bytes with the registers given (RFLAGS: only DF is
// taken) until execution reaches the byte after the instruction, which
// proves the handler stepped exactly over it (anything else stops the test
// process).  With first_exit_code non-zero the first #VC is delivered
// before the instruction runs.
Outcome run(const std::vector<uint8_t>& insn, const Registers& regs, uint64_t first_exit_code = 0,
            Table table = Table::Full);

}  // namespace fake_vc
