// The dummy module in the module host: the devices its parameter makes,
// their records, the link requests its validation accepts and refuses, the
// carrier, a transmit storm from many processors, and loads that fail part
// way through.  Expected values come from the device's description: the
// feature mask 0x64FDD0069, the flag bits, the error numbers -22 and -99,
// and the order of the initialisation steps.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include "host.h"
#include "net_host.h"

namespace {

struct loaded {
    modhost::loaded_module m;
    int init = 0;
};

std::vector<u8> dummy_file()
{
    std::ifstream f(std::string(TAVIK_MODULE_DIR) + "/dummy.ko", std::ios::binary);
    EXPECT_TRUE(f);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Prepares and initialises dummy.ko with the parameters given.
void load(loaded* l, std::vector<std::string> args)
{
    modhost::settings s{TAVIK_SIGNING_CERT, TAVIK_MODULE_RELEASE, false};
    std::string error;
    ASSERT_TRUE(modhost::prepare(dummy_file(), args, s, &l->m, &error)) << error;
    l->init = modhost::start(&l->m);
}

std::vector<std::string> names(const std::vector<net_device*>& devs)
{
    std::vector<std::string> n;
    for (auto* d : devs) n.push_back(d->name);
    return n;
}

class Dummy : public testing::Test {
protected:
    void SetUp() override
    {
        modhost::echo_log(false);
        modhost::record_calls(true);
        modhost::take_calls();
        errors_before = modhost::host_errors();
    }
    void TearDown() override
    {
        modhost::clear_failures();
        EXPECT_EQ(errors_before, modhost::host_errors()) << "services misused";
    }
    long errors_before = 0;
};

// One device, as the initialisation makes it: allocation (whose set-up
// takes the Ethernet defaults and a random address), registration, yield.
const std::vector<std::string> device_steps = {"alloc_netdev_mqs(0, \"dummy%d\", 1, 1, 1)", "ether_setup()",
                                               "get_random_bytes(6)", "dev_addr_mod(dummy%d, 0, 6)",
                                               "register_netdevice(dummy%d)", "cond_resched()"};

// Load with 0 and 3 devices, then unload: exactly the devices dummy0.. of
// the kind exist, made in the order the initialisation gives, and unloading
// leaves nothing.
TEST_F(Dummy, NumdummiesMakesExactlyThoseDevices)
{
    for (int n : {0, 3}) {
        loaded l;
        load(&l, {"numdummies=" + std::to_string(n)});
        ASSERT_EQ(0, l.init) << n;
        EXPECT_TRUE(modhost::link_kind_registered("dummy"));
        std::vector<std::string> want;
        for (int i = 0; i < n; ++i) want.push_back("dummy" + std::to_string(i));
        EXPECT_EQ(want, names(modhost::devices())) << n;

        std::vector<std::string> calls = {"down_write(pernet_ops_rwsem)", "rtnl_lock()", "__rtnl_link_register(dummy)"};
        for (int i = 0; i < n; ++i) calls.insert(calls.end(), device_steps.begin(), device_steps.end());
        calls.push_back("rtnl_unlock()");
        calls.push_back("up_write(pernet_ops_rwsem)");
        EXPECT_EQ(calls, modhost::take_calls()) << n;

        modhost::stop(&l.m);
        EXPECT_FALSE(modhost::link_kind_registered("dummy"));
        EXPECT_TRUE(modhost::devices().empty());
        std::vector<std::string> down = {"rtnl_link_unregister(dummy)"};
        for (int i = n - 1; i >= 0; --i) down.push_back("host: unregister dummy" + std::to_string(i));
        EXPECT_EQ(down, modhost::take_calls());
        EXPECT_EQ(0, modhost::live_objects().devices);
        EXPECT_EQ(0, modhost::live_objects().percpu_blocks);
        modhost::release(&l.m);
    }
}

TEST_F(Dummy, DeviceRecords)
{
    loaded l;
    load(&l, {"numdummies=3"});
    ASSERT_EQ(0, l.init);
    std::set<std::vector<u8>> addresses;
    const lock_class_key* busylock = nullptr;
    for (net_device* d : modhost::devices()) {
        SCOPED_TRACE(d->name);
        EXPECT_EQ(IFF_NOARP, d->flags & IFF_NOARP);
        EXPECT_EQ(0u, d->flags & IFF_MULTICAST);
        for (u64 f : {d->features, d->hw_features, d->hw_enc_features}) EXPECT_EQ(0x64FDD0069ull, f & 0x64FDD0069ull);
        EXPECT_EQ(0x8000u | 0x80000u, d->priv_flags & (0x8000u | 0x80000u));
        EXPECT_TRUE(d->lltx);
        EXPECT_TRUE(d->needs_free_netdev);
        EXPECT_EQ(0u, d->min_mtu);
        EXPECT_EQ(0u, d->max_mtu);
        EXPECT_EQ(1500u, d->mtu) << "the Ethernet default stays";
        // Random, locally administered, unicast.
        EXPECT_EQ(NET_ADDR_RANDOM, d->addr_assign_type);
        EXPECT_EQ(0, d->dev_addr[0] & 1);
        EXPECT_EQ(2, d->dev_addr[0] & 2);
        addresses.insert({d->dev_addr, d->dev_addr + 6});
        EXPECT_STREQ("dummy", d->rtnl_link_ops->kind);
        EXPECT_EQ(&eth_mac_addr, d->netdev_ops->ndo_set_mac_address);
        EXPECT_EQ(&eth_validate_addr, d->netdev_ops->ndo_validate_addr);
        EXPECT_EQ(&ethtool_op_get_ts_info, d->ethtool_ops->get_ts_info);
        EXPECT_EQ(nullptr, d->netdev_ops->ndo_open);
        EXPECT_EQ(nullptr, d->netdev_ops->ndo_get_stats);
        EXPECT_EQ(NETDEV_PCPU_STAT_LSTATS, d->pcpu_stat_type);
        EXPECT_NE(nullptr, d->lstats);
        ASSERT_NE(nullptr, d->qdisc_tx_busylock);
        if (busylock) EXPECT_EQ(busylock, d->qdisc_tx_busylock) << "one key for the module";
        busylock = d->qdisc_tx_busylock;
        // The receive-mode operation does nothing; the time-stamp report is
        // the host's.
        d->netdev_ops->ndo_set_rx_mode(d);
        ethtool_ts_info ts{};
        EXPECT_EQ(0, d->ethtool_ops->get_ts_info(d, &ts));
    }
    EXPECT_EQ(3u, addresses.size());
    modhost::stop(&l.m);
    modhost::release(&l.m);
}

nlattr* address_attr(std::vector<u8>* storage, std::vector<u8> bytes)
{
    storage->assign(4 + bytes.size(), 0);
    const u16 len = u16(4 + bytes.size());
    std::memcpy(storage->data(), &len, 2);
    std::memcpy(storage->data() + 4, bytes.data(), bytes.size());
    return reinterpret_cast<nlattr*>(storage->data());
}

// Link requests through the host's link interface.
TEST_F(Dummy, ValidateTable)
{
    loaded l;
    load(&l, {"numdummies=0"});
    ASSERT_EQ(0, l.init);
    struct link_case {
        const char* what;
        bool with_address;
        std::vector<u8> address;
        int err;
    };
    const link_case cases[] = {
        {"no address", false, {}, 0},
        {"five bytes", true, {0x02, 0, 0, 0, 0}, -22},
        {"seven bytes", true, {0x02, 0, 0, 0, 0, 1, 2}, -22},
        {"multicast", true, {0x01, 0, 0x5E, 0, 0, 1}, -99},
        {"broadcast", true, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, -99},
        {"all zero", true, {0, 0, 0, 0, 0, 0}, -99},
        {"valid", true, {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}, 0},
        {"valid, universally administered", true, {0x00, 0x16, 0x3E, 0x01, 0x02, 0x03}, 0},
    };
    int made = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<u8> storage;
        nlattr* a = c.with_address ? address_attr(&storage, c.address) : nullptr;
        net_device* dev = nullptr;
        EXPECT_EQ(c.err, modhost::new_link("dummy", a, &dev));
        EXPECT_EQ(size_t(made + (c.err == 0)), modhost::devices().size());
        if (c.err) {
            EXPECT_EQ(nullptr, dev);
            continue;
        }
        ASSERT_NE(nullptr, dev);
        EXPECT_EQ("dummy" + std::to_string(made), std::string(dev->name));
        if (c.with_address) {
            EXPECT_EQ(c.address, std::vector<u8>(dev->dev_addr, dev->dev_addr + 6));
        } else {
            EXPECT_EQ(NET_ADDR_RANDOM, dev->addr_assign_type);
            EXPECT_EQ(2, dev->dev_addr[0] & 3);
        }
        ++made;
    }
    // A deleted device frees its name for the next one.
    modhost::delete_link(modhost::find_device("dummy0"));
    net_device* again = nullptr;
    EXPECT_EQ(0, modhost::new_link("dummy", nullptr, &again));
    EXPECT_STREQ("dummy0", again->name);
    EXPECT_EQ(-95, modhost::new_link("dummy-not", nullptr, nullptr)) << "unknown kind";
    modhost::stop(&l.m);
    EXPECT_EQ(0, modhost::live_objects().devices) << "unloading deletes the links made later too";
    modhost::release(&l.m);
}

TEST_F(Dummy, CarrierOffAndOn)
{
    loaded l;
    load(&l, {});
    ASSERT_EQ(0, l.init);
    ASSERT_EQ((std::vector<std::string>{"dummy0"}), names(modhost::devices())) << "numdummies is 1 by default";
    net_device* d = modhost::devices()[0];
    EXPECT_TRUE(netif_carrier_ok(d));
    modhost::take_calls();
    for (bool state : {false, false, true, false, true}) {
        EXPECT_EQ(0, d->netdev_ops->ndo_change_carrier(d, state));
        EXPECT_EQ(state, netif_carrier_ok(d));
    }
    EXPECT_EQ((std::vector<std::string>{"netif_carrier_off(dummy0)", "netif_carrier_off(dummy0)", "netif_carrier_on(dummy0)",
                                        "netif_carrier_off(dummy0)", "netif_carrier_on(dummy0)"}),
              modhost::take_calls());
    modhost::stop(&l.m);
    modhost::release(&l.m);
}

// Threads, each its own processor, send at once through the device's
// transmit operation.  The 64-bit counters equal what was sent, each
// processor counted only its own frames, nothing else is written, every
// buffer is freed, and each requested stamp was taken before its buffer was
// consumed.
TEST_F(Dummy, TransmitStormFromManyProcessors)
{
    loaded l;
    load(&l, {});
    ASSERT_EQ(0, l.init);
    net_device* d = modhost::devices().at(0);
    modhost::record_calls(false);
    // The host counts buffers since the program started: what the tests
    // before this one left counts too.
    const auto before = modhost::skb_counters();
    constexpr int threads = 8;
    constexpr int frames = 4000;
    std::vector<u64> bytes(threads, 0), stamps(threads, 0);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            modhost::enter_processor(t + 1);
            for (int i = 0; i < frames; ++i) {
                const unsigned len = 42 + unsigned((i * 131 + t * 7) % 1473);
                const bool stamp = (i + t) % 3 == 0;
                sk_buff* skb = modhost::make_tx_skb(d, len, u8(i), stamp);
                bytes[t] += len;
                stamps[t] += stamp;
                EXPECT_EQ(NETDEV_TX_OK, d->netdev_ops->ndo_start_xmit(skb, d));
            }
        });
    for (auto& th : pool) th.join();
    u64 all_bytes = 0, all_stamps = 0;
    for (int t = 0; t < threads; ++t) {
        const auto* mine = static_cast<const pcpu_lstats*>(modhost::per_cpu(d->lstats, t + 1));
        EXPECT_EQ(u64(frames), mine->packets) << "processor " << t + 1;
        EXPECT_EQ(bytes[t], mine->bytes) << "processor " << t + 1;
        all_bytes += bytes[t];
        all_stamps += stamps[t];
    }
    EXPECT_EQ(0u, static_cast<const pcpu_lstats*>(modhost::per_cpu(d->lstats, 0))->packets);

    rtnl_link_stats64 st;
    std::memset(&st, 0xA5, sizeof st);
    d->netdev_ops->ndo_get_stats64(d, &st);
    EXPECT_EQ(u64(threads) * frames, st.tx_packets);
    EXPECT_EQ(all_bytes, st.tx_bytes);
    const u64* field = &st.rx_packets;
    for (size_t i = 0; i < sizeof st / 8; ++i)
        if (&field[i] != &st.tx_packets && &field[i] != &st.tx_bytes) EXPECT_EQ(0xA5A5A5A5A5A5A5A5ull, field[i]) << "field " << i;
    rtnl_link_stats64 zeroed = modhost::device_stats(d);
    EXPECT_EQ(0u, zeroed.rx_packets);
    EXPECT_EQ(0u, zeroed.rx_bytes);

    const auto c = modhost::skb_counters();
    EXPECT_EQ(0, c.live);
    EXPECT_EQ(long(threads) * frames, c.consumed - before.consumed);
    EXPECT_EQ(0, c.dropped - before.dropped);
    EXPECT_EQ(long(all_stamps), c.stamped - before.stamped);
    EXPECT_EQ(0, c.unstamped_consumed - before.unstamped_consumed);
    EXPECT_EQ(0, c.stale - before.stale);
    modhost::stop(&l.m);
    modhost::release(&l.m);
}

