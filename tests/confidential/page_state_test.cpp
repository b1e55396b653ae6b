// SEV-SNP page states against the simulated hypervisor's reverse map:
// page-state changes through the MSR protocol, validation with PVALIDATE
// or through an SVSM (with and without a GHCB page), and their refusals.
#include <cstdlib>
#include <cstring>

#include "access_watch.h"
#include "confidential/page_state.h"
#include "extractor/cpu_features.h"
#include "extractor/ident_map.h"
#include "sev_fixture.h"

namespace {

using namespace sev_testing;
using fake_hv::PageState;
using Validations = std::vector<std::pair<uint64_t, bool>>;

class PageStates : public SevTest {
protected:
    // Two pages of test memory the hypervisor has not assigned yet.
    u8* pages = nullptr;
    u64 p0 = 0, p1 = 0;
    void SetUp() override {
        SevTest::SetUp();
        sev_status |= SEV_STATUS_SNP_ENABLED;
        pages = static_cast<u8*>(std::aligned_alloc(4096, 2 * 4096));
        p0 = reinterpret_cast<u64>(pages);
        p1 = p0 + 4096;
        hv.rmp[p0] = hv.rmp[p1] = PageState::Shared;
        svsm_vmpl = 0;
        svsm_ca_phys = svsm_ca_virt = 0;
    }
    void TearDown() override {
        svsm_vmpl = 0;
        std::free(pages);
        SevTest::TearDown();
    }
};

TEST_F(PageStates, ToPrivateAssignsThenValidatesAndToSharedReverses) {
    snp_page_to_private(p0);
    EXPECT_EQ(hv.state(p0), PageState::Validated);
    EXPECT_EQ(hv.page_state_changes, (std::vector<std::pair<uint64_t, uint64_t>>{{p0, 1}}));
    snp_page_to_shared(p0);
    EXPECT_EQ(hv.state(p0), PageState::Shared);
    EXPECT_EQ(hv.page_state_changes, (std::vector<std::pair<uint64_t, uint64_t>>{{p0, 1}, {p0, 2}}));
    EXPECT_EQ(hv.validations, (Validations{{p0, true}, {p0, false}}));
}

TEST_F(PageStates, TheGhcbMsrKeepsItsValueAcrossAPageStateChange) {
    fake_hw::msrs[MSR_SEV_ES_GHCB] = 0xABC000;
    snp_page_to_private(p0);
    EXPECT_EQ(fake_hw::msrs[MSR_SEV_ES_GHCB], 0xABC000u);
}

TEST_F(PageStates, NothingWithoutSnp) {
    sev_status &= ~SEV_STATUS_SNP_ENABLED;
    snp_page_to_shared(p0);
    snp_page_to_private(p1);
    EXPECT_EQ(fake_hw::vmgexit_count, 0u);
    EXPECT_TRUE(hv.validations.empty());
}

TEST_F(PageStates, AcceptingMakesEachPagePrivateAndValid) {
    snp_accept_memory(p0, p0 + 8192);
    EXPECT_EQ(hv.page_state_changes, (std::vector<std::pair<uint64_t, uint64_t>>{{p0, 1}, {p1, 1}}));
    EXPECT_EQ(hv.validations, (Validations{{p0, true}, {p1, true}}));
    hv.page_state_changes.clear();
    snp_accept_memory(p0, p0);
    snp_accept_memory(p1, p0);
    EXPECT_TRUE(hv.page_state_changes.empty());
}

// PVALIDATE is the real instruction, trapped: the page's virtual address in
// RAX, 4 KiB (0) in ECX, validate (1) or rescind (0) in EDX.
TEST_F(PageStates, PvalidateGetsTheVirtualAddressThePageSizeAndTheAction) {
    hv.rmp[p0] = PageState::Private;
    pvalidate_4k_page(p0, 0xDEAD000, true);
    pvalidate_4k_page(p0, 0xDEAD000, false);
    EXPECT_EQ(fake_hw::snp_insn_calls,
              (std::vector<fake_hw::SnpInsnRegs>{{'p', p0, 0, 1}, {'p', p0, 0, 0}}));
    EXPECT_EQ(hv.state(p0), PageState::Private);
}

// The return code in EAX and the carry flag (no change made): only a zero
// code with the carry clear is a validation, or a rescission.
TEST_F(PageStates, PvalidateSucceedsOnlyWithCodeZeroAndCarryClear) {
    struct Case {
        uint32_t rc;
        bool carry;
        bool succeeds;
    };
    const Case cases[] = {
        {0, false, true}, {0, true, false}, {1, false, false}, {6, false, false}, {1, true, false},
        {0x80000000, false, false},
    };
    for (const Case& c : cases) {
        for (bool validate : {true, false}) {
            SCOPED_TRACE(testing::Message() << "rc " << c.rc << " carry " << c.carry << " validate " << validate);
            fake_hw::on_pvalidate = [&](uint64_t, uint64_t, uint64_t) {
                return fake_hw::PvalidateResult{c.rc, c.carry};
            };
            if (c.succeeds) {
                hv.terminated.reset();
                pvalidate_4k_page(p0, p0, validate);
                EXPECT_FALSE(hv.terminated);
            } else {
                EXPECT_EQ(terminated_by([&] { pvalidate_4k_page(p0, p0, validate); }),
                          (fake_hv::Termination{1, 2, false, 0}));
            }
        }
    }
}

// Without coherent validation the first and the last byte of a newly
// validated page are read through its virtual address; with it, or when a
// page is rescinded, the page is not touched.  Directly and through the
// SVSM.
TEST_F(PageStates, WithoutCoherentValidationBothEndsOfTheValidatedPageAreRead) {
    struct Case {
        const char* what;
        bool coherent, svsm, validate;
        bool touched;
    };
    const Case cases[] = {
        {"validate", false, false, true, true},
        {"validate, coherent", true, false, true, false},
        {"rescind", false, false, false, false},
        {"validate through the SVSM", false, true, true, true},
        {"validate through the SVSM, coherent", true, true, true, false},
        {"rescind through the SVSM", false, true, false, false},
    };
    std::vector<u8> ca(4096);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cpu_features_probed = 0;
        boot_cpu_features = {};
        u32& ebx = fake_hw::cpuid_answers[{0x8000001F, 0}].ebx;
        ebx = c.coherent ? ebx | 1u << 31 : ebx & ~(1u << 31);
        svsm_vmpl = c.svsm ? 1 : 0;
        hv.guest_vmpl = c.svsm ? 1 : 0;
        svsm_ca_phys = svsm_ca_virt = reinterpret_cast<u64>(ca.data());
        AccessWatch watch(1);
        u64 vaddr = watch.address();
        // The SVSM validates the physical page, the guest its virtual one.
        hv.rmp[c.svsm ? p0 : vaddr] = c.validate ? PageState::Private : PageState::Validated;
        pvalidate_4k_page(vaddr, p0, c.validate);
        EXPECT_FALSE(hv.terminated);
        EXPECT_EQ(hv.state(c.svsm ? p0 : vaddr), c.validate ? PageState::Validated : PageState::Private);
        const std::vector<uint64_t> ends = {vaddr, vaddr + 4095};
        EXPECT_EQ(watch.accesses, c.touched ? ends : std::vector<uint64_t>());
    }
}

