// The firmware-call layer on both firmware widths: argument slots, 64-bit
// values split on 32-bit firmware, out-values cleared, statuses widened.
#include <cstring>

#include "efi_fixture.h"
#include "efi_stub/efi_call.h"
#include "efi_stub/entry.h"
#include "efi_stub/memory_map.h"
#include "host/hw_fake.h"

namespace {

using efi_testing::EfiBothWidths;
using efi_testing::EfiTest;
using testing_support::FirmwareExit;

// A 64-bit error status carries its error flag in bit 63, a 32-bit one in bit 31, so widening has
// to move the flag and keep the code: 0x80000005 becomes 0x8000000000000005. The warning 1 has no
// flag and must come out unchanged.
TEST(EfiStatus, ThirtyTwoBitStatusesWidenToTheirSixtyFourBitForm) {
    struct Case {
        u32 status;
        efi_status_t wide;
    };
    const Case cases[] = {
        {0, EFI_SUCCESS},
        {0x80000005, EFI_BUFFER_TOO_SMALL},
        {0x80000002, EFI_INVALID_PARAMETER},
        {0x8000000E, EFI_NOT_FOUND},
        {0x00000001, 1},   // a warning keeps its place
    };
    for (const auto& c : cases) EXPECT_EQ(efi_status_widen(c.status), c.wide) << std::hex << c.status;
}

TEST_F(EfiTest, StatusesHandedToThirtyTwoBitFirmwareAreNarrowed) {
    start(false);
    EXPECT_EQ(efi_status_for_firmware(EFI_OUT_OF_RESOURCES), 0x80000009u);
    EXPECT_EQ(efi_status_for_firmware(EFI_INVALID_PARAMETER), 0x80000002u);
    start(true);
    EXPECT_EQ(efi_status_for_firmware(EFI_OUT_OF_RESOURCES), EFI_OUT_OF_RESOURCES);
}

TEST_P(EfiBothWidths, ExitCarriesTheStatusTheFirmwareExpects) {
    uint64_t seen = 0;
    run([&] {
        // The fake firmware reports the exit by throwing, and the exception is caught inside the
        // lambda so that it does not have to pass through run and its stack switch.
        try {
            efi_exit_to_firmware(fw->image_handle(), EFI_OUT_OF_RESOURCES);
        } catch (const FirmwareExit& e) {
            seen = e.status;
        }
    });
    EXPECT_EQ(seen, GetParam() ? EFI_OUT_OF_RESOURCES : 0x80000009u);
}

// 3 * 4096 + 1 bytes round up to 4 pages. The 64-bit address fills two 32-bit slots, low half
// first, and the page count goes in the third. The upper half is 0 because the pages came from
// below 4 GiB.
TEST_F(EfiTest, FreePagesOnThirtyTwoBitFirmwareTakesThreeSlots) {
    start(false);
    u64 address = 0;
    run([&] {
        ASSERT_EQ(efi_alloc_pages_under(3 * 4096 + 1, &address, ~0ull), EFI_SUCCESS);
        efi_release_pages(3 * 4096 + 1, address);
    });
    auto frees = fw->calls_to("FreePages");
    ASSERT_EQ(frees.size(), 1u);
    const std::vector<uint32_t> slots = {uint32_t(address), 0, 4, 0, 0, 0, 0, 0};
    EXPECT_EQ(frees[0].slots, slots);
    EXPECT_TRUE(fw->pages.empty());
}

TEST_F(EfiTest, SixtyFourBitValuesTravelWholeOnSixtyFourBitFirmware) {
    start(true);
    // The address lies above 4 GiB, so a call that passed only 32 bits would show in the recorded
    // argument. 8192 bytes make 2 pages.
    const u64 high = 0x123456789000ull;
    run([&] { efi_release_pages(8192, high); });
    auto frees = fw->calls_to("FreePages");
    ASSERT_EQ(frees.size(), 1u);
    EXPECT_EQ(frees[0].args, (std::vector<uint64_t>{high, 2}));
    EXPECT_EQ(fw->calls.back().status, EFI_NOT_FOUND);   // nothing was allocated there
}

// The firmware writes 32 bits of a UINTN out-value; what lay above them
// must not survive.  The map buffer comes from pool memory the fake fills
// with 0xA5.
TEST_P(EfiBothWidths, OutValuesCarryNoStaleUpperHalves) {
    efi_memmap_buffer* m = nullptr;
    run([&] { ASSERT_EQ(efi_fetch_memory_map(&m, false), EFI_SUCCESS); });
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->map_key, fw->map_key());
    EXPECT_EQ(m->desc_size, 48u);
    EXPECT_EQ(m->map_size, fw->memory_map().size() * 48);
    // Only 32-bit firmware is reached through the thunk, so a zero count there would mean the test
    // took the wrong path.
    if (!GetParam()) EXPECT_GT(fake_hw::thunk_calls, 0u);
}

TEST_P(EfiBothWidths, ConfigurationTableLookupTakesTheFirstOfTwo) {
    const efi_guid_t g = efi_guid(0x11223344, 0x5566, 0x7788, 1, 2, 3, 4, 5, 6, 7, 8);
    // Differs from g in the last byte alone and is added first, so a comparison that stopped early
    // would return 0x3000.
    const efi_guid_t other = efi_guid(0x11223344, 0x5566, 0x7788, 1, 2, 3, 4, 5, 6, 7, 9);
    fw->add_config_table(other, 0x3000);
    fw->add_config_table(g, 0x1000);
    fw->add_config_table(g, 0x2000);
    // Both start at 1, so the 0 expected for the absent table has to come from the lookup.
    u64 found = 1, missing = 1;
    run([&] {
        found = efi_find_config_table(g);
        missing = efi_find_config_table(efi_guid(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0));
    });
    EXPECT_EQ(found, 0x1000u);
    EXPECT_EQ(missing, 0u);
}

}  // namespace
