// The host build's side of the hardware seam (bootimage/extractor/hw.h):
// port I/O is recorded and scripted, fixed physical addresses are backed by
// buffers the test registers, and halting throws.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <utility>
#include <string>
#include <vector>

namespace fake_hw {

struct PortEvent {
    char kind;        // 'r' read8, 'w' write8, 'W' write16
    uint16_t port;
    uint16_t value;
    bool operator==(const PortEvent&) const = default;
};

// Thrown by hw::halt_forever: the boot code never returns from a halt.
struct Halted {};

extern std::vector<PortEvent> port_log;
// Answers port reads; the default answers 0xFF (a UART that is always ready).
extern std::function<uint8_t(uint16_t)> read8;
extern size_t pause_count;
extern size_t halt_count;

// Backs physical addresses [phys, phys + len) with host memory.  Addresses
// outside every registered range are taken as host pointers.
void map_phys(uint64_t phys, void* host, size_t len);
void reset();

// The bytes written to an I/O port, in order.
std::string bytes_written_to(uint16_t port);

}  // namespace fake_hw

// ---- Processor identification, FPU presence, randomness and timing ----
namespace fake_hw {

struct CpuidAnswer {
    uint32_t eax, ebx, ecx, edx;
};
// CPUID answers by (leaf, sub-leaf); a leaf not listed answers all zeros.
extern std::map<std::pair<uint32_t, uint32_t>, CpuidAnswer> cpuid_answers;
extern size_t cpuid_count;

// RFLAGS as the fake processor holds it; only the bits in flags_writable
// change on a write (the ID bit, 0x200000, is writable by default).
extern uint64_t flags;
extern uint64_t flags_writable;

extern uint64_t cr0;
extern size_t cr0_writes;

// An x87 unit answers FNINIT with status 0 and control 0x037F; none leaves
// the store locations untouched.  With CR0.EM or CR0.TS set the instructions
// trap, which the fake counts in fpu_traps and otherwise ignores.
extern bool fpu_present;
extern size_t fpu_traps;

// Each RDRAND asks rdrand (nullptr: every attempt fails); RDTSC asks rdtsc
// (nullptr: a counter that advances by 1000 each read).
extern std::function<bool(uint64_t*)> rdrand;
extern size_t rdrand_count;
extern std::function<uint64_t()> rdtsc;
extern size_t rdtsc_count;

void reset_cpu();

}  // namespace fake_hw

// ---- Model-specific registers, extended state, hypervisor exits ----
namespace fake_hw {

// RDMSR answers (0 for an MSR never written or listed); every WRMSR, in
// order, also lands here.
extern std::map<uint32_t, uint64_t> msrs;
extern std::vector<std::pair<uint32_t, uint64_t>> msr_writes;
extern uint64_t xcr0;
// VMGEXIT calls the hypervisor (nullptr: nothing answers).
extern std::function<void()> on_vmgexit;
extern size_t vmgexit_count;
// Called after each read of hypervisor-shared memory, with its address: a
// hostile hypervisor can rewrite the value behind the guest's back.
extern std::function<void(const volatile void*)> on_shared_load;
// The stack pointer of the last halt that chose one.
extern uint64_t halt_stack;
// The registers of a VMGEXIT that carries an SVSM call: RAX (the call, and
// the SVSM's answer that on_vmgexit leaves) and RCX.
extern bool svsm_call;
extern uint64_t svsm_rax, svsm_rcx;
// PVALIDATE and RMPADJUST run as the real instructions; their trap
// (snp_traps.h) hands the registers they were given to these answers
// (nullptr: they fail with return code 1) and records them.
struct PvalidateResult {
    uint32_t rc;
    bool unchanged;   // the carry flag
};
extern std::function<PvalidateResult(uint64_t rax, uint64_t rcx, uint64_t rdx)> on_pvalidate;
extern std::function<uint32_t(uint64_t rax, uint64_t rcx, uint64_t rdx)> on_rmpadjust;
struct SnpInsnRegs {
    char insn;   // 'p' PVALIDATE, 'r' RMPADJUST
    uint64_t rax, rcx, rdx;
    bool operator==(const SnpInsnRegs&) const = default;
};
extern std::vector<SnpInsnRegs> snp_insn_calls;

void reset_sev();

}  // namespace fake_hw

// Names the host build gives to the boot image's C-library-named routines
// (testing/host/host_names.h).
extern "C" {
void* tavik_memset(void* dst, int c, size_t n);
void* tavik_memmove(void* dst, const void* src, size_t n);
void* tavik_memcpy(void* dst, const void* src, size_t n);
}

// ---- The EFI stub's seams ----
namespace fake_hw {

// Thrown by efi_enter_kernel: the jump into the kernel proper.
struct KernelEntered {
    uint64_t entry;
    void* bp;
};

// A 32-bit firmware function as the fake efi_call_thunk32 calls it: with
// the eight argument slots.  Its address must fit in 32 bits (host programs
// that run the stub on 32-bit firmware link without PIE).
using firmware32_fn = uint32_t (*)(const uint32_t* slots);
extern size_t thunk_calls;

// The paging switch at hand-off, in order: "cli", "lgdt" (the table
// loaded is in efi_gdt) and "trampoline" (its code and argument in
// trampoline_code and trampoline_root).
extern std::vector<std::string> efi_cpu_acts;
extern uint16_t efi_gdt_limit;
extern uint64_t efi_gdt_base;
extern uint64_t trampoline_code, trampoline_root;

}  // namespace fake_hw
