// Forced ahead of product sources built for the host: the boot image defines
// routines under the C library's names, which a host program must keep.
#pragma once
#define memset tavik_memset
#define memmove tavik_memmove
#define memcpy tavik_memcpy
#define memcmp tavik_memcmp
#define strcmp tavik_strcmp
#define strncmp tavik_strncmp
#define strnlen tavik_strnlen
#define strlen tavik_strlen
#define strstr tavik_strstr
#define strchr tavik_strchr
#define vsnprintf tavik_vsnprintf
#define snprintf tavik_snprintf
