// The module host's network services on their own, called the way a
// module calls them: CRC-32 against its published check value, the
// bit-reversal table, Ethernet type and address rules, buffers, failure
// injection, interrupt-line depth and the saved interrupt flag.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <zlib.h>

#include "net_host.h"

namespace {

// Each input is hashed by both implementations and the results must agree. The third string is
// built with an explicit length of 6 because it contains zero bytes, which would otherwise end it
// after its first byte.
TEST(NetHost, Crc32AgainstZlib)
{
    // zlib's CRC-32 is the same reflected polynomial with the register
    // inverted before and after.
    const std::string inputs[] = {"123456789", "", std::string("\x01\x00\x5e\x00\x00\x01", 6), "The quick brown fox"};
    for (const auto& in : inputs) {
        const auto* p = reinterpret_cast<const u8*>(in.data());
        // crc32_le works on the raw register, so the caller supplies the all-ones seed and the
        // final inversion. For the empty input the register stays at the seed, and 0xFFFFFFFF ^
        // 0xFFFFFFFF gives 0, as zlib does.
        const u32 ours = crc32_le(0xFFFFFFFFu, p, in.size()) ^ 0xFFFFFFFFu;
        EXPECT_EQ(u32(crc32(0, p, uInt(in.size()))), ours) << in;
    }
    EXPECT_EQ(0xCBF43926u, crc32_le(~0u, reinterpret_cast<const u8*>("123456789"), 9) ^ ~0u) << "the check value";
}

TEST(NetHost, ByteReversal)
{
    EXPECT_EQ(0x80, byte_rev_table[0x01]);
    EXPECT_EQ(0xF0, byte_rev_table[0x0F]);
    // 0x34 is 00110100; read from the other end it is 00101100, or 0x2C.
    EXPECT_EQ(0x2C, byte_rev_table[0x34]);
    // Over the whole table, reversing twice must give the index back, the number of set bits must
    // not change, and bit b must land at bit 7 - b.
    for (int i = 0; i < 256; ++i) {
        EXPECT_EQ(i, byte_rev_table[byte_rev_table[i]]);
        EXPECT_EQ(__builtin_popcount(i), __builtin_popcount(byte_rev_table[i]));
        for (int b = 0; b < 8; ++b) EXPECT_EQ((i >> b) & 1, (byte_rev_table[i] >> (7 - b)) & 1);
    }
}

// A received frame: the header is taken off, the protocol set in network
// order, the packet type from the destination.
TEST(NetHost, EthTypeTrans)
{
    net_device dev{};
    const u8 own[6] = {0x02, 1, 2, 3, 4, 5};
    std::memcpy(dev.dev_addr, own, 6);
    struct frame_case {
        u8 dest[6];
        u8 type[2];
        u16 protocol;
        u8 pkt_type;
    };
    // The expected protocol is the two wire bytes loaded as a little-endian u16, so 08 00 reads as
    // 0x0008. Packet types 0 to 3 stand for the device's own address, broadcast, a group address
    // and another station's address. In the last case 0x0040 is 64, below 0x0600, so it is a
    // length and not a type.
    const frame_case cases[] = {
        {{0x02, 1, 2, 3, 4, 5}, {0x08, 0x00}, 0x0008, 0},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, {0x08, 0x06}, 0x0608, 1},
        {{0x01, 0x00, 0x5E, 0, 0, 1}, {0x86, 0xDD}, 0xDD86, 2},
        {{0x02, 9, 9, 9, 9, 9}, {0x00, 0x40}, 0x0100, 3},  // an 802.3 length field
    };
    for (const auto& c : cases) {
        sk_buff* skb = __netdev_alloc_skb(&dev, 64, gfp_atomic);
        ASSERT_TRUE(skb);
        u8* p = static_cast<u8*>(skb_put(skb, 60));
        std::memset(p, 0, 60);
        std::memcpy(p, c.dest, 6);
        std::memcpy(p + 12, c.type, 2);
        EXPECT_EQ(c.protocol, eth_type_trans(skb, &dev));
        EXPECT_EQ(c.pkt_type, skb->pkt_type);
        // Of the 60 bytes put in, the 14-byte header is pulled off, leaving 46.
        EXPECT_EQ(46u, skb->len);
        EXPECT_EQ(p + 14, skb->data);
        // This hands the buffer over, so the checks on skb have to come before it.
        EXPECT_EQ(0, netif_rx(skb));
        const auto got = modhost::take_received(&dev);
        (void)got;  // a device the host did not allocate keeps no frames
    }
}

