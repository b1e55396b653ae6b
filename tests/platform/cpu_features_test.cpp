/*
 * Runs the CPU feature probe against scripted hardware. A test sets the fake CPUID answers, CR0,
 * FLAGS or FPU state, then calls cpu_features_probe or lets has_cpu_feature trigger it, and reads
 * the result from the shared record: boot_cpu_features, boot_cpu_vendor and the
 * cpu_features_probed flag. The counters in fake_hw show what the probe did to the processor, not
 * just what it stored. Tests that loop over cases reset the platform state first, so that one
 * case's record is not mistaken for the next one's.
 */
#include <map>

#include "extractor/cpu_features.h"
#include "platform_fixture.h"

using testing_support::PlatformTest;
using testing_support::reset_platform_state;

namespace {

using Leaves = std::map<std::pair<uint32_t, uint32_t>, fake_hw::CpuidAnswer>;

class CpuFeatures : public PlatformTest {
protected:
    void leaves(const Leaves& l) { fake_hw::cpuid_answers = l; }
    // Feature n is bit n % 32 of word n / 32, so bit 260 is bit 4 of word 8.
    uint32_t word(int i) const { return boot_cpu_features.words[i]; }
};

// The name comes back in the order EBX, EDX, ECX, lowest byte first: 0x68747541 holds the bytes 41
// 75 74 68, "Auth".
constexpr uint32_t VENDOR_EBX = 0x68747541, VENDOR_EDX = 0x69746e65, VENDOR_ECX = 0x444d4163;  // "AuthenticAMD"

// A processor answering every leaf the probe asks for, with distinct values.
Leaves full_processor(uint32_t max, uint32_t ext_max) {
    // Keys are leaf and subleaf, values EAX, EBX, ECX, EDX. The leaves stay answered even beyond
    // max or ext_max, so a probe that ignores the limits shows up as a nonzero word.
    return {
        {{0, 0}, {max, VENDOR_EBX, VENDOR_ECX, VENDOR_EDX}},
        {{1, 0}, {0x00A90F12, 0, 0x40000001, 0x178BFBFE}},
        {{7, 0}, {0, 0, 0x00010000, 0}},
        {{0x80000000, 0}, {ext_max, 0, 0, 0}},
        {{0x80000001, 0}, {0, 0, 0x11111111, 0x22222222}},
        {{0x8000001F, 0}, {0, 0x80000000, 0, 0}},
    };
}

// Leaf 1 gives words 0 (EDX) and 4 (ECX), leaf 7 word 16 (ECX), leaf 0x80000001 words 1 (EDX) and
// 6 (ECX). Word 8 holds a single bit, taken from EBX bit 31 of leaf 0x8000001F.
TEST_F(CpuFeatures, WordsComeFromTheirLeaves) {
    leaves(full_processor(0x10, 0x80000021));
    cpu_features_probe();
    // Bit 0 is clear in this value although the FPU probe finds a unit, so leaf 1 replaces the
    // word and is not ORed into it.
    EXPECT_EQ(word(0), 0x178BFBFEu);
    EXPECT_EQ(word(4), 0x40000001u);
    EXPECT_EQ(word(16), 0x00010000u);
    EXPECT_EQ(word(1), 0x22222222u);
    EXPECT_EQ(word(6), 0x11111111u);
    EXPECT_EQ(word(8), 1u << 4);
    for (int i : {2, 3, 5, 7, 9, 10, 11, 12, 13, 14, 15, 17, 18, 19, 20, 21}) EXPECT_EQ(word(i), 0u) << i;
    EXPECT_EQ(boot_cpu_vendor[0], VENDOR_EBX);
    EXPECT_EQ(boot_cpu_vendor[1], VENDOR_EDX);
    EXPECT_EQ(boot_cpu_vendor[2], VENDOR_ECX);
    EXPECT_TRUE(has_cpu_feature(CPU_FEATURE_RDRAND));
    EXPECT_TRUE(has_cpu_feature(CPU_FEATURE_COHERENT_PVALIDATE));
    EXPECT_TRUE(has_cpu_feature(CPU_FEATURE_TSC));
}

TEST_F(CpuFeatures, LeafLimitsGateTheWords) {
    struct Case {
        uint32_t max, ext_max;
        bool leaf1, leaf7, ext1, bit260;
    };
    constexpr Case cases[] = {
        {0, 0x80000021, false, false, true, true},          // only the FPU bit, vendor and extended words
        {6, 0x80000021, true, false, true, true},           // word 16 needs max >= 7
        {7, 0x80000021, true, true, true, true},
        {0x10000, 0x80000021, false, true, true, true},     // leaf 1 needs max <= 0xFFFF, leaf 7 does not
        {7, 0x8000001E, true, true, true, false},           // bit 260 needs ext max >= 0x8000001F
        {7, 0x80000000, true, true, false, false},
        {7, 0x80010000, true, true, false, true},           // outside the range of step 7, bit 260 still tested
    };
    for (const auto& c : cases) {
        reset_platform_state();
        leaves(full_processor(c.max, c.ext_max));
        cpu_features_probe();
        SCOPED_TRACE(testing::Message() << std::hex << c.max << " " << c.ext_max);
        EXPECT_EQ(word(0), c.leaf1 ? 0x178BFBFEu : 1u);   // without leaf 1 only the probed FPU bit
        EXPECT_EQ(word(4), c.leaf1 ? 0x40000001u : 0u);
        EXPECT_EQ(word(16), c.leaf7 ? 0x00010000u : 0u);
        EXPECT_EQ(word(1), c.ext1 ? 0x22222222u : 0u);
        EXPECT_EQ(word(6), c.ext1 ? 0x11111111u : 0u);
        EXPECT_EQ(word(8), c.bit260 ? 0x10u : 0u);
        // The vendor comes from leaf 0 itself, so it is filled in even when max is 0.
        EXPECT_EQ(boot_cpu_vendor[0], VENDOR_EBX);
    }
}

TEST_F(CpuFeatures, FamilyAndModel) {
    struct Case {
        uint32_t eax;
        int family, model;
    };
    // 0x000906A0 has family 6, model 0xA and extended model 9, giving 0x9A. In 0x00A90F12 the
    // extended family field is 0xA, yet the expected family stays 0xF: it is not added in.
    constexpr Case cases[] = {
        {0x000906A0, 6, 0x9A},   // family 6: extended model 9 folded in
        {0x000905A0, 5, 0xA},    // family 5: not
        {0x00A90F12, 0xF, 0x91}, // family field 0xF, extended model 9
    };
    for (const auto& c : cases) {
        reset_platform_state();
        fake_hw::cpuid_answers = {{{0, 0}, {1, 0, 0, 0}}, {{1, 0}, {c.eax, 0, 0, 0}}};
        cpu_features_probe();
        EXPECT_EQ(boot_cpu_features.family, c.family) << std::hex << c.eax;
        EXPECT_EQ(boot_cpu_features.level, c.family) << std::hex << c.eax;
        EXPECT_EQ(boot_cpu_features.model, c.model) << std::hex << c.eax;
    }
}

TEST_F(CpuFeatures, NoCpuidWhenTheIdFlagIsFixed) {
    leaves(full_processor(0x10, 0x80000021));
    // No flag bit can change now, so the toggle of the ID flag fails and CPUID must not be
    // executed.
    fake_hw::flags_writable = 0;
    cpu_features_probe();
    EXPECT_EQ(fake_hw::cpuid_count, 0u);
    EXPECT_EQ(word(0), 1u);   // the FPU probe still ran
    EXPECT_EQ(boot_cpu_vendor[0], 0u);
    EXPECT_EQ(fake_hw::flags, 0x2u);   // the flags were put back
}

TEST_F(CpuFeatures, FpuProbeClearsEmAndTsAndSeesAMissingUnit) {
    struct Case {
        uint64_t cr0;
        bool present;
        bool expect_write;
    };
    constexpr Case cases[] = {
        {0x80050033, true, false},
        {0x80050033 | 0x4, true, true},   // EM: the FNINIT would trap unless cleared
        {0x80050033 | 0x8, true, true},   // TS
        {0x80050033 | 0xC, false, true},
        {0x80050033, false, false},
    };
    for (const auto& c : cases) {
        reset_platform_state();
        fake_hw::reset_cpu();
        fake_hw::cr0 = c.cr0;
        fake_hw::fpu_present = c.present;
        fake_hw::flags_writable = 0;   // keep CPUID out of word 0
        cpu_features_probe();
        SCOPED_TRACE(testing::Message() << std::hex << c.cr0 << " " << c.present);
        EXPECT_EQ(has_cpu_feature(CPU_FEATURE_FPU), c.present);
        EXPECT_EQ(fake_hw::cr0, c.cr0 & ~uint64_t(0xC));   // the change stays
        // One write clears both bits in the 0xC case; with neither bit set CR0 is not written.
        EXPECT_EQ(fake_hw::cr0_writes, c.expect_write ? 1u : 0u);
        EXPECT_EQ(fake_hw::fpu_traps, 0u);
    }
}

TEST_F(CpuFeatures, ProbesOnceEvenWhenEverythingIsZero) {
    // With these feature bits clear the record cannot tell "probed" from "not yet probed", so the
    // separate flag must stop a second probe.
    fake_hw::fpu_present = false;
    EXPECT_FALSE(has_cpu_feature(CPU_FEATURE_RDRAND));
    size_t after_first = fake_hw::cpuid_count;
    EXPECT_GT(after_first, 0u);
    EXPECT_FALSE(has_cpu_feature(CPU_FEATURE_TSC));
    EXPECT_EQ(fake_hw::cpuid_count, after_first);
    EXPECT_EQ(cpu_features_probed, 1);
}

TEST_F(CpuFeatures, RdrandAnsweredWithoutASecondProbe) {
    testing_support::script_cpu(true, true);
    EXPECT_TRUE(has_cpu_feature(CPU_FEATURE_RDRAND));
    size_t n = fake_hw::cpuid_count;
    EXPECT_TRUE(has_cpu_feature(CPU_FEATURE_RDRAND));
    EXPECT_TRUE(has_cpu_feature(CPU_FEATURE_TSC));
    EXPECT_EQ(fake_hw::cpuid_count, n);
}

TEST_F(CpuFeatures, NumbersBeyondTheRecordAnswerFalse) {
    // 22 words hold bits 0 to 703. With each bit set, a false answer can come only from the range
    // check; the flag set below keeps a probe from overwriting the words.
    for (int i = 0; i < 22; i++) boot_cpu_features.words[i] = ~0u;
    cpu_features_probed = 1;
    EXPECT_TRUE(has_cpu_feature(703));
    EXPECT_FALSE(has_cpu_feature(704));
    EXPECT_FALSE(has_cpu_feature(~0u));
}

TEST_F(CpuFeatures, CpuidQueryIsRawAndIndependentOfTheRecord) {
    fake_hw::cpuid_answers[{0x21, 0}] = {0, 0x65746E49, 0x20202020, 0x5844546C};
    // EAX starts at 1 so that the expected 0 proves it was written.
    uint32_t a = 1, b = 0, c = 0, d = 0;
    cpuid_query(0x21, 0, &a, &b, &c, &d);
    EXPECT_EQ(a, 0u);
    EXPECT_EQ(b, 0x65746E49u);
    EXPECT_EQ(c, 0x20202020u);
    EXPECT_EQ(d, 0x5844546Cu);
    EXPECT_EQ(cpu_features_probed, 0);
}

TEST_F(CpuFeatures, EflagsToggleRestoresTheFlags) {
    fake_hw::flags = 0x246;
    fake_hw::flags_writable = 0x200000 | 0x40000;
    EXPECT_TRUE(eflags_can_toggle(0x200000));
    EXPECT_TRUE(eflags_can_toggle(0x40000));
    // A bit that does not stick must also leave the flags as they were.
    EXPECT_FALSE(eflags_can_toggle(0x400));
    EXPECT_EQ(fake_hw::flags, 0x246u);
}

}  // namespace
