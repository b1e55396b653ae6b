// The 32-bit #VC handler of the entry and its exception table, and the
// CPUID request it makes through the GHCB MSR protocol, run unchanged
// against the simulated hypervisor.
#include <sys/mman.h>

#include <cstring>
#include <optional>
#include <vector>

#include "code32_fixture.h"

extern "C" const char etext[], _end[];   // the program's code ends, its data follow

namespace {

using namespace code32_testing;
using fake_cpu32::End;

constexpr uint64_t TERMINATE = 0x100;   // termination request, reason set 0, code 0

uint64_t cpuid_request(uint32_t fn, uint32_t reg) { return uint64_t(fn) << 32 | reg << 30 | 0x004; }

// ---- The CPUID request ----

TEST_F(Code32Test, CpuidRequestAcceptsOnlyItsAnswerCode) {
    struct Case {
        const char* what;
        uint32_t low;   // bits 0-31 of the answer; bits 32-63 carry the value
        bool accepted;
    };
    const Case cases[] = {
        {"answer code 0x005", 0x005, true},
        {"bits 30-31 set: not compared with the request", 0xC0000005, true},
        {"bit 30 set", 0x40000005, true},
        {"bit 12 set", 0x00001005, false},
        {"bit 29 set", 0x20000005, false},
        {"bits 12-29 all set", 0x3FFFF005, false},
        {"the request code echoed", 0x004, false},
        {"code 0x105", 0x105, false},
        {"code 0x805", 0x805, false},
        {"code 0", 0x000, false},
    };
    const uint32_t fn = 0x8000001F;
    for (const Case& c : cases) {
        for (uint32_t reg = 0; reg < 4; reg++) {
            SCOPED_TRACE(testing::Message() << c.what << ", register " << reg);
            hv.msr_requests.clear();
            fake_hw::msr_writes.clear();
            const uint32_t value = 0xA5A50000 | reg;
            hv.tamper_msr = [&](uint64_t, uint64_t* answer) { *answer = uint64_t(value) << 32 | c.low; };
            fake_cpu32::Outcome o = run(&msr_cpuid_request32, keeping(reg, 0, fn));
            expect_returned_keeping(o);
            // One request: register index in bits 30-31, the function in
            // bits 32-63, written to the GHCB MSR.
            EXPECT_EQ(hv.msr_requests, std::vector<uint64_t>{cpuid_request(fn, reg)});
            ASSERT_EQ(fake_hw::msr_writes.size(), 1u);
            EXPECT_EQ(fake_hw::msr_writes[0].first, MSR_SEV_ES_GHCB);
            if (c.accepted) {
                EXPECT_EQ(o.regs.eax, 0u);
                EXPECT_EQ(o.regs.edx, value);
            } else {
                EXPECT_EQ(o.regs.eax, 0xFFFFFFFFu);
            }
        }
    }
}

// ---- The exception table ----

// Host memory below 4 GiB for the code to write into.
class LowPage {
public:
    LowPage() {
        bytes_ = static_cast<uint8_t*>(
            mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0));
        std::memset(bytes_, 0xAA, 4096);
        fake_cpu32::add_memory(bytes_, 4096);
    }
    ~LowPage() { munmap(bytes_, 4096); }
    uint8_t* bytes() { return bytes_; }

private:
    uint8_t* bytes_;
};

TEST_F(Code32Test, SetGateWritesAPresentInterruptGateOfTheCodeSegment) {
    struct Case {
        uint32_t handler, vector;
    };
    const Case cases[] = {{0x12345678, 29}, {0xFFFF0001, 0}, {0x0000FFFF, 31}, {0x80000000, 7}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.vector);
        LowPage page;
        uint8_t* table = page.bytes() + 8;
        fake_cpu32::Outcome o = run(&idt32_set_gate, keeping(c.handler, fake_cpu32::addr32(table), c.vector));
        expect_returned_keeping(o);
        EXPECT_EQ(o.regs.ecx, fake_cpu32::addr32(table));
        // Handler bits 0-15, selector 8, present 32-bit interrupt gate of
        // privilege 0, handler bits 16-31.
        const uint8_t gate[8] = {uint8_t(c.handler), uint8_t(c.handler >> 8), 0x08, 0x00, 0x00, 0x8E,
                                 uint8_t(c.handler >> 16), uint8_t(c.handler >> 24)};
        for (uint32_t i = 0; i < 4096; i++) {
            uint32_t at = i - 8 - c.vector * 8;
            uint8_t expect = at < 8 ? gate[at] : 0xAA;
            ASSERT_EQ(page.bytes()[i], expect) << "byte " << i;
        }
    }
}

