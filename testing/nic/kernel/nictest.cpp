// The NIC test kernel: loads the NS8390 core and the NE2000 board driver
// from the module files built into it, opens the board's device, and then
// does what the test's peer on the other end of the wire asks (control
// frames of type 0x88B5 holding a text command), echoing every other frame
// back to its sender with the addresses exchanged.  The peer checks what
// arrives; the kernel reports on the serial port and ends the run through
// the exit port.
#include "extractor/format.h"
#include "extractor/text.h"
#include "machine.h"
#include "services.h"
#include "tavik/module/netdevice.h"

extern "C" {
extern const u8 nsnic_ko[], nsnic_ko_end[];
extern const u8 ne2kboard_ko[], ne2kboard_ko_end[];
}

namespace {

constexpr u16 control_type = 0x88B5;
constexpr u16 pattern_type = 0x88B6;
// Frames the "send" command transmits: short ones the core pads, page
// edges of the card's memory, the longest.
constexpr unsigned send_lengths[] = {42, 59, 60, 61, 64, 100, 251, 252, 253, 256, 512, 1000, 1500, 1514};

net_device* dev;
bool polled;
netdev_hw_addr mc_nodes[16];

u16 frame_type(const u8* f) { return u16(f[12] << 8 | f[13]); }

void send_frame(const u8* f, unsigned len)
{
    for (long tries = 0; tries < 20000000; tries++) {
        if (polled) dev->netdev_ops->ndo_poll_controller(dev);
        if (netif_tx_queue_stopped(netdev_get_tx_queue(dev, 0))) {
            asm volatile("pause");
            continue;
        }
        sk_buff* skb = new_buffer(dev, len);
        if (!skb) continue;
        memcpy(skb->data, f, len);
        if (dev->netdev_ops->ndo_start_xmit(skb, dev) == NETDEV_TX_OK) return;
        consume_skb(skb);
    }
    print("NICTEST: the transmitter never took a frame\n");
    exit_qemu(false);
}

void reply(const u8* to, const char* text)
{
    u8 f[eth_zlen + 200] = {};
    memcpy(f, to, eth_alen);
    memcpy(f + 6, dev->dev_addr, eth_alen);
    f[12] = u8(control_type >> 8);
    f[13] = u8(control_type);
    const size_t n = strlen(text);
    memcpy(f + 14, text, n < 200 ? n : 200);
    send_frame(f, unsigned(14 + n + 1 < eth_zlen ? eth_zlen : 14 + n + 1));
}

bool hex_byte(const char* p, u8* out)
{
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    const int hi = digit(p[0]), lo = digit(p[1]);
    if (hi < 0 || lo < 0) return false;
    *out = u8(hi << 4 | lo);
    return true;
}

// "mcast" then addresses as 12 hex digits, separated by blanks.
void set_multicast(const u8* peer, const char* args)
{
    dev->mc = {};
    netdev_hw_addr** tail = &dev->mc.head;
    int n = 0;
    for (const char* p = args; *p && n < 16;) {
        while (*p == ' ') p++;
        if (!*p) break;
        netdev_hw_addr* a = &mc_nodes[n];
        *a = {};
        for (unsigned i = 0; i < eth_alen; i++)
            if (!hex_byte(p + 2 * i, &a->addr[i])) {
                print("NICTEST: bad multicast address in \"%s\"\n", args);
                exit_qemu(false);
            }
        p += 12;
        *tail = a;
        tail = &a->next;
        dev->mc.count = ++n;
    }
    dev->netdev_ops->ndo_set_rx_mode(dev);
    char text[32];
    snprintf(text, sizeof text, "mcast %d", n);
    reply(peer, text);
}

void send_pattern(const u8* peer)
{
    for (unsigned i = 0; i < sizeof send_lengths / sizeof send_lengths[0]; i++) {
        u8 f[eth_frame_len];
        memcpy(f, peer, eth_alen);
        memcpy(f + 6, dev->dev_addr, eth_alen);
        f[12] = u8(pattern_type >> 8);
        f[13] = u8(pattern_type);
        for (unsigned k = 14; k < send_lengths[i]; k++) f[k] = u8(i * 31 + k);
        send_frame(f, send_lengths[i]);
    }
    char text[32];
    snprintf(text, sizeof text, "sent %u", unsigned(sizeof send_lengths / sizeof send_lengths[0]));
    reply(peer, text);
}

void report_stats(const u8* peer)
{
    const net_device_stats* st = dev->netdev_ops->ndo_get_stats(dev);
    char text[200];
    snprintf(text, sizeof text,
             "stats rx_packets=%lu rx_bytes=%lu rx_errors=%lu rx_dropped=%lu rx_over_errors=%lu multicast=%lu "
             "tx_packets=%lu tx_bytes=%lu tx_errors=%lu",
             st->rx_packets, st->rx_bytes, st->rx_errors, st->rx_dropped, st->rx_over_errors, st->multicast,
             st->tx_packets, st->tx_bytes, st->tx_errors);
    print("NICTEST: %s\n", text);
    reply(peer, text);
}

// Answers false when the run is over.
bool handle(const u8* f, unsigned len)
{
    if (len < eth_hlen) return true;
    const u8* src = f + 6;
    if (frame_type(f) != control_type) {
        // The two addresses exchanged: the echo goes back to the sender
        // and still carries every byte the peer sent, the destination
        // included, for it to compare.
        u8 echo[eth_frame_len + 4];  // as large as the copy handed in
        memcpy(echo, f, len);
        memcpy(echo, src, eth_alen);
        memcpy(echo + 6, f, eth_alen);
        send_frame(echo, len);
        return true;
    }
    char cmd[256] = {};
    memcpy(cmd, f + 14, len - 14 < sizeof cmd - 1 ? len - 14 : sizeof cmd - 1);
    if (strcmp(cmd, "hello?") == 0) {
        reply(src, "hello");
    } else if (strcmp(cmd, "send") == 0) {
        send_pattern(src);
    } else if (strcmp(cmd, "poll") == 0) {
        disable_irq(unsigned(dev->irq));
        polled = true;
        reply(src, "polled");
    } else if (strcmp(cmd, "irq") == 0) {
        polled = false;
        enable_irq(unsigned(dev->irq));
        reply(src, "irq");
    } else if (strncmp(cmd, "mcast", 5) == 0) {
        set_multicast(src, cmd + 5);
    } else if (strcmp(cmd, "stats") == 0) {
        report_stats(src);
    } else if (strcmp(cmd, "end") == 0) {
        return false;
    } else {
        print("NICTEST: unknown command \"%s\"\n", cmd);
    }
    return true;
}

void load(const char* name, const u8* start, const u8* end)
{
    static kernel_symbol_entry services[64];
    static u64 count = kernel_services(services, 64);
    loaded_kernel_module m;
    if (!load_module(name, start, u64(end - start), services, count, &m)) exit_qemu(false);
    const int rc = m.init ? m.init() : 0;
    if (rc != 0) {
        print("NICTEST: %s: init returned %d\n", name, rc);
        exit_qemu(false);
    }
    print("NICTEST: %s loaded\n", name);
}

}  // namespace

