// Devices, link kinds and the locks around them: allocation with the
// private area, registration and its name numbering, the host's own link
// creation and deletion, addresses, carrier and per-processor statistics.
// Module callbacks (setup, init, validate) never run under the host's own
// bookkeeping lock: they call back into the host.
#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <utility>

#include "host.h"
#include "net_common.h"
#include "net_host.h"

namespace modhost {
namespace {

constexpr int err_opnotsupp = 95;

// The host's own record of a device, kept outside net_device where module code does not reach it.
// It lives from allocation until the device is freed.
struct host_device {
    bool registered = false;
    std::vector<received_frame> received;
};

// Guards the device map, the registration order, the kinds and the index counter. Where RTNL is
// needed too, it is taken first; nothing here waits for RTNL while holding this lock.
std::recursive_mutex net_lock;  // the host's bookkeeping below
// Membership is the test of whether a pointer is a live device of the host, so unknown or already
// freed pointers can be reported without being dereferenced.
std::map<net_device*, host_device> allocated;
std::vector<net_device*> registered_order;
std::vector<rtnl_link_ops*> kinds;
// Only ever counts up, so an index is not reused after its device is gone.
int next_ifindex = 1;

// RTNL and pernet_ops_rwsem, with their owners for the checks.
std::mutex rtnl;
// Atomic because a thread may ask whether it is the owner without holding the mutex. The default
// id means nobody holds it.
std::atomic<std::thread::id> rtnl_owner{};
std::shared_mutex pernet;
std::atomic<std::thread::id> pernet_owner{};

// Reliable for the calling thread: its id is stored only by itself after locking and cleared by
// itself before unlocking.
bool rtnl_held() { return rtnl_owner.load() == std::this_thread::get_id(); }
bool pernet_held() { return pernet_owner.load() == std::this_thread::get_id(); }

// The mutex is not recursive, so code already running under RTNL, such as a newlink or open
// callback, must not come through here again; it would wait for itself.
void take_rtnl()
{
    rtnl.lock();
    rtnl_owner = std::this_thread::get_id();
}

void drop_rtnl()
{
    // Cleared while the mutex is still held. After the unlock, this store could wipe out the id of
    // the next holder.
    rtnl_owner = std::thread::id{};
    rtnl.unlock();
}

// A name may fill its array without a terminating zero, so the length is bounded.
std::string dev_name(const net_device* dev) { return std::string(dev->name, strnlen(dev->name, ifnamsiz)); }

// Makes a zeroed device with its private area in the same block, plus a separate array of transmit
// queues. The device is entered in `allocated` before `setup` runs, and `setup` runs without the
// bookkeeping lock, so it can call services on the device. Returns null on bad arguments or lack
// of memory.
net_device* allocate(int sizeof_priv, const char* name, u8 name_assign_type, void (*setup)(net_device*),
                     unsigned txqs, unsigned rxqs)
{
    if (sizeof_priv < 0 || txqs < 1 || rxqs < 1) {
        host_error("alloc_netdev_mqs: private size %d, %u transmit and %u receive queues", sizeof_priv, txqs, rxqs);
        return nullptr;
    }
    const size_t priv = (size_t(sizeof_priv) + netdev_align - 1) & ~(netdev_align - 1);
    // Rounds up to a multiple of 64, as aligned_alloc wants of its size: a sum of 1000 becomes
    // 1063 and then 1024, while 1024 stays 1024.
    const size_t size = (sizeof(net_device) + priv + 63) & ~size_t(63);
    auto* dev = static_cast<net_device*>(std::aligned_alloc(64, size));
    auto* tx = static_cast<netdev_queue*>(std::calloc(txqs, sizeof(netdev_queue)));
    if (!dev || !tx) {
        std::free(dev);
        std::free(tx);
        return nullptr;
    }
    // aligned_alloc does not clear memory. Zeroing the whole rounded size covers the private area
    // too.
    std::memset(dev, 0, size);
    for (unsigned i = 0; i < txqs; ++i) tx[i].dev = dev;
    dev->_tx = tx;
    dev->num_tx_queues = txqs;
    dev->num_rx_queues = rxqs;
    // Copied as text, so a "%d" in the name survives for `enroll` to number. Longer names are cut
    // to fit.
    std::snprintf(dev->name, ifnamsiz, "%s", name);
    dev->name_assign_type = name_assign_type;
    {
        std::lock_guard g(net_lock);
        allocated[dev];
    }
    if (setup) setup(dev);
    return dev;
}

void drop_multicast(net_device* dev)
{
    for (netdev_hw_addr* a = dev->mc.head; a;) {
        // The link is read before its node is deleted.
        netdev_hw_addr* next = a->next;
        delete a;
        a = next;
    }
    dev->mc = {};
}

// Drops the record first and frees the memory after, so a second free of the same pointer is
// reported as unknown. A device still registered is reported and kept. Frames not yet taken go
// with the record.
void free_device(net_device* dev)
{
    {
        std::lock_guard g(net_lock);
        auto it = allocated.find(dev);
        if (it == allocated.end()) {
            host_error("free_netdev(%p): not a device of the host", static_cast<void*>(dev));
            return;
        }
        if (it->second.registered) {
            host_error("free_netdev(%s): the device is still registered", dev_name(dev).c_str());
            return;
        }
        allocated.erase(it);
    }
    drop_multicast(dev);
    std::free(dev->_tx);
    std::free(dev);
}

// Walks the registration list, so callers must hold net_lock. Devices allocated but not registered
// do not reserve their names.
bool name_taken(const char* name)
{
    for (auto* d : registered_order)
        if (std::strncmp(d->name, name, ifnamsiz) == 0) return true;
    return false;
}

// Settles the name, runs the driver's init, sets up statistics, and only then lists the device, so
// lookups never find one whose init failed. The lock is released between the first and last step
// because init may call back into the host. Returns 0 or a negative error.
int enroll(net_device* dev)
{
    {
        std::lock_guard g(net_lock);
        if (!allocated.count(dev)) {
            host_error("register_netdevice(%p): not a device of the host", static_cast<void*>(dev));
            return -err_inval;
        }
        if (allocated[dev].registered) return -err_exist;
        // A name with "%d" takes the lowest free number.
        if (std::strchr(dev->name, '%')) {
            // The pattern is kept apart because the name itself is overwritten. With "foo0"
            // registered, "foo%d" tries "foo0", finds it taken, and settles on "foo1".
            char pattern[ifnamsiz];
            std::memcpy(pattern, dev->name, ifnamsiz);
            bool found = false;
            for (int n = 0; n < 100000 && !found; ++n) {
                char candidate[ifnamsiz + 8];
                std::snprintf(candidate, sizeof candidate, pattern, n);
                // A number that makes the name too long for its array is passed over instead of
                // being cut, since a cut name could match another device.
                if (std::strlen(candidate) < ifnamsiz && !name_taken(candidate)) {
                    std::memcpy(dev->name, candidate, std::strlen(candidate) + 1);
                    found = true;
                }
            }
            if (!found) return -err_inval;
        } else if (name_taken(dev->name)) {
            return -err_exist;
        }
    }
    if (dev->netdev_ops && dev->netdev_ops->ndo_init) {
        // The init error is handed back as it is, without calling uninit; init has to clean up
        // after itself.
        const int err = dev->netdev_ops->ndo_init(dev);
        if (err) return err;
    }
    // Drivers that ask for this kind of statistics leave the allocation to the host. It comes
    // after init, so a failure here has to be balanced by uninit.
    if (dev->pcpu_stat_type == NETDEV_PCPU_STAT_LSTATS) {
        dev->lstats = static_cast<pcpu_lstats*>(alloc_percpu(sizeof(pcpu_lstats)));
        if (!dev->lstats) {
            if (dev->netdev_ops && dev->netdev_ops->ndo_uninit) dev->netdev_ops->ndo_uninit(dev);
            return -err_nomem;
        }
    }
    std::lock_guard g(net_lock);
    dev->ifindex = next_ifindex++;
    dev->state |= 1ul << LINK_STATE_PRESENT;  // present, carrier on
    // From here the device is found by name, counted in name checks and refused by free_device.
    allocated[dev].registered = true;
    registered_order.push_back(dev);
    return 0;
}

// Takes the device off the list before calling uninit, so the driver's callback runs on a device
// that can no longer be looked up. The device itself may be freed at the end, so callers must not
// touch it afterwards.
void unregister(net_device* dev)
{
    note_call("host: unregister %s", dev_name(dev).c_str());
    {
        std::lock_guard g(net_lock);
        registered_order.erase(std::remove(registered_order.begin(), registered_order.end(), dev), registered_order.end());
        allocated[dev].registered = false;
        dev->state &= ~((1ul << LINK_STATE_PRESENT) | (1ul << LINK_STATE_START));
    }
    if (dev->netdev_ops && dev->netdev_ops->ndo_uninit) dev->netdev_ops->ndo_uninit(dev);
    free_percpu(dev->lstats);
    // A device that outlives its registration then reads as zero in dev_lstats_read instead of
    // reaching freed counters.
    dev->lstats = nullptr;
    // Must be last, and works only because `registered` was cleared above; free_device refuses a
    // registered device.
    if (dev->needs_free_netdev) free_device(dev);
}

// Removes every device of a kind, then the kind.
void unregister_kind(rtnl_link_ops* ops)
{
    // The devices are collected first and removed later without the lock: removal changes
    // registered_order, which would upset a walk over it, and dellink is module code.
    std::vector<net_device*> of_kind;
    {
        std::lock_guard g(net_lock);
        auto it = std::find(kinds.begin(), kinds.end(), ops);
        if (it == kinds.end()) {
            host_error("link kind %s unregistered but not registered", ops->kind ? ops->kind : "(null)");
            return;
        }
        // The kind goes before its devices, so a lookup made by a callback during the removal no
        // longer finds it.
        kinds.erase(it);
        for (auto* d : registered_order)
            if (d->rtnl_link_ops == ops) of_kind.push_back(d);
    }
    // Newest first, the reverse of registration.
    for (auto it = of_kind.rbegin(); it != of_kind.rend(); ++it) {
        if (ops->dellink)
            ops->dellink(*it);
        else
            unregister(*it);
    }
}

// The result points at the module's own structure and is good only while the kind stays
// registered; new_link holds RTNL while it uses it.
rtnl_link_ops* find_kind(std::string_view kind)
{
    std::lock_guard g(net_lock);
    for (auto* k : kinds)
        if (k->kind && kind == k->kind) return k;
    return nullptr;
}

}  // namespace

// Returns a copy, so the caller can walk it while devices come and go. The pointers in it do not
// keep the devices alive.
std::vector<net_device*> devices()
{
    std::lock_guard g(net_lock);
    return registered_order;
}

net_device* find_device(std::string_view name)
{
    std::lock_guard g(net_lock);
    for (auto* d : registered_order)
        if (dev_name(d) == name) return d;
    return nullptr;
}

bool link_kind_registered(std::string_view kind) { return find_kind(kind) != nullptr; }

// Holds RTNL throughout, as callbacks such as newlink expect. Each step runs only while `err` is
// still 0, so the lock is dropped in one place and the first error is the one returned. On failure
// `*out` is set to null.
int new_link(std::string_view kind, const nlattr* address, net_device** out)
{
    take_rtnl();
    note_call("host: new link of kind %.*s", int(kind.size()), kind.data());
    int err = 0;
    net_device* dev = nullptr;
    rtnl_link_ops* ops = find_kind(kind);
    if (!ops) err = -err_opnotsupp;
    // Indexed by attribute type, with null for an absent attribute. Only the address can be
    // present; without one, validate sees a table of nulls.
    nlattr* tb[IFLA_MAX + 1] = {};
    nlattr* data[1] = {};
    tb[IFLA_ADDRESS] = const_cast<nlattr*>(address);
    if (!err && ops->validate) err = ops->validate(tb, data, nullptr);
    if (!err) {
        // The kind "foo" gives the name "foo%d", which registration turns into the first free
        // number.
        const std::string pattern = std::string(kind) + "%d";
        dev = allocate(int(ops->priv_size), pattern.c_str(), NET_NAME_ENUM, ops->setup, 1, 1);
        if (!dev) err = -err_nomem;
    }
    if (!err) {
        // Copied after `setup` has run, so the request's address replaces one chosen there, and
        // before newlink, which can already see it.
        if (address) {
            std::memcpy(dev->dev_addr, nla_data(address), eth_alen);
            dev->addr_assign_type = 3;  // set by the request
        }
        dev->rtnl_link_ops = ops;
        // A newlink callback has to register the device itself, through register_netdevice, as
        // RTNL is already held. Without the callback the host enrolls it directly.
        err = ops->newlink ? ops->newlink(dev, tb, data, nullptr) : enroll(dev);
        if (err) {
            free_device(dev);
            dev = nullptr;
        }
    }
    drop_rtnl();
    if (out) *out = dev;
    return err;
}

// The device may be freed by this call, so its name is recorded first and nothing reads it
// afterwards.
void delete_link(net_device* dev)
{
    take_rtnl();
    note_call("host: delete link %s", dev_name(dev).c_str());
    if (dev->rtnl_link_ops && dev->rtnl_link_ops->dellink)
        dev->rtnl_link_ops->dellink(dev);
    else
        unregister(dev);
    drop_rtnl();
}

// Appends at the tail, so the list keeps the order of the calls. An address added twice appears
// twice. The entries belong to the device and go when the list is cleared or the device freed.
void add_multicast(net_device* dev, const u8 addr[6])
{
    auto* a = new netdev_hw_addr{};
    std::memcpy(a->addr, addr, eth_alen);
    netdev_hw_addr** tail = &dev->mc.head;
    while (*tail) tail = &(*tail)->next;
    *tail = a;
    dev->mc.count++;
}

void clear_multicast(net_device* dev) { drop_multicast(dev); }

// A device that is already running is left alone and gives 0, with no callback made.
int open_device(net_device* dev)
{
    take_rtnl();
    note_call("host: open %s", dev_name(dev).c_str());
    int err = 0;
    if (!netif_running(dev)) {
        // The device counts as running while its open operation runs.
        auto* state = reinterpret_cast<std::atomic<unsigned long>*>(&dev->state);
        // Validation comes before the running bit is set, so a rejected address never makes the
        // device look open and its open operation is not called.
        if (dev->netdev_ops && dev->netdev_ops->ndo_validate_addr) err = dev->netdev_ops->ndo_validate_addr(dev);
        // Updated atomically because carrier services change other bits of the same word, possibly
        // from another thread; a plain read and write could lose their change.
        if (!err) state->fetch_or(1ul << LINK_STATE_START);
        if (!err && dev->netdev_ops && dev->netdev_ops->ndo_open) err = dev->netdev_ops->ndo_open(dev);
        if (err)
            state->fetch_and(~(1ul << LINK_STATE_START));
        else
            dev->flags |= IFF_UP;
    }
    drop_rtnl();
    return err;
}

void close_device(net_device* dev)
{
    take_rtnl();
    note_call("host: close %s", dev_name(dev).c_str());
    if (netif_running(dev)) {
        // The running bit is cleared before the stop callback, so driver code that tests it during
        // the stop already sees the device as down. IFF_UP is cleared only after the callback.
        reinterpret_cast<std::atomic<unsigned long>*>(&dev->state)->fetch_and(~(1ul << LINK_STATE_START));
        if (dev->netdev_ops && dev->netdev_ops->ndo_stop) dev->netdev_ops->ndo_stop(dev);
        dev->flags &= ~IFF_UP;
    }
    drop_rtnl();
}

// A stopped queue gives NETDEV_TX_BUSY without calling the driver, and the buffer stays with the
// caller.
netdev_tx_t transmit(net_device* dev, sk_buff* skb)
{
    netdev_queue* q = netdev_get_tx_queue(dev, 0);
    if (netif_tx_queue_stopped(q)) return NETDEV_TX_BUSY;
    // Without lltx the host serialises the device's transmissions.
    static std::mutex queue_lock;
    // Locked only for devices that do not do their own locking, and released on return. The mutex
    // is static, so those devices share a single one.
    std::unique_lock g(queue_lock, std::defer_lock);
    if (!dev->lltx) g.lock();
    const netdev_tx_t rc = dev->netdev_ops->ndo_start_xmit(skb, dev);
    // Only an accepted frame moves the time that dev_trans_start reports. The buffer is not
    // touched here, since the driver may have freed it.
    if (rc == NETDEV_TX_OK) q->trans_start = jiffies;
    return rc;
}

// Prefers the 64-bit operation, then the older one, then the counters in the device itself.
rtnl_link_stats64 device_stats(net_device* dev)
{
    rtnl_link_stats64 st{};
    const net_device_ops* ops = dev->netdev_ops;
    if (ops && ops->ndo_get_stats64) {
        ops->ndo_get_stats64(dev, &st);
        return st;
    }
    const net_device_stats* s = ops && ops->ndo_get_stats ? ops->ndo_get_stats(dev) : &dev->stats;
    const unsigned long* from = &s->rx_packets;
    u64* to = &st.rx_packets;
    // Copies by position, widening each counter to 64 bits, so both structures must list their
    // counters in the same order from rx_packets on. Fields past the older structure stay 0.
    for (size_t i = 0; i < sizeof(net_device_stats) / sizeof(unsigned long); ++i) to[i] = from[i];
    return st;
}

live_counts live_objects()
{
    std::lock_guard g(net_lock);
    // Counts devices from allocation on, registered or not, so one that was allocated and never
    // freed shows up as left behind.
    return {long(allocated.size()), percpu_live()};
}

void deliver(net_device* dev, received_frame frame)
{
    std::lock_guard g(net_lock);
    // A frame for a device already freed is reported and dropped.
    auto it = allocated.find(dev);
    if (it == allocated.end()) {
        host_error("netif_rx: frame for an unknown device");
        return;
    }
    it->second.received.push_back(std::move(frame));
}

std::vector<received_frame> take_received(net_device* dev)
{
    std::lock_guard g(net_lock);
    auto it = allocated.find(dev);
    // Hands over the stored frames and leaves an empty list, so each frame is returned once. An
    // unknown device gives an empty result.
    return it == allocated.end() ? std::vector<received_frame>{} : std::exchange(it->second.received, {});
}

}  // namespace modhost

