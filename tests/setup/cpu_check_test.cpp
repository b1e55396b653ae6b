// The CPU check against fake processors: levels, missing features and the
// vendor fix-ups.
#include <cstring>
#include <string>

#include "setup/setup_fixture.h"

namespace {

using setup_testing::SetupTest;

constexpr uint32_t EFLAGS_AC = 1u << 18, EFLAGS_ID = 1u << 21;
constexpr uint32_t LM = 1u << 29;
// Bits 0, 5, 6, 8, 15, 24, 25 and 26 of leaf 1's EDX: fpu, msr, pae, cx8, cmov, fxsr, sse and
// sse2, the order in which missing ones are listed.
constexpr uint32_t WORD0_REQUIRED = 0x07008161;
constexpr uint32_t SSE_SSE2 = (1u << 25) | (1u << 26);
constexpr const char* FEATURES_HEAD = "This kernel requires the following features not present on the CPU:\r\n";

// A processor with CPUID leaves 0, 1, 0x80000000 and 0x80000001.
void processor(const char* vendor, uint32_t family, uint32_t model, uint32_t edx1, uint32_t edx_ext) {
    fake_hw::flags_writable = EFLAGS_ID | EFLAGS_AC;
    fake_hw::CpuidAnswer a{1, 0, 0, 0};
    // CPUID returns the vendor text in the order EBX, EDX, ECX, so vendor must have twelve
    // characters.
    std::memcpy(&a.ebx, vendor, 4);
    std::memcpy(&a.edx, vendor + 4, 4);
    std::memcpy(&a.ecx, vendor + 8, 4);
    fake_hw::cpuid_answers[{0, 0}] = a;
    // The model is split: low four bits at bit 4, the rest at bit 16. Family 6, model 0x3A gives
    // 0x000306A0. The family has to fit in four bits, as no extended family is encoded.
    uint32_t eax = ((family & 0xF) << 8) | ((model & 0xF) << 4) | ((model >> 4) << 16);
    fake_hw::cpuid_answers[{1, 0}] = {eax, 0, 0, edx1};
    fake_hw::cpuid_answers[{0x80000000, 0}] = {0x80000001, 0, 0, 0};
    fake_hw::cpuid_answers[{0x80000001, 0}] = {0, 0, 0, edx_ext};
}

// A reference into the live answers: the MSR hooks below change it, and the next CPUID read sees
// the change.
uint32_t& leaf1_edx() { return fake_hw::cpuid_answers[{1, 0}].edx; }

TEST_F(SetupTest, FitProcessorPasses) {
    processor("GenuineIntel", 6, 0x3A, WORD0_REQUIRED, LM);
    EXPECT_EQ(setup_validate_cpu(), 0);
    EXPECT_EQ(fake_pc::teletype, "");
    EXPECT_EQ(setup_cpu.level, 64);
    EXPECT_EQ(setup_cpu.family, 6);
    EXPECT_EQ(setup_cpu.model, 0x3A);
    EXPECT_STREQ(setup_cpu_vendor, "GenuineIntel");
    // With nothing missing, no vendor fix-up touches an MSR.
    EXPECT_TRUE(fake_pc::msr_writes.empty());
}

TEST_F(SetupTest, CpuFeatureWordsComeFromTheirLeaves) {
    processor("AuthenticAMD", 15, 0x6B, WORD0_REQUIRED, LM);
    // Leaves 0 and 0x80000000 announce the highest leaf of their range. The helper stops at 1 and
    // 0x80000001, so both are raised to make leaves 7 and 0x8000001F count.
    fake_hw::cpuid_answers[{0, 0}].eax = 7;
    fake_hw::cpuid_answers[{1, 0}].ecx = 0x11;
    fake_hw::cpuid_answers[{7, 0}] = {0, 0, 0x77, 0};
    fake_hw::cpuid_answers[{0x80000000, 0}] = {0x8000001F, 0, 0, 0};
    fake_hw::cpuid_answers[{0x80000001, 0}].ecx = 0x66;
    // Feature 260 is word 8, bit 4 (8 * 32 + 4), so EBX bit 31 has to be moved and not copied in
    // place.
    fake_hw::cpuid_answers[{0x8000001F, 0}] = {0, 1u << 31, 0, 0};
    setup_get_cpuflags();
    EXPECT_EQ(setup_cpu.words[0], WORD0_REQUIRED);
    EXPECT_EQ(setup_cpu.words[1], LM);
    EXPECT_EQ(setup_cpu.words[4], 0x11u);
    EXPECT_EQ(setup_cpu.words[6], 0x66u);
    EXPECT_EQ(setup_cpu.words[8], 1u << 4);  // feature 260
    EXPECT_EQ(setup_cpu.words[16], 0x77u);
    EXPECT_EQ(setup_cpu.model, 0x6B);  // extended model counts from family 6 on
    // Gathered once.
    size_t reads = fake_hw::cpuid_count;
    setup_get_cpuflags();
    EXPECT_EQ(fake_hw::cpuid_count, reads);
}

TEST_F(SetupTest, X87UnitTrappingIsSwitchedOnBeforeTheProbe) {
    processor("GenuineIntel", 6, 1, WORD0_REQUIRED, LM);
    // With EM or TS set, an x87 instruction traps. Both must be cleared before the probe, and the
    // remaining bit 0x10 must survive.
    fake_hw::cr0 = 0x10 | (1u << 2) | (1u << 3);  // EM and TS set
    setup_get_cpuflags();
    EXPECT_EQ(fake_hw::cr0, 0x10u);
    EXPECT_EQ(fake_hw::fpu_traps, 0u);
}

TEST_F(SetupTest, LevelMessages) {
    struct Case {
        uint32_t flags_writable;  // without ID: no CPUID
        uint32_t family;
        const char* detected;
    };
    const Case cases[] = {
        {0, 0, "i386"},                      // neither AC nor ID toggles
        {EFLAGS_AC, 0, "i486"},              // AC toggles, no CPUID
        {EFLAGS_AC | EFLAGS_ID, 5, "i586"},
        {EFLAGS_AC | EFLAGS_ID, 6, "i686"},
        {EFLAGS_AC | EFLAGS_ID, 15, "i686"},  // family 15 without long mode
    };
    for (const Case& c : cases) {
        setup_testing::reset_setup();
        // No long mode in the extended leaf, so the level stays below 64 and each case is refused
        // by level, before features matter.
        processor("GenuineIntel", c.family, 1, WORD0_REQUIRED, 0);
        // Replaces the helper's setting, which lets both flags toggle. The CPUID answers stay in
        // place even for the cases that must not read them.
        fake_hw::flags_writable = c.flags_writable;
        EXPECT_EQ(setup_validate_cpu(), -1);
        EXPECT_EQ(fake_pc::teletype, std::string("This kernel requires an x86-64 CPU, but only detected an ") +
                                         c.detected + " CPU.\r\n");
        if (!(c.flags_writable & EFLAGS_ID)) {
            // Leaf 1 offers all the required bits, so a lone bit 0 shows that CPUID was not used.
            EXPECT_EQ(setup_cpu.words[0], 1u) << "only the x87 probe sets anything";
            for (int i = 1; i < SETUP_NCAPINTS; i++) EXPECT_EQ(setup_cpu.words[i], 0u);
        }
    }
}

// A fix-up is tried only when the vendor, the model and the exact set of missing features fit.
// These cases each miss one of the conditions, so the list is printed and no MSR is written.
TEST_F(SetupTest, MissingFeatureLists) {
    struct Case {
        const char* vendor;
        uint32_t model;
        uint32_t edx1;
        const char* list;
    };
    const Case cases[] = {
        {"GenuineIntel", 6, WORD0_REQUIRED & ~(1u << 26), "sse2 "},
        {"GenuineIntel", 6, WORD0_REQUIRED & ~(1u << 6), "pae "},   // Intel: no fix-up
        {"CentaurHauls", 5, WORD0_REQUIRED & ~(1u << 8), "cx8 "},   // Centaur before model 6: none
        {"CentaurHauls", 6, WORD0_REQUIRED & ~((1u << 8) | (1u << 6)), "pae cx8 "},  // more than cx8: none
        {"AuthenticAMD", 6, WORD0_REQUIRED & ~((1u << 25) | (1u << 5)), "msr sse "},  // more than SSE: none
        {"GenuineIntel", 6, WORD0_REQUIRED & ~((1u << 15) | (1u << 24)), "cmov fxsr "},
        {"GenuineIntel", 6, 0, "fpu msr pae cx8 cmov fxsr sse sse2 "},
    };
    for (const Case& c : cases) {
        setup_testing::reset_setup();
        // Otherwise the x87 probe would set bit 0 by itself, and the last case could not list
        // "fpu".
        fake_hw::fpu_present = false;
        processor(c.vendor, 6, c.model, c.edx1, LM);
        EXPECT_EQ(setup_validate_cpu(), -1);
        EXPECT_EQ(fake_pc::teletype, std::string(FEATURES_HEAD) + c.list + "\r\n") << c.list;
        EXPECT_TRUE(fake_pc::msr_writes.empty()) << c.list;
    }
}

TEST_F(SetupTest, AmdWhoseSseIsSwitchedOffGetsItBack) {
    processor("AuthenticAMD", 15, 0x2F, WORD0_REQUIRED & ~SSE_SSE2, LM);
    fake_pc::msrs[0xC0010015] = 0x8010;
    // The SSE bits appear in CPUID only once bit 15 of the MSR is cleared, so the check passes
    // only if it reads the features again after its write.
    fake_pc::msr_written = [](uint32_t msr, uint64_t v) {
        if (msr == 0xC0010015 && !(v & 0x8000)) leaf1_edx() |= SSE_SSE2;
    };
    EXPECT_EQ(setup_validate_cpu(), 0);
    ASSERT_EQ(fake_pc::msr_writes.size(), 1u);
    // 0x8010 becomes 0x10: only bit 15 is cleared.
    EXPECT_EQ(fake_pc::msr_writes[0], (std::pair<uint32_t, uint64_t>{0xC0010015, 0x10}));
    EXPECT_EQ(fake_pc::teletype, "");
}

// No hook answers the write here, so CPUID still lacks both bits. The fix-up is tried once and the
// refusal stands.
TEST_F(SetupTest, AmdWhoseSseStaysOffIsRefused) {
    processor("AuthenticAMD", 15, 0x2F, WORD0_REQUIRED & ~SSE_SSE2, LM);
    EXPECT_EQ(setup_validate_cpu(), -1);
    EXPECT_EQ(fake_pc::msr_writes.size(), 1u);
    EXPECT_EQ(fake_pc::teletype, std::string(FEATURES_HEAD) + "sse sse2 \r\n");
}

TEST_F(SetupTest, CentaurWithCx8HiddenIsAccepted) {
    processor("CentaurHauls", 6, 9, WORD0_REQUIRED & ~(1u << 8), LM);
    fake_pc::msrs[0x1107] = 0x1'0000'0100ull;
    EXPECT_EQ(setup_validate_cpu(), 0);
    ASSERT_EQ(fake_pc::msr_writes.size(), 1u);
    // Bits 1 and 7 are added (0x100 | 0x82 = 0x182) and the high half is kept.
    EXPECT_EQ(fake_pc::msr_writes[0], (std::pair<uint32_t, uint64_t>{0x1107, 0x1'0000'0182ull}));
    // CPUID still hides cx8 in this test, so the check has to set the bit in its own words.
    EXPECT_TRUE(setup_cpu.words[0] & (1u << 8));
}

TEST_F(SetupTest, TransmetaShowsEveryFeatureWhileTheMaskIsOpen) {
    constexpr uint32_t MASK_MSR = 0x80860004;
    processor("GenuineTMx86", 6, 4, WORD0_REQUIRED & ~(1u << 8), LM);
    fake_pc::msrs[MASK_MSR] = 0x0000'0012'FFFF'FEFFull;
    fake_pc::msr_written = [](uint32_t msr, uint64_t v) {
        // cx8 shows only while the low half is all ones. The check must therefore read leaf 1
        // between its two writes; after the restore the bit is hidden again.
        if (msr == MASK_MSR) leaf1_edx() = uint32_t(v) == 0xFFFFFFFF ? WORD0_REQUIRED : WORD0_REQUIRED & ~(1u << 8);
    };
    EXPECT_EQ(setup_validate_cpu(), 0);
    ASSERT_EQ(fake_pc::msr_writes.size(), 2u);
    EXPECT_EQ(fake_pc::msr_writes[0].second, 0x0000'0012'FFFF'FFFFull);  // high half kept
    EXPECT_EQ(fake_pc::msr_writes[1].second, 0x0000'0012'FFFF'FEFFull);  // restored
}

TEST_F(SetupTest, CheckReportsThroughItsPointers) {
    processor("GenuineIntel", 6, 1, WORD0_REQUIRED & ~(1u << 6), LM);
    int level = 0, required = 0;
    u32* missing = nullptr;
    EXPECT_EQ(setup_check_cpu(&level, &required, &missing), -1);
    EXPECT_EQ(level, 64);
    EXPECT_EQ(required, 64);
    ASSERT_NE(missing, nullptr);
    // The result points at an array of missing bits, one entry per feature word. The level is
    // sufficient here, so the -1 comes from pae alone.
    EXPECT_EQ(missing[0], 1u << 6);
    setup_testing::reset_setup();
    processor("GenuineIntel", 6, 1, WORD0_REQUIRED, LM);
    EXPECT_EQ(setup_check_cpu(&level, &required, &missing), 0);
    // The pointer was set by the first call, so the check must clear it on success.
    EXPECT_EQ(missing, nullptr);
}

}  // namespace
