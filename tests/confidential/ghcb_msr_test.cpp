// The GHCB MSR protocol: termination, protocol negotiation, CPUID through
// the MSR, and the report of unsupported SNP features.
#include "extractor/ident_map.h"
#include "sev_fixture.h"

namespace {

using namespace sev_testing;

class GhcbMsr : public SevTest {};

TEST_F(GhcbMsr, TerminationWritesSetAndCodeThenHalts) {
    auto t = terminated_by([] { sev_es_terminate(1, 9); });
    EXPECT_EQ(t, (fake_hv::Termination{1, 9, false, 0}));
    ASSERT_FALSE(fake_hw::msr_writes.empty());
    EXPECT_EQ(fake_hw::msr_writes.back(), std::make_pair(MSR_SEV_ES_GHCB, uint64_t(0x91100)));
    // A hypervisor that resumes the guest finds it halted, no new request.
    EXPECT_EQ(fake_hw::vmgexit_count, 1u);
}

TEST_F(GhcbMsr, NegotiationTakesTheHighestVersionUpToTwo) {
    struct Case {
        u16 lowest, highest;
        int version;   // -1: terminates with (0, 1)
    };
    const Case cases[] = {{1, 1, 1}, {2, 5, 2}, {1, 2, 2}, {3, 5, -1}, {0, 0, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.lowest) + "-" + std::to_string(c.highest));
        hv.min_version = c.lowest;
        hv.max_version = c.highest;
        ghcb_protocol_version = 0;
        if (c.version < 0) {
            EXPECT_EQ(terminated_by([] { sev_es_negotiate_protocol(); }), (fake_hv::Termination{0, 1, false, 0}));
        } else {
            sev_es_negotiate_protocol();
            EXPECT_EQ(ghcb_protocol_version, c.version);
        }
        EXPECT_EQ(hv.msr_requests.front(), GHCB_MSR_SEV_INFO_REQ);
        hv.msr_requests.clear();
    }
}

TEST_F(GhcbMsr, NegotiationRefusesAWrongAnswerCode) {
    hv.tamper_msr = [](uint64_t request, uint64_t* answer) {
        if ((request & 0xFFF) == GHCB_MSR_SEV_INFO_REQ) *answer = (*answer & ~0xFFFull) | GHCB_MSR_CPUID_RESP;
    };
    EXPECT_EQ(terminated_by([] { sev_es_negotiate_protocol(); }), (fake_hv::Termination{0, 1, false, 0}));
}

TEST_F(GhcbMsr, CpuidAsksForEachRegisterInTurn) {
    fake_hw::cpuid_answers[{0x80000001, 0}] = {0x11, 0x22, 0x33, 0x44};
    // A non-zero sub-leaf of a function without sub-leaves is ignored.
    cpuid_leaf leaf = {0x80000001, 5, 0, 0, 0, 0};
    ASSERT_EQ(__sev_cpuid_hv_msr(&leaf), 0);
    EXPECT_EQ(leaf.eax, 0x11u);
    EXPECT_EQ(leaf.ebx, 0x22u);
    EXPECT_EQ(leaf.ecx, 0x33u);
    EXPECT_EQ(leaf.edx, 0x44u);
    ASSERT_EQ(hv.msr_requests.size(), 4u);
    for (u64 reg = 0; reg < 4; reg++)
        EXPECT_EQ(hv.msr_requests[reg], 0x80000001ull << 32 | reg << 30 | GHCB_MSR_CPUID_REQ);
}

TEST_F(GhcbMsr, CpuidRefusesSubLeavesTheProtocolCannotCarry) {
    for (u32 fn : {0x4u, 0x7u, 0xBu, 0xDu, 0xFu, 0x10u, 0x12u, 0x14u, 0x17u, 0x18u, 0x1Du, 0x1Eu, 0x1Fu, 0x24u,
                   0x8000001Du}) {
        cpuid_leaf leaf = {fn, 1, 0, 0, 0, 0};
        EXPECT_EQ(__sev_cpuid_hv_msr(&leaf), -22) << std::hex << fn;
        leaf.subfn = 0;   // sub-leaf 0 is fetched like any other
        EXPECT_EQ(__sev_cpuid_hv_msr(&leaf), 0) << std::hex << fn;
    }
    EXPECT_EQ(hv.msr_requests.size(), 15u * 4);
}

TEST_F(GhcbMsr, CpuidStopsAtAWrongAnswerCode) {
    fake_hw::cpuid_answers[{0x1, 0}] = {0x11, 0x22, 0x33, 0x44};
    int answered = 0;
    hv.tamper_msr = [&](uint64_t, uint64_t* answer) {
        if (++answered == 3) *answer = (*answer & ~0xFFFull) | 0x006;
    };
    cpuid_leaf leaf = {0x1, 0, 0, 0, 0, 0};
    EXPECT_EQ(__sev_cpuid_hv_msr(&leaf), -5);
    EXPECT_EQ(leaf.eax, 0x11u);   // what was fetched stays
    EXPECT_EQ(leaf.ebx, 0x22u);
    EXPECT_EQ(leaf.ecx, 0u);
    EXPECT_EQ(hv.msr_requests.size(), 3u);
}

