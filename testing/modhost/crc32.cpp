// The reflected CRC-32 (polynomial 0xEDB88320) without final inversion, and
// the bit-reversal table, as the host exports them.
#include "net_host.h"

namespace {

constexpr u8 reverse_bits(u8 b)
{
    u8 r = 0;
    for (int i = 0; i < 8; ++i)
        if (b & (1u << i)) r |= u8(0x80u >> i);
    return r;
}

struct reversal_table {
    u8 v[256];
};

constexpr reversal_table make_reversal()
{
    reversal_table t{};
    for (int i = 0; i < 256; ++i) t.v[i] = reverse_bits(u8(i));
    return t;
}

constexpr reversal_table reversal = make_reversal();

}  // namespace

extern "C" {

const u8 byte_rev_table[256] = {
#define R(i) reversal.v[i]
#define R4(i) R(i), R(i + 1), R(i + 2), R(i + 3)
#define R16(i) R4(i), R4(i + 4), R4(i + 8), R4(i + 12)
#define R64(i) R16(i), R16(i + 16), R16(i + 32), R16(i + 48)
    R64(0), R64(64), R64(128), R64(192)
#undef R64
#undef R16
#undef R4
#undef R
};

u32 crc32_le(u32 crc, const u8* p, size_t len)
{
    modhost::note_call("crc32_le(0x%08x, %zu)", crc, len);
    for (size_t i = 0; i < len; ++i) {
        crc ^= p[i];
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ ((crc & 1) ? 0xEDB88320u : 0);
    }
    return crc;
}

}  // extern "C"
