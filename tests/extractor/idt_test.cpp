/*
 * Checks the exception table through its life: the stage one load, the stage two load and the
 * empty table before handoff. Each test starts from a zeroed boot_idt and no SEV status, calls the
 * loaders, then compares the gates in memory with the table register recorded by the fake
 * hardware.
 */
#include <cstring>

#include "confidential/sev.h"
#include "extractor/idt.h"
#include "host/extractor_fixture.h"
#include "host/hw_fake_paging.h"

namespace {

class Idt : public testing_support::ExtractorTest {
protected:
    void SetUp() override {
        ExtractorTest::SetUp();
        std::memset(boot_idt, 0, sizeof boot_idt);
        sev_status = 0;
        early_nmi_count = 0;
    }
    // A gate stores its handler address in three pieces. For 0x123456789ABCDEF0 they are 0xDEF0,
    // 0x9ABC and 0x12345678.
    static u64 target(const gate_struct& g) {
        return g.offset_low | (u64(g.offset_middle) << 16) | (u64(g.offset_high) << 32);
    }
    // Bit 15 is the present bit; the type byte 0x8F in GateBytes sits in the upper half of this
    // word and has it set.
    static bool present(unsigned v) { return boot_idt[v].bits & 0x8000; }
};

TEST_F(Idt, GateBytes) {
    gate_struct g = make_trap_gate(0x123456789ABCDEF0ull);
    const u8 want[16] = {0xF0, 0xDE, 0x10, 0x00, 0x00, 0x8F, 0xBC, 0x9A, 0x78, 0x56, 0x34, 0x12, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(&g, want, 16), 0);
}

TEST_F(Idt, StageOneInstallsOnlyTheVcGate) {
    idt_load_stage1();
    for (unsigned v = 0; v < IDT_ENTRIES; v++) EXPECT_EQ(present(v), v == X86_TRAP_VC) << v;
    EXPECT_EQ(target(boot_idt[X86_TRAP_VC]), reinterpret_cast<u64>(&vc_entry_stub_stage1));
    // The limit is the table size less one: 32 gates of 16 bytes give 512 - 1 = 0x1FF.
    EXPECT_EQ(fake_hw::idtr.limit, 0x1FF);
    EXPECT_EQ(fake_hw::idtr.base, reinterpret_cast<u64>(boot_idt));
}

TEST_F(Idt, StageTwoWithoutSevEsClearsTheVcGate) {
    idt_load_stage1();
    idt_load_stage2();
    EXPECT_TRUE(present(X86_TRAP_PF));
    EXPECT_TRUE(present(X86_TRAP_NMI));
    EXPECT_EQ(target(boot_idt[X86_TRAP_PF]), reinterpret_cast<u64>(&pf_entry_stub));
    EXPECT_EQ(target(boot_idt[X86_TRAP_NMI]), reinterpret_cast<u64>(&nmi_entry_stub));
    const gate_struct zero{};
    // Stage one had filled this gate, so stage two must wipe it actively rather than just skip it.
    EXPECT_EQ(std::memcmp(&boot_idt[X86_TRAP_VC], &zero, sizeof zero), 0);
    EXPECT_EQ(fake_hw::idt_loads, 2u);
}

TEST_F(Idt, StageTwoWithSevEsKeepsAVcGate) {
    sev_status = SEV_STATUS_ENABLED | SEV_STATUS_ES_ENABLED;
    idt_load_stage2();
    EXPECT_EQ(target(boot_idt[X86_TRAP_VC]), reinterpret_cast<u64>(&vc_entry_stub_stage2));
}

TEST_F(Idt, TeardownLoadsAnEmptyTable) {
    idt_load_stage2();
    idt_teardown_before_handoff();
    EXPECT_EQ(fake_hw::idtr.limit, 0);
    EXPECT_EQ(fake_hw::idtr.base, 0u);
}

TEST_F(Idt, NmisAreCounted) {
    pt_regs regs{};
    for (int i = 0; i < 3; i++) early_nmi_count_inc(&regs, 0);
    EXPECT_EQ(early_nmi_count, 3u);
}

}  // namespace
