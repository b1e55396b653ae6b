#include "confidential/bitmap.h"

namespace {

// Bit positions count in 64 bits: a bitmap may hold up to 0xFFFFFFFF bits,
// so the position of a byte's first bit (b * 8) or a range's end
// (first + count) need not fit in 32.

// The bits [first, end) that fall into byte b, as a mask of that byte.
u8 byte_mask(u64 b, u64 first, u64 end) {
    u64 lo = b * 8 > first ? 0 : first - b * 8;
    u64 hi = end - b * 8 >= 8 ? 8 : end - b * 8;
    return static_cast<u8>((0xFFu << lo) & (0xFFu >> (8 - hi)));
}

// Byte by byte at the edges, whole bytes between: a range that ends inside
// a word writes none of the word's bytes past it.
template <bool Set>
void change_range(u8* bitmap, u32 first, u32 count) {
    if (!count) return;
    u64 end = u64(first) + count;
    for (u64 b = first / 8; b * 8 < end; b++) {
        u8 mask = byte_mask(b, first, end);
        bitmap[b] = Set ? bitmap[b] | mask : bitmap[b] & ~mask;
    }
}

// want: the byte value of a bit that matches (0xFF for set, 0 for clear).
u32 find_next(const u8* bitmap, u32 size, u32 start, u8 want) {
    if (start >= size) return size;
    for (u64 b = start / 8; b * 8 < size; b++) {
        u8 matching = static_cast<u8>(~(bitmap[b] ^ want));
        if (b == start / 8) matching &= static_cast<u8>(0xFFu << (start % 8));
        if (!matching) continue;
        u64 bit = b * 8 + static_cast<u32>(__builtin_ctz(matching));
        return bit < size ? static_cast<u32>(bit) : size;
    }
    return size;
}

}  // namespace

void bitmap_set_range(u8* bitmap, u32 first, u32 count) { change_range<true>(bitmap, first, count); }
void bitmap_clear_range(u8* bitmap, u32 first, u32 count) { change_range<false>(bitmap, first, count); }
u32 find_next_set_bit(const u8* bitmap, u32 size, u32 start) { return find_next(bitmap, size, start, 0xFF); }
u32 find_next_zero_bit(const u8* bitmap, u32 size, u32 start) { return find_next(bitmap, size, start, 0); }