extern "C" void nictest_main()
{
    machine_init();
    print("NICTEST: start\n");
    load("nsnic", nsnic_ko, nsnic_ko_end);
    load("ne2kboard", ne2kboard_ko, ne2kboard_ko_end);
    dev = registered_device(0);
    if (!dev) {
        print("NICTEST: the board registered no device\n");
        exit_qemu(false);
    }
    dev->state |= 1ul << LINK_STATE_START;
    if (dev->netdev_ops->ndo_open(dev) != 0) {
        print("NICTEST: open failed\n");
        exit_qemu(false);
    }
    dev->flags |= IFF_UP;
    const u8* a = dev->dev_addr;
    print("NICTEST: %s up, address %02x:%02x:%02x:%02x:%02x:%02x, irq %d\n", dev->name, a[0], a[1], a[2], a[3], a[4], a[5],
          dev->irq);
    enable_interrupts();

    for (;;) {
        if (polled) dev->netdev_ops->ndo_poll_controller(dev);
        // Interrupts off while the queue is looked at, so that a frame
        // that comes in meanwhile wakes the halt that follows.
        if (!polled) disable_interrupts();
        sk_buff* skb = take_received();
        if (!skb) {
            if (!polled) asm volatile("sti; hlt" ::: "memory");
            continue;
        }
        if (!polled) enable_interrupts();
        const u8* f = frame_start(skb);
        const unsigned len = skb->len + eth_hlen;
        u8 copy[eth_frame_len + 4];
        memcpy(copy, f, len <= sizeof copy ? len : sizeof copy);
        consume_skb(skb);
        if (!handle(copy, len)) break;
    }
    report_stats(dev->broadcast);
    const unsigned busy = buffers_in_use();
    print("NICTEST: END buffers_in_use=%u queue_drops=%lu\n", busy, received_drops());
    exit_qemu(busy == 0);
}
