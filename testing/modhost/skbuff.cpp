// Socket buffers: allocation with head room, the receive hand-over, the
// transmit time stamps and the frees, each checked against the buffers the
// host knows to be alive, so that a use after free or a missing stamp is
// counted rather than silent.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "host.h"
#include "net_common.h"
#include "net_host.h"

namespace modhost {
namespace {

// A buffer enters `live` in allocate and leaves it in free_skb; in between, the services look it
// up there by address. On the receive path, eth_type_trans notes where the Ethernet header starts
// and netif_rx later uses that offset to deliver the whole frame. On the transmit path,
// skb_tstamp_tx marks the buffer stamped, and free_skb checks the mark. skb_lock guards both the
// map and the counters.
constexpr unsigned head_room = 64;

struct skb_state {
    bool stamped = false;
    u32 mac_offset = 0;  // where the Ethernet header starts, from head
};

std::mutex skb_lock;
std::unordered_map<sk_buff*, skb_state> live;
skb_counts counts{};

sk_buff* allocate(net_device* dev, unsigned length)
{
    // Rounds head room plus data up to a multiple of 64: length 60 gives 187 & ~63 = 128. The
    // skb_shared_info is allocated on top of this size.
    const u32 size = (head_room + length + 63) & ~63u;
    auto* skb = static_cast<sk_buff*>(std::calloc(1, sizeof(sk_buff)));
    auto* head = static_cast<u8*>(std::calloc(1, size + sizeof(skb_shared_info)));
    if (!skb || !head) {
        std::free(skb);
        std::free(head);
        return nullptr;
    }
    skb->dev = dev;
    skb->head = head;
    skb->data = head + head_room;
    skb->tail = head_room;
    skb->end = size;
    skb->truesize = size + sizeof(sk_buff);
    std::lock_guard g(skb_lock);
    // Indexing inserts the default state: not stamped, header offset 0.
    live[skb];
    ++counts.live;
    return skb;
}

// Whether `skb` is alive; a call on any other is counted and reported.
bool alive(sk_buff* skb, const char* service)
{
    std::lock_guard g(skb_lock);
    if (live.count(skb)) return true;
    ++counts.stale;
    host_error("%s(%p): not a live buffer", service, static_cast<void*>(skb));
    return false;
}

void free_skb(sk_buff* skb, bool consumed, const char* service)
{
    {
        std::lock_guard g(skb_lock);
        auto it = live.find(skb);
        if (it == live.end()) {
            ++counts.stale;
            host_error("%s(%p): buffer freed twice or never allocated", service, static_cast<void*>(skb));
            return;
        }
        // Has to run before the frees below, as the flag lives in the buffer's own memory. Dropped
        // buffers count here as well as consumed ones.
        if ((skb_shinfo(skb)->tx_flags & SKBTX_SW_TSTAMP) && !it->second.stamped) ++counts.unstamped_consumed;
        // Erased before the memory is released: calloc may hand the same address to a new buffer,
        // which must then get an entry of its own.
        live.erase(it);
        --counts.live;
        ++(consumed ? counts.consumed : counts.dropped);
    }
    std::free(skb->head);
    std::free(skb);
}

}  // namespace

// Sets tail and len directly instead of through skb_put, so building a test frame notes no call.
sk_buff* make_tx_skb(net_device* dev, unsigned len, u8 fill, bool sw_stamp)
{
    sk_buff* skb = allocate(dev, len);
    if (!skb) return nullptr;
    std::memset(skb->data, fill, len);
    skb->tail += len;
    skb->len = len;
    if (sw_stamp) skb_shinfo(skb)->tx_flags |= SKBTX_SW_TSTAMP;
    return skb;
}

skb_counts skb_counters()
{
    std::lock_guard g(skb_lock);
    return counts;
}

}  // namespace modhost

using namespace modhost;

