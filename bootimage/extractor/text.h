// The boot image's byte-string and number-parsing routines.  It links no C
// library; the extractor, the EFI stub and the confidential-guest support
// call these.  They touch no global state and never allocate.
//
// Strings are NUL-terminated, bytes compare as unsigned values.  Where a
// routine keeps the C library's name it keeps its contract, except memcmp,
// which answers equality only.
#pragma once
#include <tavik/types.h>

extern "C" {
// 0 when the n bytes are equal, else 1 (never negative): callers only test
// for zero.
int memcmp(const void* a, const void* b, size_t n);
// Difference of the first differing bytes (unsigned), 0 when equal.
int strcmp(const char* a, const char* b);
// -1 / +1 at the first differing byte within n, else 0.
int strncmp(const char* a, const char* b, size_t n);
size_t strnlen(const char* s, size_t max);
size_t strlen(const char* s);
char* strstr(const char* haystack, const char* needle);
char* strchr(const char* s, int c);
}

// Leading decimal digits of s, modulo 2^32; 0 when there are none.
u32 parse_u32_decimal(const char* s);

// Number with radix prefix rules: base 0 picks 16 for "0x" followed by a hex
// digit, 8 for a leading '0', else 10; base 16 skips a leading "0x"/"0X".
// Wraps modulo 2^64, never fails; *end (when end is not NULL) receives the
// first byte that is not part of the number.
u64 parse_u64_prefixed(const char* s, char** end, u32 base);

// A leading '-' negates (two's complement) what follows; no '+'.
s64 parse_s64_prefixed(const char* s, char** end, u32 base);

// The whole text must be one number (one optional leading '+', one optional
// trailing '\n').  0 and *result set on success; -22 when the text is not a
// number, -34 when it exceeds 2^64 - 1; *result is untouched on failure.
int parse_u64_strict(const char* s, u32 base, u64* result);

constexpr int TEXT_EINVAL = -22;
constexpr int TEXT_ERANGE = -34;
