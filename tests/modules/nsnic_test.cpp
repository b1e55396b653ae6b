// The NS8390 core in the module host, on the register-level chip model: the
// core and the test board driver are loaded as modules, their port
// instructions reach the model, and the tests compare the exact port
// accesses with the sequences the core's description gives (chip
// initialisation, the multicast filter, overrun recovery, the pass limit),
// and the state, counters and log that follow each event.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <random>
#include <set>

#include "8390.h"
#include "host.h"
#include "ne2000_model.h"
#include "net_host.h"

namespace {

constexpr u16 io_base = 0x300;
constexpr unsigned line = 9;
const u8 station[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};

std::vector<u8> read_file(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    EXPECT_TRUE(f) << path;
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// An access as the tests write it: "w<reg>=<hex>" or "r<reg>", register
// numbers in decimal as the core's description numbers them.
std::string show(const ne2000::access& a)
{
    char b[32];
    if (a.write)
        std::snprintf(b, sizeof b, "w%u=%x", a.offset, a.value);
    else
        std::snprintf(b, sizeof b, "r%u", a.offset);
    return b;
}

class Nic : public testing::Test {
protected:
    ne2000::chip chip{station};
    modhost::loaded_module core, board;
    net_device* dev = nullptr;
    ei_device* ei = nullptr;
    // A test may answer reads itself (a chip that misbehaves).
    std::function<std::optional<u32>(bool, u16, u32, unsigned)> override_io;

    void load(const std::vector<std::string>& core_args = {})
    {
        modhost::echo_log(false);
        modhost::map_ports(io_base, ne2000::io_size, [this](bool w, u16 off, u32 v, unsigned width) -> u32 {
            const u32 real = chip.io(w, off, v, width);
            if (override_io)
                if (auto r = override_io(w, off, v, width)) return *r;
            return real;
        });
        modhost::settings s{TAVIK_SIGNING_CERT, TAVIK_MODULE_RELEASE, false};
        std::string error;
        ASSERT_TRUE(modhost::prepare(read_file(std::string(TAVIK_MODULE_DIR) + "/nsnic.ko"), core_args, s, &core, &error)) << error;
        ASSERT_EQ(0, modhost::start(&core));
        ASSERT_TRUE(modhost::prepare(read_file(std::string(TAVIK_NIC_DIR) + "/ne2kboard.ko"), {"io=0x300", "irq=9"}, s, &board, &error))
            << error;
        ASSERT_EQ(0, modhost::start(&board));
        dev = modhost::find_device("eth0");
        ASSERT_TRUE(dev);
        ei = ei_local(dev);
        chip.trace.clear();
        load_log = log_texts();
        modhost::record_calls(true);
        modhost::take_calls();
        errors_before = modhost::host_errors();
    }

    void TearDown() override
    {
        if (!dev) return;
        if (netif_running(dev)) modhost::close_device(dev);
        modhost::stop(&board);
        modhost::release(&board);
        modhost::stop(&core);
        modhost::release(&core);
        modhost::unmap_ports(io_base);
        modhost::clear_failures();
        EXPECT_EQ(0, modhost::live_objects().devices);
        EXPECT_EQ(0, modhost::skb_counters().live);
        EXPECT_EQ(errors_before, modhost::host_errors()) << "services misused";
    }

    template <typename F>
    F* exported(const char* name)
    {
        const auto* x = modhost::find_export(name);
        EXPECT_TRUE(x) << name;
        return reinterpret_cast<F*>(const_cast<void*>(x->address));
    }

    std::vector<std::string> take_trace()
    {
        std::vector<std::string> out;
        std::lock_guard g(chip.lock);
        for (const auto& a : chip.trace) out.push_back(show(a));
        chip.trace.clear();
        return out;
    }

    std::vector<std::string> log_texts()
    {
        std::vector<std::string> out;
        for (const auto& l : modhost::take_log()) out.push_back(l.text);
        return out;
    }

    // Delivers the chip's interrupt when it asserts it.
    bool interrupt()
    {
        if (!chip.interrupt()) return false;
        return modhost::raise_irq(line);
    }

    sk_buff* frame(unsigned len, u8 fill)
    {
        sk_buff* skb = modhost::make_tx_skb(dev, len, fill, false);
        skb->data[0] = 0x02;  // a unicast destination
        return skb;
    }

    long errors_before = 0;
    std::vector<std::string> load_log;
};

const net_device_ops& ei_netdev_ops_of(const net_device* d) { return *d->netdev_ops; }

// The chip initialisation, step by step as the core's description gives
// it: stop, data configuration, remote byte count, monitor mode and
// loopback, the transmit page, the ring bounds with BNRY one below the
// stop, the interrupts cleared and masked, the station address and CURR on
// page 1, back to page 0 stopped; with startp, interrupts enabled, start,
// normal transmission, broadcast reception and the multicast filter.
std::vector<std::string> init_sequence(bool startp, u8 dcr, bool probe, bool running)
{
    std::vector<std::string> s = {"w0=21", "w14=" + std::string(dcr == 0x48 ? "48" : dcr == 0x49 ? "49" : "4b"), "w10=0", "w11=0",
                                  "w12=20", "w13=2", "w4=40", "w1=4c", "w3=7f", "w2=80", "w7=ff", "w15=0", "w0=61"};
    char b[16];
    for (int i = 0; i < 6; i++) {
        std::snprintf(b, sizeof b, "w%d=%x", i + 1, station[i]);
        s.push_back(b);
        if (probe) s.push_back("r" + std::to_string(i + 1));
    }
    s.insert(s.end(), {"w7=4c", "w0=21"});
    if (!startp) return s;
    s.insert(s.end(), {"w7=ff", "w15=3f", "w0=22", "w13=0", "w12=4"});
    if (running) s.push_back("w12=4");
    s.push_back("w0=60");
    for (int m = 8; m < 16; m++) s.push_back("w" + std::to_string(m) + "=0");
    s.insert(s.end(), {"w0=20", "w12=4"});
    return s;
}

TEST_F(Nic, InitialisationSequences)
{
    load();
    auto init = exported<void(net_device*, int)>("NS8390_init");
    struct init_case {
        bool word16, bigendian, probe;
        int startp;
        u8 dcr;
    };
    const init_case cases[] = {
        {true, false, false, 0, 0x49},
        {true, false, false, 1, 0x49},
        {true, true, false, 1, 0x4B},
        {false, true, false, 0, 0x48},
        {false, false, true, 1, 0x48},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.startp) + " dcr " + std::to_string(c.dcr));
        ei->word16 = c.word16;
        ei->bigendian = c.bigendian;
        ei->msg_enable = c.probe ? msg_probe : 0;
        init(dev, c.startp);
        EXPECT_EQ(init_sequence(c.startp, c.dcr, c.probe, false), take_trace());
        EXPECT_EQ(c.startp ? 0x3F : 0x00, chip.imr);
        EXPECT_EQ(c.startp != 0, chip.running);
        EXPECT_EQ(c.startp ? 0x04 : 0x20, chip.rcr);
        EXPECT_EQ(0, std::memcmp(chip.par, station, 6));
        EXPECT_EQ(0, ei->tx1);
        EXPECT_EQ(0, ei->tx2);
        EXPECT_EQ(0u, ei->txing);
        EXPECT_EQ(ei->rx_start_page, ei->current_page);
    }
    ei->word16 = 1;
    ei->bigendian = 0;
    EXPECT_TRUE(log_texts().empty());
}

