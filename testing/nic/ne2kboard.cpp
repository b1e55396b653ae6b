// A board driver for an ISA NE2000 built around the NS8390 core, for tests:
// reset through the board's reset port, the station address from its PROM,
// and copies between host memory and the card's packet memory through the
// chip's remote DMA and the board's data port, 16 bits wide.  Every wait on
// the chip is bounded.
#include "8390.h"
#include "tavik/module/module.h"

#define TAVIK_DDEBUG_MODNAME "ne2kboard"

using namespace ns8390;

namespace {

int io = 0x300;
int irq = 9;
net_device* board;

constexpr unsigned data_port = 0x10;
constexpr unsigned reset_port = 0x1F;
constexpr u8 tx_start = 0x40;  // two 6-page transmit slots
// Twelve pages after tx_start. Each transmit slot has 1536 bytes, enough for a full 1514-byte
// Ethernet frame.
constexpr u8 rx_start = 0x4C;
constexpr u8 rx_stop = 0x80;   // the end of the card's 16 KiB
constexpr u8 cr_remote_read = 0x0A, cr_remote_write = 0x12;
constexpr int poll_limit = 2000;  // polls 10 µs apart: 20 ms

// Looks before it waits, so a bit already set costs no delay. The bit is left set; callers
// acknowledge it.
bool wait_for(unsigned long base, u8 bit)
{
    for (int i = 0; i < poll_limit; i++) {
        if (inb(base + ISR) & bit) return true;
        __const_udelay(10 * udelay_per_us);
    }
    return false;
}

bool reset_chip(unsigned long base)
{
    // The read triggers the reset; the value is then written back.
    outb(inb(base + reset_port), base + reset_port);
    const bool done = wait_for(base, isr_reset);
    outb(isr_reset, base + ISR);
    return done;
}

void ne2k_reset(net_device* dev)
{
    if (!reset_chip(dev->base_addr)) netdev_err(dev, "reset did not complete\n");
}

// The chip has one set of remote DMA registers, so the transfer before must be finished. Address
// and count must be in place before the command starts it. The caller then moves exactly count
// bytes through the data port and calls dma_finish.
void dma_start(net_device* dev, unsigned addr, unsigned count, u8 command)
{
    const unsigned long base = dev->base_addr;
    outb(cr_page0_start, base + CR);
    outb(u8(count), base + RBCR0);
    outb(u8(count >> 8), base + RBCR1);
    outb(u8(addr), base + RSAR0);
    outb(u8(addr >> 8), base + RSAR1);
    outb(command, base + CR);
}

void dma_finish(net_device* dev)
{
    if (!wait_for(dev->base_addr, isr_rdc)) netdev_err(dev, "remote DMA did not complete\n");
    // Acknowledged even after a timeout; a bit left over would make the next wait end too early.
    outb(isr_rdc, dev->base_addr + ISR);
}

void read_words(net_device* dev, u8* to, unsigned count)
{
    const unsigned long port = dev->base_addr + data_port;
    for (unsigned i = 0; i + 1 < count; i += 2) {
        const u16 w = inw(port);
        to[i] = u8(w);
        to[i + 1] = u8(w >> 8);
    }
    // An odd last byte still takes a whole word from the port, but only its low half is stored, so
    // nothing is written past the buffer: 5 bytes take three reads.
    if (count & 1) to[count - 1] = u8(inw(port));
}

// A page number is the high byte of a card address: page 0x4C is read from 0x4C00. The count is
// put together from its bytes, low one first.
void ne2k_get_8390_hdr(net_device* dev, e8390_pkt_hdr* hdr, int ring_page)
{
    u8 raw[4];
    dma_start(dev, unsigned(ring_page) << 8, sizeof raw, cr_remote_read);
    read_words(dev, raw, sizeof raw);
    dma_finish(dev);
    hdr->status = raw[0];
    hdr->next = raw[1];
    hdr->count = u16(raw[2] | raw[3] << 8);
}

// The skb must already have count bytes at data. An odd 61 is asked for as 62, matching the words
// read_words takes. A frame that crosses the end of the ring is followed by the chip's own address
// wrap.
void ne2k_block_input(net_device* dev, int count, sk_buff* skb, int ring_offset)
{
    // Word transfers move an even number of bytes.
    dma_start(dev, unsigned(ring_offset), (unsigned(count) + 1) & ~1u, cr_remote_read);
    read_words(dev, skb->data, unsigned(count));
    dma_finish(dev);
}

void ne2k_block_output(net_device* dev, int count, const u8* buf, int start_page)
{
    const unsigned n = (unsigned(count) + 1) & ~1u;
    dma_start(dev, unsigned(start_page) << 8, n, cr_remote_write);
    const unsigned long port = dev->base_addr + data_port;
    for (unsigned i = 0; i < n; i += 2) {
        // An odd frame is padded with a zero, so buf is never read past count.
        const u8 hi = i + 1 < unsigned(count) ? buf[i + 1] : 0;
        outw(u16(buf[i] | hi << 8), port);
    }
    dma_finish(dev);
}

// The PROM holds the station address with every byte doubled.
void read_station_address(unsigned long base, u8* out)
{
    outb(cr_page0_stop, base + CR);
    // Byte-wide transfers, so that each inb below takes exactly one PROM byte.
    outb(dcr_bytes, base + DCR);
    outb(0, base + RBCR0);
    outb(0, base + RBCR1);
    outb(0, base + IMR);
    // Clears old status, so that the wait below sees the end of this transfer and not an earlier
    // one.
    outb(0xFF, base + ISR);
    // Monitor mode and loopback keep the chip off the wire, because the remote read command also
    // starts it.
    outb(rcr_monitor, base + RCR);
    outb(tcr_loopback, base + TCR);
    outb(32, base + RBCR0);
    outb(0, base + RBCR1);
    outb(0, base + RSAR0);
    outb(0, base + RSAR1);
    outb(cr_remote_read, base + CR);
    u8 prom[32];
    for (u8& b : prom) b = inb(base + data_port);
    wait_for(base, isr_rdc);
    outb(isr_rdc, base + ISR);
    for (unsigned i = 0; i < eth_alen; i++) out[i] = prom[2 * i];
}

}  // namespace