// Each way a page-state change or a validation fails ends the guest with
// its reason.
TEST_F(PageStates, Refusals) {
    struct Case {
        const char* what;
        std::function<void(fake_hv::Hypervisor&, u64)> hostile;
        fake_hv::Termination reason;
        void (*convert)(u64) = snp_page_to_private;
    };
    const Case cases[] = {
        {"page-state change answered with an error",
         [](fake_hv::Hypervisor& h, u64) {
             h.tamper_msr = [](uint64_t r, uint64_t* a) {
                 if ((r & 0xFFF) == GHCB_MSR_PSC_REQ) *a |= 5ull << 32;
             };
         },
         {1, 1, false, 0}},
        {"page-state change answered with another code",
         [](fake_hv::Hypervisor& h, u64) {
             h.tamper_msr = [](uint64_t r, uint64_t* a) {
                 if ((r & 0xFFF) == GHCB_MSR_PSC_REQ) *a = GHCB_MSR_VMPL_RESP;
             };
         },
         {1, 1, false, 0}},
        // The hypervisor did not assign the page: PVALIDATE fails.
        {"validation of a shared page",
         [](fake_hv::Hypervisor& h, u64 page) {
             h.tamper_msr = [&h, page](uint64_t r, uint64_t*) {
                 if ((r & 0xFFF) == GHCB_MSR_PSC_REQ) h.rmp[page] = PageState::Shared;
             };
         },
         {1, 2, false, 0}},
        // No change made (carry set) although the return code is 0.
        {"validation of a validated page",
         [](fake_hv::Hypervisor& h, u64 page) { h.rmp[page] = PageState::Validated; }, {1, 2, false, 0}},
        // The same the other way: the page is assigned but not validated.
        {"rescission of a page not validated",
         [](fake_hv::Hypervisor& h, u64 page) { h.rmp[page] = PageState::Private; }, {1, 2, false, 0},
         snp_page_to_shared},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        hv.tamper_msr = nullptr;
        hv.rmp[p0] = PageState::Shared;
        c.hostile(hv, p0);
        EXPECT_EQ(terminated_by([&] { c.convert(p0); }), c.reason);
    }
}

