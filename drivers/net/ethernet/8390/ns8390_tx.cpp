// Transmission through the two on-chip slots: placing a frame, starting
// the chip, the completion and error interrupts, and the watchdog.
#include "core.h"

using namespace ns8390;

// Frames are copied into one of two on-chip slots, so one can wait loaded while the other is on
// the wire. tx1 and tx2 hold the slot states: 0 is free, a positive value is the length of a
// loaded frame, -1 is a frame handed to the chip. ei_start_xmit fills a slot and starts an idle
// chip; otherwise ei_tx_intr starts the waiting frame when the current one ends. Slot state and
// chip registers are shared under page_lock, and trigger_send relies on its caller for that.
void trigger_send(net_device* dev, unsigned int length, int start_page)
{
    ei_outb(cr_page0, dev, CR);
    if (ei_inb(dev, CR) & cr_trans) {
        netdev_warn(dev, "trigger_send() called with the transmitter busy\n");
        return;
    }
    // The byte count is split over two registers: 1514 is 0x05EA, so 0xEA goes here and 0x05 into
    // the next. Count and start page must be in place before the command below starts the chip.
    ei_outb(u8(length & 0xFF), dev, TBCR0);
    ei_outb(u8(length >> 8), dev, TBCR1);
    ei_outb(u8(start_page), dev, TPSR);
    ei_outb(cr_page0_transmit, dev, CR);
}

extern "C" netdev_tx_t ei_start_xmit(sk_buff* skb, net_device* dev)
{
    ei_device* ei = ei_local(dev);
    unsigned int length = skb->len;
    const u8* data = skb->data;
    u8 padded[eth_zlen];
    // A 42-byte frame gets 18 zero bytes, so no stale stack contents reach the wire.
    if (length < eth_zlen) {
        for (unsigned i = 0; i < eth_zlen; i++) padded[i] = i < length ? data[i] : 0;
        data = padded;
        length = eth_zlen;
    }

    // Mask the chip first, so that a handler on another processor finds
    // nothing to do while the frame is copied.
    unsigned long flags = _raw_spin_lock_irqsave(&ei->page_lock);
    ei_outb(0x00, dev, IMR);
    _raw_spin_unlock_irqrestore(&ei->page_lock, flags);

    // The nosync form does not wait for a running handler; page_lock does that. With the line off,
    // no local handler can spin on the lock held here, so the plain spin_lock is enough.
    disable_irq_nosync(unsigned(dev->irq));
    spin_lock(&ei->page_lock);
    ei->irqlock = 1;

    int output_page;
    if (ei->tx1 == 0) {
        output_page = ei->tx_start_page;
        // A positive length marks the slot as loaded but not yet started, which is what ei_tx_intr
        // looks for.
        ei->tx1 = s16(length);
        if ((ei->msg_enable & msg_tx_queued) && ei->tx2 > 0)
            tavik_netdev_dbg(dev, "idle transmitter tx2=%d, lasttx=%d, txing=%d\n", ei->tx2, ei->lasttx, int(ei->txing));
    } else if (ei->tx2 == 0) {
        output_page = ei->tx_start_page + tx_pages;
        ei->tx2 = s16(length);
        if ((ei->msg_enable & msg_tx_queued) && ei->tx1 > 0)
            tavik_netdev_dbg(dev, "idle transmitter, tx1=%d, lasttx=%d, txing=%d\n", ei->tx1, ei->lasttx, int(ei->txing));
    } else {
        if (ei->msg_enable & msg_tx_err)
            tavik_netdev_dbg(dev, "No Tx buffers free! tx1=%d tx2=%d last=%d\n", ei->tx1, ei->tx2, ei->lasttx);
        ei->irqlock = 0;
        // The skb is not freed on this path, because NETDEV_TX_BUSY leaves it with the stack to
        // send again.
        netif_tx_stop_queue(netdev_get_tx_queue(dev, 0));
        ei_outb(imr_all, dev, IMR);
        spin_unlock(&ei->page_lock);
        enable_irq(unsigned(dev->irq));
        dev->stats.tx_errors++;
        return NETDEV_TX_BUSY;
    }

    ei->block_output(dev, int(length), data, output_page);

    if (!ei->txing) {
        ei->txing = 1;
        trigger_send(dev, length, output_page);
        if (output_page == ei->tx_start_page) {
            // -1 replaces the length, so the completion can tell the slot on the wire from one
            // that waits.
            ei->tx1 = -1;
            ei->lasttx = -1;
        } else {
            ei->tx2 = -1;
            ei->lasttx = -2;
        }
    } else {
        ei->txqueue++;
    }

    // With both slots taken the queue stays stopped until a completion or the watchdog wakes it.
    if (ei->tx1 && ei->tx2)
        netif_tx_stop_queue(netdev_get_tx_queue(dev, 0));
    else
        netif_tx_start_queue(netdev_get_tx_queue(dev, 0));

    ei->irqlock = 0;
    ei_outb(imr_all, dev, IMR);
    spin_unlock(&ei->page_lock);
    enable_irq(unsigned(dev->irq));

    skb_clone_tx_timestamp(skb);
    if (skb_shinfo(skb)->tx_flags & SKBTX_SW_TSTAMP) skb_tstamp_tx(skb, nullptr);
    // The chip has its own copy, so the skb can go before the frame is sent. Timestamps must be
    // taken before this, and the byte count below uses the local length, padding included.
    dev_kfree_skb_any_reason(skb, SKB_CONSUMED);
    dev->stats.tx_bytes += length;
    return NETDEV_TX_OK;
}

