// Where a module's allocated sections go: one after another in section
// order, each at its alignment, in one arena.  The module host, the test
// kernel's loader and the finishing tool's form check all lay modules out
// with this one rule, so that a file one of them accepts fits the others.
// Sizes and alignments come from the file: every sum is checked against the
// limit before it is made, so none can wrap.
#pragma once
#include "tavik/types.h"

namespace module_layout {

// Far above any real module (and the largest module file the tools read),
// far below what would hurt a machine.
inline constexpr u64 size_limit = 64ull << 20;

// Arenas are page-aligned: a larger alignment could not be honoured.
inline constexpr u64 max_align = 4096;

// Places a section of `size` bytes with alignment `align` (0 and 1: none)
// after the `*used` bytes of an arena of `limit` bytes.  On success sets
// `*at` to its offset and `*used` to its end; answers false, changing
// nothing, when the alignment is not a power of two up to max_align or the
// section would end past the limit.
inline bool place(u64* used, u64 size, u64 align, u64 limit, u64* at)
{
    if (align == 0) align = 1;
    if ((align & (align - 1)) != 0 || align > max_align) return false;
    if (*used > limit) return false;
    const u64 pad = (align - *used % align) % align;
    if (pad > limit - *used) return false;
    const u64 start = *used + pad;
    if (size > limit - start) return false;
    *at = start;
    *used = start + size;
    return true;
}

}  // namespace module_layout
