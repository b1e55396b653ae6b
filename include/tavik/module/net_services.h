// The host services network modules import: device allocation and
// registration, link kinds and their locks, socket buffers, transmit
// queues, interrupt lines, spin locks, time, logging, CRC-32 and random
// bytes.  The module host provides them; modules reach them through
// relocations only.
#pragma once
#include "tavik/module/netdevice.h"

// A dynamically enabled debug message: one record per call site, in the
// module section "__dyndbg".  The host sets `flags` bit 0 to enable a site.
struct _ddebug {
    const char* modname;
    const char* function;
    const char* filename;
    const char* format;
    u32 lineno;
    u32 flags;
};
static_assert(sizeof(_ddebug) == 40);
static_assert(offsetof(_ddebug, flags) == 36);
inline constexpr u32 ddebug_flag_print = 0x1;

extern "C" {
// Devices.
net_device* alloc_netdev_mqs(int sizeof_priv, const char* name, unsigned char name_assign_type,
                             void (*setup)(net_device*), unsigned int txqs, unsigned int rxqs);
void ether_setup(net_device* dev);
void free_netdev(net_device* dev);
int register_netdevice(net_device* dev);
int dev_addr_mod(net_device* dev, unsigned int offset, const void* addr, size_t len);
void netif_carrier_on(net_device* dev);
void netif_carrier_off(net_device* dev);
void dev_lstats_read(net_device* dev, u64* packets, u64* bytes);
int eth_mac_addr(net_device* dev, void* p);
int eth_validate_addr(net_device* dev);
int ethtool_op_get_ts_info(net_device* dev, ethtool_ts_info* info);

// Link kinds and the locks around them.
int __rtnl_link_register(rtnl_link_ops* ops);
void __rtnl_link_unregister(rtnl_link_ops* ops);
void rtnl_link_unregister(rtnl_link_ops* ops);
void rtnl_lock(void);
void rtnl_unlock(void);
void down_write(rw_semaphore* sem);
void up_write(rw_semaphore* sem);
extern rw_semaphore pernet_ops_rwsem;

// Socket buffers.
sk_buff* __netdev_alloc_skb(net_device* dev, unsigned int length, unsigned int gfp_mask);
void* skb_put(sk_buff* skb, unsigned int len);
u16 eth_type_trans(sk_buff* skb, net_device* dev);
bool skb_defer_rx_timestamp(sk_buff* skb);
int netif_rx(sk_buff* skb);
void dev_kfree_skb_any_reason(sk_buff* skb, int reason);
void consume_skb(sk_buff* skb);
void skb_clone_tx_timestamp(sk_buff* skb);
void skb_tstamp_tx(sk_buff* orig_skb, void* hwtstamps);

// Transmit queues and time.
void netif_tx_wake_queue(netdev_queue* queue);
unsigned long dev_trans_start(net_device* dev);
extern volatile unsigned long jiffies;
void __const_udelay(unsigned long xloops);
void cond_resched(void);

// What board drivers add: their interrupt handler on a line, and taking
// their device out again.
using irq_handler_t = irqreturn_t (*)(int irq, void* dev_id);
int request_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char* name, void* dev_id);
const void* free_irq(unsigned int irq, void* dev_id);
void unregister_netdevice(net_device* dev);

// Interrupt lines and spin locks.
void disable_irq(unsigned int irq);
void disable_irq_nosync(unsigned int irq);
void enable_irq(unsigned int irq);
void _raw_spin_lock(spinlock_t* lock);
void _raw_spin_unlock(spinlock_t* lock);
unsigned long _raw_spin_lock_irqsave(spinlock_t* lock);
void _raw_spin_unlock_irqrestore(spinlock_t* lock, unsigned long flags);

// Logging.
int _printk(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void netdev_err(const net_device* dev, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void netdev_warn(const net_device* dev, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void netdev_notice(const net_device* dev, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void __dynamic_netdev_dbg(_ddebug* descriptor, const net_device* dev, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

// CRC-32 and bit reversal.
u32 crc32_le(u32 crc, const u8* p, size_t len);
extern const u8 byte_rev_table[256];

void get_random_bytes(void* buf, size_t len);
}

inline constexpr unsigned gfp_atomic = 0x20;
inline constexpr unsigned long udelay_per_us = 4295;  // __const_udelay loops per microsecond

// Locked bit operations on a queue's state, as the host's transmit path
// expects them.
inline void netif_tx_start_queue(netdev_queue* q)
{
    asm volatile("lock btrq %1, %0" : "+m"(q->state) : "Ir"(u64(QUEUE_STATE_DRV_XOFF)) : "memory", "cc");
}
inline void netif_tx_stop_queue(netdev_queue* q)
{
    q->trans_start = jiffies;
    asm volatile("lock btsq %1, %0" : "+m"(q->state) : "Ir"(u64(QUEUE_STATE_DRV_XOFF)) : "memory", "cc");
}
inline bool netif_tx_queue_stopped(const netdev_queue* q) { return q->state & (1ul << QUEUE_STATE_DRV_XOFF); }

inline void spin_lock(spinlock_t* l) { _raw_spin_lock(l); }
inline void spin_unlock(spinlock_t* l) { _raw_spin_unlock(l); }

// A debug message through its own "__dyndbg" record; the arguments are
// evaluated only when the host has enabled the site.
#define tavik_netdev_dbg(dev, fmt, ...)                                                            \
    do {                                                                                           \
        static _ddebug ddebug_site_ __attribute__((section("__dyndbg"), used, aligned(8))) = {      \
            TAVIK_DDEBUG_MODNAME, __func__, __FILE__, fmt, __LINE__, 0};                           \
        if (__builtin_expect(*(volatile u32*)&ddebug_site_.flags & ddebug_flag_print, 0))          \
            __dynamic_netdev_dbg(&ddebug_site_, (dev), fmt, ##__VA_ARGS__);                         \
    } while (0)
