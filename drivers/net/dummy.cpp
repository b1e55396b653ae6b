// The dummy network device: a link kind "dummy" whose devices accept every
// frame handed to them, count it on the processor that sent it, and free it.
#include "tavik/module/module.h"
#include "tavik/module/net_services.h"

// Registers the link kind and creates numdummies devices of it at load, all under the rtnl lock;
// more can be made later through the same link operations. dummy_setup fills in each device, and
// dummy_dev_init picks its statistics type when it is registered. Sent frames end in dummy_xmit,
// whose per-processor counts dummy_get_stats64 reads back as totals. Unloading unregisters the
// kind, and its remaining devices go with it.
#define TAVIK_DDEBUG_MODNAME "dummy"

namespace {

int numdummies = 1;

constexpr u64 dummy_features =
    netif_f(NETIF_F_SG_BIT) | netif_f(NETIF_F_HW_CSUM_BIT) | netif_f(NETIF_F_HIGHDMA_BIT) |
    netif_f(NETIF_F_FRAGLIST_BIT) | netif_f(NETIF_F_TSO_BIT) | netif_f(NETIF_F_TSO_ECN_BIT) |
    netif_f(NETIF_F_TSO_MANGLEID_BIT) | netif_f(NETIF_F_TSO6_BIT) | netif_f(NETIF_F_GSO_GRE_BIT) |
    netif_f(NETIF_F_GSO_GRE_CSUM_BIT) | netif_f(NETIF_F_GSO_IPXIP4_BIT) | netif_f(NETIF_F_GSO_IPXIP6_BIT) |
    netif_f(NETIF_F_GSO_UDP_TUNNEL_BIT) | netif_f(NETIF_F_GSO_UDP_TUNNEL_CSUM_BIT) |
    netif_f(NETIF_F_GSO_SCTP_BIT) | netif_f(NETIF_F_GSO_UDP_L4_BIT) | netif_f(NETIF_F_GSO_FRAGLIST_BIT);
// Pins the set as a number: a feature added, dropped or renumbered stops the build here.
static_assert(dummy_features == 0x64FDD0069ull);

lock_class_key dummy_tx_busylock_key;

void set_multicast_list(net_device*) {}

void dummy_get_stats64(net_device* dev, rtnl_link_stats64* stats)
{
    dev_lstats_read(dev, &stats->tx_packets, &stats->tx_bytes);
}

// Runs on many processors at once without a lock: each one adds only to
// its own counters.
netdev_tx_t dummy_xmit(sk_buff* skb, net_device* dev)
{
    pcpu_lstats* lstats = this_cpu_ptr(dev->lstats);
    // The length has to be read before consume_skb, which may free the frame.
    lstats->bytes += skb->len;
    lstats->packets += 1;
    skb_clone_tx_timestamp(skb);
    if (skb_shinfo(skb)->tx_flags & SKBTX_SW_TSTAMP) skb_tstamp_tx(skb, nullptr);
    consume_skb(skb);
    return NETDEV_TX_OK;
}

int dummy_dev_init(net_device* dev)
{
    // Nothing in this driver allocates dev->lstats: this type asks the core for the counters that
    // dummy_xmit updates.
    dev->pcpu_stat_type = NETDEV_PCPU_STAT_LSTATS;
    dev->qdisc_tx_busylock = &dummy_tx_busylock_key;
    return 0;
}

int dummy_change_carrier(net_device* dev, bool new_carrier)
{
    if (new_carrier)
        netif_carrier_on(dev);
    else
        netif_carrier_off(dev);
    return 0;
}

const net_device_ops dummy_netdev_ops = {
    .ndo_init = dummy_dev_init,
    .ndo_start_xmit = dummy_xmit,
    .ndo_set_rx_mode = set_multicast_list,
    .ndo_set_mac_address = eth_mac_addr,
    .ndo_validate_addr = eth_validate_addr,
    .ndo_get_stats64 = dummy_get_stats64,
    .ndo_change_carrier = dummy_change_carrier,
};

const ethtool_ops dummy_ethtool_ops = {
    .get_ts_info = ethtool_op_get_ts_info,
};

void dummy_setup(net_device* dev)
{
    // Must come first: it sets Ethernet defaults, among them IFF_MULTICAST and the MTU limits,
    // which lines further down override.
    ether_setup(dev);
    dev->priv_flags |= IFF_LIVE_ADDR_CHANGE | IFF_NO_QUEUE;
    dev->lltx = true;
    dev->netdev_ops = &dummy_netdev_ops;
    dev->needs_free_netdev = true;
    dev->flags |= IFF_NOARP;
    dev->flags &= ~IFF_MULTICAST;
    dev->features |= dummy_features;
    // Takes over the feature set as it stands, so dev->features has to be complete by now.
    dev->hw_features |= dev->features;
    dev->hw_enc_features |= dev->features;
    dev->ethtool_ops = &dummy_ethtool_ops;

    // A random, locally administered unicast address.
    u8 addr[eth_alen];
    get_random_bytes(addr, sizeof addr);
    // Bit 0 would mark a group address and bit 1 marks a local one: a first byte of 0x35 becomes
    // 0x34, then 0x36.
    addr[0] &= 0xFE;
    addr[0] |= 0x02;
    dev_addr_mod(dev, 0, addr, eth_alen);
    dev->addr_assign_type = NET_ADDR_RANDOM;

    dev->min_mtu = 0;
    dev->max_mtu = 0;
}

int dummy_validate(nlattr* tb[], nlattr*[], netlink_ext_ack*)
{
    // Without an address attribute the random one from dummy_setup stays. The length is tested
    // first because the validity check reads six bytes.
    if (tb[IFLA_ADDRESS]) {
        if (nla_len(tb[IFLA_ADDRESS]) != int(eth_alen)) return -err_inval;
        if (!is_valid_ether_addr(nla_data(tb[IFLA_ADDRESS]))) return -err_addrnotavail;
    }
    return 0;
}

// The host writes its registry link into the record: not const.
rtnl_link_ops dummy_link_ops = {
    .kind = "dummy",
    .setup = dummy_setup,
    .validate = dummy_validate,
};

int dummy_init_one()
{
    net_device* dev = alloc_netdev_mqs(0, "dummy%d", NET_NAME_ENUM, dummy_setup, 1, 1);
    if (!dev) return -err_nomem;
    // Set before registration, so that unregistering the kind also finds this device.
    dev->rtnl_link_ops = &dummy_link_ops;
    const int err = register_netdevice(dev);
    if (err < 0) {
        // needs_free_netdev covers devices that were registered; after a failed registration the
        // device is still this function's to free.
        free_netdev(dev);
        return err;
    }
    return 0;
}

}  // namespace

