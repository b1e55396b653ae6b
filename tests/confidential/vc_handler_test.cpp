// The #VC handlers.  Instruction bytes run in this process; the #VC an
// SEV-ES processor raises for them reaches the real entry stub as the
// processor's exception frame (testing/host/vc_delivery.h), and the
// simulated hypervisor answers through the GHCB page.
#include <cstring>
#include <vector>

#include "host/vc_delivery.h"
#include "extractor/ident_map.h"
#include "sev_fixture.h"

namespace {

using namespace sev_testing;
using Bytes = std::vector<uint8_t>;

// IOIO exit information bits.
constexpr u64 IN = 1, STR = 1 << 2, REP = 1 << 3, D8 = 1 << 4, D16 = 1 << 5, D32 = 1 << 6, A16 = 1 << 7,
              A32 = 1 << 8, A64 = 1 << 9, SEG_DS = 3 << 10;

// Fixture for the full handler. A test fills regs as the input, and fake_vc::run returns the
// resulting registers in its Outcome. regs keeps the starting values, so later checks can be
// written relative to them, such as regs.rsi + 5000.
class VcHandler : public SevTest {
protected:
    fake_vc::Registers regs{};
    void SetUp() override {
        SevTest::SetUp();
        std::memset(&regs, 0, sizeof regs);
    }
};

TEST_F(VcHandler, PortIoOfEveryWidthAndForm) {
    struct Case {
        const char* what;
        Bytes insn;
        u64 rax, rdx;
        // Flag bits in the low half and the port from bit 16 up. For IN AL,DX on port 0x3F8 that
        // is IN (1), D8 (0x10) and A64 (0x200), so the value is 0x03F80211.
        u64 info;            // expected exit information
        // Compared with the rax passed in the GHCB. An OUT passes RAX cut to the operand size, so
        // 0x1234 through AL sends 0x34; an IN must pass 0 and not leak the old RAX, which is
        // 0x1111111111111111 in the first rows.
        u64 sent;            // value an OUT sends
        // An IN replaces the whole register with the zero-extended answer, so 0x1111111111111111
        // becomes 0xA5 after a byte read. An OUT must leave RAX as it was.
        u64 rax_after;
    };
    // Port of the rows that go through DX. The imm8 rows take theirs from the instruction byte
    // instead; IN AL,imm8 puts 0xFFFF in RDX so that a handler reading DX there would report the
    // wrong port.
    const u64 port = 0x3F8;
    const Case cases[] = {
        {"IN AL,DX", {0xEC}, 0x1111111111111111, port, IN | D8 | A64 | port << 16, 0, 0xA5},
        {"IN EAX,DX", {0xED}, 0x1111111111111111, port, IN | D32 | A64 | port << 16, 0, 0xA5A5A5A5},
        {"IN AX,DX", {0x66, 0xED}, 0x1111111111111111, port, IN | D16 | A64 | port << 16, 0, 0xA5A5},
        {"IN AL,imm8", {0xE4, 0x71}, 0, 0xFFFF, IN | D8 | A64 | 0x71ull << 16, 0, 0xA5},
        {"IN AX,imm8", {0x66, 0xE5, 0x71}, 0, 0, IN | D16 | A64 | 0x71ull << 16, 0, 0xA5A5},
        {"IN EAX,imm8", {0xE5, 0x71}, ~0ull, 0, IN | D32 | A64 | 0x71ull << 16, 0, 0xA5A5A5A5},
        {"OUT DX,AL", {0xEE}, 0x1234, port, D8 | A64 | port << 16, 0x34, 0x1234},
        {"OUT DX,EAX", {0xEF}, 0xFFFFFFFF87654321, port, D32 | A64 | port << 16, 0x87654321, 0xFFFFFFFF87654321},
        {"OUT DX,AX", {0x66, 0xEF}, 0x87654321, port, D16 | A64 | port << 16, 0x4321, 0x87654321},
        {"OUT imm8,AL", {0xE6, 0x80}, 0x1234, 0, D8 | A64 | 0x80ull << 16, 0x34, 0x1234},
        {"OUT imm8,EAX", {0xE7, 0x80}, 0x1234, 0, D32 | A64 | 0x80ull << 16, 0x1234, 0x1234},
        {"OUT imm8,AX", {0x66, 0xE7, 0x80}, 0xABCD1234, 0, D16 | A64 | 0x80ull << 16, 0x1234, 0xABCD1234},
        {"67 IN AL,DX: 32-bit addresses", {0x67, 0xEC}, 0, port, IN | D8 | A32 | port << 16, 0, 0xA5},
        // A repeat prefix on a non-string instruction only sets the bit.
        {"REP IN AL,DX", {0xF3, 0xEC}, 0, port, IN | D8 | A64 | REP | port << 16, 0, 0xA5},
    };
    // The answer fills all 32 bits whatever the width asked for, so a narrow IN that forgot to cut
    // it would show up in rax_after.
    hv.port_in = [](uint16_t, uint32_t) { return 0xA5A5A5A5u; };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The simulated hypervisor is shared by all rows and its log accumulates; without this the
        // check for exactly one exit would fail from the second row on.
        hv.exits.clear();
        regs.rax = c.rax;
        regs.rdx = c.rdx;
        regs.rbx = 0x5555;
        fake_vc::Outcome o = fake_vc::run(c.insn, regs);
        EXPECT_EQ(o.deliveries, 1u);
        ASSERT_EQ(hv.exits.size(), 1u);
        const fake_hv::GhcbExit& e = hv.exits[0];
        EXPECT_EQ(e.exit_code, SVM_EXIT_IOIO);
        EXPECT_EQ(e.exit_info_1, c.info);
        EXPECT_EQ(e.exit_info_2, 0u);
        EXPECT_TRUE(e.rax_valid);
        EXPECT_EQ(e.rax, c.sent);
        EXPECT_EQ(o.regs.rax, c.rax_after);
        EXPECT_EQ(o.regs.rdx, c.rdx);
        EXPECT_EQ(o.regs.rbx, 0x5555u);   // the rest untouched
    }
    EXPECT_EQ(ghcb_ptr, &boot_ghcb_page);   // set up by the first #VC
}

