/*
 * Answers TDCALL from a SIGILL handler, working on the registers the signal saved. The handler
 * takes the leaf from RAX and sends 0 to vmcall, 6 to accept and the rest to unknown_leaf; the
 * value each returns becomes the new RAX. One Module at a time is current, and a test must install
 * it before the first TDCALL.
 */
#include "host/tdx_module.h"

#include <signal.h>
#include <ucontext.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace fake_tdx {

namespace {

Module* current;
struct sigaction previous;

constexpr uint64_t STATUS_OPERAND_INVALID = 0xC000010000000000ull;
constexpr uint64_t STATUS_PAGE_ALREADY_ACCEPTED = 0x00000B0A00000000ull;
constexpr uint64_t STATUS_PAGE_SIZE_MISMATCH = 0xC0000B0B00000000ull;
constexpr uint64_t VMCALL_INVALID_OPERAND = 0x8000000000000000ull;

// Two statuses leave here: the return value is the module's verdict for RAX, while R10 carries the
// VMM's. A refused port gives RAX 0 with R10 non-zero; refuse_vmcalls leaves R10 as it was.
uint64_t vmcall(Module& m, greg_t* g) {
    m.last_vmcall_rcx = static_cast<uint64_t>(g[REG_RCX]);
    if (m.refuse_vmcalls) return STATUS_OPERAND_INVALID;
    // Standard VM call, port I/O, with R12-R15 exposed.
    if (g[REG_R10] != 0 || g[REG_R11] != 30 || (g[REG_RCX] & 0xF000) != 0xF000) {
        g[REG_R10] = static_cast<greg_t>(VMCALL_INVALID_OPERAND);
        return 0;
    }
    uint32_t size = static_cast<uint32_t>(g[REG_R12]);
    bool write = g[REG_R13] != 0;
    uint16_t port = static_cast<uint16_t>(g[REG_R14]);
    if ((size != 1 && size != 2 && size != 4) || m.refused_ports.count(port)) {
        g[REG_R10] = static_cast<greg_t>(VMCALL_INVALID_OPERAND);
        return 0;
    }
    // Size 4 is handled apart because shifting a 32-bit value by 32 is undefined; size 2 gives (1
    // << 16) - 1 = 0xFFFF.
    uint32_t mask = size == 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1;
    if (write) {
        m.ports.push_back({'o', port, size, static_cast<uint32_t>(g[REG_R15]) & mask});
    } else {
        uint32_t v = (m.port_in ? m.port_in(port, size) : 0xFFu) & mask;
        m.ports.push_back({'i', port, size, v});
        g[REG_R11] = v;
    }
    g[REG_R10] = 0;
    return 0;
}

uint64_t accept(Module& m, greg_t* g) {
    uint64_t rcx = static_cast<uint64_t>(g[REG_RCX]);
    unsigned level = rcx & 7;
    uint64_t address = rcx & ~0xFFFull;
    // A level above 2 yields size 0 and is refused below, as is a misaligned address: level 1 at
    // 0x201000 leaves 0x1000 under the mask 0x1FFFFF.
    uint64_t size = level == 0 ? 0x1000 : level == 1 ? 0x200000 : level == 2 ? 0x40000000 : 0;
    if (!size || (address & (size - 1))) {
        m.acceptances.push_back({address, level, false});
        return STATUS_OPERAND_INVALID;
    }
    if (m.refuses && m.refuses(address, level)) {
        m.acceptances.push_back({address, level, false});
        return STATUS_PAGE_SIZE_MISMATCH;
    }
    uint64_t end = address + size;
    // Ranges are disjoint, so only the last one starting before end can overlap. With 0x200000 ->
    // 0x400000 accepted, a 4 KiB page at 0x201000 has end 0x202000; the range before that ends at
    // 0x400000, past 0x201000, so the page is refused.
    auto next = m.accepted.lower_bound(end);
    if (next != m.accepted.begin() && std::prev(next)->second > address) {
        m.double_acceptances++;
        m.acceptances.push_back({address, level, false});
        return STATUS_PAGE_ALREADY_ACCEPTED;
    }
    m.accepted[address] = end;
    m.acceptances.push_back({address, level, true});
    return 0;
}

// The argument registers in tdx_module_args order.
constexpr int ARG_REGS[13] = {REG_RCX, REG_RDX, REG_R8,  REG_R9,  REG_R10, REG_R11, REG_R12,
                              REG_R13, REG_R14, REG_R15, REG_RBX, REG_RDI, REG_RSI};

uint64_t unknown_leaf(Module& m, uint64_t leaf, greg_t* g) {
    for (int n = 0; n < 13; n++) {
        m.seen_args[n] = static_cast<uint64_t>(g[ARG_REGS[n]]);
        if (n < 6 || (leaf & 1)) g[ARG_REGS[n]] = 0xA0 + n;
    }
    return STATUS_OPERAND_INVALID;
}

void on_sigill(int, siginfo_t*, void* context) {
    auto* uc = static_cast<ucontext_t*>(context);
    greg_t* g = uc->uc_mcontext.gregs;
    const uint8_t* rip = reinterpret_cast<const uint8_t*>(g[REG_RIP]);
    static const uint8_t tdcall[4] = {0x66, 0x0F, 0x01, 0xCC};
    if (!current || std::memcmp(rip, tdcall, 4) != 0) {
        std::fprintf(stderr, "fake_tdx: unexpected SIGILL at %p\n", static_cast<const void*>(rip));
        std::abort();
    }
    uint64_t leaf = static_cast<uint64_t>(g[REG_RAX]);
    uint64_t rax;
    if (leaf == 0) rax = vmcall(*current, g);
    else if (leaf == 6) rax = accept(*current, g);
    else rax = unknown_leaf(*current, leaf, g);
    g[REG_RAX] = static_cast<greg_t>(rax);
    g[REG_RIP] += 4;
}

}  // namespace

// Takes the last range starting at or below start, then hops to the range whose start equals the
// end reached so far; a gap makes that lookup fail.
bool Module::is_accepted(uint64_t start, uint64_t end) const {
    auto it = accepted.upper_bound(start);
    if (it == accepted.begin()) return false;
    --it;
    // Adjacent ranges join up.
    uint64_t reach = it->second;
    while (reach < end) {
        auto n = accepted.find(reach);
        if (n == accepted.end()) return false;
        reach = n->second;
    }
    return true;
}

void Module::install() {
    // A second install only swaps the module; saving the handler again would make previous point
    // to on_sigill itself.
    if (!current) {
        struct sigaction sa = {};
        sa.sa_sigaction = on_sigill;
        sa.sa_flags = SA_SIGINFO;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGILL, &sa, &previous);
    }
    current = this;
}

void Module::uninstall() {
    if (current != this) return;
    sigaction(SIGILL, &previous, nullptr);
    current = nullptr;
}

}  // namespace fake_tdx