// The read-back of the station address reports a register that does not
// keep its byte, and the sequence goes on.
TEST_F(Nic, StationAddressMismapIsReported)
{
    load();
    override_io = [this](bool w, u16 off, u32, unsigned) -> std::optional<u32> {
        if (!w && off == 3 && (chip.cr >> 6) == 1) return 0xEE;
        return std::nullopt;
    };
    ei->msg_enable = msg_probe;
    exported<void(net_device*, int)>("NS8390_init")(dev, 0);
    EXPECT_EQ(init_sequence(false, 0x49, true, false), take_trace());
    EXPECT_EQ((std::vector<std::string>{"eth0: Hw. address read/write mismap 2\n"}), log_texts());
}

TEST_F(Nic, OpenAndClose)
{
    load();
    for (int timeo : {0, -5, 500}) {
        dev->watchdog_timeo = timeo;
        ASSERT_EQ(0, modhost::open_device(dev));
        EXPECT_EQ(timeo > 0 ? timeo : 200, dev->watchdog_timeo);
        EXPECT_EQ(init_sequence(true, 0x49, false, true), take_trace());
        EXPECT_FALSE(netif_tx_queue_stopped(netdev_get_tx_queue(dev, 0)));
        EXPECT_EQ(0u, ei->irqlock);
        const unsigned long before = jiffies;
        modhost::advance_jiffies(7);
        modhost::close_device(dev);
        EXPECT_EQ(init_sequence(false, 0x49, false, false), take_trace());
        EXPECT_TRUE(netif_tx_queue_stopped(netdev_get_tx_queue(dev, 0)));
        EXPECT_EQ(before + 7, netdev_get_tx_queue(dev, 0)->trans_start);
    }
}

class NicMsgLevel : public Nic, public testing::WithParamInterface<std::pair<const char*, u32>> {};

// The parameter sets each device's message classes; the version banner
// shows once per load, and only with the driver class on.
TEST_P(NicMsgLevel, MessageClassesFromTheParameter)
{
    const auto [arg, want] = GetParam();
    load({std::string("msg_enable=") + arg});
    EXPECT_EQ(want, ei->msg_enable);
    const std::vector<std::string> banner = {"8390.cpp: NS8390 core v1.0, 2025-01-20\n"};
    EXPECT_EQ((want & msg_drv) ? banner : std::vector<std::string>{}, load_log);
    // A second device: the board's 16 bytes follow the core's record; the
    // banner does not show again.
    net_device* second = exported<net_device*(int)>("__alloc_ei_netdev")(16);
    ASSERT_TRUE(second);
    EXPECT_EQ(want, ei_local(second)->msg_enable);
    EXPECT_EQ("alloc_netdev_mqs(144, \"eth%d\", 0, 1, 1)", modhost::take_calls().at(0));
    EXPECT_EQ(&ei_netdev_ops_of(second), &ei_netdev_ops_of(dev)) << "both devices share the core's operations";
    EXPECT_TRUE(log_texts().empty());
    free_netdev(second);
}

INSTANTIATE_TEST_SUITE_P(Levels, NicMsgLevel,
                         testing::Values(std::pair<const char*, u32>{"3", 7}, std::pair<const char*, u32>{"-1", 0xC3},
                                         std::pair<const char*, u32>{"32", 0xC3}, std::pair<const char*, u32>{"0", 0},
                                         std::pair<const char*, u32>{"1", 1}, std::pair<const char*, u32>{"31", 0x7FFFFFFF}));


std::vector<u8> padded(const std::vector<u8>& f)
{
    std::vector<u8> p = f;
    if (p.size() < 60) p.resize(60, 0);
    return p;
}

// Two slots: the first frame starts at once, the second waits in slot 2,
// a third finds both busy; each completion starts the waiting slot.
TEST_F(Nic, TransmitThroughTwoSlots)
{
    load();
    ASSERT_EQ(0, modhost::open_device(dev));
    take_trace();
    chip.hold_transmitter(true);
    const auto xmit = dev->netdev_ops->ndo_start_xmit;
    netdev_queue* q = netdev_get_tx_queue(dev, 0);

    sk_buff* a = frame(42, 0xA1);
    const std::vector<u8> a_bytes(a->data, a->data + 42);
    // The host's buffers come zeroed: bytes after the frame that are not
    // zero show padding taken from the buffer rather than made.
    ASSERT_GE(a->end - a->tail, 60u - 42u);
    std::memset(a->head + a->tail, 0xEE, a->end - a->tail);
    modhost::take_calls();
    EXPECT_EQ(NETDEV_TX_OK, xmit(a, dev));
    EXPECT_EQ(-1, ei->tx1);
    EXPECT_EQ(-1, ei->lasttx);
    EXPECT_EQ(1u, ei->txing);
    EXPECT_FALSE(netif_tx_queue_stopped(q));
    EXPECT_EQ(60u, dev->stats.tx_bytes) << "a short frame counts its padded length";
    EXPECT_EQ(0u, dev->stats.tx_packets) << "counted at completion";
    EXPECT_EQ(padded(a_bytes), chip.in_flight);
    // IMR masked first, the frame copied, then started by trigger_send,
    // and IMR back.
    auto t = take_trace();
    ASSERT_GE(t.size(), 8u);
    EXPECT_EQ("w15=0", t.front());
    EXPECT_EQ((std::vector<std::string>{"w0=20", "r0", "w5=3c", "w6=0", "w4=40", "w0=26", "w15=3f"}),
              std::vector<std::string>(t.end() - 7, t.end()));
    const std::vector<std::string> order = {"spin_lock(", "spin_unlock(", "disable_irq_nosync(9)", "spin_lock(",
                                            "spin_unlock(", "enable_irq(9)", "skb_clone_tx_timestamp()",
                                            "dev_kfree_skb_any_reason(1)"};
    size_t k = 0;
    for (const auto& c : modhost::take_calls())
        if (k < order.size() && c.starts_with(order[k])) ++k;
    EXPECT_EQ(order.size(), k) << "lock, mask, copy, unmask, stamp, free: in that order";

    sk_buff* b = frame(100, 0xB2);
    const std::vector<u8> b_bytes(b->data, b->data + 100);
    EXPECT_EQ(NETDEV_TX_OK, xmit(b, dev));
    EXPECT_EQ(100, ei->tx2);
    EXPECT_EQ(1, ei->txqueue);
    EXPECT_TRUE(netif_tx_queue_stopped(q));

    sk_buff* c = frame(80, 0xC3);
    EXPECT_EQ(NETDEV_TX_BUSY, xmit(c, dev));
    EXPECT_EQ(1u, dev->stats.tx_errors);
    EXPECT_EQ(160u, dev->stats.tx_bytes);
    EXPECT_EQ(0x3F, chip.imr);
    EXPECT_EQ(0, modhost::irq_disable_depth(line));
    consume_skb(c);  // NETDEV_TX_BUSY leaves the buffer to the caller

    chip.complete_transmit();
    ASSERT_TRUE(interrupt());
    EXPECT_EQ(1u, dev->stats.tx_packets);
    EXPECT_EQ(0, ei->tx1);
    EXPECT_EQ(-1, ei->tx2);
    EXPECT_EQ(2, ei->lasttx);
    EXPECT_EQ(0, ei->txqueue);
    EXPECT_FALSE(netif_tx_queue_stopped(q));
    EXPECT_EQ(b_bytes, chip.in_flight);
    ASSERT_EQ(1u, chip.sent.size());
    EXPECT_EQ(padded(a_bytes), chip.sent[0]);

    chip.complete_transmit();
    ASSERT_TRUE(interrupt());
    EXPECT_EQ(2u, dev->stats.tx_packets);
    EXPECT_EQ(10, ei->lasttx);
    EXPECT_EQ(0u, ei->txing);
    EXPECT_EQ(0, ei->tx2);
    ASSERT_EQ(2u, chip.sent.size());
    EXPECT_EQ(b_bytes, chip.sent[1]);
    EXPECT_TRUE(log_texts().empty());
}

