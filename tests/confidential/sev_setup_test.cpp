// The SEV set-up with the confidential-computing blob, the SNP feature
// check for the EFI stub, the mapping of the blob's tables and the cached
// SNP detection, against the simulated hypervisor.
#include <cstring>
#include <vector>

#include "access_watch.h"
#include "confidential/page_state.h"
#include "extractor/boot_params_ref.h"
#include "extractor/ident_map.h"
#include "sev_fixture.h"

namespace {

using namespace sev_testing;

// Physical addresses of the firmware's records in this fake machine.
constexpr u64 BLOB = 0x7F000000, CPUID_TABLE = 0x7F001000, SECRETS = 0x7F002000, SETUP_DATA = 0x7F003000;

// The defaults describe a blob the set-up accepts, so a test changes just the field it is about.
// The struct is copied byte for byte into blob_page, so member order and sizes are the record's
// layout.
struct Blob {
    u32 magic = 0x45444D41;
    u16 version = 1, reserved = 0;
    u64 secrets_phys = SECRETS;
    u32 secrets_len = 4096, rsvd1 = 0;
    u64 cpuid_phys = CPUID_TABLE;
    u32 cpuid_len = 4096, rsvd2 = 0;
};
// 4 + 2 + 2 + 8 + 4 + 4 + 8 + 4 + 4 = 40: the reserved fields keep both u64 addresses on 8-byte
// boundaries, at offsets 8 and 24, without padding.
static_assert(sizeof(Blob) == 40);

// Adds fake firmware pages to the base fixture and rewinds the globals to before the set-up.
// Members are public because the prepare functions in Terminations reach them through a SevSetup
// reference, which protected access would not allow.
class SevSetup : public SevTest {
public:
    using SevTest::hv;
    boot_params bp{};
    std::vector<u8> blob_page = std::vector<u8>(4096), cpuid_page = std::vector<u8>(4096),
                    secrets_page = std::vector<u8>(4096), setup_page = std::vector<u8>(4096);
    Blob blob;
    snp_cpuid_table* table() { return reinterpret_cast<snp_cpuid_table*>(cpuid_page.data()); }

