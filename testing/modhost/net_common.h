// The freestanding core of the host's network services, shared by the
// module host and the NIC test kernel: the Ethernet defaults of a device,
// a received frame's type and packet kind, the reflected CRC-32 and the
// bit-reversal table.  Header-only, no library.
#pragma once
#include "tavik/module/netdevice.h"

namespace net_common {

inline void ethernet_defaults(net_device* dev)
{
    dev->type = ARPHRD_ETHER;
    dev->hard_header_len = eth_hlen;
    dev->mtu = eth_data_len;
    dev->min_mtu = 68;
    dev->max_mtu = eth_data_len;
    dev->addr_len = eth_alen;
    dev->tx_queue_len = 1000;
    dev->flags = IFF_BROADCAST | IFF_MULTICAST;
    dev->priv_flags |= IFF_TX_SKB_SHARING;
    for (unsigned i = 0; i < eth_alen; i++) dev->broadcast[i] = 0xFF;
}

// Packet kinds: to this host, broadcast, multicast, to another host.
inline u8 packet_kind(const u8* dest, const u8* own)
{
    if (dest[0] & 1) return (dest[0] & dest[1] & dest[2] & dest[3] & dest[4] & dest[5]) == 0xFF ? 1 : 2;
    for (unsigned i = 0; i < eth_alen; i++)
        if (dest[i] != own[i]) return 3;
    return 0;
}

// The protocol of a frame in network byte order; a length field (below
// 0x600) names an 802.3 frame.
inline u16 frame_protocol(const u8* header)
{
    const u16 type = u16(header[12] << 8 | header[13]);
    return type >= 0x600 ? u16(header[13] << 8 | header[12]) : u16(0x0100);
}

inline u32 crc32_reflected(u32 crc, const u8* p, size_t len)
{
    for (size_t i = 0; i < len; ++i) {
        crc ^= p[i];
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ ((crc & 1) ? 0xEDB88320u : 0);
    }
    return crc;
}

constexpr u8 reverse_bits(u8 b)
{
    u8 r = 0;
    for (int i = 0; i < 8; ++i)
        if (b & (1u << i)) r |= u8(0x80u >> i);
    return r;
}

}  // namespace net_common

// The table's 256 entries as an initialiser list.
#define NET_COMMON_R(i) net_common::reverse_bits(i)
#define NET_COMMON_R4(i) NET_COMMON_R(i), NET_COMMON_R(i + 1), NET_COMMON_R(i + 2), NET_COMMON_R(i + 3)
#define NET_COMMON_R16(i) NET_COMMON_R4(i), NET_COMMON_R4(i + 4), NET_COMMON_R4(i + 8), NET_COMMON_R4(i + 12)
#define NET_COMMON_R64(i) NET_COMMON_R16(i), NET_COMMON_R16(i + 16), NET_COMMON_R16(i + 32), NET_COMMON_R16(i + 48)
#define NET_COMMON_BYTE_REVERSAL NET_COMMON_R64(0), NET_COMMON_R64(64), NET_COMMON_R64(128), NET_COMMON_R64(192)