TEST_F(VcHandler, InKeepsOnlyTheOperandSize) {
    hv.port_in = [](uint16_t, uint32_t) { return 0x1FFu; };
    // The hypervisor's rax beyond the operand size is dropped.
    hv.tamper_ghcb = [](ghcb* g) { g->save.rax = 0xFFFFFFFF000001FFull; };
    regs.rax = 0xFFFF;
    regs.rdx = 0x60;
    fake_vc::Outcome o = fake_vc::run({0xEC}, regs);
    // RAX starts as 0xFFFF and the GHCB returns 0xFFFFFFFF000001FF. The result 0xFF shows that
    // neither bit 8 and up of the answer nor the old bits 8 to 15 survive a byte read.
    EXPECT_EQ(o.regs.rax, 0xFFu);
}

TEST_F(VcHandler, RepOutsbLongerThanTheSharedBufferTakesSeveralExits) {
    std::vector<uint8_t> data(5000);
    // The pattern repeats after 256 bytes, and 2032 is not a multiple of 256, so a chunk sent
    // twice or read from the wrong offset changes the bytes. The second chunk, for example, starts
    // with 240 * 7 mod 256 = 144, not 0.
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 7);
    regs.rsi = reinterpret_cast<u64>(data.data());
    regs.rcx = 5000;
    regs.rdx = 0x3F8;
    fake_vc::Outcome o = fake_vc::run({0xF3, 0x6E}, regs);
    ASSERT_EQ(hv.exits.size(), 3u);
    // The shared buffer holds 2032 bytes, so 5000 one-byte elements split into 2032 + 2032 + 936.
    // The second exit information word carries the element count, which equals the byte count only
    // because the elements are bytes.
    const u64 counts[] = {2032, 2032, 936};
    std::vector<uint8_t> sent;
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(hv.exits[i].exit_info_1, STR | REP | D8 | A64 | SEG_DS | 0x3F8ull << 16);
        EXPECT_EQ(hv.exits[i].exit_info_2, counts[i]);
        sent.insert(sent.end(), hv.exits[i].data.begin(), hv.exits[i].data.end());
    }
    EXPECT_EQ(sent, data);
    // Three #VC: RIP stayed on the instruction until RCX reached 0.
    EXPECT_EQ(o.deliveries, 3u);
    EXPECT_EQ(o.regs.rcx, 0u);
    EXPECT_EQ(o.regs.rsi, regs.rsi + 5000);
}