// Below VMPL 0 the SVSM validates, through the GHCB page when one is in use
// and through the MSR protocol's run-at-VMPL request before.
class Svsm : public PageStates {
protected:
    u8* ca = nullptr;
    void SetUp() override {
        PageStates::SetUp();
        ca = static_cast<u8*>(std::aligned_alloc(4096, 4096));
        std::memset(ca, 0, 4096);
        hv.guest_vmpl = 1;
        svsm_vmpl = 1;
        svsm_ca_phys = svsm_ca_virt = reinterpret_cast<u64>(ca);
    }
    void TearDown() override {
        PageStates::TearDown();
        std::free(ca);
    }
    u64 request() const { return reinterpret_cast<u64>(ca) + 8; }
};

TEST_F(Svsm, ValidatesThroughTheMsrProtocolAndKeepsTheGhcbMsr) {
    fake_hw::msrs[MSR_SEV_ES_GHCB] = 0x5000;
    snp_page_to_private(p0);
    EXPECT_EQ(hv.state(p0), PageState::Validated);
    EXPECT_TRUE(hv.validations.empty());   // the guest's own PVALIDATE never ran
    EXPECT_EQ(hv.svsm_validations, (Validations{{p0, true}}));
    EXPECT_EQ(hv.svsm_calls, (std::vector<uint64_t>{request()}));
    EXPECT_EQ(fake_hw::msrs[MSR_SEV_ES_GHCB], 0x5000u);
    EXPECT_EQ(ca[0], 0);   // call_pending
    // The request as the SVSM found it: one entry, validate, the page.
    u64 entry;
    std::memcpy(&entry, ca + 16, 8);
    EXPECT_EQ(entry, p0 | 4);
}

// Interrupts are off while the SVSM runs and come back exactly as they
// were: on if they were on, still off if they were off.  On both ways in,
// with a busy answer repeated.
TEST_F(Svsm, TheInterruptFlagIsClearDuringTheCallAndRestoredAfterwards) {
    constexpr u64 IF = 1ull << 9;
    fake_hw::flags_writable |= IF;
    for (bool with_ghcb : {false, true}) {
        for (bool interrupts_on : {false, true}) {
            SCOPED_TRACE(testing::Message() << (with_ghcb ? "GHCB page" : "MSR protocol") << ", IF "
                                            << interrupts_on);
            ghcb_ptr = nullptr;
            hv.rmp.clear();   // the GHCB page private again
            if (with_ghcb) ASSERT_TRUE(ghcb_page_setup());
            hv.rmp[p0] = PageState::Shared;
            hv.svsm_script = {SVSM_ERR_BUSY};
            // Arithmetic flags the guest left set, to see nothing else moves.
            const u64 before = 0x2 | 0x1 | 0x80 | (interrupts_on ? IF : 0);
            fake_hw::flags_writable |= 0x1 | 0x80;
            fake_hw::flags = before;
            std::vector<bool> if_during_call;
            auto hypervisor = fake_hw::on_vmgexit;
            fake_hw::on_vmgexit = [&] {
                if (fake_hw::svsm_call) if_during_call.push_back(fake_hw::flags & IF);
                hypervisor();
            };
            snp_page_to_private(p0);
            fake_hw::on_vmgexit = hypervisor;
            EXPECT_EQ(if_during_call, (std::vector<bool>{false, false}));
            EXPECT_EQ(fake_hw::flags, before);
            EXPECT_EQ(hv.state(p0), PageState::Validated);
        }
    }
}

TEST_F(Svsm, ValidatesThroughTheGhcbPage) {
    ASSERT_TRUE(ghcb_page_setup());
    hv.exits.clear();
    snp_page_to_private(p0);
    EXPECT_EQ(hv.state(p0), PageState::Validated);
    ASSERT_EQ(hv.exits.size(), 1u);
    EXPECT_EQ(hv.exits[0].exit_code, SVM_VMGEXIT_SNP_RUN_VMPL);
    EXPECT_EQ(hv.exits[0].protocol_version, 2);
}

