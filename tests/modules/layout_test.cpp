// The layout rule every module loader shares: sections one after another at
// their alignment, nothing past the limit, no sum that wraps.
#include <gtest/gtest.h>

#include "tavik/module/layout.h"

namespace {

using u128 = unsigned __int128;

// The rule in exact arithmetic: the section starts at the first multiple of
// its alignment at or after `used` and must end within the limit.
bool model(u64 used, u64 size, u64 align, u64 limit, u64* at, u64* end)
{
    const u64 a = align ? align : 1;
    if (__builtin_popcountll(a) != 1 || a > 4096) return false;
    const u128 start = (u128(used) + a - 1) / a * a;
    const u128 stop = start + size;
    if (stop > limit) return false;
    *at = u64(start);
    *end = u64(stop);
    return true;
}

struct layout_case {
    u64 used, size, align, limit;
    bool ok;
    u64 at;  // when ok
};

constexpr u64 top = ~0ull;
constexpr u64 limit = module_layout::size_limit;

const layout_case cases[] = {
    {0, 0, 0, limit, true, 0},
    {5, 3, 0, limit, true, 5},                 // 0 means no alignment
    {5, 3, 8, limit, true, 8},
    {8, 3, 8, limit, true, 8},                 // already aligned: no padding
    {0x8a4, 0xFFFFFFFFFFFFFFC0, 4, limit, false, 0},  // wraps the sum to below a page
    {0, limit + 1, 1, limit, false, 0},
    {0, limit, 1, limit, true, 0},             // exactly the limit
    {1, limit, 1, limit, false, 0},            // the limit, after one byte
    {limit - 1, 1, 1, limit, true, limit - 1},
    {limit - 1, 0, 8, limit, true, limit},     // padded up to the limit itself
    {limit - 1, 1, 8, limit, false, 0},        // the padding leaves no room
    {limit - 8, 8, 8, limit, true, limit - 8},
    {97, 0, 8, 100, false, 0},                 // the padding alone passes the limit
    {limit + 1, 0, 1, limit, false, 0},        // already past
    {3, 1, 3, limit, false, 0},                // not a power of two
    {1, 1, top, limit, false, 0},              // would wrap the padding back to offset 0
    {1, 1, 1ull << 63, limit, false, 0},
    {1, 1, 8192, limit, false, 0},             // above a page: the arena cannot honour it
    {4095, 1, 4096, top, true, 4096},
    {top - 1, 1, 1, top, true, top - 1},       // the very end of the address range
    {top, 1, 1, top, false, 0},
    {top - 2, 0, 4, top, false, 0},            // the padding would wrap
};

TEST(ModuleLayout, Cases)
{
    for (const auto& c : cases) {
        u64 used = c.used, at = 0xDEAD;
        EXPECT_EQ(c.ok, module_layout::place(&used, c.size, c.align, c.limit, &at))
            << std::hex << c.used << " + " << c.size << " aligned to " << c.align << " in " << c.limit;
        if (c.ok) {
            EXPECT_EQ(c.at, at);
            EXPECT_EQ(c.at + c.size, used);
        } else {
            EXPECT_EQ(c.used, used) << "a refusal changes nothing";
            EXPECT_EQ(0xDEADu, at);
        }
        u64 mat = 0, mend = 0;
        EXPECT_EQ(c.ok, model(c.used, c.size, c.align, c.limit, &mat, &mend)) << "case table against the model";
    }
}

// Every small combination, and the same shifted to the top of the range
// where the sums would wrap, against exact arithmetic.
TEST(ModuleLayout, AgainstExactArithmetic)
{
    const u64 aligns[] = {0, 1, 2, 3, 4, 6, 8, 16, 4096, 8192, 1ull << 63, top};
    for (u64 base : {0ull, top - 80}) {
        for (u64 used = 0; used <= 40; ++used)
            for (u64 size = 0; size <= 40; ++size)
                for (u64 align : aligns)
                    for (u64 lim = 0; lim <= 80; lim += 3) {
                        u64 u = base + used, at = 0, mat = 0, mend = 0;
                        const u64 l = base + lim;
                        const bool want = model(base + used, size, align, l, &mat, &mend);
                        ASSERT_EQ(want, module_layout::place(&u, size, align, l, &at))
                            << std::hex << base + used << " + " << size << " aligned to " << align << " in " << l;
                        if (want) {
                            ASSERT_EQ(mat, at);
                            ASSERT_EQ(mend, u);
                        }
                    }
    }
}

}  // namespace
