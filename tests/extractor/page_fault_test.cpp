/*
 * Drives early_pf_handler with hand-set fault addresses and error codes and checks its two
 * outcomes: a new 2 MiB mapping, or a report on the serial line and a halt, seen here as a thrown
 * fake_hw::Halted. SetUp lays out an empty four-level table in area, with the rest of area as the
 * pool for new tables. Tests set cr2 before the call, then read the result through pmd_entry or
 * serial_text.
 */
#include <cstdlib>
#include <cstring>

#include "extractor/ident_map.h"
#include "extractor/page_fault.h"
#include "host/extractor_fixture.h"
#include "host/hw_fake_paging.h"

namespace testing_support {
extern u64 fake_image_first, fake_image_last;
extern u8* fake_boot_page_tables;
}  // namespace testing_support

namespace {

constexpr u64 MiB2 = 1ull << 21;

class PageFault : public testing_support::ExtractorTest {
protected:
    u8* area = nullptr;
    pt_regs regs{};
    void SetUp() override {
        ExtractorTest::SetUp();
        area = static_cast<u8*>(std::aligned_alloc(4096, BOOT_PAGE_TABLES_SIZE));
        std::memset(area, 0, BOOT_PAGE_TABLES_SIZE);
        five_level_paging = 0;
        pgdir_shift = 39;
        ptrs_per_p4d = 1;
        ident_map_params = {pgt_pool_alloc, nullptr, &pgt_pool, LARGE_PAGE_FLAGS, 0, false, TABLE_FLAGS};
        // The first page of area is the top table, so the pool starts 4096 bytes in and is shorter
        // by as much.
        pgt_pool = {reinterpret_cast<u64>(area) + 4096, BOOT_PAGE_TABLES_SIZE - 4096, 0};
        active_top_table = reinterpret_cast<u64>(area);
        testing_support::fake_image_first = 0x4000000;
        testing_support::serial_on();
    }
    void TearDown() override { std::free(area); }
    // Walks three levels with nine index bits each: 0x82401234 uses indexes 0, 2 and 18. A clear
    // present bit on the way gives 0, which the tests read as "not mapped".
    u64 pmd_entry(u64 addr) const {
        auto* top = reinterpret_cast<u64*>(active_top_table);
        u64 e = top[(addr >> 39) & 511];
        if (!(e & 1)) return 0;
        u64 pud = reinterpret_cast<u64*>(entry_table(e))[(addr >> 30) & 511];
        if (!(pud & 1)) return 0;
        return reinterpret_cast<u64*>(entry_table(pud))[(addr >> 21) & 511];
    }
    std::string halt_text(const std::string& body) {
        std::string crlf;
        for (char c : body) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
        return crlf + "\r\n\r\nStopping.\r\n\r\n\r\n -- System halted";
    }
};

TEST_F(PageFault, NotPresentFaultsMapTheirTwoMegabytes) {
    // Read, write and instruction fetch (bits 1 and 4) are all cured alike.
    for (u64 code : {0ull, 2ull, 0x10ull, 0x12ull}) {
        // Each code gets its own 2 MiB region, so a mapping left by an earlier code cannot satisfy
        // a later one. Code 0x12 gives 0x82401234, whose entry must hold 0x82400000 plus the
        // flags.
        u64 addr = 0x80000000ull + code * MiB2 + 0x1234;
        fake_hw::cr2 = addr;
        early_pf_handler(&regs, code);
        u64 e = pmd_entry(addr);
        EXPECT_EQ(e, (addr & ~(MiB2 - 1)) | LARGE_PAGE_FLAGS) << code;
    }
    EXPECT_EQ(testing_support::serial_text(), "");
}

TEST_F(PageFault, UnexpectedBitsAreReportedExactly) {
    fake_hw::cr2 = 0x200010;
    regs.ip = 0x4000000 + 0x1234;
    EXPECT_THROW(early_pf_handler(&regs, 3), fake_hw::Halted);
    EXPECT_EQ(testing_support::serial_text(),
              halt_text("Unexpected page-fault:\nError Code: 0000000000000003\nCR2: 0x0000000000200010\n"
                        "RIP relative to _head: 0x0000000000001234\n"));
    EXPECT_EQ(pmd_entry(0x200010), 0u);
}

TEST_F(PageFault, EachUnexpectedBitAloneStops) {
    for (u64 code : {1ull, 4ull, 8ull}) {
        testing_support::reset_extractor_state();
        testing_support::serial_on();
        fake_hw::cr2 = 0x600000;
        EXPECT_THROW(early_pf_handler(&regs, code), fake_hw::Halted) << code;
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // check.
        EXPECT_EQ(testing_support::serial_text().rfind("Unexpected page-fault:", 0), 0u);
    }
}

// Rounding this address down gives 0xFFFFFFFFFFE00000, and adding 2 MiB wraps the region's end to
// 0. Error code 0 is otherwise cured, so the address alone causes the stop.
TEST_F(PageFault, TheLastTwoMegabytesOfTheAddressSpaceAreReported) {
    // No region can describe them; mapping nothing would fault forever.
    fake_hw::cr2 = 0xFFFFFFFFFFFFF000ull;
    regs.ip = 0x4000010;
    EXPECT_THROW(early_pf_handler(&regs, 0), fake_hw::Halted);
    EXPECT_EQ(testing_support::serial_text(),
              halt_text("Unexpected page-fault:\nError Code: 0000000000000000\nCR2: 0xfffffffffffff000\n"
                        "RIP relative to _head: 0x0000000000000010\n"));
}

TEST_F(PageFault, AnEmptyPoolStopsTheBoot) {
    // An offset equal to the size leaves no room for the table that the zeroed top level needs.
    pgt_pool.offset = pgt_pool.size;
    fake_hw::cr2 = 0x123400000ull;
    EXPECT_THROW(early_pf_handler(&regs, 0), fake_hw::Halted);
    EXPECT_EQ(testing_support::serial_text(),
              "\r\n\r\nError: kernel_ident_mapping_init() failed\r\n\r\n\r\n -- System halted");
}

}  // namespace
