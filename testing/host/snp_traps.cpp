/*
 * Emulates two SNP instructions by catching the signals they raise in a user process. Each trap is
 * matched by its opcode bytes, logged in snp_insn_calls, answered by a test callback and written
 * back into the saved registers, which the kernel reloads when the handler returns. The displaced
 * handlers are kept so that unrelated faults can still reach them.
 */
#include "host/snp_traps.h"

#include <signal.h>
#include <ucontext.h>

#include <cstdint>
#include <cstring>

#include "host/hw_fake.h"

namespace fake_hw {

namespace {

struct sigaction previous_segv, previous_ill;

constexpr uint8_t PVALIDATE[4] = {0xF2, 0x0F, 0x01, 0xFF};
constexpr uint8_t RMPADJUST[4] = {0xF3, 0x0F, 0x01, 0xFE};
constexpr greg_t FLAGS_CF = 1 << 0, FLAGS_PF = 1 << 2, FLAGS_AF = 1 << 4, FLAGS_ZF = 1 << 6, FLAGS_SF = 1 << 7,
                 FLAGS_OF = 1 << 11;

// SA_SIGINFO decides first because sa_handler and sa_sigaction may share storage, so only the flag
// tells which one is valid.
void pass_on(const struct sigaction& previous, int sig, siginfo_t* info, void* context) {
    if ((previous.sa_flags & SA_SIGINFO) && previous.sa_sigaction) {
        previous.sa_sigaction(sig, info, context);
    } else if (!(previous.sa_flags & SA_SIGINFO) && previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
        previous.sa_handler(sig);
    } else {
        // The default action: the instruction faults again on return.
        signal(sig, SIG_DFL);
    }
}

void on_trap(int sig, siginfo_t* info, void* context) {
    auto* uc = static_cast<ucontext_t*>(context);
    greg_t* g = uc->uc_mcontext.gregs;
    const auto* rip = reinterpret_cast<const uint8_t*>(g[REG_RIP]);
    // A general-protection fault comes as SI_KERNEL; only then is RIP
    // known to point at readable code.
    bool pvalidate = sig == SIGSEGV && info->si_code == SI_KERNEL && std::memcmp(rip, PVALIDATE, 4) == 0;
    bool rmpadjust = sig == SIGILL && std::memcmp(rip, RMPADJUST, 4) == 0;
    if (!pvalidate && !rmpadjust) {
        pass_on(sig == SIGSEGV ? previous_segv : previous_ill, sig, info, context);
        return;
    }
    uint64_t rax = static_cast<uint64_t>(g[REG_RAX]), rcx = static_cast<uint64_t>(g[REG_RCX]),
             rdx = static_cast<uint64_t>(g[REG_RDX]);
    snp_insn_calls.push_back({pvalidate ? 'p' : 'r', rax, rcx, rdx});
    if (pvalidate) {
        // With no callback set the answer is return code 1 with carry clear, so an unprepared test
        // sees a failure.
        PvalidateResult r = on_pvalidate ? on_pvalidate(rax, rcx, rdx) : PvalidateResult{1, false};
        g[REG_RAX] = r.rc;
        g[REG_EFL] &= ~(FLAGS_CF | FLAGS_PF | FLAGS_AF | FLAGS_ZF | FLAGS_SF | FLAGS_OF);
        if (r.unchanged) g[REG_EFL] |= FLAGS_CF;
    } else {
        g[REG_RAX] = on_rmpadjust ? on_rmpadjust(rax, rcx, rdx) : 1;
    }
    // Without this step the return would run the same instruction again and trap endlessly.
    g[REG_RIP] += 4;
}

void install(int sig, struct sigaction* previous) {
    struct sigaction current = {};
    sigaction(sig, nullptr, &current);
    // Installing twice would store on_trap as its own predecessor, and pass_on would then call it
    // without end.
    if ((current.sa_flags & SA_SIGINFO) && current.sa_sigaction == on_trap) return;
    struct sigaction sa = {};
    sa.sa_sigaction = on_trap;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, previous);
}

}  // namespace

void trap_snp_instructions() {
    install(SIGSEGV, &previous_segv);
    install(SIGILL, &previous_ill);
}

}  // namespace fake_hw
