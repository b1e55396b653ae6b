// The identity-mapping library on host memory: table pages come from a host
// buffer, and "physical" addresses are host addresses, so the walks below
// read the same tables the code wrote.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <tavik/boot_params.h>

#include "confidential/sev.h"
#include "extractor/boot_params_ref.h"
#include "extractor/ident_map.h"
#include "host/extractor_fixture.h"
#include "host/hw_fake_paging.h"

namespace testing_support {
extern u64 fake_image_first, fake_image_last;
extern u8* fake_boot_page_tables;
}  // namespace testing_support

namespace {

constexpr u64 GiB = 1ull << 30;
constexpr u64 MiB2 = 1ull << 21;

class IdentMap : public testing_support::ExtractorTest {
protected:
    u8* area = nullptr;
    boot_params bp{};
    char cmdline[64] = "console=ttyS0";

    void SetUp() override {
        ExtractorTest::SetUp();
        area = static_cast<u8*>(std::aligned_alloc(4096, BOOT_PAGE_TABLES_SIZE));
        std::memset(area, 0xCC, BOOT_PAGE_TABLES_SIZE);
        testing_support::fake_boot_page_tables = area;
        testing_support::fake_image_first = 0x1000000;
        testing_support::fake_image_last = 0x10FFFFF;
        five_level_paging = 0;
        pgdir_shift = 39;
        ptrs_per_p4d = 1;
        phys_addr_mask = 0x000FFFFFFFFFFFFFull;
        mem_encrypt_mask = 0;
        u64 c = reinterpret_cast<u64>(cmdline);
        bp.hdr.cmd_line_ptr = static_cast<u32>(c);
        bp.ext_cmd_line_ptr = static_cast<u32>(c >> 32);
        boot_params_ref = &bp;
        testing_support::serial_on();
    }
    void TearDown() override { std::free(area); }

    // A loader's table in CR3: identity_maps_init starts afresh.
    void init_fresh() {
        static u64 loader_top[512] __attribute__((aligned(4096)));
        fake_hw::cr3 = reinterpret_cast<u64>(loader_top);
        identity_maps_init(&bp);
    }
    u64* top() const { return reinterpret_cast<u64*>(active_top_table); }
    static u64* table(u64 entry) { return reinterpret_cast<u64*>(entry_table(entry)); }

