// The receive ring and the interrupt loop.
#include "core.h"

using namespace ns8390;

namespace {

constexpr int max_service = 11;   // passes of the interrupt loop
constexpr int max_rx_frames = 9;  // frames per ei_receive
constexpr int min_frame = 60, max_frame = 1518;

// Where the ring pointers go after a frame: a next page outside the ring,
// above it or below it, restarts at the ring's start, so that BNRY never
// leaves the ring.
u8 next_in_ring(net_device* dev, u8 next)
{
    ei_device* ei = ei_local(dev);
    if (next >= ei->stop_page || next < ei->rx_start_page) {
        netdev_notice(dev, "next frame inconsistency, %#2x\n", next);
        next = ei->rx_start_page;
    }
    return next;
}

}  // namespace

void ei_receive(net_device* dev)
{
    ei_device* ei = ei_local(dev);
    const int num_rx_pages = ei->stop_page - ei->rx_start_page;
    bool acknowledged = false;
    for (int rx_pkt_count = 0; rx_pkt_count < max_rx_frames;) {
        ei_outb(cr_page1, dev, CR);
        const u8 rxing_page = ei_inb(dev, CURR);
        ei_outb(cr_page0, dev, CR);

        u8 this_frame = u8(ei_inb(dev, BNRY) + 1);
        if (this_frame >= ei->stop_page) this_frame = ei->rx_start_page;

        if ((ei->msg_enable & msg_rx_status) && this_frame != ei->current_page && (this_frame != 0x0 || rxing_page != 0xFF))
            netdev_err(dev, "mismatched read page pointers %2x vs %2x\n", this_frame, ei->current_page);

        if (this_frame == rxing_page) {
            // A frame the chip stores between this look and the
            // acknowledgement would lose its receive bit and wait in the
            // ring for the next frame, on a quiet link for good: acknowledge
            // first, then look once more.  What comes in after the
            // acknowledgement raises the bit again.
            if (acknowledged) return;
            ei_outb(isr_rx_any, dev, ISR);
            acknowledged = true;
            continue;
        }
        rx_pkt_count++;

        e8390_pkt_hdr rx_frame;
        ei->get_8390_hdr(dev, &rx_frame, this_frame);
        const int pkt_len = rx_frame.count - int(sizeof(e8390_pkt_hdr));
        const int next_frame = u8(this_frame + 1 + (rx_frame.count >> 8));

        // The chips differ in whether the next page counts a last partial
        // page: accept either, on either side of the ring's wrap.
        const int next = rx_frame.next;
        if (next != next_frame && next != next_frame + 1 && next != next_frame - num_rx_pages &&
            next != next_frame + 1 - num_rx_pages) {
            ei->current_page = rxing_page;
            ei_outb(u8(ei->current_page - 1), dev, BNRY);
            dev->stats.rx_errors++;
            continue;
        }

        if (pkt_len < min_frame || pkt_len > max_frame) {
            if (ei->msg_enable & msg_rx_status)
                tavik_netdev_dbg(dev, "bogus packet size: %d, status=%#2x nxpg=%#2x\n", rx_frame.count, rx_frame.status,
                                 rx_frame.next);
            dev->stats.rx_errors++;
            dev->stats.rx_length_errors++;
        } else if ((rx_frame.status & 0x0F) == rsr_intact) {
            sk_buff* skb = __netdev_alloc_skb(dev, unsigned(pkt_len + 2), gfp_atomic);
            if (!skb) {
                if (ei->msg_enable & msg_rx_err) netdev_err(dev, "Couldn't allocate a sk_buff of size %d\n", pkt_len);
                dev->stats.rx_dropped++;
                // The frame waits in the ring for the next receive event:
                // retrying at once would find no buffer either.
                if (!acknowledged) ei_outb(isr_rx_any, dev, ISR);
                return;
            }
            skb_reserve(skb, 2);  // the IP header lands on a 4-byte boundary
            skb_put(skb, unsigned(pkt_len));
            ei->block_input(dev, pkt_len, skb, this_frame * 256 + int(sizeof(e8390_pkt_hdr)));
            skb->protocol = eth_type_trans(skb, dev);
            if (!skb_defer_rx_timestamp(skb)) netif_rx(skb);
            dev->stats.rx_packets++;
            dev->stats.rx_bytes += unsigned(pkt_len);
            if (rx_frame.status & rsr_group) dev->stats.multicast++;
        } else {
            if (ei->msg_enable & msg_rx_err)
                netdev_err(dev, "bogus packet: status=%#2x nxpg=%#2x size=%d\n", rx_frame.status, rx_frame.next,
                           rx_frame.count);
            dev->stats.rx_errors++;
            if (rx_frame.status & rsr_fifo) dev->stats.rx_fifo_errors++;
        }
        ei->current_page = next_in_ring(dev, rx_frame.next);
        ei_outb(u8(ei->current_page - 1), dev, BNRY);
    }
    // Nine frames taken: the receive bits stay set, whether or not frames
    // remain, so that the handler's next pass, or the next interrupt, takes
    // the rest.  An acknowledgement here would leave them in the ring
    // without a bit until another frame comes; one made only on finding the
    // ring empty needs the look once more after it, and that look could
    // find a frame this call may no longer take.
}