class Vc32 : public Code32Test {
protected:
    hw::table_pointer idtr{};

    void SetUp() override {
        Code32Test::SetUp();
        fake_cpu32::Outcome o = run(&idt32_load_vc, keeping());
        expect_returned_keeping(o);
        ASSERT_EQ(fake_hw::idt_loads, 1u);
        idtr = fake_hw::idtr;
    }
    // CPUID at the harness's site, with the #VC it raises in an SEV-ES
    // guest (ECX: a sub-leaf that the MSR protocol cannot carry).
    fake_cpu32::Outcome cpuid(uint32_t fn, fake_cpu32::Options options = {}) {
        options.cpuid = fake_cpu32::Cpuid::vc;
        fake_cpu32::Registers in = keeping(fn, 5, 0xD0D0D0D0);
        in.eflags = DF;
        return fake_cpu32::call(fake_cpu32::cpuid_site(), in, options);
    }
};

TEST_F(Vc32, LoadVcLoadsThirtyTwoGatesWithOnlyTheVcGate) {
    EXPECT_EQ(idtr.limit, 255);
    // The table lies in the image's data.
    ASSERT_GE(idtr.base, reinterpret_cast<uintptr_t>(etext));
    ASSERT_LE(idtr.base + 256, reinterpret_cast<uintptr_t>(_end));
    const uint8_t* table = reinterpret_cast<const uint8_t*>(idtr.base);
    for (unsigned v = 0; v < 32; v++) {
        uint64_t gate;
        std::memcpy(&gate, table + v * 8, 8);
        if (v != 29) {
            EXPECT_EQ(gate, 0u) << "gate " << v;
            continue;
        }
        EXPECT_EQ((gate >> 16) & 0xFFFF, 0x08u);
        EXPECT_EQ((gate >> 32) & 0xFFFF, 0x8E00u);
        EXPECT_NE((gate & 0xFFFF) | ((gate >> 32) & 0xFFFF0000), 0u);
    }
    // Loaded again: the same table (its address found at run time).
    expect_returned_keeping(run(&idt32_load_vc, keeping()));
    EXPECT_EQ(fake_hw::idtr.base, idtr.base);
}

