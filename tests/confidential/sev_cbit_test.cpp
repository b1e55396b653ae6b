// The SEV status read and the 64-bit check that new page tables carry the
// encryption bit.
#include <cstring>

#include "extractor/ident_map.h"
#include "sev_fixture.h"

namespace {

using namespace sev_testing;

class SevCbit : public SevTest {};

// The status comes back whole, as 0x6 does in the last row, but only if the highest extended leaf
// reaches 0x8000001F and bit 1 of that leaf's EAX is set. Otherwise the result is 0, whatever the
// MSR holds.
TEST_F(SevCbit, StatusReadNeedsTheSevLeafAndItsBit) {
    struct Case {
        const char* what;
        u32 max_ext, leaf_eax;
        u64 msr, expect;
    };
    const Case cases[] = {
        {"highest extended leaf 0x8000001E", 0x8000001E, 0x2, 0x7, 0},
        {"SEV bit clear", 0x80000021, 0x1, 0x7, 0},
        {"SEV reported", 0x80000021, 0x2, 0x7, 0x7},
        // The MSR's enabled bit is not looked at.
        {"SEV reported, MSR bit 0 clear", 0x8000001F, 0x2, 0x6, 0x6},
    };
    for (const Case& c : cases) {
        fake_hw::cpuid_answers[{0x80000000, 0}] = {c.max_ext, 0, 0, 0};
        fake_hw::cpuid_answers[{0x8000001F, 0}] = {c.leaf_eax, 51, 0, 0};
        fake_hw::msrs[MSR_SEV_STATUS] = c.msr;
        EXPECT_EQ(sev_status_read(), c.expect) << c.what;
    }
}

TEST_F(SevCbit, SnpActiveIsStatusBitTwo) {
    sev_status = SEV_STATUS_ENABLED | SEV_STATUS_ES_ENABLED;
    EXPECT_FALSE(snp_active());
    sev_status |= SEV_STATUS_SNP_ENABLED;
    EXPECT_TRUE(snp_active());
}

class VerifyCbit : public SevTest {
protected:
    u8* test_tables = nullptr;
    unsigned views = 0;

    void SetUp() override {
        SevTest::SetUp();
        fake_hw::cr4 = 0x3000A0;   // PGE (bit 7) among others
        // A read through a table without the encryption bit on the
        // scratch's mapping sees ciphertext, not the value.
        fake_hw::table_view = [this](uint64_t table, const volatile void* p) -> uint64_t {
            views++;
            u64 addr = reinterpret_cast<u64>(p);
            auto at = [](u64 e) { return reinterpret_cast<u64*>(entry_table(e)); };
            // Nine address bits index each level, from bits 39, 30 and 21; the third entry is the
            // 2 MiB leaf, whose encryption bit decides what is read.
            u64 e = reinterpret_cast<u64*>(table)[(addr >> 39) & 511];
            e = at(e)[(addr >> 30) & 511];
            e = at(e)[(addr >> 21) & 511];
            u64 v = *static_cast<const volatile u64*>(p);
            // The scrambled value can never equal v by chance: with an odd multiplier K that would
            // need v * (1 + K) = -K modulo 2^64, an even number equal to an odd one.
            return (e & CBIT_MASK) ? v : ~v * 0x9E3779B97F4A7C15ull;
        };
    }
    void TearDown() override {
        std::free(test_tables);
        SevTest::TearDown();
    }
    // A fresh top-level table mapping the scratch's 2 MiB with the given
    // leaf flags.
    u64 table_for_scratch(u64 leaf_flags) {
        // The first page is the top-level table and the other fifteen feed the pool. The pointer
        // is overwritten here, so a caller that asks for a second table must free the first.
        test_tables = static_cast<u8*>(std::aligned_alloc(4096, 0x10000));
        std::memset(test_tables, 0, 0x10000);
        static struct pgt_pool pool;
        pool = {reinterpret_cast<u64>(test_tables) + 4096, 0x10000 - 4096, 0};
        // Table entries carry the encryption bit in every case, so only the leaf flags differ
        // between tests.
        x86_mapping_info info = {pgt_pool_alloc, nullptr, &pool, leaf_flags, 0, false, TABLE_FLAGS | CBIT_MASK};
        u64 scratch = reinterpret_cast<u64>(&cbit_check_scratch) & ~(PMD_SIZE - 1);
        EXPECT_EQ(kernel_ident_mapping_init(&info, reinterpret_cast<u64*>(test_tables), scratch, scratch + PMD_SIZE), 0);
        return reinterpret_cast<u64>(test_tables);
    }
};

TEST_F(VerifyCbit, NothingToCheckWithoutMaskOrStatus) {
    // This address is not backed by a table; the check must return it without looking through it.
    const u64 table = 0x12345000;
    for (auto [status, mask] : {std::pair<u64, u64>{SEV_STATUS_ENABLED, 0}, {0, CBIT_MASK}, {0, 0}}) {
        sev_status = status;
        mem_encrypt_mask = mask;
        EXPECT_EQ(sev_verify_cbit(table), table);
    }
    EXPECT_EQ(views, 0u);
    EXPECT_TRUE(fake_hw::cr4_writes.empty());
    EXPECT_EQ(fake_hw::rdrand_count, 0u);
}

TEST_F(VerifyCbit, TablesWithTheBitPassAndGlobalPagesAreOffMeanwhile) {
    u64 table = table_for_scratch(LARGE_PAGE_FLAGS | CBIT_MASK);
    int failures = 2;
    fake_hw::rdrand = [&](uint64_t* v) {
        *v = 0xABCDEF0123456789ull;
        // The counter gives false at 2 and at 1 and true at 0, hence three RDRAND calls.
        return failures-- <= 0;   // RDRAND is retried until it succeeds
    };
    EXPECT_EQ(sev_verify_cbit(table), table);
    EXPECT_EQ(fake_hw::rdrand_count, 3u);
    EXPECT_EQ(views, 1u);
    EXPECT_EQ(cbit_check_scratch, 0xABCDEF0123456789ull);
    ASSERT_EQ(fake_hw::cr4_writes.size(), 2u);
    // 0x3000A0 without bit 7 is 0x300020. Turning PGE off flushes global translations, which a
    // change of CR3 alone would keep, and the second write restores the old value.
    EXPECT_EQ(fake_hw::cr4_writes[0], 0x300020u);
    EXPECT_EQ(fake_hw::cr4_writes[1], 0x3000A0u);
    EXPECT_EQ(fake_hw::cr3, active_top_table);   // the tables in use stay
}

TEST_F(VerifyCbit, TablesWithoutTheBitHaltOnAnUnusableStack) {
    // The second set of flags has a bit just below the right position, so a wrongly placed
    // encryption bit must halt as well as a missing one.
    for (u64 flags : {LARGE_PAGE_FLAGS, LARGE_PAGE_FLAGS | (CBIT_MASK >> 1)}) {
        std::free(test_tables);
        u64 table = table_for_scratch(flags);
        EXPECT_THROW(sev_verify_cbit(table), fake_hw::Halted);
        EXPECT_EQ(fake_hw::halt_stack, 0xFFFFFFFFFFFFF000ull);
        EXPECT_FALSE(hv.terminated);   // no message, no request: a plain halt
    }
}

}  // namespace
