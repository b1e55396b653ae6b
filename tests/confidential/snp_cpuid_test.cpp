// CPUID answered from the SNP CPUID table, with the fields that depend on
// the running processor completed from the hypervisor and guest state.
#include <cpuid.h>

#include <cstring>

#include "sev_fixture.h"

namespace {

using namespace sev_testing;

constexpr u64 CR4_OSXSAVE = 1ull << 18;
constexpr u64 CR4_PKE = 1ull << 22;

class SnpCpuid : public SevTest {
protected:
    void SetUp() override {
        SevTest::SetUp();
        sev_status |= SEV_STATUS_SNP_ENABLED;
    }
    void add(u32 fn, u32 sub, u32 eax, u32 ebx, u32 ecx, u32 edx, u64 xcr0_in = 0, u64 xss_in = 0) {
        snp_cpuid_fn& e = snp_cpuid_copy.fn[snp_cpuid_copy.count++];
        e = {fn, sub, xcr0_in, xss_in, eax, ebx, ecx, edx, 0};
    }
    static cpuid_leaf leaf(u32 fn, u32 sub = 0) { return {fn, sub, 0xDEAD, 0xDEAD, 0xDEAD, 0xDEAD}; }
    // Through the MSR protocol (no GHCB page), as the first handler asks.
    int ask(cpuid_leaf* l) { return snp_cpuid(nullptr, nullptr, l); }
};

TEST_F(SnpCpuid, NoTableNoAnswer) {
    cpuid_leaf l = leaf(0);
    EXPECT_EQ(ask(&l), -95);
    EXPECT_EQ(fake_hw::vmgexit_count, 0u);
}

TEST_F(SnpCpuid, MissingLeavesAnswerZerosInsideAndOutsideTheDeclaredRange) {
    add(0x0, 0, 0x1F, 1, 2, 3);
    snp_cpuid_std_max = 0x1F;
    for (u32 fn : {0x2u, 0x25u}) {
        cpuid_leaf l = leaf(fn);
        EXPECT_EQ(ask(&l), 0) << fn;
        EXPECT_EQ(l.eax | l.ebx | l.ecx | l.edx, 0u) << fn;
    }
    EXPECT_EQ(fake_hw::vmgexit_count, 0u);
}

TEST_F(SnpCpuid, LeafBWithoutEntryStillGetsTheX2apicIdFromTheHypervisor) {
    snp_cpuid_copy.count = 1;   // an entry for function 0 only
    snp_cpuid_copy.fn[0] = {0, 0, 0, 0, 0x1F, 0, 0, 0, 0};
    snp_cpuid_std_max = 0x1F;
    fake_hw::cpuid_answers[{0xB, 0}] = {1, 2, 3, 0x42};
    cpuid_leaf l = leaf(0xB, 1);
    EXPECT_EQ(ask(&l), 0);
    EXPECT_EQ(l.edx, 0x42u);
    EXPECT_EQ(l.eax | l.ebx | l.ecx, 0u);
}

TEST_F(SnpCpuid, SubLeavesMatchOnlyForFunctionsThatHaveThem) {
    add(0x80000001, 7, 0xA, 0xB, 0xC, 0xD);
    add(0x8000001D, 1, 0x1, 0x2, 0x3, 0x4);
    cpuid_leaf l = leaf(0x80000001, 3);
    ASSERT_EQ(ask(&l), 0);
    EXPECT_EQ(l.eax, 0xAu);
    l = leaf(0x8000001D, 1);
    ASSERT_EQ(ask(&l), 0);
    EXPECT_EQ(l.eax, 0x1u);
    l = leaf(0x8000001D, 2);
    ASSERT_EQ(ask(&l), 0);
    EXPECT_EQ(l.eax, 0u);
}

TEST_F(SnpCpuid, LeafOneTakesApicFieldsFromTheHypervisorAndOsxsaveFromCr4) {
    add(0x1, 0, 0x800F12, 0x00AB0800, 0x76F8320B, 0x178BFBFF);
    fake_hw::cpuid_answers[{0x1, 0}] = {0, 0x07000000, 0, 0};   // APIC id 7, no APIC bit
    cpuid_leaf l = leaf(0x1);
    ASSERT_EQ(ask(&l), 0);
    EXPECT_EQ(l.ebx, 0x07AB0800u);
    EXPECT_EQ(l.edx, 0x178BFBFFu & ~(1u << 9));
    EXPECT_EQ(l.ecx, 0x76F8320Bu);   // OSXSAVE stays as the table has it with CR4.OSXSAVE clear
    fake_hw::cr4 = CR4_OSXSAVE;
    l = leaf(0x1);
    ASSERT_EQ(ask(&l), 0);
    EXPECT_EQ(l.ecx, 0x76F8320Bu | 1u << 27);
}

TEST_F(SnpCpuid, LeafSevenOspkeFollowsCr4) {
    add(0x7, 0, 0, 0, 0x10, 0);
    cpuid_leaf l = leaf(0x7);
    ASSERT_EQ(ask(&l), 0);
    EXPECT_EQ(l.ecx, 0u);
    fake_hw::cr4 = CR4_PKE;
    add(0x7, 1, 0, 0, 0, 0);
    l = leaf(0x7, 1);
    ASSERT_EQ(ask(&l), 0);
    EXPECT_EQ(l.ecx, 0x10u);
}

TEST_F(SnpCpuid, Leaf8000001eCompletesIdsFromTheHypervisor) {
    add(0x8000001E, 0, 0x1, 0x0100, 0x0300, 0x9);
    fake_hw::cpuid_answers[{0x8000001E, 0}] = {0x55, 0xFFFF02, 0xFFFF04, 0xFF};
    cpuid_leaf l = leaf(0x8000001E);
    ASSERT_EQ(ask(&l), 0);
    EXPECT_EQ(l.eax, 0x55u);
    EXPECT_EQ(l.ebx, 0x0102u);
    EXPECT_EQ(l.ecx, 0x0304u);
    EXPECT_EQ(l.edx, 0x9u);
}

TEST_F(SnpCpuid, HypervisorFailureDuringPostProcessingEnds) {
    add(0x1, 0, 0, 0, 0, 0);
    hv.tamper_msr = [](uint64_t, uint64_t* answer) { *answer = 0; };
    cpuid_leaf l = leaf(0x1);
    EXPECT_EQ(terminated_by([&] { ask(&l); }), (fake_hv::Termination{1, 5, false, 0}));
}

// Leaf 0xD sub-leaves 0 and 1: the XSAVE area size from the table's
// component entries.
class XsaveSize : public SnpCpuid {
protected:
    void SetUp() override {
        SnpCpuid::SetUp();
        fake_hw::cr4 = CR4_OSXSAVE;
        add(0xD, 0, 0x7, 0x240, 0x340, 0, 1, 0);
        add(0xD, 1, 0xF, 0x240, 0, 0, 1, 0);
    }
};

TEST_F(XsaveSize, StandardFormatFromOffsetsAndSizes) {
    fake_hw::xcr0 = 0x7;   // x87, SSE, AVX
    add(0xD, 2, 256, 576, 0, 0);
    cpuid_leaf l = leaf(0xD);
    ASSERT_EQ(ask(&l), 0);
    EXPECT_EQ(l.ebx, 832u);
    EXPECT_EQ(l.eax, 0x7u);
    // A second entry for the same component counts once.
    add(0xD, 2, 4096, 576, 0, 0);
    l = leaf(0xD);
    ASSERT_EQ(ask(&l), 0);
    EXPECT_EQ(l.ebx, 832u);
}

TEST_F(XsaveSize, MissingComponentIsAnError) {
    fake_hw::xcr0 = 0x7;
    cpuid_leaf l = leaf(0xD);
    EXPECT_EQ(ask(&l), -22);
}

TEST_F(XsaveSize, CompactedFormatAddsSizesAndTakesXssWithXsaves) {
    fake_hw::xcr0 = 0x7;
    fake_hw::msrs[0xDA0] = 1ull << 11;   // a supervisor component
    add(0xD, 2, 256, 576, 0, 0);
    add(0xD, 11, 16, 0, 1, 0);
    cpuid_leaf l = leaf(0xD, 1);
    ASSERT_EQ(ask(&l), 0);
    EXPECT_EQ(l.ebx, 0x240u + 256 + 16);
    // Without XSAVES but with XSAVEC: compacted, without XSS.
    snp_cpuid_copy.fn[1].eax = 0x2;
    l = leaf(0xD, 1);
    ASSERT_EQ(ask(&l), 0);
    EXPECT_EQ(l.ebx, 0x240u + 256);
    // Neither: no size can be given.
    snp_cpuid_copy.fn[1].eax = 0x1;
    l = leaf(0xD, 1);
    EXPECT_EQ(ask(&l), -22);
}

TEST_F(XsaveSize, SizesBeyondThirtyTwoBitsAreRefused) {
    fake_hw::xcr0 = 0x7;
    add(0xD, 2, 0xFFFFFF00, 0x200, 0, 0);
    cpuid_leaf l = leaf(0xD);
    EXPECT_EQ(ask(&l), -22);
}

// The rule against the processor this test runs on: a table built from its
// own leaf 0xD component entries gives its own standard-format size for
// the features its operating system enabled.  (Sub-leaf 1 needs the XSS
// register, which user mode cannot read.)
TEST_F(XsaveSize, StandardSizeMatchesThisProcessor) {
    unsigned eax, ebx, ecx, edx;
    if (!__get_cpuid_count(0xD, 0, &eax, &ebx, &ecx, &edx)) GTEST_SKIP() << "no leaf 0xD";
    unsigned max_leaf = __get_cpuid_max(0, nullptr);
    unsigned l1a, l1b, l1c, l1d;
    __cpuid(1, l1a, l1b, l1c, l1d);
    if (max_leaf < 0xD || !(l1c & (1u << 27))) GTEST_SKIP() << "XSAVE not enabled";
    u32 lo, hi;
    asm volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    u64 xcr0 = (u64(hi) << 32) | lo;
    const u32 host_size = ebx;   // size for the features enabled in XCR0

    snp_cpuid_copy.count = 0;
    add(0xD, 0, eax, 0x240, ecx, edx, 1, 0);
    for (u32 c = 2; c < 63; c++) {
        if (!(xcr0 & (1ull << c))) continue;
        unsigned a, b, cc, d;
        __cpuid_count(0xD, c, a, b, cc, d);
        add(0xD, c, a, b, cc, d);
    }
    fake_hw::xcr0 = xcr0;
    cpuid_leaf l = leaf(0xD);
    ASSERT_EQ(ask(&l), 0);
    EXPECT_EQ(l.ebx, host_size) << std::hex << "XCR0 " << xcr0;
}

}  // namespace
