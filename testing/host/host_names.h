// Forced ahead of product sources built for the host: the boot image defines
// routines under the C library's names, which a host program must keep.
#pragma once
#define memset tavik_memset
#define memmove tavik_memmove
#define memcpy tavik_memcpy