// A slot finished (the interrupt loop holds page_lock): start the other one
// if a frame waits in it, and count the outcome.
void ei_tx_intr(net_device* dev)
{
    ei_device* ei = ei_local(dev);
    // Status is read and the interrupt acknowledged before the next send, which could otherwise
    // replace the status or have its own completion cleared.
    const u8 status = ei_inb(dev, TSR);
    ei_outb(isr_tx, dev, ISR);
    ei->txqueue--;

    netdev_queue* q = netdev_get_tx_queue(dev, 0);
    if (ei->tx1 < 0) {
        if (ei->lasttx != 1 && ei->lasttx != -1)
            _printk("\0013%s: bogus last_tx_buffer %d, tx1=%d\n", ei->name, ei->lasttx, ei->tx1);
        ei->tx1 = 0;
        // With tx1 = -1 and tx2 = 1514, slot one becomes free, slot two starts and tx2 becomes -1.
        if (ei->tx2 > 0) {
            ei->txing = 1;
            trigger_send(dev, unsigned(ei->tx2), ei->tx_start_page + tx_pages);
            // Restarts the watchdog's clock for this frame; the test avoids a needless write to a
            // shared cache line.
            if (q->trans_start != jiffies) q->trans_start = jiffies;
            ei->tx2 = -1;
            ei->lasttx = 2;
        } else {
            ei->lasttx = 20;
            ei->txing = 0;
        }
    } else if (ei->tx2 < 0) {
        if (ei->lasttx != 2 && ei->lasttx != -2)
            _printk("\0013%s: bogus last_tx_buffer %d, tx2=%d\n", ei->name, ei->lasttx, ei->tx2);
        ei->tx2 = 0;
        if (ei->tx1 > 0) {
            ei->txing = 1;
            trigger_send(dev, unsigned(ei->tx1), ei->tx_start_page);
            if (q->trans_start != jiffies) q->trans_start = jiffies;
            ei->tx1 = -1;
            ei->lasttx = 1;
        } else {
            ei->lasttx = 10;
            ei->txing = 0;
        }
    }

    // The error bits count only for a frame that did not go out: a sent
    // frame may still report a missing heartbeat or a late carrier.
    net_device_stats& st = dev->stats;
    if (status & tsr_collided) st.collisions++;
    if (status & tsr_sent) {
        st.tx_packets++;
    } else {
        st.tx_errors++;
        if (status & tsr_aborted) {
            st.tx_aborted_errors++;
            // Ethernet gives up after 16 collided attempts.
            st.collisions += 16;
        }
        if (status & tsr_carrier) st.tx_carrier_errors++;
        if (status & tsr_underrun) st.tx_fifo_errors++;
        if (status & tsr_heartbeat) st.tx_heartbeat_errors++;
        if (status & tsr_window) st.tx_window_errors++;
    }
    netif_tx_wake_queue(q);
}

void ei_tx_error(net_device* dev)
{
    const u8 status = ei_inb(dev, TSR);
    ei_outb(isr_tx_err, dev, ISR);
    // These two end the frame, so the completion path must free its slot and count the error;
    // other errors are only counted here.
    if (status & (tsr_aborted | tsr_underrun)) {
        ei_tx_intr(dev);
        return;
    }
    net_device_stats& st = dev->stats;
    st.tx_errors++;
    if (status & tsr_carrier) st.tx_carrier_errors++;
    if (status & tsr_heartbeat) st.tx_heartbeat_errors++;
    if (status & tsr_window) st.tx_window_errors++;
}

extern "C" void ei_tx_timeout(net_device* dev, unsigned int)
{
    ei_device* ei = ei_local(dev);
    const unsigned long now = jiffies;
    const unsigned long last = dev_trans_start(dev);
    dev->stats.tx_errors++;

    // The device interrupt is still enabled here, so this lock must also keep local interrupts
    // out.
    unsigned long flags = _raw_spin_lock_irqsave(&ei->page_lock);
    const u8 txsr = ei_inb(dev, TSR);
    const u8 isr = ei_inb(dev, ISR);
    _raw_spin_unlock_irqrestore(&ei->page_lock, flags);

    tavik_netdev_dbg(dev, "Tx timed out, %s TSR=%#2x, ISR=%#2x, t=%d\n",
                     (txsr & tsr_aborted) ? "excess collisions." : isr ? "lost interrupt?" : "cable problem?", txsr, isr,
                     int(now - last));
    // Flips the low bit only if no interrupt is pending and no packet has ever been sent.
    if (!isr && !dev->stats.tx_packets) ei->interface_num ^= 1;

    disable_irq_nosync(unsigned(dev->irq));
    spin_lock(&ei->page_lock);
    // Lock and disabled line keep senders and the handler off the chip between reset and init.
    ei->reset_8390(dev);
    __NS8390_init(dev, 1);
    spin_unlock(&ei->page_lock);
    enable_irq(unsigned(dev->irq));
    netif_tx_wake_queue(netdev_get_tx_queue(dev, 0));
}
