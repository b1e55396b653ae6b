#include <cstring>

#include "extractor/boot_params_ref.h"
#include "extractor/boot_random.h"
#include "extractor/build_ident.h"
#include "extractor/port_io.h"
#include "platform_fixture.h"

using testing_support::FirmwareWorld;
using testing_support::PlatformTest;
using testing_support::script_cpu;
using testing_support::script_rdrand;
using testing_support::steer_hash;

namespace {

constexpr uint64_t MULTIPLIER = 0x5D6008CBF3848DD3;

// Mixed values whose fold is known: 0 -> 0, 1 -> the multiplier, all ones ->
// all ones.  A test steers the hash so that the mix lands on one of them.
struct Known {
    uint64_t mixed, value;
};
constexpr Known known[] = {{0, 0}, {1, MULTIPLIER}, {~0ull, ~0ull}};

class BootRandom : public PlatformTest {
protected:
    // Timer ports answer from a script of read-back triples; the last
    // triple repeats.
    void script_timer(std::vector<std::array<uint8_t, 3>> triples) {
        auto reads = std::make_shared<size_t>(0);
        fake_hw::read8 = [triples, reads](uint16_t port) -> uint8_t {
            if (port != PIT_COUNTER0_PORT) return 0xFF;
            size_t i = (*reads)++;
            size_t t = std::min(i / 3, triples.size() - 1);
            return triples[t][i % 3];
        };
    }
    size_t readback_commands() const {
        size_t n = 0;
        for (const auto& e : fake_hw::port_log)
            if (e.kind == 'w' && e.port == PIT_CONTROL_PORT && e.value == PIT_READBACK_COUNTER0) n++;
        return n;
    }
};

TEST_F(BootRandom, FoldValues) {
    for (const Known& k : known) EXPECT_EQ(boot_random_fold(k.mixed), k.value) << std::hex << k.mixed;
    // Times 2^k the product is the multiplier shifted: the low half holds it
    // shifted left by k, the high half the k bits shifted out.
    for (int k = 1; k < 64; k++)
        EXPECT_EQ(boot_random_fold(1ull << k), (MULTIPLIER << k) + (MULTIPLIER >> (64 - k))) << k;
}

TEST_F(BootRandom, BuildTextIsMixedWithItsNulInWholeWords) {
    EXPECT_EQ(boot_build_ident_size, std::strlen(boot_build_ident) + 1);
    EXPECT_GT(boot_build_ident_size, 64u);
}

// The value is the fold of the hash with whatever the hardware offers.
TEST_F(BootRandom, SourcesMixedAsTheProcessorOffers) {
    struct Case {
        bool rdrand, tsc;
        int rdrand_failures;   // before the one that succeeds; 10 or more: none succeeds
        bool expect_rdrand, expect_tsc, expect_timer;
    };
    constexpr Case cases[] = {
        {true, true, 0, true, true, false},
        {true, false, 0, true, false, false},
        {true, true, 9, true, true, false},     // the tenth attempt succeeds
        {true, true, 10, false, true, false},   // ten failures, TSC alone: the timer is not touched
        {true, false, 10, false, false, true},
        {false, true, 0, false, true, false},
        {false, false, 0, false, false, true},
    };
    constexpr uint64_t R = 0xA5A5F00DCAFE1234, T = 0x0000001234567890;
    for (const auto& c : cases) {
        for (const Known& k : known) {
            SCOPED_TRACE(testing::Message() << c.rdrand << c.tsc << " failures " << c.rdrand_failures << " mix "
                                            << std::hex << k.mixed);
            new_world();
            script_cpu(c.rdrand, c.tsc);
            auto attempts = std::make_shared<int>(0);
            int failures = c.rdrand_failures;
            fake_hw::rdrand = [attempts, failures](uint64_t* v) {
                if ((*attempts)++ < failures) return false;
                *v = R;
                return true;
            };
            fake_hw::rdtsc = [] { return T; };
            script_timer({{0x00, 0x34, 0x12}});

            // The sources expected cancel out of the mix only when exactly
            // they are XORed into the hash.
            uint64_t sources = (c.expect_rdrand ? R : 0) ^ (c.expect_tsc ? T : 0) ^ (c.expect_timer ? 0x1234 : 0);
            steer_hash(bp(), k.mixed ^ sources);
            EXPECT_EQ(boot_random_u64("Physical"), k.value);
            EXPECT_EQ(fake_hw::rdrand_count, c.rdrand ? std::min<size_t>(c.rdrand_failures + 1, 10) : 0u);
            EXPECT_EQ(readback_commands(), c.expect_timer ? 1u : 0u);
        }
    }
}

TEST_F(BootRandom, TimerReadBackRepeatsWhileTheCountIsNotLoaded) {
    script_cpu(false, false);
    script_timer({{0x40, 0x11, 0x11}, {0x40, 0x22, 0x22}, {0x06, 0xCD, 0xAB}});
    steer_hash(bp(), 1 ^ 0xABCD);   // only the last count read is mixed in
    EXPECT_EQ(boot_random_u64("Virtual"), MULTIPLIER);
    EXPECT_EQ(readback_commands(), 3u);
    // Each round: the command, then status, low and high byte from counter 0.
    std::vector<fake_hw::PortEvent> round = {{'w', PIT_CONTROL_PORT, 0xC2}, {'r', PIT_COUNTER0_PORT, 0x06},
                                             {'r', PIT_COUNTER0_PORT, 0xCD}, {'r', PIT_COUNTER0_PORT, 0xAB}};
    ASSERT_EQ(fake_hw::port_log.size(), 12u);
    EXPECT_TRUE(std::equal(round.begin(), round.end(), fake_hw::port_log.end() - 4));
}

TEST_F(BootRandom, TimerThatNeverLoadsIsGivenUp) {
    script_cpu(false, false);
    script_timer({{0xFF, 0xFF, 0xFF}});   // a floating bus
    steer_hash(bp(), 1);   // nothing is mixed in
    EXPECT_EQ(boot_random_u64("Physical"), MULTIPLIER);
    EXPECT_EQ(readback_commands(), PIT_READBACK_TRIES);
}

// On the UEFI road nobody installs the port accessors.
TEST_F(BootRandom, NoAccessorsNoTimer) {
    script_cpu(false, false);
    port_io_ops = {};
    steer_hash(bp(), ~0ull);   // nothing is mixed in
    EXPECT_EQ(boot_random_u64("EFI"), ~0ull);
    EXPECT_TRUE(fake_hw::port_log.empty());
    port_io_ops.read8 = port_in8;   // one slot alone is not enough either
    EXPECT_EQ(boot_random_u64("EFI"), ~0ull);
    EXPECT_TRUE(fake_hw::port_log.empty());
}

TEST_F(BootRandom, TwoCallsDifferWithATimeStampCounter) {
    script_cpu(false, true);
    uint64_t a = boot_random_u64("Virtual"), b = boot_random_u64("Virtual");
    EXPECT_NE(a, b);
}

TEST_F(BootRandom, LabelDoesNotEnterTheValue) {
    script_cpu(true, false);
    script_rdrand({7, 7});
    EXPECT_EQ(boot_random_u64("Physical"), boot_random_u64("Virtual"));
}

TEST_F(BootRandom, EveryByteOfTheRecordCounts) {
    script_cpu(false, false);
    script_timer({{0, 0, 0}});
    uint64_t base = boot_random_u64("Physical");
    auto* bytes = reinterpret_cast<uint8_t*>(&bp());
    for (size_t off : {size_t(0), size_t(0x211), size_t(0x2D0), size_t(4095)}) {
        bytes[off] ^= 0x02;
        EXPECT_NE(boot_random_u64("Physical"), base) << off;
        bytes[off] ^= 0x02;
    }
    bp().hdr.loadflags |= BOOT_LF_RANDOMIZED;
    EXPECT_NE(boot_random_u64("Physical"), base);
}

}  // namespace
