/*
 * Puts the guest's SEV globals into a known state before a test and builds page tables that cover
 * just the 2 MiB around boot_ghcb_page. Both lookup helpers walk from active_top_table, so they
 * see whatever the tested code changed there. terminated_by pairs the Halted exception with the
 * request the hypervisor recorded, giving tests one value to compare.
 */
#include "sev_fixture.h"

#include <cstdlib>
#include <cstring>

#include "confidential/inat.h"
#include "extractor/cpu_features.h"
#include "extractor/ident_map.h"

namespace sev_testing {

void SevTest::SetUp() {
    ExtractorTest::SetUp();
    hv.install();
    fake_hv::cpu_with_sev(CBIT);
    sev_status = SEV_STATUS_ENABLED | SEV_STATUS_ES_ENABLED;
    mem_encrypt_mask = CBIT_MASK;
    ghcb_protocol_version = 2;
    ghcb_ptr = nullptr;
    std::memset(&snp_cpuid_copy, 0, sizeof snp_cpuid_copy);
    snp_cpuid_std_max = snp_cpuid_hyp_max = snp_cpuid_ext_max = 0;
    std::memset(escape_table_ptrs, 0, sizeof escape_table_ptrs);
    std::memset(group_table_ptrs, 0, sizeof group_table_ptrs);
    std::memset(vex_map_table_ptrs, 0, sizeof vex_map_table_ptrs);
    cpu_features_probed = 0;
    fake_hw::rdrand = [](uint64_t* v) {
        *v = 0x5EED5EED5EED5EEDull;
        return true;
    };

    // Identity tables with the encryption bit over the GHCB page's 2 MiB.
    tables = static_cast<u8*>(std::aligned_alloc(4096, BOOT_PAGE_TABLES_SIZE));
    std::memset(tables, 0, BOOT_PAGE_TABLES_SIZE);
    five_level_paging = 0;
    pgdir_shift = 39;
    ptrs_per_p4d = 1;
    // Without bit 51 taken out, an address read from an entry would still carry the encryption bit
    // and match no physical address.
    phys_addr_mask = 0x000FFFFFFFFFFFFFull & ~CBIT_MASK;
    ident_map_params = {pgt_pool_alloc, nullptr, &pgt_pool, LARGE_PAGE_FLAGS | CBIT_MASK, 0, false,
                        TABLE_FLAGS | CBIT_MASK};
    // The first 4 KiB are the top-level table itself, so the pool starts one page later and is one
    // page shorter.
    pgt_pool = {reinterpret_cast<u64>(tables) + 4096, BOOT_PAGE_TABLES_SIZE - 4096, 0};
    active_top_table = reinterpret_cast<u64>(tables);
    fake_hw::cr3 = active_top_table;
    u64 page = reinterpret_cast<u64>(&boot_ghcb_page);
    ASSERT_EQ(kernel_ident_mapping_init(&ident_map_params, reinterpret_cast<u64*>(tables), page & ~(PMD_SIZE - 1),
                                        (page & ~(PMD_SIZE - 1)) + PMD_SIZE),
              0);
}

void SevTest::TearDown() {
    ghcb_ptr = nullptr;
    sev_status = 0;
    mem_encrypt_mask = 0;
    phys_addr_mask = 0x000FFFFFFFFFFFFFull;
    std::free(tables);
}

fake_hv::Termination SevTest::terminated_by(const std::function<void()>& f) {
    // Drops a request left by an earlier call, which would otherwise hide a halt without one.
    hv.terminated.reset();
    try {
        f();
        ADD_FAILURE() << "the guest went on";
    } catch (const fake_hw::Halted&) {
    }
    if (!hv.terminated) {
        ADD_FAILURE() << "halted without a termination request";
        return {~0u, ~0u, false, 0};
    }
    return *hv.terminated;
}

// Present bits are not tested, so the GHCB page must be mapped. After SetUp the walk ends at the 2
// MiB entry.
u64 SevTest::ghcb_mapping() const {
    u64 addr = reinterpret_cast<u64>(&boot_ghcb_page);
    auto at = [](u64 entry) { return reinterpret_cast<u64*>(entry_table(entry)); };
    u64 e = reinterpret_cast<u64*>(active_top_table)[(addr >> 39) & 511];
    e = at(e)[(addr >> 30) & 511];
    e = at(e)[(addr >> 21) & 511];
    if (e & PTE_PSE) return e;
    return at(e)[(addr >> 12) & 511];
}

bool SevTest::identity_mapped(u64 address) const {
    u64 table = active_top_table;
    for (u32 shift = 39;; shift -= 9) {
        u64 e = reinterpret_cast<const u64*>(table)[(address >> shift) & 511];
        if (!(e & PTE_PRESENT)) return false;
        // A 2 MiB entry has shift 21, so the low 21 address bits are left out of the comparison.
        if (shift == 12 || (shift < 39 && (e & PTE_PSE))) {
            u64 frame = ~((1ull << shift) - 1);
            return (e & phys_addr_mask & frame) == (address & frame);
        }
        table = entry_table(e);
    }
}

}  // namespace sev_testing
