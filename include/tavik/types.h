// Fixed-width integer names shared by the boot image, the probe and the host tests.
#pragma once

using u8 = unsigned char;
using u16 = unsigned short;
using u32 = unsigned int;
using u64 = unsigned long long;
using s8 = signed char;
using s16 = short;
using s32 = int;
using s64 = long long;
using uptr = unsigned long;
using size_t = decltype(sizeof(0));

static_assert(sizeof(u16) == 2 && sizeof(u32) == 4 && sizeof(u64) == 8);
static_assert(sizeof(uptr) == sizeof(void*));

#ifndef offsetof
#define offsetof(type, member) __builtin_offsetof(type, member)
#endif

// A byte-granular 64-bit word: loads and stores through it are legal at any
// alignment and may alias any object.
typedef u64 __attribute__((may_alias, aligned(1))) u64_unaligned;
typedef u32 __attribute__((may_alias, aligned(1))) u32_unaligned;
typedef u16 __attribute__((may_alias, aligned(1))) u16_unaligned;
