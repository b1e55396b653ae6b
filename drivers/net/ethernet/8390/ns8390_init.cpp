// Device allocation and set-up, chip initialisation, open and close, the
// module's parameter and banner, its exports.
#include "core.h"
#include "tavik/module/module.h"

using namespace ns8390;

namespace {

int msg_enable;
int banner_shown;

const char version_banner[] = "8390.cpp: NS8390 core v1.0, 2025-01-20\n";

// The device's message classes from the parameter: out of range (above 31,
// negative included) takes the default set.
u32 msg_init(int value, u32 fallback)
{
    // The cast turns a negative value into a huge one, so a single comparison catches both ends.
    if (unsigned(value) > 31) return fallback;
    if (value == 0) return 0;
    // The value counts low bits to switch on: 8 gives 0xFF, which includes msg_tx_err (0x80) but
    // not msg_tx_queued (0x100).
    return (1u << value) - 1;
}

void ethdev_setup(net_device* dev)
{
    ei_device* ei = ei_local(dev);
    ether_setup(dev);
    spin_lock_init(&ei->page_lock);
    ei->msg_enable = msg_init(msg_enable, msg_drv | msg_probe | msg_rx_err | msg_tx_err);
    // Runs for every device allocated; the counter lets just the first one with msg_drv set print
    // the banner.
    if ((ei->msg_enable & msg_drv) && banner_shown++ == 0) _printk("\0016%s", version_banner);
}

}  // namespace

// Puts the chip into a known stopped state, then starts it if startp is nonzero. The board driver
// must have set the page limits and word16 beforehand, and ei_open and ei_close hold page_lock
// around the call.
void __NS8390_init(net_device* dev, int startp)
{
    ei_device* ei = ei_local(dev);
    ei_outb(cr_page0_stop, dev, CR);
    ei_outb(ei->word16 ? u8(dcr_words | (ei->bigendian ? dcr_bigendian : 0)) : dcr_bytes, dev, DCR);
    ei_outb(0, dev, RBCR0);
    ei_outb(0, dev, RBCR1);
    ei_outb(rcr_monitor, dev, RCR);
    ei_outb(tcr_loopback, dev, TCR);
    ei_outb(ei->tx_start_page, dev, TPSR);
    ei->tx1 = ei->tx2 = 0;
    ei_outb(ei->rx_start_page, dev, PSTART);
    // BNRY trails the next page to read by one. With a ring from 0x4C to 0x80 it becomes 0x7F;
    // ei_receive adds one, reaches stop_page and wraps to 0x4C, which equals CURR, so the ring
    // reads as empty.
    ei_outb(u8(ei->stop_page - 1), dev, BNRY);
    ei->current_page = ei->rx_start_page;
    ei_outb(ei->stop_page, dev, PSTOP);
    ei_outb(0xFF, dev, ISR);
    ei_outb(0x00, dev, IMR);

    // PAR0 and CURR exist on page 1 only; on page 0 the same numbers are PSTART and ISR. The chip
    // stays stopped meanwhile.
    ei_outb(cr_page1_stop, dev, CR);
    for (unsigned i = 0; i < eth_alen; i++) {
        ei_outb(dev->dev_addr[i], dev, PAR0 + i);
        if ((ei->msg_enable & msg_probe) && ei_inb(dev, PAR0 + i) != dev->dev_addr[i])
            netdev_err(dev, "Hw. address read/write mismap %d\n", int(i));
    }
    ei_outb(ei->rx_start_page, dev, CURR);
    ei_outb(cr_page0_stop, dev, CR);

    ei->txing = 0;
    ei->tx1 = ei->tx2 = 0;
    // With startp zero the chip is left stopped, in loopback and with its interrupts masked, which
    // is what ei_close relies on.
    if (!startp) return;
    // Clears old events before the mask opens, so that they raise no interrupt.
    ei_outb(0xFF, dev, ISR);
    ei_outb(imr_all, dev, IMR);
    ei_outb(cr_page0_start, dev, CR);
    ei_outb(tcr_normal, dev, TCR);
    ei_outb(rcr_broadcast, dev, RCR);
    do_set_multicast_list(dev);
}

extern "C" {

void NS8390_init(net_device* dev, int startp) { __NS8390_init(dev, startp); }

int ei_open(net_device* dev)
{
    ei_device* ei = ei_local(dev);
    if (dev->watchdog_timeo <= 0) dev->watchdog_timeo = 200;
    // Interrupts go off locally because the handler takes the same lock.
    const unsigned long flags = _raw_spin_lock_irqsave(&ei->page_lock);
    __NS8390_init(dev, 1);
    netif_tx_start_queue(netdev_get_tx_queue(dev, 0));
    _raw_spin_unlock_irqrestore(&ei->page_lock, flags);
    ei->irqlock = 0;
    return 0;
}

int ei_close(net_device* dev)
{
    ei_device* ei = ei_local(dev);
    const unsigned long flags = _raw_spin_lock_irqsave(&ei->page_lock);
    __NS8390_init(dev, 0);
    _raw_spin_unlock_irqrestore(&ei->page_lock, flags);
    netif_tx_stop_queue(netdev_get_tx_queue(dev, 0));
    return 0;
}

const net_device_ops ei_netdev_ops = {
    .ndo_open = ei_open,
    .ndo_stop = ei_close,
    .ndo_start_xmit = ei_start_xmit,
    .ndo_set_rx_mode = ei_set_multicast_list,
    .ndo_set_mac_address = eth_mac_addr,
    .ndo_validate_addr = eth_validate_addr,
    .ndo_tx_timeout = ei_tx_timeout,
    .ndo_get_stats = ei_get_stats,
    .ndo_poll_controller = ei_poll,
};

net_device* __alloc_ei_netdev(int size)
{
    // The board driver's size bytes follow the 128 of ei_device: a size of 32 allocates 160. A
    // failed allocation returns null to the caller.
    net_device* dev = alloc_netdev_mqs(int(sizeof(ei_device)) + size, "eth%d", NET_NAME_UNKNOWN, ethdev_setup, 1, 1);
    if (dev) dev->netdev_ops = &ei_netdev_ops;
    return dev;
}

// Nothing to set up, as the module just offers its exports; the empty exit function is what allows
// unloading.
TAVIK_INIT int ns8390_module_init(void) { return 0; }
TAVIK_EXIT void ns8390_module_exit(void) {}

}  // extern "C"

TAVIK_MODULE_INIT(ns8390_module_init);
TAVIK_MODULE_EXIT(ns8390_module_exit);

// In the order board drivers meet them; the finishing step sorts the table.
TAVIK_EXPORT(ei_open);
TAVIK_EXPORT(ei_close);
TAVIK_EXPORT(ei_start_xmit);
TAVIK_EXPORT(ei_tx_timeout);
TAVIK_EXPORT(ei_interrupt);
TAVIK_EXPORT(ei_poll);
TAVIK_EXPORT(ei_get_stats);
TAVIK_EXPORT(ei_set_multicast_list);
TAVIK_EXPORT(ei_netdev_ops);
TAVIK_EXPORT(__alloc_ei_netdev);
TAVIK_EXPORT(NS8390_init);

TAVIK_MODINFO(license, "GPL");
TAVIK_MODINFO(description, "National Semiconductor 8390 core driver");
TAVIK_PARAM_INT(msg_enable, msg_enable, 0444, "Debug message level (see tavik/netdevice.h for bitmap)");