TEST(NetHost, MacAddressRules)
{
    net_device* dev = alloc_netdev_mqs(0, "t%d", NET_NAME_ENUM, ether_setup, 1, 1);
    ASSERT_TRUE(dev);
    struct addr_case {
        u8 addr[6];
        bool running, live;
        int err;
    };
    // -99 is EADDRNOTAVAIL, for a group or all-zero address; -16 is EBUSY, for a running device
    // without the live-change flag.
    const addr_case cases[] = {
        {{0x02, 0, 0, 0, 0, 1}, false, false, 0},
        {{0x01, 0, 0, 0, 0, 1}, false, false, -99},
        {{0, 0, 0, 0, 0, 0}, false, false, -99},
        {{0x02, 0, 0, 0, 0, 2}, true, false, -16},
        {{0x02, 0, 0, 0, 0, 3}, true, true, 0},
    };
    for (const auto& c : cases) {
        link_sockaddr sa{};
        std::memcpy(sa.sa_data, c.addr, 6);
        dev->state = c.running ? 1ul << LINK_STATE_START : 0;
        dev->priv_flags = c.live ? IFF_LIVE_ADDR_CHANGE : 0;
        // The filler matches no case's address, so a refused change that still wrote to dev_addr
        // would show in the comparison below.
        std::memset(dev->dev_addr, 0xEE, 6);
        EXPECT_EQ(c.err, eth_mac_addr(dev, &sa));
        EXPECT_EQ(c.err == 0, std::memcmp(dev->dev_addr, c.addr, 6) == 0);
    }
    // Here the address is stored directly, so only its validity counts: the fourth one, refused
    // above with -16, now passes.
    for (const auto& c : cases) {
        std::memcpy(dev->dev_addr, c.addr, 6);
        EXPECT_EQ(is_valid_ether_addr(c.addr) ? 0 : -99, eth_validate_addr(dev));
    }
    // The last case left the device marked as running.
    dev->state = 0;
    free_netdev(dev);
    EXPECT_EQ(0, modhost::live_objects().devices);
}

TEST(NetHost, InjectedFailureHitsTheNthCall)
{
    // Only the third call fails; the fourth and fifth succeed again without the injection being
    // cleared.
    modhost::inject_failure("__netdev_alloc_skb", 3);
    std::vector<sk_buff*> got;
    for (int i = 0; i < 5; ++i) got.push_back(__netdev_alloc_skb(nullptr, 100, gfp_atomic));
    EXPECT_TRUE(got[0] && got[1] && !got[2] && got[3] && got[4]);
    for (auto* s : got)
        if (s) dev_kfree_skb_any_reason(s, SKB_CONSUMED);
    EXPECT_EQ(0, modhost::skb_counters().live);
}

TEST(NetHost, BufferMisuseIsCounted)
{
    // Both counters are cumulative, so the test compares growth from these readings instead of
    // absolute values.
    const long errors = modhost::host_errors();
    const long stale = modhost::skb_counters().stale;   // counted since the program started
    modhost::echo_log(false);
    sk_buff* skb = __netdev_alloc_skb(nullptr, 10, gfp_atomic);
    consume_skb(skb);
    // The buffer was already released above, so this call and the timestamp call after it each add
    // one stale use and one host error.
    consume_skb(skb);
    skb_tstamp_tx(skb, nullptr);
    EXPECT_EQ(stale + 2, modhost::skb_counters().stale);
    EXPECT_EQ(errors + 2, modhost::host_errors());
}

TEST(NetHost, IrqDepthAndSavedFlag)
{
    modhost::echo_log(false);
    const long errors = modhost::host_errors();
    // Disables nest, whichever variant made them: two raise the depth to 2 and it takes two
    // enables to return to 0. The third enable has no partner and adds one error.
    disable_irq(5);
    disable_irq_nosync(5);
    EXPECT_EQ(2, modhost::irq_disable_depth(5));
    enable_irq(5);
    enable_irq(5);
    EXPECT_EQ(0, modhost::irq_disable_depth(5));
    enable_irq(5);
    EXPECT_EQ(errors + 1, modhost::host_errors()) << "an unbalanced enable is reported";
    spinlock_t a{}, b{};
    const unsigned long outer = _raw_spin_lock_irqsave(&a);
    const unsigned long inner = _raw_spin_lock_irqsave(&b);
    EXPECT_NE(outer, inner) << "the inner section saw interrupts already off";
    // The sections unwind in reverse order: the inner flag keeps interrupts off, and only the
    // outer one restores the state from before both locks.
    _raw_spin_unlock_irqrestore(&b, inner);
    _raw_spin_unlock_irqrestore(&a, outer);
    // Taking the lock again must save the same flag as the first time, which shows that the
    // restores brought the original interrupt state back.
    EXPECT_EQ(outer, _raw_spin_lock_irqsave(&a));
    _raw_spin_unlock_irqrestore(&a, outer);
}

}  // namespace
