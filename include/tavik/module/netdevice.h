// The host's networking records as network modules use them: the device, its
// transmit queue and statistics, the operation tables a module fills, the
// socket buffer, the link kind, and the small inline helpers that read or
// write these records directly.  The layouts are the host's: modules and the
// module host compile against this one header, and every offset either side
// relies on is pinned by an assert.
#pragma once
#include "tavik/module/module.h"
#include "tavik/types.h"

struct net_device;
struct sk_buff;

inline constexpr unsigned eth_alen = 6;        // Ethernet address length
inline constexpr unsigned eth_hlen = 14;       // Ethernet header length
inline constexpr unsigned eth_zlen = 60;       // shortest frame without CRC
inline constexpr unsigned eth_data_len = 1500;
inline constexpr unsigned eth_frame_len = 1514;
inline constexpr unsigned max_addr_len = 32;
inline constexpr unsigned ifnamsiz = 16;

// `net_device::flags`.
inline constexpr u32 IFF_UP = 0x1;
inline constexpr u32 IFF_BROADCAST = 0x2;
inline constexpr u32 IFF_NOARP = 0x80;
inline constexpr u32 IFF_PROMISC = 0x100;
inline constexpr u32 IFF_ALLMULTI = 0x200;
inline constexpr u32 IFF_MULTICAST = 0x1000;

// `net_device::priv_flags`.
inline constexpr u64 IFF_TX_SKB_SHARING = 0x10000;
inline constexpr u64 IFF_LIVE_ADDR_CHANGE = 0x8000;
inline constexpr u64 IFF_NO_QUEUE = 0x80000;

// Bits of `net_device::state`.
inline constexpr unsigned LINK_STATE_START = 0;    // the device runs (opened)
inline constexpr unsigned LINK_STATE_PRESENT = 1;
inline constexpr unsigned LINK_STATE_NOCARRIER = 2;

// Bit of `netdev_queue::state`: the host may not hand the queue frames.
inline constexpr unsigned QUEUE_STATE_DRV_XOFF = 0;

// `net_device::addr_assign_type`.
inline constexpr u8 NET_ADDR_PERM = 0;
inline constexpr u8 NET_ADDR_RANDOM = 1;

// Name-assignment types of `alloc_netdev_mqs`.
inline constexpr u8 NET_NAME_UNKNOWN = 0;
inline constexpr u8 NET_NAME_ENUM = 1;

// `net_device::pcpu_stat_type`: which per-processor statistics the host
// allocates at registration.
inline constexpr u8 NETDEV_PCPU_STAT_NONE = 0;
inline constexpr u8 NETDEV_PCPU_STAT_LSTATS = 1;

inline constexpr u16 ARPHRD_ETHER = 1;

// Results of a start-transmit operation and of an interrupt handler.
using netdev_tx_t = int;
inline constexpr netdev_tx_t NETDEV_TX_OK = 0;
inline constexpr netdev_tx_t NETDEV_TX_BUSY = 0x10;
using irqreturn_t = int;
inline constexpr irqreturn_t IRQ_NONE = 0;
inline constexpr irqreturn_t IRQ_HANDLED = 1;

// Error numbers the networking services and modules return (negated).
inline constexpr int err_nomem = 12;
inline constexpr int err_busy = 16;
inline constexpr int err_exist = 17;
inline constexpr int err_inval = 22;
inline constexpr int err_addrnotavail = 99;

// A spin lock; the host's lock routines own its word.
struct spinlock_t {
    u32 raw;
};
static_assert(sizeof(spinlock_t) == 4);
inline void spin_lock_init(spinlock_t* l) { l->raw = 0; }

// Host reader-writer semaphore; modules only pass its address.
struct rw_semaphore {
    u64 host[6];
};

// A lock-validator class: one static instance per use, only its address
// matters.
struct lock_class_key {
    u8 unused;
};

// Statistics the old-style operation returns (host field names).
struct net_device_stats {
    unsigned long rx_packets, tx_packets, rx_bytes, tx_bytes, rx_errors, tx_errors, rx_dropped, tx_dropped,
        multicast, collisions, rx_length_errors, rx_over_errors, rx_crc_errors, rx_frame_errors, rx_fifo_errors,
        rx_missed_errors, tx_aborted_errors, tx_carrier_errors, tx_fifo_errors, tx_heartbeat_errors,
        tx_window_errors, rx_compressed, tx_compressed;
};
static_assert(sizeof(net_device_stats) == 23 * 8);
static_assert(offsetof(net_device_stats, multicast) == 64);
static_assert(offsetof(net_device_stats, rx_missed_errors) == 120);

