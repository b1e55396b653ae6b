// Host tests reach the boot image's C-library-named text routines under the
// names the host build gives them (tavik_strlen, tavik_snprintf, ...), next
// to the host C library's own, which serve as oracles.
#pragma once
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/host_names.h"
#include "extractor/format.h"
#include "extractor/text.h"
#undef memset
#undef memmove
#undef memcpy
#undef memcmp
#undef strcmp
#undef strncmp
#undef strnlen
#undef strlen
#undef strstr
#undef strchr
#undef vsnprintf
#undef snprintf