// The completion's counters from the transmit status.  The error classes
// count only for frames that did not go out (a sent frame with a heartbeat
// or carrier bit counts as sent, and nothing more).
TEST_F(Nic, TransmitStatusCounters)
{
    struct tsr_case {
        u8 tsr;
        unsigned long packets, errors, collisions, aborted, carrier, fifo, heartbeat, window;
    };
    const tsr_case cases[] = {
        {0x01, 1, 0, 0, 0, 0, 0, 0, 0},  {0x05, 1, 0, 1, 0, 0, 0, 0, 0},  {0x41, 1, 0, 0, 0, 0, 0, 0, 0},
        {0x51, 1, 0, 0, 0, 0, 0, 0, 0},  {0x08, 0, 1, 16, 1, 0, 0, 0, 0}, {0x0C, 0, 1, 17, 1, 0, 0, 0, 0},
        {0x20, 0, 1, 0, 0, 0, 1, 0, 0},  {0x10, 0, 1, 0, 0, 1, 0, 0, 0},  {0xC0, 0, 1, 0, 0, 0, 0, 1, 1},
    };
    load();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.tsr));
        ASSERT_EQ(0, modhost::open_device(dev));
        dev->stats = {};
        chip.next_transmit_status(c.tsr);
        ASSERT_EQ(NETDEV_TX_OK, dev->netdev_ops->ndo_start_xmit(frame(60, 1), dev));
        ASSERT_TRUE(interrupt());
        const auto& st = dev->stats;
        EXPECT_EQ(c.packets, st.tx_packets);
        EXPECT_EQ(c.errors, st.tx_errors);
        EXPECT_EQ(c.collisions, st.collisions);
        EXPECT_EQ(c.aborted, st.tx_aborted_errors);
        EXPECT_EQ(c.carrier, st.tx_carrier_errors);
        EXPECT_EQ(c.fifo, st.tx_fifo_errors);
        EXPECT_EQ(c.heartbeat, st.tx_heartbeat_errors);
        EXPECT_EQ(c.window, st.tx_window_errors);
        // Aborts and underruns free the slot; the other errors leave it.
        const bool freed = (c.tsr & 0x01) || (c.tsr & 0x28);
        EXPECT_EQ(freed ? 0 : -1, ei->tx1);
        modhost::close_device(dev);
    }
}