// Statistics the 64-bit operation fills.
struct rtnl_link_stats64 {
    u64 rx_packets, tx_packets, rx_bytes, tx_bytes, rx_errors, tx_errors, rx_dropped, tx_dropped, multicast,
        collisions, rx_length_errors, rx_over_errors, rx_crc_errors, rx_frame_errors, rx_fifo_errors,
        rx_missed_errors, tx_aborted_errors, tx_carrier_errors, tx_fifo_errors, tx_heartbeat_errors,
        tx_window_errors, rx_compressed, tx_compressed, rx_nohandler;
};
static_assert(sizeof(rtnl_link_stats64) == 24 * 8);
static_assert(offsetof(rtnl_link_stats64, tx_bytes) == 24);

// Per-processor transmit counters of a device whose `pcpu_stat_type` is
// NETDEV_PCPU_STAT_LSTATS.  On a 64-bit host a 64-bit store is whole, so
// the statistics sequence needs no storage.
struct u64_stats_sync {};
struct pcpu_lstats {
    u64 packets;
    u64 bytes;
    [[no_unique_address]] u64_stats_sync syncp;
};
static_assert(sizeof(pcpu_lstats) == 16);
static_assert(offsetof(pcpu_lstats, bytes) == 8);

// One transmit queue.
struct netdev_queue {
    net_device* dev;
    unsigned long state;        // bit QUEUE_STATE_DRV_XOFF: stopped
    unsigned long trans_start;  // tick of the last transmit start
    u64 host[5];
};
static_assert(sizeof(netdev_queue) == 64);
static_assert(offsetof(netdev_queue, state) == 8);
static_assert(offsetof(netdev_queue, trans_start) == 16);

// One multicast address of a device, and the device's list of them.
struct netdev_hw_addr {
    netdev_hw_addr* next;
    u8 addr[max_addr_len];
};
struct netdev_hw_addr_list {
    netdev_hw_addr* head;
    int count;
};
static_assert(sizeof(netdev_hw_addr) == 40);
static_assert(sizeof(netdev_hw_addr_list) == 16);

// The address the address-change operation receives (a socket address of
// the link family).
struct link_sockaddr {
    u16 sa_family;
    u8 sa_data[14];
};
static_assert(sizeof(link_sockaddr) == 16);

// The operations a driver gives a device; slots it leaves empty are NULL.
struct net_device_ops {
    int (*ndo_init)(net_device* dev);
    void (*ndo_uninit)(net_device* dev);
    int (*ndo_open)(net_device* dev);
    int (*ndo_stop)(net_device* dev);
    netdev_tx_t (*ndo_start_xmit)(sk_buff* skb, net_device* dev);
    void (*ndo_set_rx_mode)(net_device* dev);
    int (*ndo_set_mac_address)(net_device* dev, void* addr);
    int (*ndo_validate_addr)(net_device* dev);
    void (*ndo_tx_timeout)(net_device* dev, unsigned int txqueue);
    void (*ndo_get_stats64)(net_device* dev, rtnl_link_stats64* stats);
    net_device_stats* (*ndo_get_stats)(net_device* dev);
    int (*ndo_change_carrier)(net_device* dev, bool new_carrier);
    void (*ndo_poll_controller)(net_device* dev);
};
static_assert(sizeof(net_device_ops) == 13 * 8);
static_assert(offsetof(net_device_ops, ndo_start_xmit) == 32);
static_assert(offsetof(net_device_ops, ndo_poll_controller) == 96);

// Time-stamping capabilities a device reports.
struct ethtool_ts_info {
    u32 cmd;
    u32 so_timestamping;
    s32 phc_index;
    u32 tx_types;
    u32 rx_filters;
};
static_assert(sizeof(ethtool_ts_info) == 20);

struct ethtool_ops {
    int (*get_ts_info)(net_device* dev, ethtool_ts_info* info);
};