    // The PMD entry for addr, or 0 when a level on the way is absent.
    u64 pmd_entry(u64 addr) const {
        u64 e = five_level_paging ? top()[(addr >> 48) & 511] : 0;
        u64* p4d = five_level_paging ? (e & 1 ? table(e) : nullptr) : top();
        if (!p4d) return 0;
        u64 pe = p4d[(addr >> 39) & 511];
        if (!(pe & 1)) return 0;
        u64 pude = table(pe)[(addr >> 30) & 511];
        if (!(pude & 1)) return 0;
        return table(pude)[(addr >> 21) & 511];
    }
    bool mapped(u64 addr) const {
        u64 e = pmd_entry(addr);
        return (e & PTE_PRESENT) && (e & PTE_PSE) && entry_table(e) == (addr & ~(MiB2 - 1));
    }
};

TEST_F(IdentMap, FreshStartTakesAnEmptyTopTableAndA32PagePool) {
    init_fresh();
    EXPECT_EQ(active_top_table, reinterpret_cast<u64>(area));
    EXPECT_EQ(pgt_pool.buf, reinterpret_cast<u64>(area));
    EXPECT_EQ(pgt_pool.size, 0x20000u);
    // The image, the record and the command line are mapped; nothing else.
    EXPECT_TRUE(mapped(0x1000000));
    EXPECT_TRUE(mapped(0x10FFFFF));
    EXPECT_FALSE(mapped(0x1200000));
    EXPECT_TRUE(mapped(reinterpret_cast<u64>(&bp)));
    EXPECT_TRUE(mapped(reinterpret_cast<u64>(cmdline)));
    EXPECT_EQ(fake_hw::cr3, active_top_table);
}

TEST_F(IdentMap, FreshStartSwitchesTablesBeforeMappingTheRecords) {
    // A fault on a record the loader's tables lack must be cured in the
    // table the processor uses: the switch happens once the image is
    // mapped, before the records are.
    init_fresh();
    ASSERT_GE(fake_hw::cr3_writes.size(), 2u);
    EXPECT_EQ(fake_hw::cr3_writes.front(), active_top_table);
}

TEST_F(IdentMap, ThirtyTwoBitTablesStayAndThePoolIsTheRest) {
    u64* pml4 = reinterpret_cast<u64*>(area);
    std::memset(area, 0, BOOT_PGTABLE_SIZE);
    pml4[0] = (reinterpret_cast<u64>(area) + 4096) | 7;
    fake_hw::cr3 = reinterpret_cast<u64>(area);
    identity_maps_init(&bp);
    EXPECT_EQ(active_top_table, reinterpret_cast<u64>(area));
    EXPECT_EQ(pgt_pool.buf, reinterpret_cast<u64>(area) + 0x6000);
    EXPECT_EQ(pgt_pool.size, 0x1A000u);
    EXPECT_EQ(pml4[0], (reinterpret_cast<u64>(area) + 4096) | 7);  // the existing entry is kept
}

TEST_F(IdentMap, AddRoundsOutToWholeTwoMegabyteRegions) {
    init_fresh();
    u64 used = pgt_pool.offset;
    identity_map_add(0x40000123, 0x40000124);
    EXPECT_TRUE(mapped(0x40000000));
    EXPECT_TRUE(mapped(0x401FFFFF));
    EXPECT_FALSE(mapped(0x40200000));
    EXPECT_GT(pgt_pool.offset, used);
    u64 entry = pmd_entry(0x40000000);
    EXPECT_EQ(entry & 0xFFF, LARGE_PAGE_FLAGS);
    // Empty after rounding, or an end of 0: nothing.
    used = pgt_pool.offset;
    identity_map_add(0x80000000, 0x80000000);
    identity_map_add(0x90000000, 0);
    EXPECT_EQ(pgt_pool.offset, used);
    EXPECT_FALSE(mapped(0x80000000));
}

TEST_F(IdentMap, MappingTwiceTakesNoPagesAndChangesNothing) {
    init_fresh();
    identity_map_add(3 * GiB, 3 * GiB + 5 * MiB2);
    u64 used = pgt_pool.offset;
    std::vector<u8> before(area, area + BOOT_PAGE_TABLES_SIZE);
    identity_map_add(3 * GiB, 3 * GiB + 5 * MiB2);
    EXPECT_EQ(pgt_pool.offset, used);
    EXPECT_EQ(std::memcmp(before.data(), area, BOOT_PAGE_TABLES_SIZE), 0);
}

TEST_F(IdentMap, NotPresentButLargeOrGlobalCountsAsMapped) {
    init_fresh();
    identity_map_add(5 * GiB, 5 * GiB + 1);
    u64* pmd = table(table(top()[0])[5]);
    pmd[1] = PTE_PSE;
    pmd[2] = PTE_GLOBAL;
    identity_map_add(5 * GiB, 5 * GiB + 4 * MiB2);
    EXPECT_EQ(pmd[1], PTE_PSE);
    EXPECT_EQ(pmd[2], PTE_GLOBAL);
    EXPECT_TRUE(mapped(5 * GiB + 3 * MiB2));
}

TEST_F(IdentMap, RangesCrossingTableBoundariesFillTwoTables) {
    init_fresh();
    u64 used = pgt_pool.offset;
    identity_map_add(7 * GiB - MiB2, 7 * GiB + MiB2);  // one PUD already there: two PMDs
    EXPECT_EQ(pgt_pool.offset - used, 2 * 4096u);
    EXPECT_TRUE(mapped(7 * GiB - MiB2));
    EXPECT_TRUE(mapped(7 * GiB));
    used = pgt_pool.offset;
    const u64 t512 = 512 * GiB;
    // Below the boundary the PUD of the first 512 GiB exists (the image is
    // there): one PMD; above it a new PUD and its PMD.
    identity_map_add(t512 - MiB2, t512 + MiB2);
    EXPECT_EQ(pgt_pool.offset - used, 3 * 4096u);
    EXPECT_TRUE(mapped(t512 - MiB2));
    EXPECT_TRUE(mapped(t512));
    EXPECT_NE(entry_table(top()[0]), entry_table(top()[1]));
    EXPECT_EQ(top()[1] & PTE_TOP_LEVEL_MARK, PTE_TOP_LEVEL_MARK);
}

TEST_F(IdentMap, FiveLevelTablesGetAP4dLevel) {
    five_level_paging = 1;
    pgdir_shift = 48;
    ptrs_per_p4d = 512;
    init_fresh();
    const u64 far = 300ull << 40;  // above 256 TiB: second P4D entry region
    identity_map_add(far, far + 1);
    EXPECT_TRUE(mapped(far));
    EXPECT_TRUE(mapped(0x1000000));
    EXPECT_EQ(top()[1] & PTE_TOP_LEVEL_MARK, PTE_TOP_LEVEL_MARK);
    u64 p4d_entry = table(top()[1])[(far >> 39) & 511];
    EXPECT_EQ(p4d_entry & PTE_TOP_LEVEL_MARK, PTE_TOP_LEVEL_MARK);
}

TEST_F(IdentMap, ExhaustingThePoolHalts) {
    init_fresh();
    // Every 1 GiB region needs its own PMD page, every 512 GiB a PUD page.
    EXPECT_THROW(
        {
            for (u64 i = 0; i < 64; i++) identity_map_add(i * 512 * GiB + 8 * GiB, i * 512 * GiB + 8 * GiB + 1);
        },
        fake_hw::Halted);
    EXPECT_EQ(testing_support::serial_text(),
              "\r\n\r\nError: kernel_ident_mapping_init() failed\r\n\r\n\r\n -- System halted");
}

std::vector<u64> freed_pages;
void record_free(void* page, void*) { freed_pages.push_back(reinterpret_cast<u64>(page)); }

TEST_F(IdentMap, FreeingHandsBackEveryTablePageOnce) {
    init_fresh();
    identity_map_add(3 * GiB, 3 * GiB + 1);
    identity_map_add(600 * GiB, 600 * GiB + 1);
    u8* region = static_cast<u8*>(std::aligned_alloc(MiB2, MiB2));
    identity_map_add(reinterpret_cast<u64>(region), reinterpret_cast<u64>(region) + 1);
    ASSERT_EQ(ident_page_unmap(reinterpret_cast<u64>(region)), 0);  // adds a PTE table
    freed_pages.clear();
    x86_mapping_info info = ident_map_params;
    info.free_pgt_page = record_free;
    kernel_ident_mapping_free(&info, top());
    // Every page the pool handed out is a table reachable from the top, and
    // the top table itself was the pool's first page.
    std::vector<u64> handed_out;
    for (u64 off = 0; off < pgt_pool.offset; off += 4096) handed_out.push_back(pgt_pool.buf + off);
    std::sort(freed_pages.begin(), freed_pages.end());
    EXPECT_EQ(freed_pages, handed_out);
    EXPECT_EQ(std::adjacent_find(freed_pages.begin(), freed_pages.end()), freed_pages.end());
    std::free(region);
}

class PageFlags : public IdentMap {
protected:
    u8* region = nullptr;
    void SetUp() override {
        IdentMap::SetUp();
        region = static_cast<u8*>(std::aligned_alloc(MiB2, 2 * MiB2));
        std::memset(region, 0, 2 * MiB2);
        init_fresh();
        identity_map_add(reinterpret_cast<u64>(region), reinterpret_cast<u64>(region) + 2 * MiB2);
    }
    void TearDown() override {
        std::free(region);
        IdentMap::TearDown();
    }
    u64* pte_table() const { return table(pmd_entry(reinterpret_cast<u64>(region))); }
};

TEST_F(PageFlags, SplitsALargeLeafOnceAndChangesOneEntry) {
    u64 base = reinterpret_cast<u64>(region);
    u64 used = pgt_pool.offset;
    ASSERT_EQ(ident_page_unmap(base + 5 * 4096 + 17), 0);
    EXPECT_EQ(pgt_pool.offset - used, 4096u);
    u64 pmd = pmd_entry(base);
    EXPECT_EQ(pmd & PTE_PSE, 0u);
    u64* pte = pte_table();
    for (u64 i = 0; i < 512; i++) {
        u64 want = (base + i * 4096) | (LARGE_PAGE_FLAGS & ~PTE_PSE);
        if (i == 5) want &= ~PTE_PRESENT;  // only the present bit goes
        ASSERT_EQ(pte[i], want) << i;
    }
    // Another page of the same 2 MiB reuses the table.
    ASSERT_EQ(ident_page_unmap(base + 9 * 4096), 0);
    EXPECT_EQ(pgt_pool.offset - used, 4096u);
    EXPECT_EQ(pte[9] & PTE_PRESENT, 0u);
    EXPECT_EQ(fake_hw::cr3, active_top_table);
}

TEST_F(PageFlags, EncryptionBitChangesFlushTheWholePage) {
    mem_encrypt_mask = 1ull << 51;
    u64 page = reinterpret_cast<u64>(region) + 3 * 4096;
    ASSERT_EQ(ident_page_set_cbit(page + 8), 0);
    EXPECT_EQ(pte_table()[3] & mem_encrypt_mask, mem_encrypt_mask);
    EXPECT_EQ(fake_hw::mfences, 1u);
    ASSERT_EQ(fake_hw::flushed_lines.size(), 64u);
    EXPECT_EQ(fake_hw::flushed_lines.front(), page);
    EXPECT_EQ(fake_hw::flushed_lines.back(), page + 4096 - 64);
    ASSERT_EQ(ident_page_clear_cbit(page), 0);
    EXPECT_EQ(pte_table()[3] & mem_encrypt_mask, 0u);
    EXPECT_EQ(fake_hw::flushed_lines.size(), 128u);
}

TEST_F(PageFlags, WithoutEncryptionOnlyTheSplitHappens) {
    ASSERT_EQ(ident_page_clear_cbit(reinterpret_cast<u64>(region)), 0);
    EXPECT_EQ(fake_hw::mfences, 0u);
    EXPECT_TRUE(fake_hw::flushed_lines.empty());
    EXPECT_EQ(pte_table()[0], reinterpret_cast<u64>(region) | (LARGE_PAGE_FLAGS & ~PTE_PSE));
}

TEST_F(PageFlags, RunsDryWithoutAPoolPage) {
    pgt_pool.offset = pgt_pool.size;
    EXPECT_EQ(page_flags_update(reinterpret_cast<u64>(region), 0, PTE_PRESENT), -12);
}

}  // namespace