// A start while the chip still sends: a warning, and the chip untouched.
TEST_F(Nic, TriggerWithTheTransmitterBusy)
{
    load();
    ASSERT_EQ(0, modhost::open_device(dev));
    chip.hold_transmitter(true);
    ASSERT_EQ(NETDEV_TX_OK, dev->netdev_ops->ndo_start_xmit(frame(60, 1), dev));
    ei->txing = 0;  // bookkeeping that lost track of the running frame
    ei->tx2 = 0;
    take_trace();
    ASSERT_EQ(NETDEV_TX_OK, dev->netdev_ops->ndo_start_xmit(frame(70, 2), dev));
    const auto t = take_trace();
    EXPECT_EQ((std::vector<std::string>{"w0=20", "r0", "w15=3f"}), std::vector<std::string>(t.end() - 3, t.end()));
    EXPECT_EQ((std::vector<std::string>{"eth0: trigger_send() called with the transmitter busy\n"}), log_texts());
    chip.hold_transmitter(false);
    chip.complete_transmit();
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...)
{
    char b[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(b, sizeof b, fmt, ap);
    va_end(ap);
    return b;
}

// The watchdog: the reason from TSR and ISR, the transceiver toggled when
// nothing was ever sent and nothing is pending, the chip reset and
// restarted, the queue woken.
TEST_F(Nic, TransmitTimeout)
{
    load();
    modhost::enable_debug_sites(core, true);
    ASSERT_EQ(0, modhost::open_device(dev));
    chip.hold_transmitter(true);
    ASSERT_EQ(NETDEV_TX_OK, dev->netdev_ops->ndo_start_xmit(frame(60, 1), dev));
    netif_tx_stop_queue(netdev_get_tx_queue(dev, 0));
    const unsigned long started = dev_trans_start(dev);
    modhost::advance_jiffies(250);
    const int resets = chip.resets;
    take_trace();
    log_texts();
    dev->netdev_ops->ndo_tx_timeout(dev, 0);
    EXPECT_EQ(1u, dev->stats.tx_errors);
    EXPECT_EQ(1, ei->interface_num) << "no frame ever sent and no interrupt pending";
    EXPECT_EQ(resets + 1, chip.resets);
    EXPECT_EQ(0, ei->tx1);
    EXPECT_EQ(0u, ei->txing);
    EXPECT_TRUE(chip.running);
    EXPECT_FALSE(netif_tx_queue_stopped(netdev_get_tx_queue(dev, 0)));
    EXPECT_EQ((std::vector<std::string>{format("eth0: Tx timed out, %s TSR=%#2x, ISR=%#2x, t=%d\n", "cable problem?", 0, 0,
                                               int(jiffies - started))}),
              log_texts());
    const auto t = take_trace();
    ASSERT_GE(t.size(), 3u);
    EXPECT_EQ("r4", t[0]);
    EXPECT_EQ("r7", t[1]);

    // A frame went out, then the next one hangs with an interrupt pending:
    // "lost interrupt?", no toggle.
    chip.hold_transmitter(false);
    ASSERT_EQ(NETDEV_TX_OK, dev->netdev_ops->ndo_start_xmit(frame(60, 1), dev));
    ASSERT_TRUE(interrupt());
    chip.hold_transmitter(true);
    ASSERT_EQ(NETDEV_TX_OK, dev->netdev_ops->ndo_start_xmit(frame(60, 1), dev));
    chip.isr |= 0x40;
    dev->netdev_ops->ndo_tx_timeout(dev, 0);
    auto texts = log_texts();
    ASSERT_EQ(1u, texts.size());
    EXPECT_NE(std::string::npos, texts[0].find("lost interrupt?")) << texts[0];
    EXPECT_EQ(1, ei->interface_num);

    // An abort status: "excess collisions.".
    chip.next_transmit_status(0x08);
    chip.hold_transmitter(false);
    ASSERT_EQ(NETDEV_TX_OK, dev->netdev_ops->ndo_start_xmit(frame(60, 1), dev));
    chip.isr = 0;
    dev->netdev_ops->ndo_tx_timeout(dev, 0);
    texts = log_texts();
    ASSERT_EQ(1u, texts.size());
    EXPECT_NE(std::string::npos, texts[0].find("excess collisions. TSR=0x8")) << texts[0];
}


std::vector<u8> unicast_frame(std::mt19937& rng, unsigned len)
{
    std::vector<u8> f(len);
    for (auto& b : f) b = u8(rng());
    std::memcpy(f.data(), station, 6);
    f[12] = 0x08;
    f[13] = 0x00;
    return f;
}

// Frames of every kind of length reach the host intact, the ring wrapping
// many times: lengths that fill whole pages with the header included, one
// byte more and less, and random ones.
TEST_F(Nic, ReceiveFramesIntactAcrossTheRing)
{
    load();
    ASSERT_EQ(0, modhost::open_device(dev));
    std::mt19937 rng(7);
    std::vector<unsigned> lengths = {60, 61, 252, 253, 251, 508, 509, 764, 1020, 1276, 1514, 1513};
    for (int i = 0; i < 60; i++) lengths.push_back(60 + rng() % 1455);
    std::vector<std::vector<u8>> sent;
    u64 bytes = 0;
    for (size_t i = 0; i < lengths.size(); i++) {
        sent.push_back(unicast_frame(rng, lengths[i]));
        ASSERT_TRUE(chip.receive(sent.back())) << i;
        bytes += lengths[i];
        if (i % 4 == 3 || i + 1 == lengths.size()) ASSERT_TRUE(interrupt());
    }
    const auto got = modhost::take_received(dev);
    ASSERT_EQ(sent.size(), got.size());
    for (size_t i = 0; i < sent.size(); i++) {
        EXPECT_EQ(sent[i], got[i].bytes) << "frame " << i << " of " << lengths[i] << " bytes";
        EXPECT_EQ(0x0008, got[i].protocol);
    }
    EXPECT_EQ(sent.size(), dev->stats.rx_packets);
    EXPECT_EQ(bytes, dev->stats.rx_bytes);
    EXPECT_EQ(0u, dev->stats.rx_errors);
    EXPECT_EQ(0u, dev->stats.rx_length_errors);
    EXPECT_EQ(0u, dev->stats.rx_dropped);
    EXPECT_TRUE(log_texts().empty());
    EXPECT_EQ(ei->current_page, chip.curr);
    EXPECT_EQ(u8(chip.curr - 1), chip.bnry);
}

// The accesses of an interrupt from the status read that begins it.
std::vector<std::string> after_first_status(const std::vector<std::string>& t)
{
    auto it = std::find(t.begin(), t.end(), "r7");
    return it == t.end() ? std::vector<std::string>{} : std::vector<std::string>(it + 1, t.end());
}

// The passes of one interrupt, from its trace: each ends with the restart
// and the status read that decides whether another follows.  What comes
// after the last of them, the give-up, is not a pass.
std::vector<std::vector<std::string>> passes_of(const std::vector<std::string>& t)
{
    std::vector<std::vector<std::string>> out;
    std::vector<std::string> pass;
    for (const auto& a : after_first_status(t)) {
        pass.push_back(a);
        if (a == "r7" && pass.size() >= 2 && pass[pass.size() - 2] == "w0=22") {
            out.push_back(pass);
            pass.clear();
        }
    }
    return out;
}

// Frames a pass took: every frame taken moves BNRY on once.
long frames_taken(const std::vector<std::string>& pass)
{
    return std::count_if(pass.begin(), pass.end(), [](const std::string& a) { return a.starts_with("w3="); });
}

// The chip's interrupt output through one handler run, before each access
// and after the last: an edge-triggered line interrupts again only when the
// output rises, so a handler that leaves it asserted must have let it fall
// and rise again.
bool asks_again_on_an_edge(const std::vector<bool>& levels)
{
    if (levels.empty() || !levels.back()) return true;
    for (size_t i = 1; i < levels.size(); i++)
        if (!levels[i - 1] && levels[i]) return true;
    return false;
}

// The next page the core will read, from BNRY as the chip holds it.
u8 next_read_page(const ne2000::chip& chip)
{
    const u8 p = u8(chip.bnry + 1);
    return p >= chip.pstop ? chip.pstart : p;
}

// Bursts longer than what one receive call takes (nine frames), up to a
// full ring, and a flood that goes on while the handler works: every frame
// comes up before the chip stops asking for an interrupt, one interrupt
// takes a burst that fits the ring, and no pass takes more than nine frames
// nor any interrupt more than eleven passes.  A handler that leaves the
// line asserted has raised it anew while it ran, or an edge-triggered line
// would never interrupt again.  An empty ring is still acknowledged, and
// looked at once more after it.
TEST_F(Nic, NineFramesAtATime)
{
    struct burst_case {
        const char* what;
        int waiting;    // frames in the ring when the interrupt comes; 0: as many as it holds
        int total;      // frames in all: the rest arrive one for each frame the core takes
        bool gives_up;  // the first interrupt reaches the pass limit
    };
    const burst_case cases[] = {
        {"ten", 10, 10, false},           {"twelve", 12, 12, false},     {"eighteen", 18, 18, false},
        {"twenty-seven", 27, 27, false},  {"a full ring", 0, 0, false},  {"a flood", 30, 150, true},
    };
    load();
    ASSERT_EQ(0, modhost::open_device(dev));
    // One-page frames; the chip never lets CURR catch up with BNRY, so the
    // ring holds one frame fewer than it has pages.
    const int ring_holds = ei->stop_page - ei->rx_start_page - 1;
    std::mt19937 rng(3);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t waiting = size_t(c.waiting ? c.waiting : ring_holds), total = std::max(waiting, size_t(c.total));
        std::vector<std::vector<u8>> sent;
        for (size_t i = 0; i < waiting; i++) {
            sent.push_back(unicast_frame(rng, 60 + rng() % 189));
            ASSERT_TRUE(chip.receive(sent.back())) << i;
        }
        std::vector<bool> levels;  // the chip's interrupt output before each access
        bool room = false;
        chip.before_access = [&](const ne2000::access& a) {
            if (room && sent.size() < total) {
                sent.push_back(unicast_frame(rng, 60 + rng() % 189));
                EXPECT_TRUE(chip.receive(sent.back())) << sent.size();
            }
            room = a.write && a.offset == 3 && a.page == 0;  // BNRY moved on: a page is free
            levels.push_back(chip.interrupt());
        };
        take_trace();
        int interrupts = 0;
        for (; interrupts < 10 && chip.interrupt(); interrupts++) {
            SCOPED_TRACE("interrupt " + std::to_string(interrupts + 1));
            levels.clear();
            ASSERT_TRUE(interrupt());
            levels.push_back(chip.interrupt());
            const auto passes = passes_of(take_trace());
            EXPECT_LE(passes.size(), 11u);
            for (size_t p = 0; p < passes.size(); p++) EXPECT_LE(frames_taken(passes[p]), 9) << "pass " << p + 1;
            if (interrupts == 0) EXPECT_EQ(c.gives_up, passes.size() == 11u);
            EXPECT_TRUE(asks_again_on_an_edge(levels));
        }
        chip.before_access = nullptr;
        if (c.gives_up)
            EXPECT_GT(interrupts, 1);
        else
            EXPECT_EQ(1, interrupts);
        EXPECT_FALSE(chip.interrupt());
        EXPECT_EQ(chip.curr, next_read_page(chip)) << "frames left in the ring";
        const auto got = modhost::take_received(dev);
        ASSERT_EQ(total, sent.size());
        ASSERT_EQ(sent.size(), got.size());
        for (size_t i = 0; i < sent.size(); i++) EXPECT_EQ(sent[i], got[i].bytes) << i;
    }

    take_trace();
    chip.isr |= 0x01;
    ASSERT_TRUE(interrupt());
    EXPECT_EQ((std::vector<std::string>{"w0=20", "r7", "w0=60", "r7", "w0=20", "r3", "w7=5", "w0=60", "r7", "w0=20", "r3",
                                        "w0=22", "r7"}),
              take_trace());
    EXPECT_TRUE(modhost::take_received(dev).empty());
}

