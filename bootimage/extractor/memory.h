// The boot image's memory routines.  It links no C library: the extractor,
// the EFI stub and the zstd library all call these.
#pragma once
#include <tavik/types.h>

extern "C" {
void* memset(void* dst, int c, size_t n);
void* memmove(void* dst, const void* src, size_t n);
void* memcpy(void* dst, const void* src, size_t n);
}
