/*
 * Records accesses to a protected mapping through two signal handlers that work as a pair. on_segv
 * notes the address, calls the hook, opens the pages and sets the trap flag; the access then runs
 * again, and on_trap closes the pages after that one instruction. The handlers reach the active
 * object through file-level variables, so only one AccessWatch can exist at a time.
 */
#include "access_watch.h"

#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>

#include <cstdlib>
#include <cstring>

namespace sev_testing {

namespace {

AccessWatch* current;
uint8_t* watched;
size_t watched_len;
bool stepping;
struct sigaction previous_segv, previous_trap;

constexpr greg_t FLAGS_TF = 1 << 8;

void pass_on(const struct sigaction& previous, int sig, siginfo_t* info, void* context) {
    if ((previous.sa_flags & SA_SIGINFO) && previous.sa_sigaction) previous.sa_sigaction(sig, info, context);
    else signal(sig, SIG_DFL);   // the instruction faults again and the default action ends the test
}

void on_segv(int sig, siginfo_t* info, void* context) {
    auto* at = static_cast<uint8_t*>(info->si_addr);
    // A fault outside the watched range, or one that is not a protection error, belongs to whoever
    // handled it before.
    if (!current || info->si_code != SEGV_ACCERR || at < watched || at >= watched + watched_len) {
        pass_on(previous_segv, sig, info, context);
        return;
    }
    uint64_t address = reinterpret_cast<uint64_t>(at);
    current->accesses.push_back(address);
    if (current->on_access) current->on_access(address);
    mprotect(watched, watched_len, PROT_READ | PROT_WRITE);
    // The flag is set in the saved context, so it takes effect when the handler returns to the
    // faulting instruction.
    static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_EFL] |= FLAGS_TF;
    stepping = true;
}

// After the one instruction: the pages close again.
void on_trap(int sig, siginfo_t* info, void* context) {
    if (!stepping) {
        pass_on(previous_trap, sig, info, context);
        return;
    }
    mprotect(watched, watched_len, PROT_NONE);
    // Left set in the saved context, the flag would make each later instruction trap as well.
    static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_EFL] &= ~FLAGS_TF;
    stepping = false;
}

}  // namespace

AccessWatch::AccessWatch(size_t pages) : len_(pages * 4096) {
    base_ = static_cast<uint8_t*>(mmap(nullptr, len_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (base_ == MAP_FAILED || current) std::abort();
    current = this;
    watched = base_;
    watched_len = len_;
    struct sigaction sa = {};
    sa.sa_sigaction = on_segv;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGSEGV, &sa, &previous_segv);
    sa.sa_sigaction = on_trap;
    sigaction(SIGTRAP, &sa, &previous_trap);
}

void AccessWatch::write(size_t offset, const void* data, size_t len) {
    mprotect(base_, len_, PROT_READ | PROT_WRITE);
    std::memcpy(base_ + offset, data, len);
    mprotect(base_, len_, PROT_NONE);
}

AccessWatch::~AccessWatch() {
    sigaction(SIGSEGV, &previous_segv, nullptr);
    sigaction(SIGTRAP, &previous_trap, nullptr);
    current = nullptr;
    watched = nullptr;
    munmap(base_, len_);
}

}  // namespace sev_testing
