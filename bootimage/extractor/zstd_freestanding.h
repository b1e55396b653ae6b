/* Forced ahead of every zstd source in the boot build: stands in for the
   library's libc dependencies.  The memory routines are the image's own; no
   allocator exists, so the library must work in a caller-supplied
   workspace.  The library's assembly source gets it too, and needs none of
   it. */
#if !defined(TAVIK_ZSTD_FREESTANDING_H) && !defined(__ASSEMBLER__)
#define TAVIK_ZSTD_FREESTANDING_H

#include <limits.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif
void* memset(void* dst, int c, size_t n);
void* memmove(void* dst, const void* src, size_t n);
void* memcpy(void* dst, const void* src, size_t n);
#ifdef __cplusplus
}
#endif

#define ZSTD_DEPS_COMMON
#define ZSTD_memcpy(d, s, l) __builtin_memcpy((d), (s), (l))
#define ZSTD_memmove(d, s, l) __builtin_memmove((d), (s), (l))
#define ZSTD_memset(p, v, l) __builtin_memset((p), (v), (l))

#define ZSTD_DEPS_MALLOC
#define ZSTD_malloc(s) ((void)(s), (void*)0)
#define ZSTD_calloc(n, s) ((void)(n), (void)(s), (void*)0)
#define ZSTD_free(p) ((void)(p))

#define ZSTD_DEPS_MATH64
#define ZSTD_div64(dividend, divisor) ((dividend) / (divisor))

#define ZSTD_DEPS_IO
#define ZSTD_DEBUG_PRINT(...) ((void)0)

#endif