extern "C" {

TAVIK_INIT int ne2kboard_init(void)
{
    const unsigned long base = unsigned(io);
    if (!reset_chip(base)) {
        _printk("\0013ne2kboard: no NE2000 answers at 0x%x\n", io);
        return -19;
    }
    net_device* dev = __alloc_ei_netdev(0);
    if (!dev) return -err_nomem;
    dev->base_addr = base;
    dev->irq = irq;
    u8 station[eth_alen];
    read_station_address(base, station);
    dev_addr_mod(dev, 0, station, eth_alen);

    // The page layout and the callbacks must be in place before NS8390_init and registration,
    // after which the core may use them.
    ei_device* ei = ei_local(dev);
    ei->name = "ne2kboard";
    ei->word16 = 1;
    ei->tx_start_page = tx_start;
    ei->rx_start_page = rx_start;
    ei->stop_page = rx_stop;
    ei->reset_8390 = ne2k_reset;
    ei->get_8390_hdr = ne2k_get_8390_hdr;
    ei->block_input = ne2k_block_input;
    ei->block_output = ne2k_block_output;
    NS8390_init(dev, 0);

    rtnl_lock();
    int err = register_netdevice(dev);
    rtnl_unlock();
    if (err) {
        free_netdev(dev);
        return err;
    }
    // Comes after registration, when dev->name has its final number. A failure undoes the earlier
    // steps in reverse order.
    err = request_irq(unsigned(irq), ei_interrupt, 0, dev->name, dev);
    if (err) {
        rtnl_lock();
        unregister_netdevice(dev);
        rtnl_unlock();
        free_netdev(dev);
        return err;
    }
    board = dev;
    return 0;
}

TAVIK_EXIT void ne2kboard_exit(void)
{
    // The interrupt goes first, so the handler cannot run on a device being taken down. This
    // relies on a successful init having set board.
    free_irq(unsigned(irq), board);
    rtnl_lock();
    unregister_netdevice(board);
    rtnl_unlock();
    free_netdev(board);
}

}  // extern "C"

TAVIK_MODULE_INIT(ne2kboard_init);
TAVIK_MODULE_EXIT(ne2kboard_exit);

TAVIK_MODINFO(license, "GPL");
TAVIK_MODINFO(description, "ISA NE2000 test board driver on the NS8390 core");
TAVIK_PARAM_INT(io, io, 0444, "I/O base of the board");
TAVIK_PARAM_INT(irq, irq, 0444, "Interrupt line of the board");
