// Bit ranges and searches over a bitmap of little-endian 64-bit words (bit
// n is bit n mod 8 of byte n / 8).  The bitmap need not be a whole number
// of words: nothing here touches a byte past the last bit it is asked
// about.
#pragma once
#include <tavik/types.h>

void bitmap_set_range(u8* bitmap, u32 first, u32 count);
void bitmap_clear_range(u8* bitmap, u32 first, u32 count);
// The first set (clear) bit at or after start, or size when there is none.
u32 find_next_set_bit(const u8* bitmap, u32 size, u32 start);
u32 find_next_zero_bit(const u8* bitmap, u32 size, u32 start);
