// Host tests reach the boot image's C-library-named text routines under the
// names the host build gives them (tavik_strlen, tavik_snprintf, ...), next
// to the host C library's own, which serve as oracles.
#pragma once
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#define memcmp tavik_memcmp
#define strcmp tavik_strcmp
#define strncmp tavik_strncmp
#define strnlen tavik_strnlen
#define strlen tavik_strlen
#define strstr tavik_strstr
#define strchr tavik_strchr
#define vsnprintf tavik_vsnprintf
#define snprintf tavik_snprintf
#include "extractor/format.h"
#include "extractor/text.h"
#undef memcmp
#undef strcmp
#undef strncmp
#undef strnlen
#undef strlen
#undef strstr
#undef strchr
#undef vsnprintf
#undef snprintf
