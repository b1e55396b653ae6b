// The GHCB page: set-up, one hypervisor call through it, shutdown, and the
// page-fault handler's view of it.
#include <cstring>

#include "confidential/inat.h"
#include "confidential/insn.h"
#include "confidential/page_state.h"
#include "extractor/cpu_features.h"
#include "extractor/page_fault.h"
#include "extractor/ident_map.h"
#include "sev_fixture.h"

namespace {

using namespace sev_testing;

// The tests use page() both as the virtual address and as the physical one in page-table entries
// and hypervisor requests, so they depend on the identity mapping.
class GhcbPage : public SevTest {
protected:
    u64 page() const { return reinterpret_cast<u64>(&boot_ghcb_page); }
};

TEST_F(GhcbPage, SetUpSharesClearsAndPublishesThePage) {
    // The pattern makes the zero check below meaningful: an untouched page would still read 0xA5,
    // while one that happened to start out zero would pass without being cleared.
    std::memset(&boot_ghcb_page, 0xA5, sizeof boot_ghcb_page);
    ASSERT_TRUE(ghcb_page_setup());
    EXPECT_EQ(ghcb_ptr, &boot_ghcb_page);
    u64 e = ghcb_mapping();
    EXPECT_FALSE(e & PTE_PSE);          // split to 4 KiB
    EXPECT_FALSE(e & CBIT_MASK);        // shared
    EXPECT_EQ(entry_table(e), page());
    const u8* bytes = reinterpret_cast<const u8*>(&boot_ghcb_page);
    for (size_t i = 0; i < sizeof boot_ghcb_page; i++) ASSERT_EQ(bytes[i], 0) << i;
    // Not SNP: nothing registered.
    EXPECT_TRUE(hv.msr_requests.empty());
}

TEST_F(GhcbPage, SetUpFillsTheDecoderTablesBeforeTheFirstDecode) {
    // Before: the group lookup of 0F 01 D9 has no table, so no ModRM.
    insn in;
    const u8 vmmcall[] = {0x0F, 0x01, 0xD9};
    // Both decodes return 0, so only the length shows whether the tables are filled: 2 covers 0F
    // 01 alone, 3 also takes D9 as the ModRM byte.
    ASSERT_EQ(insn_decode(&in, vmmcall, sizeof vmmcall, INSN_MODE_64), 0);
    EXPECT_EQ(in.length, 2);
    ASSERT_TRUE(ghcb_page_setup());
    ASSERT_EQ(insn_decode(&in, vmmcall, sizeof vmmcall, INSN_MODE_64), 0);
    EXPECT_EQ(in.length, 3);
}

TEST_F(GhcbPage, SnpRegistersThePageAndRefusalEndsTheGuest) {
    sev_status |= SEV_STATUS_SNP_ENABLED;
    ASSERT_TRUE(ghcb_page_setup());
    // Rescinded and made shared first, then registered.
    EXPECT_EQ(hv.validations, (std::vector<std::pair<uint64_t, bool>>{{page(), false}}));
    EXPECT_EQ(hv.state(page()), fake_hv::PageState::Shared);
    // The page is 4 KiB aligned, so the low 12 bits of each request are free for its code. The
    // state change also carries operation 2 (shared) from bit 52, and the registration carries
    // only the address and its code.
    ASSERT_EQ(hv.msr_requests.size(), 2u);
    EXPECT_EQ(hv.msr_requests[0], page() | 2ull << 52 | GHCB_MSR_PSC_REQ);
    EXPECT_EQ(hv.msr_requests[1], page() | GHCB_MSR_REG_GPA_REQ);
    EXPECT_EQ(hv.registered_gfn, page() >> 12);

    struct Case {
        const char* what;
        std::function<void(uint64_t*)> tamper;
    };
    // The first row moves the answer to the next page frame and leaves the code in the low 12 bits
    // intact; the second keeps the frame and replaces just the code. Set-up has to check both
    // parts.
    const Case cases[] = {
        {"another page", [](uint64_t* a) { *a += 0x1000; }},
        {"wrong answer code", [](uint64_t* a) { *a = (*a & ~0xFFFull) | 0x012; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The previous set-up left the page shared and published, so each round forgets both
        // before it runs set-up again.
        ghcb_ptr = nullptr;
        hv.rmp.clear();
        hv.tamper_msr = [&](uint64_t request, uint64_t* answer) {
            // Only the registration answer is changed. The page-state change before it still
            // succeeds, so the termination comes from the registration check.
            if ((request & 0xFFF) == GHCB_MSR_REG_GPA_REQ) c.tamper(answer);
        };
        EXPECT_EQ(terminated_by([] { ghcb_page_setup(); }), (fake_hv::Termination{1, 0, false, 0}));
    }
}

TEST_F(GhcbPage, SetUpFailsWhenTheMappingCannotChange) {
    // With the pool used up there is no page for the table that splits the large mapping, so
    // set-up must fail before it publishes the pointer or sends a request.
    pgt_pool.offset = pgt_pool.size;
    EXPECT_FALSE(ghcb_page_setup());
    EXPECT_EQ(ghcb_ptr, nullptr);
    EXPECT_TRUE(hv.msr_requests.empty());
}

TEST_F(GhcbPage, CallResults) {
    ASSERT_TRUE(ghcb_page_setup());
    struct Case {
        const char* what;
        u64 info1, info2;
        es_result result;
        u64 vector, error_code;
    };
    // In info2 the low byte is the vector, bits 8 to 10 the type (3 is an exception), bit 11 says
    // an error code is present, bit 31 marks the event valid, and the upper half is the error
    // code. 0x1080000B0D thus gives vector 13 and error code 0x10. Masking out 0x700 leaves
    // 0x8000080D, whose type is 0.
    const Case cases[] = {
        {"success", 0, 0, ES_OK, 0, 0},
        {"only the low half counts", 0x100000000ull, 0, ES_OK, 0, 0},
        {"#GP with error code", 1, 0x1080000B0Dull, ES_EXCEPTION, 13, 0x10},
        {"#UD without error code", 1, 0x80000306ull, ES_EXCEPTION, 6, 0},
        {"#PF is not offered", 1, 0x8000030Eull, ES_VMM_ERROR, 0, 0},
        {"event not valid", 1, 0x00000B0Dull, ES_VMM_ERROR, 0, 0},
        {"not an exception type", 1, 0x80000B0Dull & ~0x700ull, ES_VMM_ERROR, 0, 0},
        {"another result", 2, 0, ES_VMM_ERROR, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        hv.tamper_ghcb = [&](ghcb* g) {
            g->save.sw_exit_info_1 = c.info1;
            g->save.sw_exit_info_2 = c.info2;
        };
        // The context starts zeroed, so the zeros expected in the rows without an exception show
        // that no vector or error code was left in it.
        es_em_ctxt ctxt = {};
        ghcb_invalidate(ghcb_ptr);
        ghcb_protocol_version = 2;
        EXPECT_EQ(sev_es_ghcb_hv_call(ghcb_ptr, &ctxt, SVM_EXIT_RDTSC, 0x11, 0x22), c.result);
        EXPECT_EQ(ctxt.fi.vector, c.vector);
        EXPECT_EQ(ctxt.fi.error_code, c.error_code);
        const fake_hv::GhcbExit& e = hv.exits.back();
        EXPECT_EQ(e.exit_code, SVM_EXIT_RDTSC);
        EXPECT_EQ(e.exit_info_1, 0x11u);
        EXPECT_EQ(e.exit_info_2, 0x22u);
        EXPECT_EQ(e.protocol_version, 2);
        EXPECT_EQ(fake_hw::msrs[MSR_SEV_ES_GHCB], reinterpret_cast<u64>(ghcb_ptr));
    }
}

// A hypervisor that rewrites its answer right after the guest read it: the
// guest decides on what it read, once per field.
TEST_F(GhcbPage, AnswersAreReadOnce) {
    ASSERT_TRUE(ghcb_page_setup());
    hv.tamper_ghcb = [](ghcb* g) {
        g->save.sw_exit_info_1 = 1;
        g->save.sw_exit_info_2 = 0x80000B0Dull;   // #GP, no error code
    };
    std::map<const volatile void*, int> reads;
    // A second read of info2 would yield vector 14 and error code 0xFFFF0000, and a second read of
    // info1 would yield success, so either one would break the expectations below.
    fake_hw::on_shared_load = [&](const volatile void* p) {
        reads[p]++;
        // The value behind the guest's back becomes a #PF event with an
        // error code, and an exit result of 0.
        ghcb* g = ghcb_ptr;
        if (p == &g->save.sw_exit_info_2) g->save.sw_exit_info_2 = 0xFFFF000080000B0Eull;
        if (p == &g->save.sw_exit_info_1) g->save.sw_exit_info_1 = 0;
    };
    es_em_ctxt ctxt = {};
    EXPECT_EQ(sev_es_ghcb_hv_call(ghcb_ptr, &ctxt, SVM_EXIT_RDTSC, 0, 0), ES_EXCEPTION);
    EXPECT_EQ(ctxt.fi.vector, 13u);
    EXPECT_EQ(ctxt.fi.error_code, 0u);
    for (const auto& [where, count] : reads) EXPECT_EQ(count, 1) << where;
    // The total pins the number of distinct shared locations the call loads, so an added load is
    // noticed even if it happens once.
    EXPECT_EQ(reads.size(), 8u);
}

// ShutdownStopsWithoutRdrand halts under the same CPUID answer once set-up has run, so the check
// for a page in use must come before the RDRAND check.
TEST_F(GhcbPage, ShutdownWithoutSetUpDoesNothingEvenWithoutRdrand) {
    fake_hw::cpuid_answers[{1, 0}] = {0, 0, 0, 0};   // no RDRAND
    ghcb_shutdown();
    EXPECT_EQ(testing_support::serial_text(), "");
    EXPECT_TRUE(fake_hw::cr3_writes.empty());
}

TEST_F(GhcbPage, ShutdownEncryptsAndUnmapsThePage) {
    // Leaf 0 reports leaf 1 as the highest basic leaf, which makes the RDRAND bit in ECX of leaf 1
    // available.
    fake_hw::cpuid_answers[{0, 0}] = {1, 0, 0, 0};
    fake_hw::cpuid_answers[{1, 0}] = {0, 0, 1u << 30, 0};   // RDRAND
    ASSERT_TRUE(ghcb_page_setup());
    ghcb_shutdown();
    EXPECT_EQ(ghcb_ptr, nullptr);
    u64 e = ghcb_mapping();
    EXPECT_TRUE(e & CBIT_MASK);
    EXPECT_FALSE(e & PTE_PRESENT);
}

// Under SNP the page goes back to private and validated before it is
// unmapped.
TEST_F(GhcbPage, SnpShutdownMakesThePagePrivateAgain) {
    sev_status |= SEV_STATUS_SNP_ENABLED;
    fake_hw::cpuid_answers[{0, 0}] = {1, 0, 0, 0};
    fake_hw::cpuid_answers[{1, 0}] = {0, 0, 1u << 30, 0};
    ASSERT_TRUE(ghcb_page_setup());
    ghcb_shutdown();
    EXPECT_EQ(hv.state(page()), fake_hv::PageState::Validated);
    // The rescission comes from set-up and the validation from shutdown, in that order.
    EXPECT_EQ(hv.validations, (std::vector<std::pair<uint64_t, bool>>{{page(), false}, {page(), true}}));
    EXPECT_EQ(hv.double_validations, 0u);
}

// Under SNP the shutdown drops the pointer first, then makes the page
// private while it is still mapped (with the encryption bit), and unmaps it
// last: the validation in between, through an SVSM too, must not go through
// the page it is converting.
TEST_F(GhcbPage, SnpShutdownDropsThePointerThenMakesThePagePrivateThenUnmapsIt) {
    fake_hw::cpuid_answers[{0, 0}] = {1, 0, 0, 0};
    fake_hw::cpuid_answers[{1, 0}] = {0, 0, 1u << 30, 0};
    sev_status |= SEV_STATUS_SNP_ENABLED;
    std::vector<u8> ca(4096);
    struct Seen {
        bool pointer_dropped, mapped_encrypted;
        bool operator==(const Seen&) const = default;
    };
    // Both levels must agree: svsm_vmpl steers the guest's choice of path, and guest_vmpl tells
    // the simulated hypervisor where the guest runs.
    for (bool svsm : {false, true}) {
        SCOPED_TRACE(svsm ? "through the SVSM" : "PVALIDATE");
        svsm_vmpl = svsm ? 1 : 0;
        hv.guest_vmpl = svsm ? 1 : 0;
        svsm_ca_phys = svsm_ca_virt = reinterpret_cast<u64>(ca.data());
        ghcb_ptr = nullptr;
        hv.rmp.clear();
        ASSERT_EQ(page_flags_update(page(), PTE_PRESENT, 0), 0);   // mapped again after the last round
        ASSERT_TRUE(ghcb_page_setup());
        ASSERT_EQ(hv.state(page()), fake_hv::PageState::Shared);
        // Exits made during set-up are dropped, so the empty check at the end covers the shutdown
        // alone.
        hv.exits.clear();

        auto now = [&] {
            u64 e = ghcb_mapping();
            return Seen{ghcb_ptr == nullptr, (e & PTE_PRESENT) && (e & CBIT_MASK)};
        };
        std::vector<Seen> at_change, at_validation;
        // This hook only records and leaves the answer as it is.
        hv.tamper_msr = [&](uint64_t request, uint64_t*) {
            if ((request & 0xFFF) == GHCB_MSR_PSC_REQ) at_change.push_back(now());
        };
        auto model = fake_hw::on_pvalidate;
        // The wrapper passes the call on to the saved model, which still has to update the page
        // state. It refers to locals of this round, so it is taken out again before the round
        // ends.
        fake_hw::on_pvalidate = [&](uint64_t rax, uint64_t rcx, uint64_t rdx) {
            at_validation.push_back(now());
            return model(rax, rcx, rdx);
        };
        auto hypervisor = fake_hw::on_vmgexit;
        fake_hw::on_vmgexit = [&] {
            // The page-state change also exits through VMGEXIT, so only exits flagged as SVSM
            // calls count as validations.
            if (fake_hw::svsm_call) at_validation.push_back(now());
            hypervisor();
        };
        ghcb_shutdown();
        fake_hw::on_vmgexit = hypervisor;
        fake_hw::on_pvalidate = model;
        hv.tamper_msr = nullptr;

        EXPECT_EQ(at_change, (std::vector<Seen>{{true, true}}));
        EXPECT_EQ(at_validation, (std::vector<Seen>{{true, true}}));
        EXPECT_TRUE(hv.exits.empty());   // nothing went through the page
        EXPECT_EQ(hv.state(page()), fake_hv::PageState::Validated);
        u64 e = ghcb_mapping();
        EXPECT_FALSE(e & PTE_PRESENT);
        EXPECT_TRUE(e & CBIT_MASK);
    }
    // These globals point into a buffer that is freed when the test returns.
    svsm_vmpl = 0;
    svsm_ca_phys = svsm_ca_virt = 0;
}

TEST_F(GhcbPage, ShutdownStopsWithoutRdrand) {
    ASSERT_TRUE(ghcb_page_setup());
    // Clearing the flag makes the next feature check ask CPUID again, so it sees the answers set
    // below.
    cpu_features_probed = 0;
    fake_hw::cpuid_answers[{0, 0}] = {1, 0, 0, 0};
    fake_hw::cpuid_answers[{1, 0}] = {0, 0, 0, 0};
    testing_support::serial_on();
    EXPECT_THROW(ghcb_shutdown(), fake_hw::Halted);
    EXPECT_NE(testing_support::serial_text().find(
                  "RDRAND instruction not supported - no trusted source of randomness available"),
              std::string::npos);
}

TEST_F(GhcbPage, AddressInPage) {
    u64 p = page();
    EXPECT_TRUE(addr_in_ghcb_page(p));
    EXPECT_TRUE(addr_in_ghcb_page(p + 0x7FF));
    EXPECT_TRUE(addr_in_ghcb_page(p + 0xFFF));
    EXPECT_FALSE(addr_in_ghcb_page(p + 0x1000));
    EXPECT_FALSE(addr_in_ghcb_page(p - 1));
}

// No set-up runs in this test, so the handler must recognise the page by its address. The
// unchanged pool offset shows that it built no page tables for the fault.
TEST_F(GhcbPage, PageFaultOnThePageIsReportedNotMapped) {
    testing_support::serial_on();
    fake_hw::cr2 = page() + 0x10;
    pt_regs regs = {};
    size_t used = pgt_pool.offset;
    EXPECT_THROW(early_pf_handler(&regs, 0), fake_hw::Halted);
    EXPECT_EQ(testing_support::serial_text().rfind("Page-fault on GHCB page:", 0), 0u)
        << testing_support::serial_text();
    EXPECT_EQ(pgt_pool.offset, used);
}

}  // namespace