    void SetUp() override {
        SevTest::SetUp();
        // The base fixture leaves the state of a guest already set up. Clearing it here means a
        // value seen later was put there by the code under test.
        sev_status = 0;
        mem_encrypt_mask = 0;
        ghcb_protocol_version = 0;
        svsm_vmpl = 0;
        svsm_ca_phys = svsm_ca_virt = 0;
        snp_detected = 0;
        fake_hw::map_phys(BLOB, blob_page.data(), 4096);
        fake_hw::map_phys(CPUID_TABLE, cpuid_page.data(), 4096);
        fake_hw::map_phys(SECRETS, secrets_page.data(), 4096);
        fake_hw::map_phys(SETUP_DATA, setup_page.data(), 4096);
        table()->count = 2;
        table()->fn[0] = {0, 0, 0, 0, 0x10, 0, 0, 0, 0};
        // The fifth value is EAX and the sixth EBX; 0x33 is 51, the same position as CBIT. Bit 28
        // of EAX is clear, so a test can see the set-up add it.
        table()->fn[1] = {0x8000001F, 0, 0, 0, 0x1000F, 0x33, 0, 0, 0};
        fake_hw::msrs[MSR_SEV_STATUS] = SEV_STATUS_ENABLED | SEV_STATUS_ES_ENABLED | SEV_STATUS_SNP_ENABLED;
    }
    void TearDown() override {
        // The base TearDown does not reset these two globals, and a remembered detection would
        // carry over into a later test.
        svsm_vmpl = 0;
        snp_detected = 0;
        SevTest::TearDown();
    }
    // The blob reaches the set-up through a setup_data record of kind 7.
    void offer_blob(u32 address = BLOB) {
        // This copies blob as it is now; a field changed afterwards reaches the set-up only if the
        // page is written again.
        std::memcpy(blob_page.data(), &blob, sizeof blob);
        setup_data sd = {0, SETUP_KIND_CC_BLOB, 4};
        std::memcpy(setup_page.data(), &sd, sizeof sd);
        // The payload follows the 16-byte record header, and its length is the 4 given in sd.
        std::memcpy(setup_page.data() + 16, &address, 4);
        bp.hdr.setup_data = SETUP_DATA;
    }
    // The guest runs below VMPL 0 under an SVSM the secrets page names.
    void below_vmpl0(u64 svsm_size, u64 caa, u8 vmpl) {
        // The level the guest really runs at is fixed to 1 here, while the vmpl argument is only
        // what the secrets page claims, so the two can be made to disagree.
        hv.guest_vmpl = 1;
        std::memcpy(secrets_page.data() + 0x148, &svsm_size, 8);
        std::memcpy(secrets_page.data() + 0x150, &caa, 8);
        secrets_page[0x15C] = vmpl;
    }
};

// Function 0 appears twice, with 0x10 and then 0x1F, and the recorded standard maximum must be
// 0x1F. The status value 7 is the SEV, SEV-ES and SNP bits together.
TEST_F(SevSetup, AnSnpGuestWithABlob) {
    table()->fn[2] = {0x80000000, 0, 0, 0, 0x80000021, 0, 0, 0, 0};
    table()->fn[3] = {0, 0, 0, 0, 0x1F, 0, 0, 0, 0};   // the later entry for function 0 wins
    table()->count = 4;
    offer_blob();
    sev_enable_setup(&bp);
    EXPECT_EQ(bp.cc_blob_address, BLOB);
    EXPECT_EQ(sev_status, 7u);
    EXPECT_EQ(mem_encrypt_mask, CBIT_MASK);
    EXPECT_EQ(ghcb_protocol_version, 2);
    EXPECT_EQ(snp_cpuid_copy.count, 4u);
    EXPECT_EQ(snp_cpuid_std_max, 0x1Fu);
    EXPECT_EQ(snp_cpuid_ext_max, 0x80000021u);
    EXPECT_EQ(snp_cpuid_hyp_max, 0u);
    EXPECT_EQ(svsm_vmpl, 0);
    EXPECT_FALSE(hv.terminated);
}

TEST_F(SevSetup, NoSevLeafLeavesEverythingAlone) {
    // The highest extended leaf is one short of 0x8000001F, so the processor has no SEV leaf. The
    // old blob address 0x1234 must still be cleared, while sev_status keeps its 0x55.
    fake_hw::cpuid_answers[{0x80000000, 0}] = {0x8000001E, 0, 0, 0};
    bp.cc_blob_address = 0x1234;
    sev_status = 0x55;
    offer_blob();
    sev_enable_setup(&bp);
    EXPECT_EQ(bp.cc_blob_address, 0u);
    EXPECT_EQ(sev_status, 0x55u);
    EXPECT_EQ(mem_encrypt_mask, 0u);
    EXPECT_EQ(snp_cpuid_copy.count, 0u);
    EXPECT_EQ(fake_hw::vmgexit_count, 0u);
}

// The encryption mask is needed for plain SEV too, but the GHCB protocol is not, hence no VMGEXIT.
// No blob is offered, because one without the SNP status bit would halt the guest.
TEST_F(SevSetup, SevWithoutEsNegotiatesNothing) {
    fake_hw::msrs[MSR_SEV_STATUS] = SEV_STATUS_ENABLED;
    sev_enable_setup(&bp);
    EXPECT_EQ(mem_encrypt_mask, CBIT_MASK);
    EXPECT_EQ(fake_hw::vmgexit_count, 0u);
    EXPECT_EQ(ghcb_protocol_version, 0);
}

TEST_F(SevSetup, WithoutBootParamsNoBlobIsLookedFor) {
    offer_blob();
    sev_enable_setup(nullptr);
    EXPECT_EQ(sev_status, 7u);
    EXPECT_EQ(snp_cpuid_copy.count, 0u);
}

// A kind-7 record naming address 0 counts as no blob; later records are not
// looked at.
TEST_F(SevSetup, OnlyTheFirstBlobRecordCounts) {
    // The first record names address 0 but links to a second at offset 0x100 that names a valid
    // blob at 0x110, 16 bytes further on. Only stopping at the first record explains the empty
    // CPUID copy.
    offer_blob(0);
    setup_data first;
    std::memcpy(&first, setup_page.data(), sizeof first);
    first.next = SETUP_DATA + 0x100;
    std::memcpy(setup_page.data(), &first, sizeof first);
    setup_data second = {0, SETUP_KIND_CC_BLOB, 4};
    u32 address = BLOB;
    std::memcpy(setup_page.data() + 0x100, &second, sizeof second);
    std::memcpy(setup_page.data() + 0x110, &address, 4);
    std::memcpy(blob_page.data(), &blob, sizeof blob);
    sev_enable_setup(&bp);
    EXPECT_EQ(bp.cc_blob_address, 0u);
    EXPECT_EQ(snp_cpuid_copy.count, 0u);
}

TEST_F(SevSetup, AtVmplZeroTheSecretsPageIsNotRead) {
    // The same missing page ends a guest below VMPL 0 with {1, 6}, as Terminations shows; here it
    // must go unnoticed.
    blob.secrets_phys = 0;
    blob.secrets_len = 0;
    offer_blob();
    sev_enable_setup(&bp);
    EXPECT_FALSE(hv.terminated);
    EXPECT_EQ(svsm_vmpl, 0);
}

// RMPADJUST is the real instruction, trapped: it asks to give VMPL 1 (EDX
// 1) no permissions on the GHCB page (RAX), a 4 KiB page (ECX 0), once for
// the blob and once more for the SNP check; a return code of 0 in EAX means
// VMPL 0, any other that an SVSM must be named.
TEST_F(SevSetup, RmpadjustAsksAboutVmplOneOnTheGhcbPage) {
    const fake_hw::SnpInsnRegs ask = {'r', reinterpret_cast<u64>(&boot_ghcb_page), 0, 1};
    struct Case {
        uint32_t rc;
        u8 vmpl;   // svsm_vmpl afterwards
    };
    // The secrets page names level 2 in every case, so a result of 0 comes from the return code
    // alone. 0x80000000 makes sure a code with just the top bit set also counts as nonzero.
    const Case cases[] = {{0, 0}, {1, 2}, {2, 2}, {6, 2}, {0x80000000, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rc);
        below_vmpl0(0x4000, 0x10001000, 2);
        fake_hw::on_rmpadjust = [&](uint64_t, uint64_t, uint64_t) { return c.rc; };
        fake_hw::snp_insn_calls.clear();
        // Without this reset, the 2 from one case would let the next pass even if the set-up
        // stored nothing.
        svsm_vmpl = 0;
        offer_blob();
        sev_enable_setup(&bp);
        EXPECT_FALSE(hv.terminated);
        EXPECT_EQ(fake_hw::snp_insn_calls, (std::vector<fake_hw::SnpInsnRegs>{ask, ask}));
        EXPECT_EQ(svsm_vmpl, c.vmpl);
    }
}

TEST_F(SevSetup, BelowVmplZeroTheSvsmComesFromTheSecretsPage) {
    below_vmpl0(0x4000, 0x10001000, 2);
    offer_blob();
    sev_enable_setup(&bp);
    EXPECT_FALSE(hv.terminated);
    // The level is the 2 from the secrets page, not the 1 at which the simulated guest runs.
    EXPECT_EQ(svsm_vmpl, 2);
    EXPECT_EQ(svsm_ca_phys, 0x10001000u);
    EXPECT_EQ(svsm_ca_virt, 0x10001000u);
    // 0x1000F becomes 0x1001000F in the copy; the entry for function 0 stays as the firmware wrote
    // it.
    EXPECT_EQ(snp_cpuid_copy.fn[1].eax, 0x1000Fu | 1u << 28);   // SVSM present
    EXPECT_EQ(snp_cpuid_copy.fn[0].eax, 0x10u);
}

// Every termination reason of the set-up, each from one scenario.
TEST_F(SevSetup, Terminations) {
    struct Case {
        const char* what;
        std::function<void(SevSetup&)> prepare;
        fake_hv::Termination reason;
    };
    const Case cases[] = {
        {"blob magic wrong", [](SevSetup& t) { t.blob.magic = 0x45444D42; }, {0, 2, false, 0}},
        {"CPUID table missing", [](SevSetup& t) { t.blob.cpuid_phys = 0; }, {1, 4, false, 0}},
        {"CPUID table length 4095", [](SevSetup& t) { t.blob.cpuid_len = 4095; }, {1, 4, false, 0}},
        {"CPUID table with 65 entries", [](SevSetup& t) { t.table()->count = 65; }, {1, 4, false, 0}},
        {"CPUID table with no entry", [](SevSetup& t) { t.table()->count = 0; }, {1, 4, false, 0}},
        {"secrets page missing",
         [](SevSetup& t) {
             // The guest must be below VMPL 0 here, since otherwise the secrets page is not
             // consulted and the missing address would not end it.
             t.below_vmpl0(0x4000, 0x10001000, 2);
             t.blob.secrets_phys = 0;
         },
         {1, 6, false, 0}},
        {"secrets page not 4096 bytes",
         [](SevSetup& t) {
             t.below_vmpl0(0x4000, 0x10001000, 2);
             // A longer page is refused as well: the length must be exactly 4096, not at least
             // that.
             t.blob.secrets_len = 8192;
         },
         {1, 6, false, 0}},
        {"secrets page names no SVSM", [](SevSetup& t) { t.below_vmpl0(0, 0x10001000, 2); }, {1, 7, false, 0}},
        {"guest at VMPL 0 under an SVSM", [](SevSetup& t) { t.below_vmpl0(0x4000, 0x10001000, 0); },
         {1, 8, false, 0}},
        {"calling area not 4 KiB aligned", [](SevSetup& t) { t.below_vmpl0(0x4000, 0x10000800, 2); },
         {1, 9, false, 0}},
        {"protocol version 1 under SNP",
         [](SevSetup& t) {
             // Version 1 gets past the negotiation and is refused for SNP, so the code is 2; the
             // range 3 to 5 further down fails in the negotiation itself, with code 1.
             t.hv.min_version = 1;
             t.hv.max_version = 1;
         },
         {0, 2, false, 0}},
        {"hypervisor without SNP", [](SevSetup& t) { t.hv.features = 1ull << 5; }, {0, 2, false, 0}},
        {"hypervisor features answered with another code",
         [](SevSetup& t) {
             t.hv.tamper_msr = [](uint64_t r, uint64_t* a) {
                 // Only the low 12 bits, the response code, are replaced. The feature bits above
                 // them stay intact, so the wrong code alone must be enough to stop the guest.
                 if ((r & 0xFFF) == GHCB_MSR_HV_FT_REQ) *a = (*a & ~0xFFFull) | GHCB_MSR_SEV_INFO_RESP;
             };
         },
         {0, 2, false, 0}},
        {"negotiation refused", [](SevSetup& t) { t.hv.min_version = 3; t.hv.max_version = 5; }, {0, 1, false, 0}},
        // Below VMPL 0 without a blob, so without an SVSM.
        {"below VMPL 0 without an SVSM", [](SevSetup& t) { t.hv.guest_vmpl = 1; t.bp.hdr.setup_data = 0; },
         {1, 3, false, 0}},
        {"below VMPL 0, hypervisor without feature 5",
         [](SevSetup& t) {
             // The SVSM is named correctly, so the missing bit 5 is the only reason left; features
             // = 1 keeps bit 0, which the case without SNP lacks.
             t.below_vmpl0(0x4000, 0x10001000, 2);
             t.hv.features = 1;
         },
         {1, 3, false, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Version limits, feature bits and tampering from one case must not reach the next, so the
        // hypervisor, blob and secrets page start afresh.
        hv = fake_hv::Hypervisor{};
        hv.install();
        blob = Blob{};
        table()->count = 2;
        std::memset(secrets_page.data(), 0, 4096);
        svsm_vmpl = 0;
        offer_blob();
        // This has to follow offer_blob, which would undo the case that clears setup_data. Because
        // prepare may also edit blob, the page is written once more afterwards.
        c.prepare(*this);
        std::memcpy(blob_page.data(), &blob, sizeof blob);
        EXPECT_EQ(terminated_by([&] { sev_enable_setup(&bp); }), c.reason);
    }
}

TEST_F(SevSetup, ContradictionsBetweenBlobAndProcessorStop) {
    testing_support::serial_on();
    offer_blob();
    fake_hw::msrs[MSR_SEV_STATUS] = SEV_STATUS_ENABLED | SEV_STATUS_ES_ENABLED;
    EXPECT_THROW(sev_enable_setup(&bp), fake_hw::Halted);
    EXPECT_NE(testing_support::serial_text().find("SEV-SNP supported indicated by CC blob, but not SEV status MSR."),
              std::string::npos);
    // CPUID stops reporting SEV between the first look and the blob's check.
    fake_hw::msrs[MSR_SEV_STATUS] = 7;
    // The set-up executes RMPADJUST between its two looks at CPUID, which makes this hook the
    // place to change the answer. Returning 0 reports VMPL 0, so no SVSM is needed and the run
    // gets as far as the CPUID check.
    fake_hw::on_rmpadjust = [](uint64_t, uint64_t, uint64_t) -> uint32_t {
        fake_hw::cpuid_answers[{0x8000001F, 0}].eax = 0;
        return 0;
    };
    EXPECT_THROW(sev_enable_setup(&bp), fake_hw::Halted);
    EXPECT_NE(testing_support::serial_text().find("SEV-SNP support indicated by CC blob, but not CPUID."),
              std::string::npos);
}

TEST_F(SevSetup, UnsupportedFeaturesForTheStub) {
    EXPECT_EQ(snp_unsupported_features(0x824387), 0u);
    EXPECT_EQ(snp_unsupported_features(0x824387 | 0x10), 0x10u);
    // Bit 4 was reported as unsupported just above, but without the SNP bit, bit 2, the guest is
    // not an SNP guest and the answer is 0.
    EXPECT_EQ(snp_unsupported_features(0x10), 0u);
}

TEST_F(SevSetup, CachedDetectionFindsAnSvsmThroughItsMsr) {
    fake_hw::msrs[MSR_SEV_STATUS] = SEV_STATUS_ENABLED;
    // A negative answer is not kept: the next call reads the status register again and finds SNP.
    EXPECT_FALSE(snp_detect_cached());
    EXPECT_EQ(snp_detected, 0);
    fake_hw::msrs[MSR_SEV_STATUS] = 7;
    fake_hw::cpuid_answers[{0x8000001F, 0}].eax |= 1u << 28;
    fake_hw::msrs[0xC001F000] = 0x20000000;
    EXPECT_TRUE(snp_detect_cached());
    // The register yields the calling area's address, and the level is then recorded as 0xFF
    // instead of one taken from a secrets page.
    EXPECT_EQ(svsm_vmpl, 0xFF);
    EXPECT_EQ(svsm_ca_phys, 0x20000000u);
    // Remembered: the status register is not read again.
    fake_hw::msrs[MSR_SEV_STATUS] = 0;
    EXPECT_TRUE(snp_detect_cached());
}

TEST_F(SevSetup, CachedDetectionKeepsAnSvsmTheSetUpNamed) {
    // A nonzero level marks the SVSM as already known, so the different address offered by the
    // register, 0x20000000, must not replace the first.
    svsm_vmpl = 2;
    svsm_ca_phys = 0x10001000;
    fake_hw::cpuid_answers[{0x8000001F, 0}].eax |= 1u << 28;
    fake_hw::msrs[0xC001F000] = 0x20000000;
    EXPECT_TRUE(snp_detect_cached());
    EXPECT_EQ(svsm_vmpl, 2);
    EXPECT_EQ(svsm_ca_phys, 0x10001000u);
}

// The blob and its CPUID table are mapped; without a blob nothing is, and
// address 0 is never read.
TEST_F(SevSetup, BlobTablesAreMappedBeforeTheCheck) {
    sev_status = 7;
    boot_params_ref = &bp;
    bp.cc_blob_address = 0;
    size_t used = pgt_pool.offset;
    EXPECT_EQ(sev_map_cc_tables_and_verify(active_top_table), active_top_table);
    EXPECT_EQ(pgt_pool.offset, used);
    std::memcpy(blob_page.data(), &blob, sizeof blob);
    bp.cc_blob_address = BLOB;
    EXPECT_EQ(sev_map_cc_tables_and_verify(active_top_table), active_top_table);
    EXPECT_GT(pgt_pool.offset, used);   // tables for the new 2 MiB mapping
    boot_params_ref = nullptr;
}

// The blob is mapped before its fields are read; the whole CPUID table it
// names is mapped, here in another GiB and across a 2 MiB boundary; and both
// are in the tables when the encryption-bit check reads through them.
TEST_F(SevSetup, TheBlobAndItsWholeCpuidTableAreMappedBeforeUse) {
    // The table starts one page below the 2 MiB boundary at 0x140200000 and ends two pages above
    // it, in the GiB starting at 0x140000000; the blob lies in the one starting at 0x40000000.
    // Mapping only the first 2 MiB would miss the last two pages.
    constexpr u64 FAR_TABLE = 0x1401FF000, FAR_TABLE_LEN = 0x3000;
    AccessWatch watch(1);
    fake_hw::map_phys(BLOB, watch.base(), 4096);
    blob.cpuid_phys = FAR_TABLE;
    blob.cpuid_len = FAR_TABLE_LEN;
    watch.write(0, &blob, sizeof blob);
    sev_status = 7;
    mem_encrypt_mask = CBIT_MASK;
    boot_params_ref = &bp;
    bp.cc_blob_address = BLOB;
    // First and last byte of both ranges: the last byte of the table, 0x140201FFF, shows whether
    // the far end was covered.
    const u64 ends[] = {BLOB, BLOB + sizeof blob - 1, FAR_TABLE, FAR_TABLE + FAR_TABLE_LEN - 1};
    auto all_mapped = [&] {
        bool all = true;
        for (u64 a : ends) all = all && identity_mapped(a);
        return all;
    };
    for (u64 a : ends) ASSERT_FALSE(identity_mapped(a)) << a;

    std::vector<bool> blob_mapped_at_read;
    // Set only after the test has written the blob, so the test's own write is not recorded.
    watch.on_access = [&](uint64_t) { blob_mapped_at_read.push_back(identity_mapped(BLOB)); };
    unsigned checks = 0;
    // Called when the encryption-bit check reads a table entry. It returns the entry unchanged, so
    // the check sees the real tables and passes.
    fake_hw::table_view = [&](uint64_t table, const volatile void* p) {
        checks++;
        EXPECT_EQ(table, active_top_table);
        EXPECT_TRUE(all_mapped());
        return *static_cast<const volatile uint64_t*>(p);
    };
    EXPECT_EQ(sev_map_cc_tables_and_verify(active_top_table), active_top_table);
    // The hook refers to locals of this test and must be gone before they are.
    fake_hw::table_view = nullptr;
    boot_params_ref = nullptr;
    EXPECT_EQ(checks, 1u);
    for (u64 a : ends) EXPECT_TRUE(identity_mapped(a)) << std::hex << a;
    // With no recorded reads, the comparison below would match two empty vectors and prove
    // nothing.
    ASSERT_FALSE(blob_mapped_at_read.empty());
    EXPECT_EQ(blob_mapped_at_read, std::vector<bool>(blob_mapped_at_read.size(), true));
}

}  // namespace
