// What the host program shows of a network module: its devices after
// initialisation, and their counters after a burst of frames.
#include <cstdio>
#include <string>

#include "host.h"
#include "net_host.h"

namespace modhost {
namespace {

// Two hex digits per byte joined by colons, so bytes 02 00 5e give "02:00:5e". `b` holds exactly a
// colon, two digits and the terminator. A length of zero gives an empty string.
std::string address(const u8* a, unsigned len)
{
    std::string s;
    char b[4];
    for (unsigned i = 0; i < len; ++i) {
        std::snprintf(b, sizeof b, i ? ":%02x" : "%02x", a[i]);
        s += b;
    }
    return s;
}

}  // namespace

void report_devices(FILE* out)
{
    for (net_device* d : devices()) {
        const char* kind = d->rtnl_link_ops && d->rtnl_link_ops->kind ? d->rtnl_link_ops->kind : "-";
        std::fprintf(out, "device %s: kind %s, flags 0x%x, features 0x%llx, mtu %u (limits %u-%u), address %s%s, carrier %s\n",
                     d->name, kind, d->flags, (unsigned long long)d->features, d->mtu, d->min_mtu, d->max_mtu,
                     address(d->dev_addr, d->addr_len).c_str(), d->addr_assign_type == NET_ADDR_RANDOM ? " (random)" : "",
                     netif_carrier_ok(d) ? "on" : "off");
    }
}

// Frames of 60 to 1514 bytes through the host's transmit path of every
// device; the device's own counters must say the same.
bool burst_devices(int frames, FILE* out)
{
    bool ok = true;
    for (net_device* d : devices()) {
        if (open_device(d) != 0) {
            std::fprintf(out, "%s: does not open\n", d->name);
            ok = false;
            continue;
        }
        u64 sent = 0, bytes = 0;
        for (int i = 0; i < frames; ++i) {
            // The step of 97 spreads the lengths over the range and keeps every run the same:
            // frame 0 has 60 bytes, frame 1 has 157, frame 14 has 1418, and frame 15 is back at
            // 60.
            const unsigned len = eth_zlen + unsigned(i * 97) % (eth_frame_len - eth_zlen + 1);
            sk_buff* skb = make_tx_skb(d, len, u8(i), false);
            if (transmit(d, skb) != NETDEV_TX_OK) {
                // A refused frame still belongs to the caller. It is freed here and left out of
                // the totals, so neither the counter comparison nor the buffer check below is
                // upset by it.
                consume_skb(skb);
                continue;
            }
            ++sent;
            bytes += len;
        }
        const rtnl_link_stats64 st = device_stats(d);
        std::fprintf(out, "%s: sent %llu frames, %llu bytes; counters tx_packets %llu tx_bytes %llu rx_packets %llu rx_bytes %llu\n",
                     d->name, (unsigned long long)sent, (unsigned long long)bytes, (unsigned long long)st.tx_packets,
                     (unsigned long long)st.tx_bytes, (unsigned long long)st.rx_packets, (unsigned long long)st.rx_bytes);
        // Only the transmit counters decide the result; the receive counters are just printed. A
        // mismatch does not stop the loop, so the remaining devices are still tried.
        ok &= st.tx_packets == sent && st.tx_bytes == bytes;
        close_device(d);
    }
    // Looked at only after the loop has closed the devices it opened.
    if (skb_counters().live != 0) {
        std::fprintf(out, "%ld buffers not freed\n", skb_counters().live);
        ok = false;
    }
    return ok;
}

}  // namespace modhost