// One 60-byte frame: one packet, 60 bytes; the calls show the stamp taken
// before the buffer is consumed.
TEST_F(Dummy, OneFrameAndItsStamp)
{
    loaded l;
    load(&l, {});
    ASSERT_EQ(0, l.init);
    net_device* d = modhost::devices().at(0);
    modhost::take_calls();
    EXPECT_EQ(NETDEV_TX_OK, d->netdev_ops->ndo_start_xmit(modhost::make_tx_skb(d, 60, 0, true), d));
    EXPECT_EQ((std::vector<std::string>{"skb_clone_tx_timestamp()", "skb_tstamp_tx(NULL)", "consume_skb()"}), modhost::take_calls());
    EXPECT_EQ(NETDEV_TX_OK, d->netdev_ops->ndo_start_xmit(modhost::make_tx_skb(d, 60, 0, false), d));
    EXPECT_EQ((std::vector<std::string>{"skb_clone_tx_timestamp()", "consume_skb()"}), modhost::take_calls());
    const auto st = modhost::device_stats(d);
    EXPECT_EQ(2u, st.tx_packets);
    EXPECT_EQ(120u, st.tx_bytes);
    modhost::stop(&l.m);
    modhost::release(&l.m);
}

// A failure injected into one service: the load returns the service's
// error, and no kind, no device and nothing allocated stays behind.
TEST_F(Dummy, FailedLoadsLeaveNothing)
{
    struct failure_case {
        const char* service;
        int nth;
        long value;
        int want;          // the load's result
        int devices_made;  // registered before the failure
    };
    const failure_case cases[] = {
        {"__rtnl_link_register", 1, -17, -17, 0},
        {"alloc_netdev_mqs", 1, 0, -12, 0},
        {"alloc_netdev_mqs", 3, 0, -12, 2},
        {"register_netdevice", 2, -12, -12, 1},
        {"register_netdevice", 3, -22, -22, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.service) + " #" + std::to_string(c.nth));
        modhost::inject_failure(c.service, c.nth, c.value);
        modhost::take_calls();
        loaded l;
        load(&l, {"numdummies=3"});
        EXPECT_EQ(c.want, l.init);
        EXPECT_FALSE(modhost::link_kind_registered("dummy"));
        EXPECT_TRUE(modhost::devices().empty());
        EXPECT_EQ(0, modhost::live_objects().devices);
        EXPECT_EQ(0, modhost::live_objects().percpu_blocks);
        EXPECT_FALSE(modhost::module_loaded("dummy")) << "a failed load does not count as loaded";
        const auto calls = modhost::take_calls();
        int unregistered = 0, freed = 0;
        for (const auto& s : calls) {
            unregistered += s.starts_with("host: unregister dummy");
            freed += s.starts_with("free_netdev(");
        }
        EXPECT_EQ(c.devices_made, unregistered);
        EXPECT_EQ(std::string(c.service) == "register_netdevice" ? 1 : 0, freed) << "the device that failed to register is freed";
        // The locks are released in the reverse order, whatever failed.
        ASSERT_GE(calls.size(), 2u);
        EXPECT_EQ("rtnl_unlock()", calls[calls.size() - 2]);
        EXPECT_EQ("up_write(pernet_ops_rwsem)", calls.back());
        modhost::release(&l.m);
    }
}

}  // namespace