extern "C" {

TAVIK_INIT int dummy_init_module(void)
{
    // The semaphore is taken before the rtnl lock and released after it. Both are held across the
    // loop because register_netdevice expects the rtnl lock.
    down_write(&pernet_ops_rwsem);
    rtnl_lock();
    int err = __rtnl_link_register(&dummy_link_ops);
    if (err >= 0) {
        // The first failure ends the loop. A count of zero or less creates no device, yet the kind
        // stays registered.
        for (int i = 0; i < numdummies && !err; i++) {
            err = dummy_init_one();
            cond_resched();
        }
        // The host removes the devices of the kind made so far.
        if (err < 0) __rtnl_link_unregister(&dummy_link_ops);
    }
    rtnl_unlock();
    up_write(&pernet_ops_rwsem);
    return err;
}

// Called without locks, unlike the double-underscore form above: this variant takes them itself.
TAVIK_EXIT void dummy_cleanup_module(void) { rtnl_link_unregister(&dummy_link_ops); }

}  // extern "C"

TAVIK_MODULE_INIT(dummy_init_module);
TAVIK_MODULE_EXIT(dummy_cleanup_module);

TAVIK_MODINFO(alias, "rtnl-link-dummy");
TAVIK_MODINFO(description, "Dummy netdevice driver which discards all packets sent to it");
TAVIK_MODINFO(license, "GPL");
TAVIK_PARAM_INT(numdummies, numdummies, 0, "Number of dummy pseudo devices");
