// The multicast hash filter, the receive configuration and the statistics.
#include "core.h"

using namespace ns8390;

namespace {

// Filter bit of an address: the top 6 bits of the bit-reversed reflected
// CRC-32 of its 6 bytes.
unsigned hash_index(const u8* addr)
{
    const u32 crc = crc32_le(0xFFFFFFFFu, addr, eth_alen);
    const u32 reversed = u32(byte_rev_table[crc & 0xFF]) << 24 | u32(byte_rev_table[(crc >> 8) & 0xFF]) << 16 |
                         u32(byte_rev_table[(crc >> 16) & 0xFF]) << 8 | u32(byte_rev_table[crc >> 24]);
    // Leaves an index from 0 to 63. A CRC whose low six bits are 000001 has bit 31 set after the
    // reversal and gives 32, which is bit 0 of mcfilter[4].
    return reversed >> 26;
}

}  // namespace

void do_set_multicast_list(net_device* dev)
{
    ei_device* ei = ei_local(dev);
    if (dev->flags & (IFF_PROMISC | IFF_ALLMULTI)) {
        for (u8& b : ei->mcfilter) b = 0xFF;
    } else {
        for (u8& b : ei->mcfilter) b = 0;
        if (netdev_mc_count(dev)) {
            netdev_for_each_mc_addr(ha, dev) {
                const unsigned i = hash_index(ha->addr);
                ei->mcfilter[i >> 3] |= u8(1u << (i & 7));
            }
        }
    }
    // Stops multicast reception while the filter bytes are being replaced, so no frame is matched
    // against a half-written filter.
    if (netif_running(dev)) ei_outb(rcr_broadcast, dev, RCR);
    // The filter occupies numbers 8 to 15, which on page 0 are RSAR0 to IMR: the page must be
    // switched before the loop and back after it.
    ei_outb(cr_page1, dev, CR);
    for (unsigned i = 0; i < 8; i++) ei_outb(ei->mcfilter[i], dev, MAR0 + i);
    ei_outb(cr_page0, dev, CR);
    if (dev->flags & IFF_PROMISC)
        ei_outb(rcr_promiscuous, dev, RCR);
    else if ((dev->flags & IFF_ALLMULTI) || netdev_mc_count(dev))
        ei_outb(rcr_multicast, dev, RCR);
    else
        ei_outb(rcr_broadcast, dev, RCR);
}

// Locking wrapper for callers outside the core; __NS8390_init calls do_set_multicast_list directly
// because its caller already holds page_lock.
extern "C" void ei_set_multicast_list(net_device* dev)
{
    ei_device* ei = ei_local(dev);
    const unsigned long flags = _raw_spin_lock_irqsave(&ei->page_lock);
    do_set_multicast_list(dev);
    _raw_spin_unlock_irqrestore(&ei->page_lock, flags);
}

extern "C" net_device_stats* ei_get_stats(net_device* dev)
{
    ei_device* ei = ei_local(dev);
    if (!netif_running(dev)) return &dev->stats;
    const unsigned long flags = _raw_spin_lock_irqsave(&ei->page_lock);
    // The chip's tallies clear when read, so each reading is added to the totals, as the interrupt
    // handler also does.
    dev->stats.rx_frame_errors += ei_inb(dev, CNTR0);
    dev->stats.rx_crc_errors += ei_inb(dev, CNTR1);
    dev->stats.rx_missed_errors += ei_inb(dev, CNTR2);
    _raw_spin_unlock_irqrestore(&ei->page_lock, flags);
    return &dev->stats;
}