TEST_F(VcHandler, RepInsdLongerThanTheSharedBufferTakesSeveralExits) {
    // 2032 bytes hold 508 doublewords: 600 take a full exit and one of 92.
    std::vector<uint32_t> buf(602, 0xEEEEEEEE);
    // Numbering the answers from 1 ties element i of the buffer to the value i + 1, so a lost,
    // repeated or swapped doubleword at the border between the two exits is found by the loop
    // below.
    uint32_t next = 1;
    hv.port_in = [&](uint16_t, uint32_t size) {
        EXPECT_EQ(size, 4u);
        return next++;
    };
    regs.rdi = reinterpret_cast<u64>(&buf[1]);
    regs.rcx = 600;
    regs.rdx = 0xCF8;
    fake_vc::Outcome o = fake_vc::run({0xF3, 0x6D}, regs);
    ASSERT_EQ(hv.exits.size(), 2u);
    // Unlike the OUTS tests there is no segment field here: INS stores through ES, whose segment
    // number is 0, while OUTS reads through DS, number 3.
    EXPECT_EQ(hv.exits[0].exit_info_1, IN | STR | REP | D32 | A64 | 0xCF8ull << 16);
    EXPECT_EQ(hv.exits[0].exit_info_2, 508u);
    EXPECT_EQ(hv.exits[1].exit_info_2, 92u);
    EXPECT_EQ(o.deliveries, 2u);
    EXPECT_EQ(buf.front(), 0xEEEEEEEEu);   // nothing before the first element
    EXPECT_EQ(buf.back(), 0xEEEEEEEEu);    // nor after the last
    for (uint32_t i = 0; i < 600; i++) ASSERT_EQ(buf[1 + i], i + 1) << i;
    EXPECT_EQ(o.regs.rdi, regs.rdi + 2400);
    EXPECT_EQ(o.regs.rcx, 0u);
}

TEST_F(VcHandler, RepOutswBackwardsReadsMemoryDownwards) {
    const uint16_t words[4] = {0x1111, 0x2222, 0x3333, 0x4444};
    // With the direction flag set RSI names the element moved first, which is the highest one.
    // Three words are read, from words[3] down to words[1]; words[0] is there to catch a copy that
    // runs too far or in the wrong direction.
    regs.rsi = reinterpret_cast<u64>(&words[3]);
    regs.rcx = 3;
    regs.rdx = 0x3F8;
    regs.rflags = 1 << 10;   // DF
    fake_vc::Outcome o = fake_vc::run({0x66, 0xF3, 0x6F}, regs);
    ASSERT_EQ(hv.exits.size(), 1u);
    EXPECT_EQ(hv.exits[0].exit_info_1, STR | REP | D16 | A64 | SEG_DS | 0x3F8ull << 16);
    EXPECT_EQ(hv.ports, (std::vector<fake_hv::PortAccess>{
                            {'o', 0x3F8, 2, 0x4444}, {'o', 0x3F8, 2, 0x3333}, {'o', 0x3F8, 2, 0x2222}}));
    EXPECT_EQ(o.regs.rsi, regs.rsi - 6);
    EXPECT_EQ(o.regs.rcx, 0u);
    EXPECT_TRUE(o.regs.rflags & (1 << 10));   // IRETQ gave the direction flag back
}

