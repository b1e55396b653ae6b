#include "extractor/memory.h"

#include "extractor/console.h"

namespace {

// Eight bytes at a time, then the tail.  The loops must stay loops: this file
// is built with -fno-builtin so that the compiler does not turn them back
// into calls to the routines they implement.
void copy_forward(u8* d, const u8* s, size_t n) {
    size_t words = n / 8;
    for (size_t i = 0; i < words; i++)
        reinterpret_cast<u64_unaligned*>(d)[i] = reinterpret_cast<const u64_unaligned*>(s)[i];
    for (size_t i = words * 8; i < n; i++) d[i] = s[i];
}

void copy_backward_bytes(u8* d, const u8* s, size_t n) {
    while (n > 0) {
        n--;
        d[n] = s[n];
    }
}

// True when the destination starts inside the source range, so that a
// forward copy would overwrite source bytes before reading them.
bool harmful_overlap(const void* dst, const void* src, size_t n) {
    uptr d = reinterpret_cast<uptr>(dst), s = reinterpret_cast<uptr>(src);
    return d > s && d - s < n;
}

}  // namespace

extern "C" void* memset(void* dst, int c, size_t n) {
    u8* d = static_cast<u8*>(dst);
    for (size_t i = 0; i < n; i++) d[i] = static_cast<u8>(c);
    return dst;
}

extern "C" void* memmove(void* dst, const void* src, size_t n) {
    if (harmful_overlap(dst, src, n))
        copy_backward_bytes(static_cast<u8*>(dst), static_cast<const u8*>(src), n);
    else
        copy_forward(static_cast<u8*>(dst), static_cast<const u8*>(src), n);
    return dst;
}

extern "C" void* memcpy(void* dst, const void* src, size_t n) {
    if (harmful_overlap(dst, src, n)) {
        boot_warn("Avoiding potentially unsafe overlapping memcpy()!");
        return memmove(dst, src, n);
    }
    copy_forward(static_cast<u8*>(dst), static_cast<const u8*>(src), n);
    return dst;
}