extern "C" {

sk_buff* __netdev_alloc_skb(net_device* dev, unsigned int length, unsigned int gfp_mask)
{
    note_call("__netdev_alloc_skb(%u, 0x%x)", length, gfp_mask);
    long v;
    if (failure_due("__netdev_alloc_skb", &v)) return nullptr;
    return modhost::allocate(dev, length);
}

void* skb_put(sk_buff* skb, unsigned int len)
{
    note_call("skb_put(%u)", len);
    if (!alive(skb, "skb_put")) std::abort();
    // The sum is taken in 64 bits because a 32-bit one could wrap: tail 64 plus 0xFFFFFFF0 would
    // become 48 and pass.
    if (skb->tail + u64(len) > skb->end) {
        host_error("skb_put(%u): past the end of a %u-byte buffer (tail %u)", len, skb->end, skb->tail);
        std::abort();
    }
    u8* at = skb_tail_pointer(skb);
    skb->tail += len;
    skb->len += len;
    return at;
}

u16 eth_type_trans(sk_buff* skb, net_device* dev)
{
    note_call("eth_type_trans(%u bytes)", skb->len);
    if (!alive(skb, "eth_type_trans")) return 0;
    if (skb->len < eth_hlen) {
        host_error("eth_type_trans: %u bytes, shorter than an Ethernet header", skb->len);
        return 0;
    }
    {
        std::lock_guard g(skb_lock);
        // Recorded before data moves past the header; afterwards the start of the frame could not
        // be told from data alone.
        live[skb].mac_offset = u32(skb->data - skb->head);
    }
    const u8* h = skb->data;
    skb->dev = dev;
    skb->pkt_type = net_common::packet_kind(h, dev->dev_addr);
    skb->data += eth_hlen;
    skb->len -= eth_hlen;
    skb->protocol = net_common::frame_protocol(h);
    return skb->protocol;
}

bool skb_defer_rx_timestamp(sk_buff* skb)
{
    note_call("skb_defer_rx_timestamp()");
    long v;
    // An injected failure plays the case where the time stamping code keeps the buffer: it is
    // freed here, and true tells the caller not to touch it again.
    if (failure_due("skb_defer_rx_timestamp", &v)) {
        modhost::free_skb(skb, true, "skb_defer_rx_timestamp");
        return true;
    }
    return false;
}

int netif_rx(sk_buff* skb)
{
    note_call("netif_rx(%u bytes)", skb->len);
    if (!alive(skb, "netif_rx")) return 1;
    long v;
    if (failure_due("netif_rx", &v)) {
        modhost::free_skb(skb, false, "netif_rx");
        return 1;  // dropped
    }
    u32 mac;
    {
        std::lock_guard g(skb_lock);
        mac = live[skb].mac_offset;
    }
    const u8* from = skb->head + mac;
    // Puts the header back in front of the payload. A 60-byte frame put at offset 64 has data at
    // 78 and len 46 after eth_type_trans, so the copy runs from 64 to 124. The vector owns its
    // bytes, which lets the buffer be freed after delivery.
    received_frame f{std::vector<u8>(from, static_cast<const u8*>(skb->data + skb->len)), skb->protocol};
    deliver(skb->dev, std::move(f));
    modhost::free_skb(skb, true, "netif_rx");
    return 0;
}

void dev_kfree_skb_any_reason(sk_buff* skb, int reason)
{
    note_call("dev_kfree_skb_any_reason(%d)", reason);
    modhost::free_skb(skb, reason == SKB_CONSUMED, "dev_kfree_skb_any_reason");
}

void consume_skb(sk_buff* skb)
{
    note_call("consume_skb()");
    modhost::free_skb(skb, true, "consume_skb");
}

void skb_clone_tx_timestamp(sk_buff* skb)
{
    note_call("skb_clone_tx_timestamp()");
    // Only the check matters: a stale buffer is counted, and a live one is not marked as stamped.
    alive(skb, "skb_clone_tx_timestamp");
}

void skb_tstamp_tx(sk_buff* skb, void* hwtstamps)
{
    note_call("skb_tstamp_tx(%s)", hwtstamps ? "hw" : "NULL");
    std::lock_guard g(skb_lock);
    // Looked up here rather than through alive(), which takes the same non-recursive lock.
    auto it = live.find(skb);
    if (it == live.end()) {
        ++counts.stale;
        host_error("skb_tstamp_tx(%p): not a live buffer", static_cast<void*>(skb));
        return;
    }
    // Counts buffers, not calls: a second stamp on the same buffer only renews tstamp.
    if (!it->second.stamped) ++counts.stamped;
    it->second.stamped = true;
    skb->tstamp = jiffies;
}

}  // extern "C"