TEST_F(VcHandler, RepInswBackwardsFillsMemoryDownwards) {
    std::vector<uint16_t> buf(8, 0);
    uint16_t next = 0x100;
    hv.port_in = [&](uint16_t, uint32_t size) {
        EXPECT_EQ(size, 2u);
        // The handler's compiled code runs with the direction flag clear.
        uint64_t flags;
        // This callback runs while the handler waits for its answer, so the flags read here are
        // the ones the handler itself runs with, although the interrupted code had set the
        // direction flag.
        asm volatile("pushfq; popq %0" : "=r"(flags));
        EXPECT_FALSE(flags & (1 << 10));
        return static_cast<uint32_t>(next++);
    };
    regs.rdi = reinterpret_cast<u64>(&buf[6]);
    regs.rcx = 4;
    regs.rdx = 0x1F0;
    regs.rflags = 1 << 10;   // DF
    fake_vc::Outcome o = fake_vc::run({0x66, 0xF3, 0x6D}, regs);
    ASSERT_EQ(hv.exits.size(), 1u);
    EXPECT_EQ(hv.exits[0].exit_info_1, IN | STR | REP | D16 | A64 | 0x1F0ull << 16);
    EXPECT_EQ(hv.exits[0].exit_info_2, 4u);
    // The first answer, 0x100, lands at index 6 and the fourth, 0x103, at index 3. The zeros on
    // both sides show that nothing outside those four words was written, and RDI ends four words
    // lower, at index 2.
    EXPECT_EQ(buf, (std::vector<uint16_t>{0, 0, 0, 0x103, 0x102, 0x101, 0x100, 0}));
    EXPECT_EQ(o.regs.rdi, regs.rdi - 8);
    EXPECT_EQ(o.regs.rcx, 0u);
}

// A count of zero still reaches the hypervisor, with an element count of 0, and the instruction is
// then finished after a single #VC. RDI is an address that the test does not own, so nothing may
// be stored through it.
TEST_F(VcHandler, RepInswWithCountZeroMakesOneEmptyExit) {
    regs.rcx = 0;
    regs.rdx = 0x1F0;
    regs.rdi = 0x1000;
    fake_vc::Outcome o = fake_vc::run({0x66, 0xF3, 0x6D}, regs);
    ASSERT_EQ(hv.exits.size(), 1u);
    EXPECT_EQ(hv.exits[0].exit_info_2, 0u);
    EXPECT_EQ(o.regs.rdi, 0x1000u);
    EXPECT_EQ(o.deliveries, 1u);
}

TEST_F(VcHandler, InsbWithoutRepeatMovesOneElement) {
    uint8_t byte = 0;
    hv.port_in = [](uint16_t, uint32_t) { return 0x5Au; };
    regs.rdi = reinterpret_cast<u64>(&byte);
    // Without a repeat prefix RCX is no counter: it must neither scale the transfer nor be
    // decremented, so 99 has to come back unchanged.
    regs.rcx = 99;
    regs.rdx = 0x60;
    fake_vc::Outcome o = fake_vc::run({0x6C}, regs);
    EXPECT_EQ(byte, 0x5A);
    EXPECT_EQ(o.regs.rcx, 99u);
    EXPECT_EQ(o.regs.rdi, regs.rdi + 1);
    EXPECT_EQ(hv.exits[0].exit_info_1, IN | STR | D8 | A64 | 0x60ull << 16);
}

