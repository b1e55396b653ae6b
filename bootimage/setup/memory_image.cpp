// The compiler may call the C library's names for block copies and fills.
#include "setup/setup.h"

extern "C" void* memset(void* dst, int c, u32 n) {
    setup_memset(dst, c, n);
    return dst;
}

extern "C" void* memcpy(void* dst, const void* src, u32 n) {
    setup_memcpy(dst, src, n);
    return dst;
}
