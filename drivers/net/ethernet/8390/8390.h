// The NS8390 core's shared definitions: the device record every board
// driver fills, the frame header the chip writes into its ring, the chip's
// registers and the values the core writes, and the exports board drivers
// call.
#pragma once
#include "tavik/module/net_services.h"
#include "tavik/module/port_io.h"

// The 4-byte header the chip writes in front of every received frame.
struct e8390_pkt_hdr {
    u8 status;  // receive status of the frame
    u8 next;    // page where the following frame starts
    u16 count;  // frame length including this header
};
static_assert(sizeof(e8390_pkt_hdr) == 4);
static_assert(offsetof(e8390_pkt_hdr, count) == 2);

// The private area of every device `__alloc_ei_netdev` makes; a board
// driver's own bytes follow it.
struct ei_device {
    const char* name;
    void (*reset_8390)(net_device* dev);
    void (*get_8390_hdr)(net_device* dev, e8390_pkt_hdr* hdr, int ring_page);
    void (*block_output)(net_device* dev, int count, const u8* buf, int start_page);
    void (*block_input)(net_device* dev, int count, sk_buff* skb, int ring_offset);
    unsigned long rmem_start;
    unsigned long rmem_end;
    void* mem;
    u8 mcfilter[8];
    unsigned open : 1;
    unsigned word16 : 1;     // the board moves data 16 bits wide
    unsigned bigendian : 1;  // with word16: big-endian words
    unsigned txing : 1;      // a transmission runs on the chip
    unsigned irqlock : 1;    // the transmit path masked the chip's interrupts
    unsigned dmaing : 1;
    unsigned : 26;
    u8 tx_start_page;  // two transmit slots of 6 pages from here
    u8 rx_start_page;  // the receive ring, up to stop_page
    u8 stop_page;
    u8 current_page;   // next ring page to read
    u8 interface_num;
    u8 txqueue;
    s16 tx1, tx2;  // slot state: 0 free, > 0 length waiting, -1 being sent
    s16 lasttx;    // slot started last: ±1, ±2; 20 or 10 when idle after slot 1 or 2
    u8 reg0, reg5, saved_irq;
    u32* reg_offset;
    spinlock_t page_lock;  // all chip access and this record
    unsigned long priv;
    u32 msg_enable;
};
static_assert(sizeof(ei_device) == 128);
static_assert(offsetof(ei_device, block_input) == 32);
static_assert(offsetof(ei_device, mcfilter) == 64);
static_assert(offsetof(ei_device, tx_start_page) == 76);
static_assert(offsetof(ei_device, current_page) == 79);
static_assert(offsetof(ei_device, tx1) == 82);
static_assert(offsetof(ei_device, lasttx) == 86);
static_assert(offsetof(ei_device, reg_offset) == 96);
static_assert(offsetof(ei_device, page_lock) == 104);
static_assert(offsetof(ei_device, msg_enable) == 120);

inline ei_device* ei_local(const net_device* dev) { return static_cast<ei_device*>(netdev_priv(dev)); }

// Register numbers: the port at base_addr + n.  CR bits 6-7 select the
// page; the names are the chip's.
namespace ns8390 {
inline constexpr unsigned CR = 0x00;
// Page 0, written.
inline constexpr unsigned PSTART = 0x01, PSTOP = 0x02, BNRY = 0x03, TPSR = 0x04, TBCR0 = 0x05, TBCR1 = 0x06,
                          ISR = 0x07, RSAR0 = 0x08, RSAR1 = 0x09, RBCR0 = 0x0A, RBCR1 = 0x0B, RCR = 0x0C, TCR = 0x0D,
                          DCR = 0x0E, IMR = 0x0F;
// Page 0, read.
inline constexpr unsigned TSR = 0x04, CNTR0 = 0x0D, CNTR1 = 0x0E, CNTR2 = 0x0F;
// Page 1.
inline constexpr unsigned PAR0 = 0x01, CURR = 0x07, MAR0 = 0x08;

// CR values.
inline constexpr u8 cr_page0_stop = 0x21, cr_page0_start = 0x22, cr_page0_transmit = 0x26, cr_page0 = 0x20,
                    cr_page1 = 0x60, cr_page1_stop = 0x61;
inline constexpr u8 cr_trans = 0x04;  // read back: a transmission runs

// ISR bits.
inline constexpr u8 isr_rx = 0x01, isr_tx = 0x02, isr_rx_err = 0x04, isr_tx_err = 0x08, isr_overrun = 0x10,
                    isr_counters = 0x20, isr_rdc = 0x40, isr_reset = 0x80;
// The two receive bits: the receive call clears them, once it finds the ring empty.
inline constexpr u8 isr_rx_any = isr_rx | isr_rx_err;
inline constexpr u8 imr_all = 0x3F;

// RCR, TCR and DCR values.
inline constexpr u8 rcr_monitor = 0x20, rcr_broadcast = 0x04, rcr_multicast = 0x0C, rcr_promiscuous = 0x1C;
inline constexpr u8 tcr_loopback = 0x02, tcr_normal = 0x00;
inline constexpr u8 dcr_bytes = 0x48, dcr_words = 0x49, dcr_bigendian = 0x02;

// TSR bits.
inline constexpr u8 tsr_sent = 0x01, tsr_collided = 0x04, tsr_aborted = 0x08, tsr_carrier = 0x10, tsr_underrun = 0x20,
                    tsr_heartbeat = 0x40, tsr_window = 0x80;

// Receive status bits.
inline constexpr u8 rsr_intact = 0x01, rsr_fifo = 0x08, rsr_group = 0x20;

// Transmit slots: 6 pages each.
inline constexpr unsigned tx_pages = 6;
}  // namespace ns8390

// `msg_enable` classes.
inline constexpr u32 msg_drv = 0x0001, msg_probe = 0x0002, msg_rx_err = 0x0040, msg_tx_err = 0x0080,
                     msg_tx_queued = 0x0100, msg_intr = 0x0200, msg_rx_status = 0x0800;

extern "C" {
int ei_open(net_device* dev);
int ei_close(net_device* dev);
netdev_tx_t ei_start_xmit(sk_buff* skb, net_device* dev);
void ei_tx_timeout(net_device* dev, unsigned int txqueue);
irqreturn_t ei_interrupt(int irq, void* dev_id);
void ei_poll(net_device* dev);
net_device_stats* ei_get_stats(net_device* dev);
void ei_set_multicast_list(net_device* dev);
extern const net_device_ops ei_netdev_ops;
net_device* __alloc_ei_netdev(int size);
void NS8390_init(net_device* dev, int startp);
}
