// Host services that modules import, other than the framework's.
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host.h"
#include "tavik/module/host_services.h"
#include "tavik/module/module.h"

namespace {

// Gives modules an int parameter type and a bounded string copy. Modules reach the parse and print
// functions through the param_ops_int table, and failures come back as negated error numbers.
constexpr int einval = 22;
constexpr int erange = 34;
constexpr s64 e2big = 7;

int param_set_int(const char* value, const kernel_param* kp)
{
    if (!value || !*value) return -einval;
    errno = 0;
    char* end = nullptr;
    // Base 0 reads 0x10 as 16 and 010 as 8.
    const long v = std::strtol(value, &end, 0);
    if (*end != '\0') return -einval;
    if (errno == ERANGE || v < INT_MIN || v > INT_MAX) return -erange;
    *static_cast<int*>(kp->arg) = int(v);
    return 0;
}

int param_get_int(char* buffer, const kernel_param* kp)
{
    return std::snprintf(buffer, 4096, "%d\n", *static_cast<const int*>(kp->arg));
}

}  // namespace

extern "C" {

const kernel_param_ops param_ops_int = {0, param_set_int, param_get_int, nullptr};

s64 sized_strscpy(char* dest, const char* src, size_t size)
{
    if (size == 0) return -e2big;
    size_t n = 0;
    while (n + 1 < size && src[n]) {
        dest[n] = src[n];
        ++n;
    }
    dest[n] = '\0';
    // A character left at src[n] means the copy was cut: with size 4, "abcd" stores "abc" and
    // returns -7, while "abc" returns 3.
    return src[n] ? -e2big : s64(n);
}

}  // extern "C"
