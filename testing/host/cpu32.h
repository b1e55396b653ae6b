// A 32-bit x86 processor in software, for host tests of 32-bit boot code
// run unchanged: it fetches the real instruction bytes where the program
// holds them (below 4 GiB: such programs link without PIE), executes the
// general-purpose instructions that boot code of this kind uses in flat
// 32-bit protected mode at privilege 0, and answers the rest over the fake
// hardware (hw_fake.h, hw_fake_paging.h): RDMSR/WRMSR, VMGEXIT, CPUID,
// RDRAND, LIDT, moves to and from CR0/CR3/CR4, HLT.  CPUID is answered by the
// fake processor, or, as in an SEV-ES guest, raises #VC through the
// exception table the code loaded: the frame the processor pushes, then
// the gate's target, and IRET back.  An instruction outside that set, a
// memory access outside the program's image, its stack and the memory a
// test hands over, or an exception with nowhere to go stops the run and
// says where.
//
// A user process cannot run such code itself on every machine: on some
// kernels no 32-bit code segment is usable from user mode at all.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace fake_cpu32 {

struct Registers {
    uint32_t eax, ebx, ecx, edx, esi, edi, ebp, esp, eflags;
};

enum class Cpuid {
    processor,   // answered from fake_hw::cpuid_answers
    vc,          // raises #VC (exit code Options::vc_exit_code) through gate 29
};

struct Options {
    Cpuid cpuid = Cpuid::processor;
    uint32_t vc_exit_code = 0x72;
    // HLTs that end (as a non-maskable interrupt would end them) before the
    // run stops at one.
    unsigned halts_to_resume = 0;
    // Called after every move to CR0, with the value.
    std::function<void(uint32_t)> on_cr0_write;
};

enum class End {
    returned,   // the routine returned to its caller
    halted,     // stopped at a HLT
    fault,      // stopped where the processor would raise an exception or
                // the model ends (see Outcome::fault)
    runaway,    // stopped after too many instructions
};

struct Outcome {
    End end;
    // At the return (ESP after the return address was popped), or at the
    // instruction where the run stopped.
    Registers regs;
    uint32_t eip;
    unsigned halts;
    unsigned vc_deliveries;
    std::vector<uint32_t> cr0_writes;
    std::string fault;
};

// The flat code selector of the boot code's descriptor table: CS while the
// code runs, and the selector its exception gates must name.
constexpr uint16_t CODE_SELECTOR = 0x08;

// The 32-bit address of host code or data, which must lie below 4 GiB.
uint32_t addr32(const void* p);

// Memory the code may use (and run) besides the program's own image and
// the stack: host memory below 4 GiB that the test owns.  Forgotten at
// forget_memory().
void add_memory(const void* p, size_t len);
void forget_memory();

// Calls the 32-bit routine at fn with the registers given (ESP is the
// processor's own stack; of EFLAGS only DF is taken, interrupts are off).
Outcome call(uint32_t fn, const Registers& in, const Options& options = {});

// A CPUID instruction followed by RET: called in Cpuid::vc mode it raises
// one #VC, whose handler must return past CPUID's two bytes.
uint32_t cpuid_site();

// ESP at a routine's first instruction: where its return address lies.
uint32_t initial_esp();

}  // namespace fake_cpu32
