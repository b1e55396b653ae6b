// The host's integer power routine, in its own file: a test build of the
// host links a wrong one in its place.
#include "tavik/module/host_services.h"

extern "C" u64 int_pow(u64 base, u32 exponent)
{
    // Square and multiply; unsigned arithmetic wraps modulo 2^64.
    u64 result = 1;
    while (exponent) {
        if (exponent & 1) result *= base;
        exponent >>= 1;
        base *= base;
    }
    return result;
}
