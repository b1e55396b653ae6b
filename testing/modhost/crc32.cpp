// The reflected CRC-32 (polynomial 0xEDB88320) without final inversion, and
// the bit-reversal table, as the host exports them.
#include "net_common.h"
#include "net_host.h"

extern "C" {

const u8 byte_rev_table[256] = {NET_COMMON_BYTE_REVERSAL};

u32 crc32_le(u32 crc, const u8* p, size_t len)
{
    modhost::note_call("crc32_le(0x%08x, %zu)", crc, len);
    return net_common::crc32_reflected(crc, p, len);
}

}  // extern "C"
