// Readers and writers for the 1394 OHCI formats the controller shares with
// its driver: the self-ID count register, the header quadlet of the self-ID
// receive buffer, and the header quadlets of asynchronous-transmit (AT) and
// isochronous-transmit (IT) packets.  Quadlets are in host byte order, as the
// controller presents them after its own byte swapping.
#pragma once
#include "tavik/types.h"

namespace ohci_field {

constexpr u32 get(u32 quadlet, u32 mask, unsigned shift) { return (quadlet & mask) >> shift; }

constexpr void set(u32& quadlet, u32 mask, unsigned shift, u32 value)
{
    quadlet = (quadlet & ~mask) | ((value << shift) & mask);
}

}  // namespace ohci_field

// Self-ID count register.
inline constexpr u32 self_id_count_error_mask = 0x80000000;
inline constexpr u32 self_id_count_generation_mask = 0x00ff0000;
inline constexpr u32 self_id_count_size_mask = 0x000007fc;  // in quadlets, bits 10:2

constexpr bool ohci_self_id_count_error(u32 reg)
{
    return ohci_field::get(reg, self_id_count_error_mask, 31) != 0;
}
constexpr u8 ohci_self_id_count_generation(u32 reg)
{
    return u8(ohci_field::get(reg, self_id_count_generation_mask, 16));
}
constexpr u32 ohci_self_id_count_size(u32 reg)
{
    return ohci_field::get(reg, self_id_count_size_mask, 2);
}

// Header quadlet of the self-ID receive buffer.
inline constexpr u32 self_id_buffer_generation_mask = 0x00ff0000;
inline constexpr u32 self_id_buffer_timestamp_mask = 0x0000ffff;

constexpr u8 ohci_self_id_buffer_generation(const u32* buffer)
{
    return u8(ohci_field::get(buffer[0], self_id_buffer_generation_mask, 16));
}
constexpr u16 ohci_self_id_buffer_timestamp(const u32* buffer)
{
    return u16(ohci_field::get(buffer[0], self_id_buffer_timestamp_mask, 0));
}

// AT header: quadlet 0 carries the transmit controls and the transaction
// fields, quadlet 1 the destination node and the top 16 bits of the
// destination offset, quadlet 2 its low 32 bits.
inline constexpr u32 at_src_bus_id_mask = 0x00800000;
inline constexpr u32 at_speed_mask = 0x00070000;
inline constexpr u32 at_tlabel_mask = 0x0000fc00;
inline constexpr u32 at_retry_mask = 0x00000300;
inline constexpr u32 at_tcode_mask = 0x000000f0;
inline constexpr u32 at_destination_id_mask = 0xffff0000;
inline constexpr u32 at_destination_offset_high_mask = 0x0000ffff;

constexpr bool ohci_at_src_bus_id(const u32* q) { return ohci_field::get(q[0], at_src_bus_id_mask, 23) != 0; }
constexpr u32 ohci_at_speed(const u32* q) { return ohci_field::get(q[0], at_speed_mask, 16); }
constexpr u32 ohci_at_tlabel(const u32* q) { return ohci_field::get(q[0], at_tlabel_mask, 10); }
constexpr u32 ohci_at_retry(const u32* q) { return ohci_field::get(q[0], at_retry_mask, 8); }
constexpr u32 ohci_at_tcode(const u32* q) { return ohci_field::get(q[0], at_tcode_mask, 4); }
constexpr u32 ohci_at_destination_id(const u32* q) { return ohci_field::get(q[1], at_destination_id_mask, 16); }
constexpr u64 ohci_at_destination_offset(const u32* q)
{
    return (u64(ohci_field::get(q[1], at_destination_offset_high_mask, 0)) << 32) | q[2];
}

constexpr void ohci_at_set_src_bus_id(u32* q, bool v) { ohci_field::set(q[0], at_src_bus_id_mask, 23, v); }
constexpr void ohci_at_set_speed(u32* q, u32 v) { ohci_field::set(q[0], at_speed_mask, 16, v); }
constexpr void ohci_at_set_tlabel(u32* q, u32 v) { ohci_field::set(q[0], at_tlabel_mask, 10, v); }
constexpr void ohci_at_set_retry(u32* q, u32 v) { ohci_field::set(q[0], at_retry_mask, 8, v); }
constexpr void ohci_at_set_tcode(u32* q, u32 v) { ohci_field::set(q[0], at_tcode_mask, 4, v); }
constexpr void ohci_at_set_destination_id(u32* q, u32 v) { ohci_field::set(q[1], at_destination_id_mask, 16, v); }
constexpr void ohci_at_set_destination_offset(u32* q, u64 v)
{
    ohci_field::set(q[1], at_destination_offset_high_mask, 0, u32(v >> 32));
    q[2] = u32(v);
}

// IT header: quadlet 0 carries speed, tag, channel, transaction code and
// sync; quadlet 1 the data length in its top half.
inline constexpr u32 it_speed_mask = 0x00070000;
inline constexpr u32 it_tag_mask = 0x0000c000;
inline constexpr u32 it_channel_mask = 0x00003f00;
inline constexpr u32 it_tcode_mask = 0x000000f0;
inline constexpr u32 it_sync_mask = 0x0000000f;
inline constexpr u32 it_data_length_mask = 0xffff0000;

constexpr u32 ohci_it_speed(const u32* q) { return ohci_field::get(q[0], it_speed_mask, 16); }
constexpr u32 ohci_it_tag(const u32* q) { return ohci_field::get(q[0], it_tag_mask, 14); }
constexpr u32 ohci_it_channel(const u32* q) { return ohci_field::get(q[0], it_channel_mask, 8); }
constexpr u32 ohci_it_tcode(const u32* q) { return ohci_field::get(q[0], it_tcode_mask, 4); }
constexpr u32 ohci_it_sync(const u32* q) { return ohci_field::get(q[0], it_sync_mask, 0); }
constexpr u32 ohci_it_data_length(const u32* q) { return ohci_field::get(q[1], it_data_length_mask, 16); }

constexpr void ohci_it_set_speed(u32* q, u32 v) { ohci_field::set(q[0], it_speed_mask, 16, v); }
constexpr void ohci_it_set_tag(u32* q, u32 v) { ohci_field::set(q[0], it_tag_mask, 14, v); }
constexpr void ohci_it_set_channel(u32* q, u32 v) { ohci_field::set(q[0], it_channel_mask, 8, v); }
constexpr void ohci_it_set_tcode(u32* q, u32 v) { ohci_field::set(q[0], it_tcode_mask, 4, v); }
constexpr void ohci_it_set_sync(u32* q, u32 v) { ohci_field::set(q[0], it_sync_mask, 0, v); }
constexpr void ohci_it_set_data_length(u32* q, u32 v) { ohci_field::set(q[1], it_data_length_mask, 16, v); }