// Busy twice, then success: three calls with the same request, on both
// ways in.
TEST_F(Svsm, BusyAndIncompleteAnswersAreAskedAgain) {
    for (bool with_ghcb : {false, true}) {
        SCOPED_TRACE(with_ghcb ? "GHCB page" : "MSR protocol");
        if (with_ghcb) ASSERT_TRUE(ghcb_page_setup());
        hv.rmp[p0] = PageState::Shared;
        hv.svsm_calls.clear();
        hv.svsm_validations.clear();
        hv.svsm_script = {SVSM_ERR_BUSY, SVSM_ERR_INCOMPLETE};
        fake_hw::msrs[MSR_SEV_ES_GHCB] = with_ghcb ? reinterpret_cast<u64>(&boot_ghcb_page) : 0x7000;
        snp_page_to_private(p0);
        EXPECT_EQ(hv.svsm_calls.size(), 3u);
        EXPECT_EQ(hv.svsm_validations, (Validations{{p0, true}}));
        EXPECT_EQ(hv.state(p0), PageState::Validated);
    }
}

TEST_F(Svsm, AnSvsmThatStaysBusyEndsTheGuest) {
    hv.svsm_script.assign(SVSM_CALL_RETRIES, SVSM_ERR_BUSY);
    EXPECT_EQ(terminated_by([&] { snp_page_to_private(p0); }), (fake_hv::Termination{1, 2, false, 0}));
    EXPECT_EQ(hv.svsm_calls.size(), SVSM_CALL_RETRIES);
}

TEST_F(Svsm, Refusals) {
    struct Case {
        const char* what;
        bool with_ghcb;
        std::function<void(fake_hv::Hypervisor&)> hostile;
    };
    const Case cases[] = {
        {"call not taken (MSR)", false, [](fake_hv::Hypervisor& h) { h.svsm_leaves_pending = true; }},
        {"call not taken (GHCB)", true, [](fake_hv::Hypervisor& h) { h.svsm_leaves_pending = true; }},
        {"SVSM error", false, [](fake_hv::Hypervisor& h) { h.svsm_script = {0x80001000}; }},
        {"SVSM error (GHCB)", true, [](fake_hv::Hypervisor& h) { h.svsm_script = {0x80001000}; }},
        {"run-at-VMPL answered with an error", false,
         [](fake_hv::Hypervisor& h) {
             h.tamper_msr = [](uint64_t r, uint64_t* a) {
                 if ((r & 0xFFF) == GHCB_MSR_VMPL_REQ) *a |= 1ull << 32;
             };
         }},
        {"run-at-VMPL answered with another code", false,
         [](fake_hv::Hypervisor& h) {
             h.tamper_msr = [](uint64_t r, uint64_t* a) {
                 if ((r & 0xFFF) == GHCB_MSR_VMPL_REQ) *a = GHCB_MSR_PSC_RESP;
             };
         }},
        {"GHCB exit failed", true,
         [](fake_hv::Hypervisor& h) { h.tamper_ghcb = [](ghcb* g) { g->save.sw_exit_info_1 = 2; }; }},
        {"GHCB exit asks for a #PF", true,
         [](fake_hv::Hypervisor& h) {
             h.tamper_ghcb = [](ghcb* g) {
                 g->save.sw_exit_info_1 = 1;
                 g->save.sw_exit_info_2 = 0x8000030E;
             };
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        hv.tamper_msr = nullptr;
        hv.tamper_ghcb = nullptr;
        hv.svsm_leaves_pending = false;
        hv.svsm_script.clear();
        ghcb_ptr = nullptr;
        hv.rmp.clear();
        hv.rmp[p0] = PageState::Shared;
        if (c.with_ghcb) ASSERT_TRUE(ghcb_page_setup());
        c.hostile(hv);
        EXPECT_EQ(terminated_by([&] { snp_page_to_private(p0); }), (fake_hv::Termination{1, 2, false, 0}));
    }
}

TEST_F(Svsm, AHypervisorRequestedExceptionStopsWithAMessage) {
    ASSERT_TRUE(ghcb_page_setup());
    hv.tamper_ghcb = [](ghcb* g) {
        g->save.sw_exit_info_1 = 1;
        g->save.sw_exit_info_2 = 0x80000306;   // #UD
    };
    testing_support::serial_on();
    EXPECT_THROW(snp_page_to_private(p0), fake_hw::Halted);
    EXPECT_NE(testing_support::serial_text().find("SNP: Hypervisor requested exception"), std::string::npos)
        << testing_support::serial_text();
    EXPECT_FALSE(hv.terminated);
}

}  // namespace