// The ring overflowed: stop the chip, drain the ring in loopback, restart,
// and send again a frame the stop interrupted.
void ei_rx_overrun(net_device* dev)
{
    ei_device* ei = ei_local(dev);
    const bool was_txing = ei_inb(dev, CR) & cr_trans;
    ei_outb(cr_page0_stop, dev, CR);
    if (ei->msg_enable & msg_rx_err) tavik_netdev_dbg(dev, "Receiver overrun\n");
    dev->stats.rx_over_errors++;
    for (int ms = 0; ms < 10; ms++) __const_udelay(1000 * udelay_per_us);
    ei_outb(0, dev, RBCR0);
    ei_outb(0, dev, RBCR1);
    bool must_resend = false;
    if (was_txing) must_resend = !(ei_inb(dev, ISR) & (isr_tx | isr_tx_err));
    ei_outb(tcr_loopback, dev, TCR);
    ei_outb(cr_page0_start, dev, CR);
    ei_receive(dev);
    ei_outb(isr_overrun, dev, ISR);
    ei_outb(tcr_normal, dev, TCR);
    if (must_resend) ei_outb(cr_page0_transmit, dev, CR);
}

irqreturn_t __ei_interrupt(net_device* dev)
{
    ei_device* ei = ei_local(dev);
    spin_lock(&ei->page_lock);

    if (ei->irqlock) {
        // Register 15 on page 0 reads the missed-frame tally, which clears
        // when read: what it held is counted, not lost.
        const u8 cntr2 = ei_inb(dev, CNTR2);
        const u8 isr = ei_inb(dev, ISR);
        dev->stats.rx_missed_errors += cntr2;
        netdev_err(dev, "Interrupted while interrupts are masked! isr=%#2x imr=%#2x\n", isr, cntr2);
        spin_unlock(&ei->page_lock);
        return IRQ_NONE;
    }

    ei_outb(cr_page0, dev, CR);
    if (ei->msg_enable & msg_intr) tavik_netdev_dbg(dev, "interrupt(isr=%#2.2x)\n", ei_inb(dev, ISR));

    u8 status = ei_inb(dev, ISR);
    if (status == 0) {
        spin_unlock(&ei->page_lock);
        return IRQ_NONE;
    }

    for (int pass = 0; pass < max_service; pass++) {
        if (!netif_running(dev)) {
            netdev_warn(dev, "interrupt from stopped card\n");
            ei_outb(status, dev, ISR);
            spin_unlock(&ei->page_lock);
            return IRQ_HANDLED;
        }
        if (status & isr_overrun)
            ei_rx_overrun(dev);
        else if (status & isr_rx_any)
            ei_receive(dev);

        if (status & isr_tx)
            ei_tx_intr(dev);
        else if (status & isr_tx_err)
            ei_tx_error(dev);

        if (status & isr_counters) {
            dev->stats.rx_frame_errors += ei_inb(dev, CNTR0);
            dev->stats.rx_crc_errors += ei_inb(dev, CNTR1);
            dev->stats.rx_missed_errors += ei_inb(dev, CNTR2);
            ei_outb(isr_counters, dev, ISR);
        }
        if (status & isr_rdc) ei_outb(isr_rdc, dev, ISR);

        ei_outb(cr_page0_start, dev, CR);
        status = ei_inb(dev, ISR);
        if (status == 0) {
            spin_unlock(&ei->page_lock);
            return IRQ_HANDLED;
        }
    }

    // Still busy after the last pass: acknowledge what is pending whatever
    // the message mask, or an edge-triggered line that stays asserted never
    // interrupts again; only the warning belongs to the mask.  The receive
    // bits are the receive call's to clear, once it finds the ring empty:
    // frames its limit left behind, or stored since, keep them, and the next
    // interrupt takes them.  While one is set the line stays asserted, so
    // drop it and raise it again through the mask: the edge brings that
    // interrupt.
    ei_outb(cr_page0_start, dev, CR);
    if ((ei->msg_enable & msg_intr) && status != 0xFF)
        netdev_warn(dev, "Too much work at interrupt, status %#2.2x\n", status);
    ei_outb(u8(imr_all & ~isr_rx_any), dev, ISR);
    if (ei_inb(dev, ISR) & isr_rx_any) {
        ei_outb(0x00, dev, IMR);
        ei_outb(imr_all, dev, IMR);
    }
    spin_unlock(&ei->page_lock);
    return IRQ_HANDLED;
}

extern "C" irqreturn_t ei_interrupt(int, void* dev_id) { return __ei_interrupt(static_cast<net_device*>(dev_id)); }

extern "C" void ei_poll(net_device* dev)
{
    disable_irq(unsigned(dev->irq));
    __ei_interrupt(dev);
    enable_irq(unsigned(dev->irq));
}