// Frames the chip stores after the core found the ring empty and before
// it acknowledged the receive bits lose their bit with that
// acknowledgement; the core looks at the ring once more after it and
// takes them in the same call, so none waits for a next frame that may
// never come.
TEST_F(Nic, FramesStoredAsTheReceiveBitsAreAcknowledged)
{
    struct late_case {
        const char* what;
        int waiting;  // frames in the ring when the interrupt comes
        int late;     // frames stored just before the acknowledgement
    };
    const late_case cases[] = {
        {"empty ring", 0, 1},
        {"after three frames", 3, 1},
        {"two at once", 1, 2},
        {"the ninth of the call", 8, 1},
    };
    load();
    ASSERT_EQ(0, modhost::open_device(dev));
    std::mt19937 rng(13);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        dev->stats = {};
        std::vector<std::vector<u8>> sent, late;
        for (int i = 0; i < c.waiting; i++) {
            sent.push_back(unicast_frame(rng, 60 + rng() % 200));
            ASSERT_TRUE(chip.receive(sent.back()));
        }
        for (int i = 0; i < c.late; i++) late.push_back(unicast_frame(rng, 60 + rng() % 600));
        if (c.waiting == 0) chip.isr |= 0x01;  // the bit of a frame taken before
        int stored = 0;
        chip.before_access = [&](const ne2000::access& a) {
            if (!a.write || a.offset != 7 || a.page != 0 || !(a.value & 0x01) || stored) return;
            for (const auto& f : late) stored += chip.receive(f);
        };
        take_trace();
        ASSERT_TRUE(interrupt());
        chip.before_access = nullptr;
        ASSERT_EQ(c.late, stored);
        sent.insert(sent.end(), late.begin(), late.end());

        // One acknowledgement: one receive call took them all.
        const auto t = take_trace();
        EXPECT_EQ(1, std::count(t.begin(), t.end(), "w7=5"));
        const auto got = modhost::take_received(dev);
        EXPECT_EQ(sent.size(), got.size());
        for (size_t i = 0; i < sent.size() && i < got.size(); i++) EXPECT_EQ(sent[i], got[i].bytes) << i;
        EXPECT_EQ(sent.size(), dev->stats.rx_packets);
        EXPECT_EQ(chip.curr, next_read_page(chip));
        EXPECT_EQ(chip.curr, ei->current_page);
        EXPECT_FALSE(chip.interrupt());
        if (got.size() != sent.size()) {  // bring up what was left, for the next case
            chip.isr |= 0x01;
            interrupt();
            modhost::take_received(dev);
        }
    }
}

// Wherever in an interrupt a frame comes in, the handler does not leave it
// in the ring unannounced: when the handler returns, the ring is empty or
// the chip still asks for an interrupt, which brings the frame up.  Every
// port access of the handler is tried as the moment of arrival, behind two
// frames and behind as many as one receive call takes.
TEST_F(Nic, NoFrameLeftInTheRingUnannounced)
{
    const std::vector<unsigned> bursts[] = {{100, 300}, std::vector<unsigned>(9, 60)};
    load();
    ASSERT_EQ(0, modhost::open_device(dev));
    std::mt19937 rng(17);
    for (const auto& lengths : bursts) {
        SCOPED_TRACE(std::to_string(lengths.size()) + " frames waiting");
        std::vector<size_t> stranded;  // accesses before which an arriving frame was stranded
        size_t at = 0;
        for (;; at++) {
            SCOPED_TRACE("frame stored before access " + std::to_string(at));
            std::vector<std::vector<u8>> sent;
            for (unsigned len : lengths) {
                sent.push_back(unicast_frame(rng, len));
                ASSERT_TRUE(chip.receive(sent.back()));
            }
            const auto late = unicast_frame(rng, 200);
            size_t seen = 0;
            bool fired = false, stored = false;
            chip.before_access = [&](const ne2000::access&) {
                if (seen++ != at) return;
                fired = true;
                stored = chip.receive(late);
            };
            ASSERT_TRUE(interrupt());
            chip.before_access = nullptr;
            if (fired) {
                ASSERT_TRUE(stored);
                sent.push_back(late);
            }
            if (next_read_page(chip) != chip.curr && !chip.interrupt()) {
                stranded.push_back(at);
                chip.isr |= 0x01;  // as the next frame would, to go on
            }
            for (int i = 0; i < 3 && chip.interrupt(); i++) ASSERT_TRUE(interrupt());
            const auto got = modhost::take_received(dev);
            ASSERT_EQ(sent.size(), got.size());
            for (size_t i = 0; i < sent.size(); i++) EXPECT_EQ(sent[i], got[i].bytes) << i;
            if (!fired) break;  // past the handler's last access
        }
        EXPECT_EQ(std::vector<size_t>{}, stranded) << "frames left without their receive bit";
        EXPECT_GT(at, 20 * lengths.size()) << "the handler made fewer accesses than the frames take";
    }
}