TEST_F(VcHandler, CpuidFromTheHypervisorWithoutTable) {
    fake_hw::cpuid_answers[{0x8000001F, 0}] = {0x1, 0x2, 0x3, 0x4};   // SEV bit clear: passed through
    // Bit 18 of CR4 is OSXSAVE, which on a processor makes XCR0 readable, so it is set together
    // with the XCR0 value below.
    fake_hw::cr4 = 1 << 18;
    fake_hw::xcr0 = 0x7;
    // CPUID takes its leaf from EAX, so the upper half of RAX is filled to show that it neither
    // disturbs the lookup nor survives into the result.
    regs.rax = 0xFFFFFFFF8000001F;
    regs.rcx = 0x10;
    fake_vc::Outcome o = fake_vc::run({0x0F, 0xA2}, regs, SVM_EXIT_CPUID);
    ASSERT_EQ(hv.exits.size(), 1u);
    EXPECT_EQ(hv.exits[0].exit_code, SVM_EXIT_CPUID);
    EXPECT_EQ(o.regs.rax, 0x1u);
    EXPECT_EQ(o.regs.rbx, 0x2u);
    EXPECT_EQ(o.regs.rcx, 0x3u);
    EXPECT_EQ(o.regs.rdx, 0x4u);
}

TEST_F(VcHandler, CpuidFromTheSnpTable) {
    sev_status |= SEV_STATUS_SNP_ENABLED;
    snp_cpuid_copy.count = 1;
    // The leaf comes first, followed by three zero inputs and then the results for EAX, EBX, ECX
    // and EDX. With SNP enabled and this entry present the answer comes from the table, hence no
    // exit in the log.
    snp_cpuid_copy.fn[0] = {0x80000008, 0, 0, 0, 0x3030, 0x1, 0x2, 0x3, 0};
    regs.rax = 0xAAAA000080000008;
    fake_vc::Outcome o = fake_vc::run({0x0F, 0xA2}, regs, SVM_EXIT_CPUID);
    EXPECT_EQ(o.regs.rax, 0x3030u);   // zero-extended
    EXPECT_EQ(o.regs.rdx, 0x3u);
    EXPECT_TRUE(hv.exits.empty());
}

TEST_F(VcHandler, RdtscAndRdtscp) {
    hv.tsc = 0x1122334455667788;
    hv.tsc_aux = 3;
    regs.rcx = 0xFFFF;
    fake_vc::Outcome o = fake_vc::run({0x0F, 0x31}, regs, SVM_EXIT_RDTSC);
    // The 64-bit counter is split as the instruction does it: 0x1122334455667788 gives 0x55667788
    // in RAX and 0x11223344 in RDX. RDTSC leaves RCX alone, while RDTSCP below puts tsc_aux into
    // it.
    EXPECT_EQ(o.regs.rax, 0x55667788u);
    EXPECT_EQ(o.regs.rdx, 0x11223344u);
    EXPECT_EQ(o.regs.rcx, 0xFFFFu);
    o = fake_vc::run({0x0F, 0x01, 0xF9}, regs, SVM_EXIT_RDTSCP);
    EXPECT_EQ(o.regs.rax, 0x55667788u);
    EXPECT_EQ(o.regs.rcx, 3u);
    ASSERT_EQ(hv.exits.size(), 2u);
    EXPECT_EQ(hv.exits[1].exit_code, SVM_EXIT_RDTSCP);
}