// A link attribute: 4-byte header, then its data.
struct nlattr {
    u16 nla_len;  // header and data, in bytes
    u16 nla_type;
};
static_assert(sizeof(nlattr) == 4);
inline constexpr unsigned IFLA_ADDRESS = 1;
inline constexpr unsigned IFLA_MAX = 64;
inline const u8* nla_data(const nlattr* a) { return reinterpret_cast<const u8*>(a) + sizeof(nlattr); }
inline int nla_len(const nlattr* a) { return int(a->nla_len) - int(sizeof(nlattr)); }
struct netlink_ext_ack;

// A link kind.  Fields a module leaves zero select the host's defaults: no
// private area, and the host's own link creation.
struct rtnl_link_ops {
    rtnl_link_ops* host_next;  // the host's registry link
    const char* kind;
    size_t priv_size;
    void (*setup)(net_device* dev);
    int (*validate)(nlattr* tb[], nlattr* data[], netlink_ext_ack* extack);
    int (*newlink)(net_device* dev, nlattr* tb[], nlattr* data[], netlink_ext_ack* extack);
    void (*dellink)(net_device* dev);
    u64 host[2];
};
static_assert(sizeof(rtnl_link_ops) == 72);
static_assert(offsetof(rtnl_link_ops, kind) == 8);
static_assert(offsetof(rtnl_link_ops, validate) == 32);

// The device.  Its private area follows it at a 32-byte boundary.
struct net_device {
    char name[ifnamsiz];
    unsigned long state;  // LINK_STATE_* bits
    unsigned long base_addr;
    int irq;
    int ifindex;
    u64 features;
    u64 hw_features;
    u64 hw_enc_features;
    const net_device_ops* netdev_ops;
    const struct ethtool_ops* ethtool_ops;
    const struct rtnl_link_ops* rtnl_link_ops;
    u32 flags;  // IFF_*
    u32 mtu;
    u32 min_mtu;
    u32 max_mtu;
    u64 priv_flags;
    u16 type;
    u16 hard_header_len;
    u8 addr_len;
    u8 addr_assign_type;
    u8 pcpu_stat_type;
    u8 name_assign_type;
    bool lltx;               // the host takes no queue lock around transmit
    bool needs_free_netdev;  // the host frees the device when it unregisters
    u8 reserved0[2];
    int watchdog_timeo;      // ticks before the transmit watchdog fires
    u32 tx_queue_len;
    u32 num_tx_queues;
    u32 num_rx_queues;
    netdev_queue* _tx;
    net_device_stats stats;
    netdev_hw_addr_list mc;
    pcpu_lstats* lstats;     // per-processor, see this_cpu_ptr
    lock_class_key* qdisc_tx_busylock;
    u8 perm_addr[max_addr_len];
    u8 dev_addr[max_addr_len];
    u8 broadcast[max_addr_len];
    u64 host[6];             // the host's own bookkeeping
};
static_assert(offsetof(net_device, state) == 16);
static_assert(offsetof(net_device, base_addr) == 24);
static_assert(offsetof(net_device, irq) == 32);
static_assert(offsetof(net_device, features) == 40);
static_assert(offsetof(net_device, netdev_ops) == 64);
static_assert(offsetof(net_device, flags) == 88);
static_assert(offsetof(net_device, priv_flags) == 104);
static_assert(offsetof(net_device, lltx) == 120);
static_assert(offsetof(net_device, watchdog_timeo) == 124);
static_assert(offsetof(net_device, _tx) == 144);
static_assert(offsetof(net_device, stats) == 152);
static_assert(offsetof(net_device, mc) == 336);
static_assert(offsetof(net_device, lstats) == 352);
static_assert(offsetof(net_device, dev_addr) == 400);
static_assert(sizeof(net_device) == 512);

inline constexpr size_t netdev_align = 32;
inline void* netdev_priv(const net_device* dev)
{
    return reinterpret_cast<u8*>(const_cast<net_device*>(dev)) + ((sizeof(net_device) + netdev_align - 1) & ~(netdev_align - 1));
}