// Headers written into the ring by hand: the length limits, the next-page
// tolerance, a resynchronisation, a next page outside the ring above or
// below it, and frames received with errors.
TEST_F(Nic, RingHeaders)
{
    struct header_case {
        const char* what;
        u8 at;       // ring page of the frame (BNRY is one below)
        u8 status;
        int next;    // header's next page, relative to `at`
        u16 count;
        int curr;    // the chip's write page, relative to `at`
        // Expected:
        bool passed_up;
        unsigned long errors, length_errors, fifo_errors;
        int current;  // the core's next read page afterwards, relative to `at`, or absolute when >= 0x100
        const char* log;
    };
    const int start = 0x4C, stop = 0x80, ring = stop - start;
    const header_case cases[] = {
        {"count 64", 0x4C, 0x01, 1, 64, 1, true, 0, 0, 0, 1, nullptr},
        {"count 63", 0x4C, 0x01, 1, 63, 1, false, 1, 1, 0, 1, nullptr},
        {"count 1523", 0x4C, 0x01, 6, 1523, 6, false, 1, 1, 0, 6, nullptr},
        {"count 1522", 0x4C, 0x01, 6, 1522, 6, true, 0, 0, 0, 6, nullptr},
        {"next one past", 0x50, 0x01, 3, 300, 3, true, 0, 0, 0, 3, nullptr},
        {"next two past", 0x50, 0x01, 4, 300, 5, false, 1, 0, 0, 5, nullptr},
        {"wrapped next", 0x7F, 0x01, 2 - ring, 300, 2 - ring, true, 0, 0, 0, 2 - ring, nullptr},
        {"next above the ring", 0x7F, 0x01, 3, 600, start - 0x7F, true, 0, 0, 0, 0x100 + start,
         "eth0: next frame inconsistency, 0x82\n"},
        {"next below the ring", 0x4E, 0x01, 2 - ring, 64, start - 0x4E, true, 0, 0, 0, 0x100 + start,
         "eth0: next frame inconsistency, 0x1c\n"},
        {"crc error", 0x4C, 0x02, 1, 64, 1, false, 1, 0, 0, 1, "eth0: bogus packet: status=0x2 nxpg=0x4d size=64\n"},
        {"fifo overrun", 0x4C, 0x08, 1, 64, 1, false, 1, 0, 1, 1, "eth0: bogus packet: status=0x8 nxpg=0x4d size=64\n"},
    };
    load();
    ASSERT_EQ(0, modhost::open_device(dev));
    ei->msg_enable = msg_rx_err;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        dev->stats = {};
        const u8 next = u8(c.at + c.next);
        const u32 base = u32(c.at) << 8;
        chip.mem[base] = c.status;
        chip.mem[base + 1] = next;
        chip.mem[base + 2] = u8(c.count);
        chip.mem[base + 3] = u8(c.count >> 8);
        std::memcpy(&chip.mem[base + 4], station, 6);  // enough for the type lookup
        chip.bnry = u8(c.at - 1);
        ei->current_page = c.at;
        chip.curr = u8(c.at + c.curr);
        chip.isr |= 0x01;
        ASSERT_TRUE(interrupt());
        EXPECT_EQ(c.passed_up ? 1u : 0u, modhost::take_received(dev).size());
        EXPECT_EQ(c.passed_up ? 1u : 0u, dev->stats.rx_packets);
        EXPECT_EQ(c.errors, dev->stats.rx_errors);
        EXPECT_EQ(c.length_errors, dev->stats.rx_length_errors);
        EXPECT_EQ(c.fifo_errors, dev->stats.rx_fifo_errors);
        const int want = c.current >= 0x100 ? c.current - 0x100 : c.at + c.current;
        EXPECT_EQ(want, ei->current_page);
        EXPECT_EQ(u8(want - 1), chip.bnry);
        const auto logs = log_texts();
        if (c.log) {
            ASSERT_EQ(1u, logs.size());
            EXPECT_EQ(c.log, logs[0]);
        } else {
            EXPECT_TRUE(logs.empty()) << logs[0];
        }
        // The ring reads as empty afterwards, whatever happened.
        chip.curr = u8(want);
        chip.bnry = u8(want - 1);
    }
}

// The read pointers disagree: reported with the receive-status class on.
TEST_F(Nic, MismatchedReadPointers)
{
    load();
    ASSERT_EQ(0, modhost::open_device(dev));
    std::mt19937 rng(1);
    ASSERT_TRUE(chip.receive(unicast_frame(rng, 80)));
    ei->msg_enable = msg_rx_status;
    ei->current_page = 0x50;
    ASSERT_TRUE(interrupt());
    EXPECT_EQ((std::vector<std::string>{"eth0: mismatched read page pointers 4c vs 50\n"}), log_texts());
    EXPECT_EQ(1u, modhost::take_received(dev).size());
}

// No buffer from the host: one drop, the frame stays in the ring and comes
// up with the next receive event.
TEST_F(Nic, NoBufferLeavesTheFrameInTheRing)
{
    load();
    ASSERT_EQ(0, modhost::open_device(dev));
    ei->msg_enable = msg_rx_err;
    std::mt19937 rng(2);
    const auto f = unicast_frame(rng, 200);
    ASSERT_TRUE(chip.receive(f));
    const u8 bnry = chip.bnry;
    modhost::inject_failure("__netdev_alloc_skb", 1);
    ASSERT_TRUE(interrupt());
    EXPECT_EQ(1u, dev->stats.rx_dropped);
    EXPECT_EQ(bnry, chip.bnry);
    EXPECT_TRUE(modhost::take_received(dev).empty());
    EXPECT_EQ((std::vector<std::string>{"eth0: Couldn't allocate a sk_buff of size 200\n"}), log_texts());
    chip.isr |= 0x01;
    ASSERT_TRUE(interrupt());
    const auto got = modhost::take_received(dev);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(f, got[0].bytes);
}


// Frames until the ring overflows; answers those the chip stored.
std::vector<std::vector<u8>> fill_ring(ne2000::chip& chip, std::mt19937& rng)
{
    std::vector<std::vector<u8>> stored;
    for (;;) {
        auto f = unicast_frame(rng, 1000);
        if (!chip.receive(f)) return stored;
        stored.push_back(std::move(f));
    }
}

// The ring overflows: the chip is stopped, the core waits 10 ms, clears
// the remote byte count, drains the ring in loopback, acknowledges the
// overrun and restarts; a transmission the stop interrupted is sent again,
// unless it ended, in an error, while the chip stopped.
struct overrun_case {
    const char* name;
    bool sending;        // a transmission runs when the overrun is handled
    bool fails_at_stop;  // it ends in an error as the chip stops
};

void PrintTo(const overrun_case& c, std::ostream* os) { *os << c.name; }

class NicOverrun : public Nic, public testing::WithParamInterface<overrun_case> {};

