// What the core's parts share among themselves.
#pragma once
#include "8390.h"

// Reaches chip registers as ports relative to base_addr and declares what the core's sources call
// in one another; __ei_interrupt takes page_lock itself, so its callers must not hold it.
#define TAVIK_DDEBUG_MODNAME "nsnic"

inline u8 ei_inb(const net_device* dev, unsigned reg) { return inb(dev->base_addr + reg); }
inline void ei_outb(u8 v, const net_device* dev, unsigned reg) { outb(v, dev->base_addr + reg); }

void __NS8390_init(net_device* dev, int startp);
void do_set_multicast_list(net_device* dev);
void trigger_send(net_device* dev, unsigned int length, int start_page);
void ei_tx_intr(net_device* dev);
void ei_tx_error(net_device* dev);
void ei_receive(net_device* dev);
void ei_rx_overrun(net_device* dev);
irqreturn_t __ei_interrupt(net_device* dev);
