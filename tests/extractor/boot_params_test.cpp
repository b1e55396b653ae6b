/*
 * Checks that boot_params_clean clears a record whose sentinel is set, except for a fixed list of
 * spans, and leaves a record without the sentinel alone. The expected spans are written out here
 * as plain offsets, apart from the code under test. One test compares every byte against that
 * list, and another ties the list to the struct's named fields.
 */
#include <cstring>
#include <iterator>
#include <random>

#include <tavik/boot_params.h>

#include "extractor/boot_params_ref.h"
#include "host/extractor_fixture.h"

namespace {

// The spans a careless loader's record keeps, as the boot protocol lists
// them (offset, length); every other byte is cleared.
struct Span {
    size_t offset, length;
};
constexpr Span kept_spans[] = {
    {0x000, 64}, {0x040, 20}, {0x058, 8},   {0x060, 16},  {0x080, 16},   {0x090, 16}, {0x0A0, 16},
    {0x0B0, 16}, {0x1C0, 32}, {0x1E0, 4},   {0x1E4, 4},   {0x1E8, 1},    {0x1E9, 1},  {0x1EA, 1},
    {0x290, 64}, {0x1EC, 1},  {0x1F1, 123}, {0x2D0, 2560}, {0xD00, 492}, {0x13C, 4},
};
static_assert(std::size(kept_spans) == 20);

// Spans are half-open: offset 0x040 with length 20 keeps 0x040 to 0x053, and 0x054 is cleared.
bool preserved(size_t offset) {
    for (const auto& s : kept_spans)
        if (offset >= s.offset && offset < s.offset + s.length) return true;
    return false;
}

TEST(BootParamsCleaning, KeepsOnlyPreservedSpans) {
    std::mt19937 rng(7);
    boot_params bp;
    auto* raw = reinterpret_cast<u8*>(&bp);
    // Setting the low bit makes every byte nonzero, so a cleared byte cannot be mistaken for a
    // kept one.
    for (size_t i = 0; i < sizeof bp; i++) raw[i] = u8(rng() | 1);
    // Any cleaning depends on a nonzero sentinel. It lies outside the kept spans, so the first
    // pass clears it and the second pass changes nothing.
    bp.sentinel = 1;
    boot_params before = bp;
    boot_params_clean(&bp);
    const auto* old = reinterpret_cast<const u8*>(&before);
    for (size_t i = 0; i < sizeof bp; i++) {
        if (preserved(i))
            ASSERT_EQ(raw[i], old[i]) << "offset " << i;
        else
            ASSERT_EQ(raw[i], 0) << "offset " << i;
    }
    EXPECT_EQ(bp.acpi_rsdp_addr, 0u);
    EXPECT_EQ(bp.ext_cmd_line_ptr, 0u);
    EXPECT_EQ(bp.ext_ramdisk_image, 0u);
    EXPECT_EQ(bp.kbd_status, 0);
    EXPECT_EQ(bp.sentinel, 0);
    for (u8 b : bp.edid_info) EXPECT_EQ(b, 0);
    // A second cleaning finds nothing to do.
    boot_params again = bp;
    boot_params_clean(&bp);
    EXPECT_EQ(std::memcmp(&again, &bp, sizeof bp), 0);
}

TEST(BootParamsCleaning, RecordWithoutSentinelIsUntouched) {
    boot_params bp;
    std::memset(&bp, 0x5A, sizeof bp);
    bp.sentinel = 0;
    boot_params before = bp;
    boot_params_clean(&bp);
    EXPECT_EQ(std::memcmp(&before, &bp, sizeof bp), 0);
}

// Guards against the raw offsets and the struct layout drifting apart.
TEST(BootParamsCleaning, PreservedSpansCoverTheNamedFields) {
    struct Field {
        size_t offset, size;
    };
    const Field kept[] = {
        {offsetof(boot_params, screen_info), 64}, {offsetof(boot_params, hdr), 123},
        {offsetof(boot_params, e820_table), 2560}, {offsetof(boot_params, efi_info), 32},
        {offsetof(boot_params, cc_blob_address), 4}, {offsetof(boot_params, eddbuf), 492},
        {offsetof(boot_params, edd_mbr_sig_buffer), 64}, {offsetof(boot_params, secure_boot), 1},
    };
    for (const auto& f : kept)
        for (size_t i = 0; i < f.size; i++) EXPECT_TRUE(preserved(f.offset + i)) << f.offset;
}

}  // namespace