// Each register fetched in turn for the function in EAX, the answers over
// the saved registers, and IRET to the instruction after CPUID with the
// interrupted flags and stack.
TEST_F(Vc32, CpuidIsAnsweredRegisterByRegister) {
    struct Case {
        const char* what;
        uint32_t fn;
        fake_hw::CpuidAnswer answer;
    };
    const Case cases[] = {
        {"basic leaf", 0x1, {0x000A0F11, 0x01020800, 0x7EFAF203, 0x178BFBFF}},
        {"highest extended leaf exactly 0x8000001F", 0x80000000, {0x8000001F, 0x68747541, 0x444D4163, 0x69746E65}},
        {"highest extended leaf above", 0x80000000, {0x80000028, 1, 2, 3}},
        {"SEV leaf with SEV", 0x8000001F, {0x00000002, 0x73, 0, 0}},
        {"a leaf past SEV's, not checked", 0x80000021, {0, 0xFFFFFFFF, 0x80000000, 0x12345678}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        hv.msr_requests.clear();
        fake_hw::cpuid_answers[{c.fn, 0}] = c.answer;
        fake_cpu32::Outcome o = cpuid(c.fn);
        ASSERT_EQ(o.end, End::returned) << o.fault;
        EXPECT_EQ(o.vc_deliveries, 1u);
        EXPECT_EQ(o.regs.eax, c.answer.eax);
        EXPECT_EQ(o.regs.ebx, c.answer.ebx);
        EXPECT_EQ(o.regs.ecx, c.answer.ecx);
        EXPECT_EQ(o.regs.edx, c.answer.edx);
        EXPECT_EQ(o.regs.esi, KEEP_ESI);
        EXPECT_EQ(o.regs.edi, KEEP_EDI);
        EXPECT_EQ(o.regs.ebp, KEEP_EBP);
        EXPECT_EQ(o.regs.esp, fake_cpu32::initial_esp() + 4);
        EXPECT_EQ(o.regs.eflags, 0x2u | DF);
        EXPECT_EQ(hv.msr_requests, (std::vector<uint64_t>{cpuid_request(c.fn, 0), cpuid_request(c.fn, 1),
                                                          cpuid_request(c.fn, 2), cpuid_request(c.fn, 3)}));
        EXPECT_FALSE(hv.terminated);
    }
}

// Every refusal ends the guest with reason (0, 0) through the MSR, after
// the requests made until then.
TEST_F(Vc32, RefusalsEndTheGuest) {
    struct Case {
        const char* what;
        uint32_t exit_code, fn;
        fake_hw::CpuidAnswer answer;
        int refused_fetch;       // register whose answer is refused, or -1
        uint32_t refused_low;    // bits 0-31 of that answer
        uint32_t requests;       // CPUID requests before the termination
    };
    const Case cases[] = {
        {"exit code 0x7B (I/O), not CPUID", 0x7B, 0x1, {}, -1, 0, 0},
        {"exit code 0x172", 0x172, 0x1, {}, -1, 0, 0},
        {"exit code 0", 0, 0x1, {}, -1, 0, 0},
        {"EAX answered with code 0x006", 0x72, 0x1, {}, 0, 0x006, 1},
        {"EBX answered with the request code", 0x72, 0x1, {}, 1, 0x40000004, 2},
        {"ECX answered with bit 12 set", 0x72, 0x1, {}, 2, 0x80001005, 3},
        {"EDX answered with bit 29 set", 0x72, 0x1, {}, 3, 0xE0000005, 4},
        {"highest extended leaf 0x8000001E", 0x72, 0x80000000, {0x8000001E, 0, 0, 0}, -1, 0, 4},
        {"highest extended leaf 0", 0x72, 0x80000000, {0, 0, 0, 0}, -1, 0, 4},
        {"SEV leaf without SEV", 0x72, 0x8000001F, {0x1000D, 0x73, 0, 0}, -1, 0, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        hv.msr_requests.clear();
        hv.terminated.reset();
        fake_hw::cpuid_answers[{c.fn, 0}] = c.answer;
        hv.tamper_msr = [&](uint64_t request, uint64_t* answer) {
            if ((request & 0xFFF) == 0x004 && static_cast<int>((request >> 30) & 3) == c.refused_fetch)
                *answer = (*answer & 0xFFFFFFFF00000000ull) | c.refused_low;
        };
        fake_cpu32::Options options;
        options.vc_exit_code = c.exit_code;
        fake_cpu32::Outcome o = cpuid(c.fn, options);
        EXPECT_EQ(o.end, End::halted) << o.fault;
        std::vector<uint64_t> expect;
        for (uint32_t reg = 0; reg < c.requests; reg++) expect.push_back(cpuid_request(c.fn, reg));
        expect.push_back(TERMINATE);
        EXPECT_EQ(hv.msr_requests, expect);
        EXPECT_EQ(hv.terminated, (fake_hv::Termination{0, 0, false, 0}));
    }
}

// A guest woken from the halt asks for the termination again, writing the
// request anew each time whatever the hypervisor left in the MSR.
TEST_F(Vc32, TheTerminationIsRepeatedAfterAWakeUp) {
    struct Case {
        const char* what;
        std::optional<uint64_t> left;   // what the hypervisor leaves, if not its own choice
    };
    const Case cases[] = {
        {"the hypervisor's own leftover", std::nullopt},
        {"a CPUID answer left", uint64_t(0x8000001F) << 32 | 0x005},
        {"a termination with another reason left", TERMINATE | 1 << 12 | 2 << 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        hv.msr_requests.clear();
        hv.terminated.reset();
        fake_hw::msr_writes.clear();
        fake_hw::vmgexit_count = 0;
        hv.tamper_msr = [&](uint64_t, uint64_t* answer) {
            if (c.left) *answer = *c.left;
        };
        fake_cpu32::Options options;
        options.vc_exit_code = 0x7B;
        options.halts_to_resume = 2;
        fake_cpu32::Outcome o = cpuid(0x1, options);
        EXPECT_EQ(o.end, End::halted) << o.fault;
        EXPECT_EQ(o.halts, 3u);
        const std::pair<uint32_t, uint64_t> write{MSR_SEV_ES_GHCB, TERMINATE};
        EXPECT_EQ(fake_hw::msr_writes, (std::vector<std::pair<uint32_t, uint64_t>>{write, write, write}));
        EXPECT_EQ(hv.msr_requests, (std::vector<uint64_t>{TERMINATE, TERMINATE, TERMINATE}));
        EXPECT_EQ(fake_hw::vmgexit_count, 3u);
        EXPECT_EQ(hv.terminated, (fake_hv::Termination{0, 0, false, 0}));
        // What the hypervisor left is there once the guest halts for good.
        EXPECT_NE(fake_hw::msrs[MSR_SEV_ES_GHCB], TERMINATE);
    }
}

}  // namespace
