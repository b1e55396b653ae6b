/*
 * Runs one instruction from an executable page and imitates exception delivery to a real entry
 * stub. run builds the page, swaps in on_segv, passes its inputs through the vc_ globals and
 * enters the harness; a port I/O fault then makes on_segv build a frame and redirect the saved RIP
 * to vc_entry. This state is global, so runs must not overlap.
 */
#include "host/vc_delivery.h"

#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "confidential/ghcb.h"

extern "C" {
extern fake_vc::Registers vc_guest;
extern uint64_t vc_target, vc_entry, vc_deliver, vc_exit_code, vc_cs, vc_ss;
void vc_harness_enter();
void vc_harness_landing();
void vc_entry_stub_stage1();
void vc_entry_stub_stage2();
}

namespace fake_vc {

namespace {

uint8_t* code_page;
size_t code_len;
unsigned deliveries;
struct sigaction previous_segv;

constexpr uint64_t FLAGS_BASE = 0x202;   // reserved bit 1, interrupts on
constexpr uint64_t FLAGS_DF = 1ull << 10;

// Skips operand-size, address-size, repeat and REX prefixes, then tests the opcode: for 66 EF it
// passes over 66 and matches the EC-EF range.
bool is_port_io(const uint8_t* p) {
    while (*p == 0x66 || *p == 0x67 || *p == 0xF2 || *p == 0xF3 || (*p & 0xF0) == 0x40) p++;
    return (*p >= 0x6C && *p <= 0x6F) || (*p >= 0xE4 && *p <= 0xE7) || (*p >= 0xEC && *p <= 0xEF);
}

// The processor's side of a #VC for an I/O instruction: the frame it pushes,
// then the gate's target.
void on_segv(int sig, siginfo_t* info, void* context) {
    auto* uc = static_cast<ucontext_t*>(context);
    greg_t* g = uc->uc_mcontext.gregs;
    auto* rip = reinterpret_cast<uint8_t*>(g[REG_RIP]);
    if (rip < code_page || rip >= code_page + code_len || !is_port_io(rip)) {
        // Not the guest's I/O: the handler's own faults (PVALIDATE under
        // SNP, say) go to the handler installed before.
        if ((previous_segv.sa_flags & SA_SIGINFO) && previous_segv.sa_sigaction) {
            previous_segv.sa_sigaction(sig, info, context);
            return;
        }
        std::fprintf(stderr, "vc_delivery: unexpected fault at %p\n", static_cast<void*>(rip));
        std::abort();
    }
    uint64_t sp = static_cast<uint64_t>(g[REG_RSP]);
    // Long mode aligns the stack to 16 bytes before pushing, so RSP 0x1008 rounds down to 0x1000
    // and the six-word frame starts at 0xFD0, with the error code lowest.
    auto* frame = reinterpret_cast<uint64_t*>((sp & ~15ull) - 6 * 8);
    frame[0] = SVM_EXIT_IOIO;
    // This is the address of the faulting instruction itself, so the handler has to advance it or
    // the I/O faults again.
    frame[1] = static_cast<uint64_t>(g[REG_RIP]);
    frame[2] = vc_cs;
    frame[3] = static_cast<uint64_t>(g[REG_EFL]);
    frame[4] = sp;
    frame[5] = vc_ss;
    g[REG_RSP] = reinterpret_cast<greg_t>(frame);
    g[REG_RIP] = static_cast<greg_t>(vc_entry);
    deliveries++;
}

}  // namespace

Outcome run(const std::vector<uint8_t>& insn, const Registers& regs, uint64_t first_exit_code, Table table) {
    if (!code_page) {
        code_page = static_cast<uint8_t*>(
            mmap(nullptr, 4096, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        uint16_t cs, ss;
        // IRETQ reloads CS and SS from the frame, so they must be selectors this process can
        // really run with.
        asm("movw %%cs, %0; movw %%ss, %1" : "=r"(cs), "=r"(ss));
        vc_cs = cs;
        vc_ss = ss;
    }
    // The instruction, then an absolute jump to the landing: jmp *0(%rip).
    std::memset(code_page, 0xCC, 4096);
    std::memcpy(code_page, insn.data(), insn.size());
    uint8_t* jump = code_page + insn.size();
    const uint8_t jmp_rip[6] = {0xFF, 0x25, 0, 0, 0, 0};
    std::memcpy(jump, jmp_rip, sizeof jmp_rip);
    uint64_t landing = reinterpret_cast<uint64_t>(&vc_harness_landing);
    std::memcpy(jump + 6, &landing, 8);
    // The jump is left out of the length, so only a fault inside the instruction counts as guest
    // I/O.
    code_len = insn.size();

    struct sigaction sa = {};
    sa.sa_sigaction = on_segv;
    sa.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGSEGV, &sa, &previous_segv);

    vc_guest = regs;
    vc_guest.rflags = FLAGS_BASE | (regs.rflags & FLAGS_DF);
    vc_target = reinterpret_cast<uint64_t>(code_page);
    vc_entry = reinterpret_cast<uint64_t>(table == Table::Early ? &vc_entry_stub_stage1 : &vc_entry_stub_stage2);
    vc_deliver = first_exit_code != 0;
    vc_exit_code = first_exit_code;
    // A directly delivered #VC does not pass through on_segv, so it is counted here.
    deliveries = vc_deliver ? 1 : 0;
    vc_harness_enter();
    sigaction(SIGSEGV, &previous_segv, nullptr);

    Outcome o;
    o.regs = vc_guest;
    o.deliveries = deliveries;
    return o;
}

}  // namespace fake_vc