using namespace modhost;

extern "C" {

// Serves modules only as an address to pass to down_write and up_write; the locking itself is done
// by `pernet`.
rw_semaphore pernet_ops_rwsem;

net_device* alloc_netdev_mqs(int sizeof_priv, const char* name, unsigned char name_assign_type,
                             void (*setup)(net_device*), unsigned int txqs, unsigned int rxqs)
{
    note_call("alloc_netdev_mqs(%d, \"%s\", %u, %u, %u)", sizeof_priv, name, name_assign_type, txqs, rxqs);
    long v;
    // Asked after the call is recorded, so an injected failure still appears in the call record.
    // The same order holds in the other services that can be made to fail.
    if (failure_due("alloc_netdev_mqs", &v)) return nullptr;
    return allocate(sizeof_priv, name, name_assign_type, setup, txqs, rxqs);
}

void ether_setup(net_device* dev)
{
    note_call("ether_setup()");
    net_common::ethernet_defaults(dev);
}

void free_netdev(net_device* dev)
{
    note_call("free_netdev(%s)", dev_name(dev).c_str());
    free_device(dev);
}

int register_netdevice(net_device* dev)
{
    note_call("register_netdevice(%s)", dev_name(dev).c_str());
    // A missing lock is reported and counted, but registration goes on.
    if (!rtnl_held()) host_error("register_netdevice(%s) without the RTNL lock", dev_name(dev).c_str());
    long v;
    // An injected failure leaves the device allocated and unregistered, so the module still has to
    // free it.
    if (failure_due("register_netdevice", &v)) return int(v);
    return enroll(dev);
}

void unregister_netdevice(net_device* dev)
{
    note_call("unregister_netdevice(%s)", dev_name(dev).c_str());
    if (!rtnl_held()) host_error("unregister_netdevice(%s) without the RTNL lock", dev_name(dev).c_str());
    {
        std::lock_guard g(net_lock);
        auto it = allocated.find(dev);
        if (it == allocated.end() || !it->second.registered) {
            host_error("unregister_netdevice(%p): not a registered device", static_cast<void*>(dev));
            // Left before any field beyond the name is used; the check covers both freed devices
            // and ones never registered.
            return;
        }
    }
    // A running device is stopped first. close_device would do the same but takes RTNL, which the
    // caller already holds, and so would block forever.
    if (netif_running(dev)) {
        reinterpret_cast<std::atomic<unsigned long>*>(&dev->state)->fetch_and(~(1ul << LINK_STATE_START));
        if (dev->netdev_ops && dev->netdev_ops->ndo_stop) dev->netdev_ops->ndo_stop(dev);
        dev->flags &= ~IFF_UP;
    }
    unregister(dev);
}

int dev_addr_mod(net_device* dev, unsigned int offset, const void* addr, size_t len)
{
    note_call("dev_addr_mod(%s, %u, %zu)", dev_name(dev).c_str(), offset, len);
    // Compares with the room left instead of adding, because offset + len could wrap for a huge
    // length and pass. The first test keeps the subtraction from going below zero.
    if (offset > max_addr_len || len > max_addr_len - offset) {
        host_error("dev_addr_mod(%s): %zu bytes at %u pass the address", dev_name(dev).c_str(), len, offset);
        return -err_inval;
    }
    std::memcpy(dev->dev_addr + offset, addr, len);
    return 0;
}

void netif_carrier_on(net_device* dev)
{
    note_call("netif_carrier_on(%s)", dev_name(dev).c_str());
    reinterpret_cast<std::atomic<unsigned long>*>(&dev->state)->fetch_and(~(1ul << LINK_STATE_NOCARRIER));
}

void netif_carrier_off(net_device* dev)
{
    note_call("netif_carrier_off(%s)", dev_name(dev).c_str());
    reinterpret_cast<std::atomic<unsigned long>*>(&dev->state)->fetch_or(1ul << LINK_STATE_NOCARRIER);
}

// Adds up the copies of all processors. Other threads may be counting meanwhile, so the totals are
// not one consistent moment. Both are 0 when the device has no such counters.
void dev_lstats_read(net_device* dev, u64* packets, u64* bytes)
{
    note_call("dev_lstats_read(%s)", dev_name(dev).c_str());
    *packets = 0;
    *bytes = 0;
    if (!dev->lstats) return;
    for (int c = 0; c < max_processors; ++c) {
        const auto* l = static_cast<const volatile pcpu_lstats*>(per_cpu(dev->lstats, c));
        *packets += l->packets;
        *bytes += l->bytes;
    }
}

int eth_mac_addr(net_device* dev, void* p)
{
    note_call("eth_mac_addr(%s)", dev_name(dev).c_str());
    long v;
    if (failure_due("eth_mac_addr", &v)) return int(v);
    const auto* sa = static_cast<const link_sockaddr*>(p);
    // A running device keeps its address unless it declares that it can change it live. This is
    // tested before the address, so a bad address on a running device gives the busy error.
    if (netif_running(dev) && !(dev->priv_flags & IFF_LIVE_ADDR_CHANGE)) return -err_busy;
    if (!is_valid_ether_addr(sa->sa_data)) return -err_addrnotavail;
    std::memcpy(dev->dev_addr, sa->sa_data, eth_alen);
    return 0;
}

int eth_validate_addr(net_device* dev)
{
    note_call("eth_validate_addr(%s)", dev_name(dev).c_str());
    long v;
    if (failure_due("eth_validate_addr", &v)) return int(v);
    return is_valid_ether_addr(dev->dev_addr) ? 0 : -err_addrnotavail;
}

int ethtool_op_get_ts_info(net_device* dev, ethtool_ts_info* info)
{
    note_call("ethtool_op_get_ts_info(%s)", dev_name(dev).c_str());
    long v;
    if (failure_due("ethtool_op_get_ts_info", &v)) return int(v);
    info->so_timestamping = 0x2 | 0x8 | 0x10;  // software transmit and receive stamps
    // No hardware clock belongs to the device.
    info->phc_index = -1;
    return 0;
}

void get_random_bytes(void* buf, size_t len)
{
    note_call("get_random_bytes(%zu)", len);
    auto* p = static_cast<u8*>(buf);
    // getrandom may return fewer bytes than asked for, or fail when a signal interrupts it; the
    // loop goes on from where it stopped until the buffer is full.
    for (size_t done = 0; done < len;) {
        const ssize_t n = getrandom(p + done, len - done, 0);
        if (n > 0) done += size_t(n);
    }
}

int __rtnl_link_register(rtnl_link_ops* ops)
{
    note_call("__rtnl_link_register(%s)", ops->kind ? ops->kind : "(null)");
    if (!rtnl_held() || !pernet_held()) host_error("__rtnl_link_register(%s) without the RTNL lock and pernet_ops_rwsem", ops->kind);
    long v;
    if (failure_due("__rtnl_link_register", &v)) return int(v);
    // A missing name gets the same error as a duplicate. The lookup and the insertion lock
    // separately, and it is the caller's RTNL that keeps another registration from slipping in
    // between.
    if (!ops->kind || find_kind(ops->kind)) return -err_exist;
    std::lock_guard g(net_lock);
    kinds.push_back(ops);
    return 0;
}

// For callers that already hold RTNL; rtnl_link_unregister takes the locks itself.
void __rtnl_link_unregister(rtnl_link_ops* ops)
{
    note_call("__rtnl_link_unregister(%s)", ops->kind ? ops->kind : "(null)");
    if (!rtnl_held()) host_error("__rtnl_link_unregister(%s) without the RTNL lock", ops->kind);
    unregister_kind(ops);
}

void rtnl_link_unregister(rtnl_link_ops* ops)
{
    note_call("rtnl_link_unregister(%s)", ops->kind ? ops->kind : "(null)");
    // The semaphore comes before RTNL and is released after it. Threads taking both must keep this
    // order, or two of them could each wait for the other. A caller must hold neither.
    pernet.lock();
    pernet_owner = std::this_thread::get_id();
    take_rtnl();
    unregister_kind(ops);
    drop_rtnl();
    pernet_owner = std::thread::id{};
    pernet.unlock();
}

void rtnl_lock(void)
{
    note_call("rtnl_lock()");
    take_rtnl();
}

void rtnl_unlock(void)
{
    note_call("rtnl_unlock()");
    // Unlocking a std::mutex that the thread does not own is undefined, so the call is reported
    // and ignored.
    if (!rtnl_held()) {
        host_error("rtnl_unlock() by a thread that does not hold it");
        return;
    }
    drop_rtnl();
}

void down_write(rw_semaphore* sem)
{
    note_call("down_write(%s)", sem == &pernet_ops_rwsem ? "pernet_ops_rwsem" : "?");
    // The semaphore is recognised by its address; any other is reported and nothing is locked.
    if (sem != &pernet_ops_rwsem) {
        host_error("down_write(%p): not a semaphore of the host", static_cast<void*>(sem));
        return;
    }
    pernet.lock();
    pernet_owner = std::this_thread::get_id();
}

void up_write(rw_semaphore* sem)
{
    note_call("up_write(%s)", sem == &pernet_ops_rwsem ? "pernet_ops_rwsem" : "?");
    // Wrong semaphore and wrong thread are treated alike: reported, with the lock left as it is.
    if (sem != &pernet_ops_rwsem || !pernet_held()) {
        host_error("up_write(%p) without holding it", static_cast<void*>(sem));
        return;
    }
    pernet_owner = std::thread::id{};
    pernet.unlock();
}

void netif_tx_wake_queue(netdev_queue* queue)
{
    note_call("netif_tx_wake_queue(%s)", dev_name(queue->dev).c_str());
    // Only clears the stop bit that `transmit` tests. No frame is sent from here; a caller that
    // got NETDEV_TX_BUSY has to try again.
    reinterpret_cast<std::atomic<unsigned long>*>(&queue->state)->fetch_and(~(1ul << QUEUE_STATE_DRV_XOFF));
}

// The latest time over all transmit queues, or 0 if none has sent. The host's own `transmit`
// stamps queue 0 only.
unsigned long dev_trans_start(net_device* dev)
{
    note_call("dev_trans_start(%s)", dev_name(dev).c_str());
    unsigned long latest = 0;
    for (unsigned i = 0; i < dev->num_tx_queues; ++i) latest = std::max(latest, dev->_tx[i].trans_start);
    return latest;
}

}  // extern "C"