// Feature bits of `net_device::features`, by number.
inline constexpr unsigned NETIF_F_SG_BIT = 0;
inline constexpr unsigned NETIF_F_HW_CSUM_BIT = 3;
inline constexpr unsigned NETIF_F_HIGHDMA_BIT = 5;
inline constexpr unsigned NETIF_F_FRAGLIST_BIT = 6;
inline constexpr unsigned NETIF_F_TSO_BIT = 16;
inline constexpr unsigned NETIF_F_TSO_ECN_BIT = 18;
inline constexpr unsigned NETIF_F_TSO_MANGLEID_BIT = 19;
inline constexpr unsigned NETIF_F_TSO6_BIT = 20;
inline constexpr unsigned NETIF_F_GSO_GRE_BIT = 22;
inline constexpr unsigned NETIF_F_GSO_GRE_CSUM_BIT = 23;
inline constexpr unsigned NETIF_F_GSO_IPXIP4_BIT = 24;
inline constexpr unsigned NETIF_F_GSO_IPXIP6_BIT = 25;
inline constexpr unsigned NETIF_F_GSO_UDP_TUNNEL_BIT = 26;
inline constexpr unsigned NETIF_F_GSO_UDP_TUNNEL_CSUM_BIT = 27;
inline constexpr unsigned NETIF_F_GSO_SCTP_BIT = 30;
inline constexpr unsigned NETIF_F_GSO_UDP_L4_BIT = 33;
inline constexpr unsigned NETIF_F_GSO_FRAGLIST_BIT = 34;
inline constexpr u64 netif_f(unsigned bit) { return u64(1) << bit; }

// A unicast address that is not all zero.
inline bool is_valid_ether_addr(const u8* a)
{
    return !(a[0] & 1) && (a[0] | a[1] | a[2] | a[3] | a[4] | a[5]) != 0;
}

inline bool netif_running(const net_device* dev) { return dev->state & (1ul << LINK_STATE_START); }
inline bool netif_carrier_ok(const net_device* dev) { return !(dev->state & (1ul << LINK_STATE_NOCARRIER)); }
inline netdev_queue* netdev_get_tx_queue(const net_device* dev, unsigned i) { return &dev->_tx[i]; }

#define netdev_for_each_mc_addr(ha, dev) for (const netdev_hw_addr* ha = (dev)->mc.head; ha; ha = ha->next)
inline int netdev_mc_count(const net_device* dev) { return dev->mc.count; }

// The socket buffer.  Data lies between `data` and head + `tail`; the shared
// information record sits at head + `end`.
struct sk_buff {
    sk_buff* next;
    sk_buff* prev;
    net_device* dev;
    u8* head;
    u8* data;
    u32 tail;  // offsets from head
    u32 end;
    u32 len;
    u32 data_len;
    u16 protocol;  // network byte order
    u8 pkt_type;
    u8 reserved0;
    u32 truesize;
    u64 tstamp;
    u64 host[3];
};
static_assert(sizeof(sk_buff) == 96);
static_assert(offsetof(sk_buff, data) == 32);
static_assert(offsetof(sk_buff, tail) == 40);
static_assert(offsetof(sk_buff, len) == 48);
static_assert(offsetof(sk_buff, protocol) == 56);

inline constexpr u8 SKBTX_HW_TSTAMP = 0x1;
inline constexpr u8 SKBTX_SW_TSTAMP = 0x2;
inline constexpr u8 SKBTX_IN_PROGRESS = 0x4;

struct skb_shared_info {
    u8 flags;
    u8 tx_flags;
    u8 nr_frags;
    u8 reserved0[5];
    u64 hwtstamps;
};
static_assert(sizeof(skb_shared_info) == 16);
static_assert(offsetof(skb_shared_info, tx_flags) == 1);

inline skb_shared_info* skb_shinfo(const sk_buff* skb) { return reinterpret_cast<skb_shared_info*>(skb->head + skb->end); }
inline u8* skb_tail_pointer(const sk_buff* skb) { return skb->head + skb->tail; }
inline void skb_reserve(sk_buff* skb, int n)
{
    skb->data += n;
    skb->tail += u32(n);
}

// Free reasons of `dev_kfree_skb_any_reason`.
inline constexpr int SKB_CONSUMED = 1;

// Which processor's copy of a per-processor object this code runs on: the
// processor's own area, reached through GS, holds the offset of its copies.
template <typename T>
T* this_cpu_ptr(T* p)
{
    unsigned long off;
    asm volatile("movq %%gs:this_cpu_off, %0" : "=r"(off));
    return reinterpret_cast<T*>(reinterpret_cast<u8*>(p) + off);
}