// What the full handler refuses ends the guest with (0, 0).  Called directly
// with a frame: the termination halts, which the entry stub cannot unwind.
TEST_F(VcHandler, RefusalsTerminate) {
    struct Case {
        const char* what;
        Bytes insn;
        u64 exit_code;
        // Installs a hook that alters the GHCB answer. It is null where the instruction bytes or
        // the exit code alone must cause the refusal.
        std::function<void(fake_hv::Hypervisor&)> hostile;
    };
    const Case cases[] = {
        {"MSR exit", {0x0F, 0x32}, SVM_EXIT_MSR, nullptr},
        {"exception exit 0x40", {0x90}, 0x40, nullptr},
        {"exception exit 0x5F", {0x90}, 0x5F, nullptr},
        {"RDTSCP with another ModRM", {0x0F, 0x01, 0xF8}, SVM_EXIT_RDTSCP, nullptr},
        {"CPUID exit on another opcode", {0x0F, 0x31}, SVM_EXIT_CPUID, nullptr},
        {"IOIO exit on a non-I/O opcode", {0x90}, SVM_EXIT_IOIO, nullptr},
        // Fourteen prefixes and an escape: the opcode lies past 15 bytes.
        {"undecodable bytes", {0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x0F},
         SVM_EXIT_IOIO, nullptr},
        {"IN answered without rax", {0xEC}, SVM_EXIT_IOIO,
         [](fake_hv::Hypervisor& h) { h.tamper_ghcb = [](ghcb* g) { g->save.valid_bitmap[0] = 0; }; }},
        {"hypervisor error", {0xEE}, SVM_EXIT_IOIO,
         [](fake_hv::Hypervisor& h) { h.tamper_ghcb = [](ghcb* g) { g->save.sw_exit_info_1 = 2; }; }},
        {"requested #GP", {0xEE}, SVM_EXIT_IOIO,
         [](fake_hv::Hypervisor& h) {
             h.tamper_ghcb = [](ghcb* g) {
                 g->save.sw_exit_info_1 = 1;
                 // An event request in the SVM injection format: bit 31 marks it valid, bit 11
                 // says an error code comes with it, type 3 in bits 8 to 10 is an exception and
                 // vector 0x0D is #GP. This handler ends the guest instead of passing the
                 // exception on.
                 g->save.sw_exit_info_2 = 0x80000B0D;
             };
         }},
        {"RDTSC without rdx", {0x0F, 0x31}, SVM_EXIT_RDTSC,
         [](fake_hv::Hypervisor& h) { h.tamper_ghcb = [](ghcb* g) { g->save.valid_bitmap[1] = 0; }; }},
        {"CPUID without rbx", {0x0F, 0xA2}, SVM_EXIT_CPUID,
         [](fake_hv::Hypervisor& h) {
             // The valid bitmap is two 64-bit words, and the RBX bit lies in the second, hence the
             // - 64. Clearing that bit alone leaves the other registers valid, so the refusal must
             // come from the check on RBX.
             h.tamper_ghcb = [](ghcb* g) { g->save.valid_bitmap[1] &= ~(1ull << (GHCB_RBX - 64)); };
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Hooks would otherwise carry over to the next row and make it terminate for the wrong
        // reason.
        hv.tamper_ghcb = nullptr;
        if (c.hostile) c.hostile(hv);
        // Padding with NOPs keeps a decoder that fetches the full 15 bytes of a longest
        // instruction inside the buffer, even for a one-byte case.
        std::vector<uint8_t> code(64, 0x90);
        std::copy(c.insn.begin(), c.insn.end(), code.begin());
        pt_regs frame = {};
        frame.ip = reinterpret_cast<u64>(code.data());
        frame.dx = 0x80;
        EXPECT_EQ(terminated_by([&] { vc_handler_stage2(&frame, c.exit_code); }),
                  (fake_hv::Termination{0, 0, false, 0}));
        EXPECT_EQ(frame.ip, reinterpret_cast<u64>(code.data()));   // not moved
    }
}

TEST_F(VcHandler, SetUpFailureTerminates) {
    // Marks the page-table pool as used up, so the GHCB set-up done on the first #VC cannot get a
    // page from it. The instruction is a plain IN AL,DX, which the handler accepts otherwise, so
    // the termination comes from the set-up.
    pgt_pool.offset = pgt_pool.size;
    pt_regs frame = {};
    const u8 in[16] = {0xEC};
    frame.ip = reinterpret_cast<u64>(in);
    EXPECT_EQ(terminated_by([&] { vc_handler_stage2(&frame, SVM_EXIT_IOIO); }),
              (fake_hv::Termination{0, 0, false, 0}));
}

// The first 64-bit handler: CPUID only, through the table or the MSR
// protocol, with SEV's leaf checked.  Its #VC comes through the early
// table's entry stub; the refusals, which halt, get a frame directly (a
// halt cannot unwind through the stub).
class VcNoGhcb : public SevTest {
protected:
    u8 code[16] = {0x0F, 0xA2};
    pt_regs frame{};
    // Registers CPUID leaves alone, each with its own value.
    fake_vc::Registers regs{};
    void SetUp() override {
        SevTest::SetUp();
        frame = {};
        frame.ip = reinterpret_cast<u64>(code);
        regs = {};
        regs.rsi = 0x5151515151515151;
        regs.rdi = 0xD1D1D1D1D1D1D1D1;
        regs.rbp = 0xB9B9B9B9B9B9B9B9;
        regs.r8 = 0x0808080808080808;
        regs.r9 = 0x0909090909090909;
        regs.r10 = 0x1010101010101010;
        regs.r11 = 0x1111111111111111;
        regs.r12 = 0x1212121212121212;
        regs.r13 = 0x1313131313131313;
        regs.r14 = 0x1414141414141414;
        regs.r15 = 0x1515151515151515;
    }
    // RAX to RDX are left out because CPUID overwrites them. As the other registers hold distinct
    // values, a stub that restores two of them in swapped order fails here as well as one that
    // loses a value.
    void expect_others_kept(const fake_vc::Registers& r) const {
        EXPECT_EQ(r.rsi, regs.rsi);
        EXPECT_EQ(r.rdi, regs.rdi);
        EXPECT_EQ(r.rbp, regs.rbp);
        const u64 got[] = {r.r8, r.r9, r.r10, r.r11, r.r12, r.r13, r.r14, r.r15};
        const u64 want[] = {regs.r8, regs.r9, regs.r10, regs.r11, regs.r12, regs.r13, regs.r14, regs.r15};
        for (int i = 0; i < 8; i++) EXPECT_EQ(got[i], want[i]) << "r" << 8 + i;
    }
};

TEST_F(VcNoGhcb, CpuidThroughTheMsrProtocol) {
    // The highest extended leaf, 0x80000021, lies above SEV's leaf 0x8000001F, so the early
    // handler's range check passes. The Refusals test below uses 0x8000001E, one too low.
    fake_hw::cpuid_answers[{0x80000000, 0}] = {0x80000021, 0x68747541, 0x444D4163, 0x69746E65};
    regs.rax = 0xFFFFFFFF80000000;
    regs.rbx = 0xFFFFFFFFFFFFFFFF;
    regs.rcx = 3;
    regs.rdx = 0xFFFFFFFFFFFFFFFF;
    fake_vc::Outcome o = fake_vc::run({0x0F, 0xA2}, regs, SVM_EXIT_CPUID, fake_vc::Table::Early);
    EXPECT_EQ(o.deliveries, 1u);
    EXPECT_EQ(o.regs.rax, 0x80000021u);   // zero-extended
    EXPECT_EQ(o.regs.rbx, 0x68747541u);
    EXPECT_EQ(o.regs.rcx, 0x444D4163u);
    EXPECT_EQ(o.regs.rdx, 0x69746E65u);
    expect_others_kept(o.regs);
    // Four requests of the MSR protocol, one per register; no GHCB page.
    EXPECT_EQ(hv.msr_requests.size(), 4u);
    EXPECT_TRUE(hv.exits.empty());
    EXPECT_EQ(ghcb_ptr, nullptr);
}

TEST_F(VcNoGhcb, CpuidThroughTheTable) {
    snp_cpuid_copy.count = 1;
    // Bit 1 of EAX is the SEV bit, and 0x1000F has it set, so the early handler's check of this
    // leaf passes.
    snp_cpuid_copy.fn[0] = {0x8000001F, 0, 0, 0, 0x1000F, 0x33, 0x44, 0x55, 0};
    regs.rax = 0x8000001F;
    fake_vc::Outcome o = fake_vc::run({0x0F, 0xA2}, regs, SVM_EXIT_CPUID, fake_vc::Table::Early);
    EXPECT_EQ(o.deliveries, 1u);
    EXPECT_EQ(o.regs.rax, 0x1000Fu);
    EXPECT_EQ(o.regs.rbx, 0x33u);
    EXPECT_EQ(o.regs.rcx, 0x44u);
    EXPECT_EQ(o.regs.rdx, 0x55u);
    expect_others_kept(o.regs);
    EXPECT_EQ(fake_hw::vmgexit_count, 0u);
    EXPECT_EQ(ghcb_ptr, nullptr);
}

TEST_F(VcNoGhcb, Refusals) {
    struct Case {
        const char* what;
        u64 exit_code;
        u8 b0, b1;
        u64 fn;
        std::function<void()> prepare;
    };
    const Case cases[] = {
        {"not a CPUID exit", SVM_EXIT_RDTSC, 0x0F, 0xA2, 0, nullptr},
        {"not a CPUID instruction", SVM_EXIT_CPUID, 0x0F, 0x31, 0, nullptr},
        {"extended range below SEV's leaf", SVM_EXIT_CPUID, 0x0F, 0xA2, 0x80000000,
         [] { fake_hw::cpuid_answers[{0x80000000, 0}] = {0x8000001E, 0, 0, 0}; }},
        {"SEV's leaf without SEV", SVM_EXIT_CPUID, 0x0F, 0xA2, 0x8000001F,
         [] { fake_hw::cpuid_answers[{0x8000001F, 0}] = {0x1, 0x33, 0, 0}; }},
        {"sub-leaf the MSR protocol cannot carry", SVM_EXIT_CPUID, 0x0F, 0xA2, 0x7, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Restores the CPUID answers that an earlier row's prepare may have overwritten, so it has
        // to run before this row's prepare.
        fake_hv::cpu_with_sev(CBIT);
        if (c.prepare) c.prepare();
        code[0] = c.b0;
        code[1] = c.b1;
        frame.ip = reinterpret_cast<u64>(code);
        frame.ax = c.fn;
        // The MSR protocol sends a leaf without a sub-leaf, so leaf 7 with sub-leaf 1 cannot be
        // asked for. The other rows need 0 written back, because the frame is reused.
        frame.cx = c.fn == 0x7 ? 1 : 0;
        EXPECT_EQ(terminated_by([&] { do_vc_no_ghcb(&frame, c.exit_code); }),
                  (fake_hv::Termination{0, 0, false, 0}));
        EXPECT_EQ(frame.ip, reinterpret_cast<u64>(code));
    }
}

// SEV's leaf without the SEV bit ends the first handler but passes the full
// one (which checks no ranges).
TEST_F(VcNoGhcb, SevLeafCheckedOnlyByTheEarlyHandlers) {
    // EAX = 1 has bit 0 set but bit 1, the SEV bit, clear. The same answer ends the guest in
    // do_vc_no_ghcb and is returned unchanged by the handler run through the default table.
    fake_hw::cpuid_answers[{0x8000001F, 0}] = {0x1, 0x33, 0, 0};
    frame.ax = 0x8000001F;
    EXPECT_EQ(terminated_by([&] { do_vc_no_ghcb(&frame, SVM_EXIT_CPUID); }), (fake_hv::Termination{0, 0, false, 0}));
    fake_vc::Registers r{};
    r.rax = 0x8000001F;
    fake_vc::Outcome o = fake_vc::run({0x0F, 0xA2}, r, SVM_EXIT_CPUID);
    EXPECT_EQ(o.regs.rax, 0x1u);
}

}  // namespace