TEST_P(NicOverrun, Recovery)
{
    const overrun_case c = GetParam();
    load();
    ASSERT_EQ(0, modhost::open_device(dev));
    if (c.sending) {
        chip.hold_transmitter(true);
        ASSERT_EQ(NETDEV_TX_OK, dev->netdev_ops->ndo_start_xmit(frame(60, 9), dev));
    }
    std::mt19937 rng(11);
    const auto stored = fill_ring(chip, rng);
    ASSERT_GT(stored.size(), 9u) << "more than one receive call takes";
    EXPECT_TRUE(chip.isr & 0x10);
    if (c.fails_at_stop) {
        chip.next_transmit_status(0x08);  // aborted: the transmit-error interrupt
        chip.before_access = [this](const ne2000::access& a) {
            if (a.write && a.offset == 0 && a.value == 0x21) chip.complete_transmit();
        };
    }
    take_trace();
    modhost::take_calls();
    ASSERT_TRUE(interrupt());
    chip.before_access = nullptr;
    const auto t = after_first_status(take_trace());
    std::vector<std::string> head = {"r0", "w0=21", "w10=0", "w11=0"};
    if (c.sending) head.push_back("r7");
    head.insert(head.end(), {"w13=2", "w0=22", "w0=60"});
    ASSERT_GE(t.size(), head.size());
    EXPECT_EQ(head, std::vector<std::string>(t.begin(), t.begin() + long(head.size())));
    // The drain takes nine frames and leaves the receive bits to the next
    // pass; then the overrun's acknowledgement, normal transmission, and
    // the resend.
    auto overrun_ack = std::find(t.begin(), t.end(), "w7=10");
    ASSERT_NE(overrun_ack, t.end());
    const std::vector<std::string> drain(t.begin(), overrun_ack);
    EXPECT_EQ(9, frames_taken(drain));
    EXPECT_EQ(drain.end(), std::find(drain.begin(), drain.end(), "w7=5"));
    std::vector<std::string> want = {"w7=10", "w13=0"};
    if (c.sending && !c.fails_at_stop) want.push_back("w0=26");
    want.insert(want.end(), {"w0=22", "r7"});
    ASSERT_GE(size_t(t.end() - overrun_ack), want.size());
    EXPECT_EQ(want, std::vector<std::string>(overrun_ack, overrun_ack + long(want.size())));
    EXPECT_EQ(c.sending && !c.fails_at_stop ? 1 : 0, std::count(t.begin(), t.end(), "w0=26"));
    int waits = 0;
    for (const auto& call : modhost::take_calls()) waits += call == "__const_udelay(1000 us)";
    EXPECT_EQ(10, waits);
    EXPECT_EQ(1u, dev->stats.rx_over_errors);
    // The handler's next pass takes the rest; the receiver works on with
    // the next frame.
    auto got = modhost::take_received(dev);
    ASSERT_EQ(stored.size(), got.size());
    EXPECT_FALSE(chip.interrupt());
    auto next = stored;
    next.push_back(unicast_frame(rng, 700));
    ASSERT_TRUE(chip.receive(next.back()));
    ASSERT_TRUE(interrupt());
    for (auto& f : modhost::take_received(dev)) got.push_back(std::move(f));
    ASSERT_EQ(next.size(), got.size());
    for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(next[i], got[i].bytes) << i;
    // The frame the overflow turned away is the chip's missed count.
    EXPECT_EQ(1u, exported<net_device_stats*(net_device*)>("ei_get_stats")(dev)->rx_missed_errors);
    if (c.fails_at_stop) {
        EXPECT_FALSE(chip.transmitting) << "not sent again";
        EXPECT_TRUE(chip.sent.empty());
        EXPECT_EQ(1u, dev->stats.tx_aborted_errors);
        EXPECT_EQ(0, ei->tx1);
        EXPECT_EQ(0u, ei->txing);
    } else if (c.sending) {
        EXPECT_TRUE(chip.transmitting) << "sent again";
        chip.hold_transmitter(false);
        chip.complete_transmit();
        interrupt();
    }
}

INSTANTIATE_TEST_SUITE_P(Nic, NicOverrun,
                         testing::Values(overrun_case{"Idle", false, false}, overrun_case{"WhileSending", true, false},
                                         overrun_case{"AfterTransmitError", true, true}),
                         [](const testing::TestParamInfo<overrun_case>& i) { return i.param.name; });


// An interrupt status that never clears: eleven passes, then the pending
// bits but the receive bits are acknowledged whatever the message mask; the
// warning belongs to the interrupt class.  A frame stored as the handler
// gives up keeps its receive bit, and the chip asks again.
TEST_F(Nic, PassLimit)
{
    load();
    ASSERT_EQ(0, modhost::open_device(dev));
    for (u32 mask : {0u, msg_intr}) {
        SCOPED_TRACE(mask);
        ei->msg_enable = mask;
        override_io = [](bool w, u16 off, u32, unsigned) -> std::optional<u32> {
            if (!w && off == 7) return 0x40;
            return std::nullopt;
        };
        take_trace();
        irqreturn_t r = IRQ_NONE;
        ASSERT_TRUE(modhost::raise_irq(line, &r));
        EXPECT_EQ(IRQ_HANDLED, r);
        std::vector<std::string> want = {"w0=20", "r7"};
        for (int pass = 0; pass < 11; pass++) want.insert(want.end(), {"w7=40", "w0=22", "r7"});
        want.insert(want.end(), {"w0=22", "w7=3a", "r7"});
        EXPECT_EQ(want, take_trace());
        const auto logs = log_texts();
        if (mask)
            EXPECT_EQ((std::vector<std::string>{"eth0: Too much work at interrupt, status 0x40\n"}), logs);
        else
            EXPECT_TRUE(logs.empty());
    }
    // All ones (a board that is gone) never warns.
    override_io = [](bool w, u16 off, u32, unsigned) -> std::optional<u32> {
        if (!w && off == 7) return 0xFF;
        return std::nullopt;
    };
    ASSERT_TRUE(modhost::raise_irq(line));
    EXPECT_TRUE(log_texts().empty());

    // The ring is empty and the status never clears; a frame comes in
    // just before the give-up's acknowledgement.
    override_io = [this](bool w, u16 off, u32, unsigned) -> std::optional<u32> {
        if (!w && off == 7 && (chip.cr >> 6) == 0) return chip.isr | 0x40;
        return std::nullopt;
    };
    std::mt19937 rng(23);
    const auto late = unicast_frame(rng, 80);
    std::vector<bool> levels;
    bool stored = false;
    chip.before_access = [&](const ne2000::access& a) {
        if (a.write && a.offset == 7 && a.page == 0 && a.value != 0x40 && !stored) stored = chip.receive(late);
        levels.push_back(chip.interrupt());
    };
    take_trace();
    ASSERT_TRUE(modhost::raise_irq(line));
    chip.before_access = nullptr;
    override_io = nullptr;
    levels.push_back(chip.interrupt());
    ASSERT_TRUE(stored);
    EXPECT_EQ(11u, passes_of(take_trace()).size());
    EXPECT_TRUE(chip.interrupt()) << "the frame kept its receive bit";
    EXPECT_TRUE(asks_again_on_an_edge(levels));
    ASSERT_TRUE(interrupt());
    const auto got = modhost::take_received(dev);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(late, got[0].bytes);
    EXPECT_FALSE(chip.interrupt());
}

// The interrupt-class debug message reads ISR only when it prints: with
// the class on but the message's site off, the status is read once.
TEST_F(Nic, InterruptMessageReadsStatusOnlyToPrintIt)
{
    load();
    ASSERT_EQ(0, modhost::open_device(dev));
    ei->msg_enable = msg_intr;
    for (bool site : {false, true}) {
        modhost::enable_debug_sites(core, site);
        chip.isr |= 0x40;
        take_trace();
        ASSERT_TRUE(modhost::raise_irq(line));
        const auto t = take_trace();
        const std::vector<std::string> start = site ? std::vector<std::string>{"w0=20", "r7", "r7", "w7=40"}
                                                    : std::vector<std::string>{"w0=20", "r7", "w7=40"};
        EXPECT_EQ(start, std::vector<std::string>(t.begin(), t.begin() + long(start.size())));
        const auto logs = log_texts();
        if (site)
            EXPECT_EQ((std::vector<std::string>{"eth0: interrupt(isr=0x40)\n"}), logs);
        else
            EXPECT_TRUE(logs.empty());
    }
}

// A stopped device: the status seen is acknowledged with a warning.
TEST_F(Nic, InterruptFromAStoppedCard)
{
    load();
    chip.isr = 0x01;
    take_trace();
    irqreturn_t r = IRQ_NONE;
    ASSERT_TRUE(modhost::raise_irq(line, &r));
    EXPECT_EQ(IRQ_HANDLED, r);
    EXPECT_EQ((std::vector<std::string>{"w0=20", "r7", "w7=1"}), take_trace());
    EXPECT_EQ((std::vector<std::string>{"eth0: interrupt from stopped card\n"}), log_texts());
}

