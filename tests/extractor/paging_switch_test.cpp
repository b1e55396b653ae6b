#include <cstring>
#include <vector>

#include <tavik/boot_params.h>

#include "extractor/boot_params_ref.h"
#include "extractor/ident_map.h"
#include "extractor/paging_switch.h"
#include "host/extractor_fixture.h"
#include "host/hw_fake_paging.h"

namespace {

class PagingSwitch : public testing_support::ExtractorTest {
protected:
    std::vector<u8> low = std::vector<u8>(0x1000, 0);  // the BIOS data area's page
    boot_params bp{};
    // The command line sits in low memory, where cleaning cannot cut its
    // address in half.
    static constexpr u32 CMDLINE_AT = 0x800;
    char* cmdline = nullptr;
    void SetUp() override {
        ExtractorTest::SetUp();
        fake_hw::map_phys(0, low.data(), low.size());
        five_level_paging = 0;
        pgdir_shift = 39;
        ptrs_per_p4d = 1;
        cmdline = reinterpret_cast<char*>(&low[CMDLINE_AT]);
        bp.hdr.cmd_line_ptr = CMDLINE_AT;
        boot_params_ref = &bp;
    }
    void bda(u16 base_kb, u16 ebda_segment) {
        std::memcpy(&low[0x413], &base_kb, 2);
        std::memcpy(&low[0x40E], &ebda_segment, 2);
    }
    void la57_cpu(bool yes) {
        fake_hw::cpuid_answers[{0, 0}] = {7, 0, 0, 0};
        fake_hw::cpuid_answers[{7, 0}] = {0, 0, yes ? (1u << 16) : 0u, 0};
    }
};

TEST_F(PagingSwitch, LowMemoryTopFromTheBiosDataArea) {
    struct Case {
        u16 base_kb, ebda_segment;
        u64 top;
    };
    const Case cases[] = {
        {639, 0x9FC0, 0x9F000},  // 0x9FC00 is above the limit; the EBDA is then not below it
        {639, 0x9E00, 0x9E000},  // an EBDA below the top lowers it
        {100, 0, 0x9F000},       // 100 KiB: below 0x20000, replaced
        {0x80, 0x6000, 0x20000}, // 128 KiB stays; an EBDA at 0x60000 is not below it
        {600, 0x1000, 0x96000},  // an EBDA at 0x10000 is not above 0x20000
        {600, 0x8123, 0x81000},  // rounded down to a page
    };
    for (const auto& c : cases) {
        bda(c.base_kb, c.ebda_segment);
        EXPECT_EQ(low_memory_top(&bp), c.top) << c.base_kb << " " << c.ebda_segment;
    }
}

TEST_F(PagingSwitch, FirmwareBootsUseTheFixedTop) {
    bda(100, 0x2000);
    for (u32 sig : {EFI32_LOADER_SIGNATURE, EFI64_LOADER_SIGNATURE}) {
        bp.efi_info.efi_loader_signature = sig;
        EXPECT_EQ(low_memory_top(&bp), 0x9F000u);
    }
}

TEST_F(PagingSwitch, AreaIsTakenFromTheLastFittingRamEntry) {
    bda(639, 0x9FC0);
    struct Case {
        std::vector<std::pair<u64, u64>> ram;
        u64 area;
    };
    const std::vector<Case> cases = {
        {{{0x1000, 0x9F000}}, 0x9D000},
        {{{0x1000, 0x9F000}, {0x9E000, 0x9F000}}, 0x9D000},  // the last entry is too small
        {{{0x1000, 0x80000}, {0x100000, 0x7000000}}, 0x7E000},  // entries above the top are passed over
        {{}, 0x9D000},
        {{{0x0, 0x1000}}, 0x9D000},  // ends below the area's size: no wrap-around
        {{{0x0, 0x2000}}, 0x0},
    };
    for (const auto& c : cases) {
        bp.e820_entries = 0;
        for (auto [start, end] : c.ram) bp.e820_table[bp.e820_entries++] = {start, end - start, E820_TYPE_RAM};
        EXPECT_EQ(trampoline_area(&bp), c.area);
    }
}

TEST_F(PagingSwitch, DepthDecision) {
    struct Case {
        const char* cmdline;
        bool la57;
        bool five;
    };
    const Case cases[] = {
        {"", true, true},
        {"no5lvl", true, false},
        {"quiet no5lvl", true, false},
        {"", false, false},
        {nullptr, true, false},  // no command line at all
    };
    for (const auto& c : cases) {
        five_level_paging = 0;
        pgdir_shift = 39;
        ptrs_per_p4d = 1;
        la57_cpu(c.la57);
        std::strcpy(cmdline, c.cmdline ? c.cmdline : "");
        bp.hdr.cmd_line_ptr = c.cmdline ? CMDLINE_AT : 0;
        EXPECT_EQ(want_five_level_paging(), c.five) << (c.cmdline ? c.cmdline : "(none)");
        EXPECT_EQ(five_level_paging, c.five ? 1u : 0u);
        EXPECT_EQ(pgdir_shift, c.five ? 48u : 39u);
        EXPECT_EQ(ptrs_per_p4d, c.five ? 512u : 1u);
    }
}

TEST_F(PagingSwitch, NoSwitchWhenTheDepthAlreadyMatches) {
    la57_cpu(false);
    bda(639, 0x9FC0);
    std::memset(low.data() + 0x500, 0x5A, 16);
    bp.sentinel = 1;
    bp.acpi_rsdp_addr = 0x1234;
    paging_mode_switch(&bp, 0x123000);
    EXPECT_TRUE(fake_hw::cr3_writes.empty());
    EXPECT_EQ(bp.sentinel, 0);  // the record is cleaned all the same
    EXPECT_EQ(bp.acpi_rsdp_addr, 0u);
    EXPECT_EQ(boot_params_ref, &bp);
}

}  // namespace