TEST_F(GhcbMsr, CpuidAcceptsAnswerBitsTwelveToTwentyNine) {
    // The 64-bit requester compares only the answer code.
    fake_hw::cpuid_answers[{0x1, 0}] = {0x11, 0x22, 0x33, 0x44};
    hv.tamper_msr = [](uint64_t, uint64_t* answer) { *answer |= 0x1000; };
    cpuid_leaf leaf = {0x1, 0, 0, 0, 0, 0};
    EXPECT_EQ(__sev_cpuid_hv_msr(&leaf), 0);
    EXPECT_EQ(leaf.edx, 0x44u);
}

// The SEV status bits the boot image supports under SNP: SEV, SEV-ES, SNP
// and the feature bits 7, 8, 9, 14, 17 and 23; every other bit is reported.
constexpr unsigned SUPPORTED_STATUS_BITS[] = {0, 1, 2, 7, 8, 9, 14, 17, 23};
constexpr u64 STATUS_SNP = 1ull << 2;

bool supported_status_bit(unsigned bit) {
    for (unsigned b : SUPPORTED_STATUS_BITS)
        if (b == bit) return true;
    return false;
}

class UnsupportedFeatures : public SevTest {
protected:
    void SetUp() override {
        SevTest::SetUp();
        sev_status = SNP_SUPPORTED_FEATURES;
    }
};

TEST_F(UnsupportedFeatures, NothingWithoutSnpOrWithEverySupportedBit) {
    snp_report_unsupported_and_stop();
    sev_status = SEV_STATUS_ENABLED | SEV_STATUS_ES_ENABLED | 1ull << 3;   // no SNP: not looked at
    snp_report_unsupported_and_stop();
    EXPECT_EQ(fake_hw::vmgexit_count, 0u);
}

// Each status bit alone beside SNP: a supported one passes, any other is
// reported on its own, through the GHCB; without SNP nothing is looked at.
TEST_F(UnsupportedFeatures, EachStatusBitAloneForTheExtractor) {
    for (unsigned bit = 0; bit < 64; bit++) {
        SCOPED_TRACE(bit);
        const u64 b = 1ull << bit;
        sev_status = STATUS_SNP | b;
        size_t exits = fake_hw::vmgexit_count;
        if (supported_status_bit(bit)) {
            snp_report_unsupported_and_stop();
            EXPECT_EQ(fake_hw::vmgexit_count, exits);
        } else {
            EXPECT_EQ(terminated_by([] { snp_report_unsupported_and_stop(); }), (fake_hv::Termination{0, 2, true, b}));
        }
        if (bit == 2) continue;
        sev_status = b;
        exits = fake_hw::vmgexit_count;
        snp_report_unsupported_and_stop();
        EXPECT_EQ(fake_hw::vmgexit_count, exits);
    }
}

TEST_F(UnsupportedFeatures, EachStatusBitAloneForTheStub) {
    for (unsigned bit = 0; bit < 64; bit++) {
        SCOPED_TRACE(bit);
        const u64 b = 1ull << bit;
        EXPECT_EQ(snp_unsupported_features(STATUS_SNP | b), supported_status_bit(bit) ? 0 : b);
        if (bit != 2) EXPECT_EQ(snp_unsupported_features(b), 0u);
    }
}

TEST_F(UnsupportedFeatures, ReportedThroughTheGhcbWithProtocolTwo) {
    sev_status |= 1ull << 3;
    auto t = terminated_by([] { snp_report_unsupported_and_stop(); });
    EXPECT_EQ(t, (fake_hv::Termination{0, 2, true, 0x8}));
    // The page was set up (registered, since SNP is on) on the way.
    EXPECT_EQ(ghcb_ptr, &boot_ghcb_page);
    EXPECT_EQ(hv.registered_gfn, reinterpret_cast<u64>(&boot_ghcb_page) >> 12);
}

TEST_F(UnsupportedFeatures, ReportedThroughTheMsrWithProtocolOne) {
    sev_status |= 1ull << 3;
    ghcb_protocol_version = 1;
    EXPECT_EQ(terminated_by([] { snp_report_unsupported_and_stop(); }), (fake_hv::Termination{0, 2, false, 0}));
    EXPECT_EQ(ghcb_ptr, nullptr);
}

TEST_F(UnsupportedFeatures, AGhcbPageThatCannotBeSetUpEndsThroughTheMsr) {
    sev_status |= 1ull << 3;
    pgt_pool.offset = pgt_pool.size;   // no table page left to split the 2 MiB mapping
    EXPECT_EQ(terminated_by([] { snp_report_unsupported_and_stop(); }), (fake_hv::Termination{0, 2, false, 0}));
}

}  // namespace