// With the transmit path's mask on, the handler leaves at once: two reads
// without a page switch; register 15 is the clear-on-read missed-frame
// tally, whose count is kept.
TEST_F(Nic, InterruptWhileTheTransmitPathHoldsTheChip)
{
    load();
    ASSERT_EQ(0, modhost::open_device(dev));
    chip.bump_counter(2, 5);
    chip.isr |= 0x01;
    ei->irqlock = 1;
    take_trace();
    irqreturn_t r = IRQ_HANDLED;
    ASSERT_TRUE(modhost::raise_irq(line, &r));
    EXPECT_EQ(IRQ_NONE, r);
    EXPECT_EQ((std::vector<std::string>{"r15", "r7"}), take_trace());
    EXPECT_EQ(5u, dev->stats.rx_missed_errors);
    EXPECT_EQ((std::vector<std::string>{format("eth0: Interrupted while interrupts are masked! isr=%#2x imr=%#2x\n", 0x01, 5)}),
              log_texts());
    ei->irqlock = 0;
}

// The tally counters: added at the counter interrupt and by the
// statistics operation on a running device, which a stopped one keeps off
// the chip.
TEST_F(Nic, TallyCounters)
{
    load();
    auto stats = exported<net_device_stats*(net_device*)>("ei_get_stats");
    chip.bump_counter(0, 3);
    take_trace();
    EXPECT_EQ(&dev->stats, stats(dev));
    EXPECT_TRUE(take_trace().empty()) << "a stopped device's statistics do not touch the chip";
    EXPECT_EQ(0u, dev->stats.rx_frame_errors);

    ASSERT_EQ(0, modhost::open_device(dev));
    take_trace();
    stats(dev);
    EXPECT_EQ((std::vector<std::string>{"r13", "r14", "r15"}), take_trace());
    EXPECT_EQ(3u, dev->stats.rx_frame_errors);

    chip.bump_counter(1, 130);  // half full: the counter interrupt
    chip.bump_counter(2, 4);
    ASSERT_TRUE(interrupt());
    EXPECT_EQ(130u, dev->stats.rx_crc_errors);
    EXPECT_EQ(4u, dev->stats.rx_missed_errors);
    EXPECT_EQ(0, chip.cntr[1]);
}

// The filter from the address list: the examples of the core's
// description, then random lists against the chip model's own hash.
TEST_F(Nic, MulticastFilter)
{
    load();
    ASSERT_EQ(0, modhost::open_device(dev));
    const u8 group[6] = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};
    const u8 all[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(31u, ne2000::multicast_index(group));
    EXPECT_EQ(63u, ne2000::multicast_index(all));
    struct filter_case {
        std::vector<const u8*> list;
        u32 flags;
        std::vector<u8> mar;
        u8 rcr;
    };
    const filter_case cases[] = {
        {{group}, 0, {0, 0, 0, 0x80, 0, 0, 0, 0}, 0x0C},
        {{all}, 0, {0, 0, 0, 0, 0, 0, 0, 0x80}, 0x0C},
        {{}, 0, {0, 0, 0, 0, 0, 0, 0, 0}, 0x04},
        {{group}, IFF_PROMISC, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0x1C},
        {{}, IFF_ALLMULTI, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0x0C},
    };
    for (const auto& c : cases) {
        modhost::clear_multicast(dev);
        for (const u8* a : c.list) modhost::add_multicast(dev, a);
        dev->flags = (dev->flags & ~(IFF_PROMISC | IFF_ALLMULTI)) | c.flags;
        take_trace();
        dev->netdev_ops->ndo_set_rx_mode(dev);
        std::vector<std::string> want = {"w12=4", "w0=60"};
        char b[16];
        for (int m = 0; m < 8; m++) {
            std::snprintf(b, sizeof b, "w%d=%x", 8 + m, c.mar[size_t(m)]);
            want.push_back(b);
        }
        std::snprintf(b, sizeof b, "w12=%x", c.rcr);
        want.insert(want.end(), {"w0=20", b});
        EXPECT_EQ(want, take_trace());
        EXPECT_EQ(c.rcr, chip.rcr);
    }
    dev->flags &= ~(IFF_PROMISC | IFF_ALLMULTI);

    std::mt19937 rng(5);
    for (int round = 0; round < 20; round++) {
        modhost::clear_multicast(dev);
        u8 want[8] = {};
        for (int n = 0; n < 1 + round % 6; n++) {
            u8 a[6];
            for (auto& x : a) x = u8(rng());
            a[0] |= 1;
            modhost::add_multicast(dev, a);
            const unsigned i = ne2000::multicast_index(a);
            want[i >> 3] |= u8(1u << (i & 7));
        }
        dev->netdev_ops->ndo_set_rx_mode(dev);
        EXPECT_EQ(0, std::memcmp(want, chip.mar, 8)) << "round " << round;
        EXPECT_EQ(0, std::memcmp(want, ei->mcfilter, 8));
    }
    // Frames to random group addresses pass exactly when their bit is set.
    unsigned expected = 0;
    for (int i = 0; i < 300; i++) {
        auto f = unicast_frame(rng, 64);
        for (int k = 0; k < 6; k++) f[size_t(k)] = u8(rng());
        f[0] |= 1;
        const unsigned idx = ne2000::multicast_index(f.data());
        const bool pass = chip.mar[idx >> 3] & (1u << (idx & 7));
        EXPECT_EQ(pass, chip.receive(f));
        expected += pass;
        if (pass) ASSERT_TRUE(interrupt());
    }
    EXPECT_EQ(expected, modhost::take_received(dev).size());
    EXPECT_EQ(expected, dev->stats.multicast);
    modhost::clear_multicast(dev);
}

// Polled operation: the line is masked, the loop runs, the line unmasked;
// an interrupt that came in between stays pending on the line.
TEST_F(Nic, Polled)
{
    load();
    ASSERT_EQ(0, modhost::open_device(dev));
    std::mt19937 rng(9);
    const auto f = unicast_frame(rng, 300);
    ASSERT_TRUE(chip.receive(f));
    modhost::take_calls();
    exported<void(net_device*)>("ei_poll")(dev);
    const auto calls = modhost::take_calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ("disable_irq(9)", calls.front());
    EXPECT_EQ("enable_irq(9)", calls.back());
    const auto got = modhost::take_received(dev);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(f, got[0].bytes);
    EXPECT_EQ(0, modhost::irq_disable_depth(line));
}

// The board driver's waits on the chip end: a remote DMA that never
// completes gives up after its bound, with an error.
TEST_F(Nic, BoardWaitsAreBounded)
{
    load();
    ASSERT_EQ(0, modhost::open_device(dev));
    override_io = [](bool w, u16 off, u32, unsigned) -> std::optional<u32> {
        if (!w && off == 7) return 0;
        return std::nullopt;
    };
    modhost::take_calls();
    const u8 buf[60] = {0x02};
    ei->block_output(dev, 60, buf, 0x40);
    int waits = 0;
    for (const auto& c : modhost::take_calls()) waits += c == "__const_udelay(10 us)";
    EXPECT_EQ(2000, waits);
    EXPECT_EQ((std::vector<std::string>{"eth0: remote DMA did not complete\n"}), log_texts());
    override_io = nullptr;
}

}  // namespace
