// Host services that self-test modules import.  The module host provides
// them; modules reach them through relocations, never by address.
#pragma once
#include "tavik/types.h"

extern "C" {
// base raised to exponent, modulo 2^64; any base raised to 0 is 1.
u64 int_pow(u64 base, u32 exponent);
// Copies at most size - 1 bytes and always terminates a non-empty buffer.
// Returns the length copied, or -7 when source did not fit.
s64 sized_strscpy(char* dest, const char* src, size_t size);
// Prints one log line; a leading "\001" and digit set its level.
int _printk(const char* fmt, ...);
}
