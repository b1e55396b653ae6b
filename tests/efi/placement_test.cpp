// The seed, the virtual offset and the slot-counting allocator of the
// kernel's randomised placement.
#include <cstring>
#include <random>
#include <vector>

#include "efi_fixture.h"
#include "efi_stub/messages.h"
#include "efi_stub/options.h"
#include "efi_stub/placement.h"
#include "extractor/boot_params_ref.h"
#include "extractor/boot_random.h"

namespace {

using efi_testing::EfiBothWidths;
using testing_support::EfiDescriptor;

constexpr u64 MiB = 1 << 20;

class Seed : public EfiBothWidths {
protected:
    boot_params bp{};
    // The base class sets up the firmware first. The range is 1 GiB less the 16 MiB where offsets
    // begin and less the image: 0x40000000 - 0x1000000 - 0x5C30000 = 0x393D0000.
    void SetUp() override {
        EfiBothWidths::SetUp();
        testing_support::current_payload.kernel_mem_size = 0x5C30000;   // range 0x393D0000
        boot_params_ref = &bp;
    }
    // Makes the firmware's RNG answer so that the seed comes out as wanted.
    void want_seed(u64 seed) {
        // The seed is the RNG's value XORed with the boot randomness. Mixing that randomness in
        // beforehand cancels it out, which relies on boot_random_u64 giving the same value for
        // "EFI" both times.
        u64 mixed = seed ^ boot_random_u64("EFI");
        std::vector<uint8_t> b(8);
        std::memcpy(b.data(), &mixed, 8);
        fw->offer_rng(b);
    }
    u64 seed(u64* virt) {
        u64 s = 0;
        run([&] { s = efi_kaslr_seed(&bp, virt); });
        return s;
    }
};

// The upper 32 bits of the seed scale the range, and the result is rounded down to 16 MiB before
// the 16 MiB base is added. All ones give 0x393CFFFF, rounded to 0x39000000, so 0x3A000000. Zero
// gives the base alone. One half gives 0x1C9E8000, rounded to 0x1C000000, so 0x1D000000.
TEST_P(Seed, TheVirtualOffsetSpansTheWindowIn16MiBSteps) {
    struct Case {
        u64 seed;
        u64 virt;
    };
    const Case cases[] = {
        {0xFFFFFFFF00000000ull, 0x3A000000},
        {0x0000000012345678ull, 0x1000000},
        {0x8000000000000000ull, 0x1000000 + (0x393D0000ull / 2 & ~(16 * MiB - 1))},
    };
    for (const auto& c : cases) {
        want_seed(c.seed);
        u64 virt = 0;
        EXPECT_EQ(seed(&virt), c.seed);
        EXPECT_EQ(virt, c.virt) << std::hex << c.seed;
        EXPECT_TRUE(bp.hdr.loadflags & BOOT_LF_RANDOMIZED);
    }
    EXPECT_EQ(fw->console(), "");
}

TEST_P(Seed, OldAmiFirmwareAndTheCommandLineTurnThePhysicalPartOff) {
    struct Case {
        uint32_t revision;
        std::u16string vendor;
        const char* override_option;
        bool physical_kept;
        const char* message;
    };
    // The firmware rule needs both the exact vendor string and a revision of at most 0x20000, so
    // neither 0x20001 nor the longer "Inc." name triggers it. When a command-line option is
    // present as well, the firmware's message is the one printed.
    const Case cases[] = {
        {0x20000, u"American Megatrends", nullptr, false,
         "EFI stub: DEBUG: AMI firmware v2.0 or older detected - disabling physical KASLR\r\n"},
        {0x20001, u"American Megatrends", nullptr, true, ""},
        {0x10000, u"American Megatrends Inc.", nullptr, true, ""},
        {0x20000, u"American Megatrends", "memmap=", false,
         "EFI stub: DEBUG: AMI firmware v2.0 or older detected - disabling physical KASLR\r\n"},
        {0x20046, u"EDK II", "mem=", false,
         "EFI stub: mem= detected on the kernel command line - disabling physical KASLR\r\n"},
    };
    for (const auto& c : cases) {
        // The firmware is not restarted between cases, so the console and the load flags are
        // cleared by hand. Otherwise an earlier case's output or flag would satisfy this one.
        fw->console_calls.clear();
        fw->set_revision(c.revision);
        fw->set_vendor(c.vendor);
        efi_kaslr_override_option = c.override_option;
        // A high level lets the DEBUG messages reach the console, where they are compared.
        efi_loglevel = 10;
        bp.hdr.loadflags = 0;
        want_seed(0xAAAABBBBCCCCDDDDull);
        u64 virt = 0;
        u64 s = seed(&virt);
        // The virtual offset uses the upper half, which must survive. Turning physical placement
        // off clears just the lower 32 bits.
        EXPECT_EQ(s >> 32, 0xAAAABBBBu);
        EXPECT_EQ(u32(s), c.physical_kept ? 0xCCCCDDDDu : 0u);
        EXPECT_EQ(fw->console(), c.message);
        EXPECT_TRUE(bp.hdr.loadflags & BOOT_LF_RANDOMIZED);
    }
}

// No RNG is offered, so the one protocol lookup finds nothing and nothing is mixed into the boot
// value.
TEST_P(Seed, WithoutAnRngTheSeedRestsOnTheBootRandomness) {
    u64 expected = boot_random_u64("EFI");
    u64 virt = 0;
    EXPECT_EQ(seed(&virt), expected);
    EXPECT_EQ(fw->calls_to("LocateProtocol").size(), 1u);
    EXPECT_EQ(fw->count("GetRNG"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Widths, Seed, ::testing::Bool(), efi_testing::width_name);

class Placement : public EfiBothWidths {
protected:
    // By default the search starts at 16 MiB and has no upper limit. highest is inclusive: it is
    // the last address the buffer may occupy.
    efi_status_t place(u64 size, u32 random, u64* out, u64 lowest = 16 * MiB, u64 highest = ~0ull) {
        efi_status_t s = 0;
        run([&] { s = efi_alloc_random_placement(size, 16 * MiB, out, random, EFI_LOADER_CODE, lowest, highest); });
        return s;
    }
};

// Every 16 MiB-aligned position, in map order, whose whole buffer lies in
// one usable descriptor between lowest and highest; only mirrored memory
// when it offers any.
std::vector<u64> positions(const std::vector<EfiDescriptor>& map, u64 size, u64 lowest, u64 highest,
                           bool honour_sp = true) {
    std::vector<u64> all, mirrored;
    for (const auto& d : map) {
        bool usable = d.type == EFI_CONVENTIONAL_MEMORY && !(d.attribute & EFI_MEMORY_HOT_PLUGGABLE) &&
                      !(honour_sp && (d.attribute & EFI_MEMORY_SP));
        if (!usable) continue;
        // The walk begins at the 16 MiB boundary at or below the descriptor's start, so the first
        // position may lie in front of it and is then skipped. The end is tested with size - 1
        // because highest is inclusive.
        for (u64 p = d.phys / (16 * MiB) * (16 * MiB); p < d.phys + d.pages * 4096; p += 16 * MiB) {
            if (p < d.phys || p < lowest || p + size > d.phys + d.pages * 4096 || p + size - 1 > highest) continue;
            all.push_back(p);
            if (d.attribute & EFI_MEMORY_MORE_RELIABLE) mirrored.push_back(p);
        }
    }
    // Mirrored memory takes over once at least one position fits in it. A mirrored descriptor too
    // small for the buffer does not hide the ordinary ones.
    return mirrored.empty() ? all : mirrored;
}

// Random maps are checked against the plain enumeration in positions(). The generator's seed is
// fixed for each width, so a failing round can be repeated.
TEST_P(Placement, TheRandomValuePicksAmongAllPositionsInMapOrder) {
    std::mt19937_64 rng(GetParam() ? 7 : 8);
    for (int round = 0; round < 60; round++) {
        std::vector<EfiDescriptor> map;
        u64 at = rng() % (64 * MiB);
        u64 limit = GetParam() ? (u64(1) << 40) : 0xFFFFFFFFull;
        for (int i = 0; i < 12 && at < limit; i++) {
            static const uint32_t types[] = {EFI_CONVENTIONAL_MEMORY, EFI_CONVENTIONAL_MEMORY, EFI_CONVENTIONAL_MEMORY,
                                             EFI_BOOT_SERVICES_DATA, EFI_RESERVED_TYPE, EFI_LOADER_DATA};
            u64 pages = 1 + rng() % (0x30000);   // up to 768 MiB
            u64 attribute = 0;
            unsigned a = rng() % 12;
            if (a == 0) attribute = EFI_MEMORY_HOT_PLUGGABLE;
            if (a == 1) attribute = EFI_MEMORY_SP;
            // Mirrored memory is limited to every third round, since one usable mirrored slot
            // would take all ordinary memory out of the choice.
            if (a == 2 && round % 3 == 0) attribute = EFI_MEMORY_MORE_RELIABLE;
            map.push_back({types[rng() % 6], at, pages, attribute});
            // The gap can be zero. Descriptors that then touch are still counted one by one, and a
            // buffer may not span two of them.
            at += pages * 4096 + (rng() % 4) * 4096 * (rng() % 5000);
        }
        // In these rounds the map is not sorted by address, which separates map order from address
        // order.
        if (round % 4 == 1) std::shuffle(map.begin(), map.end(), rng);
        start(GetParam());
        fw->set_memory_map(map);
        const u64 size = (1 + rng() % 100) * MiB;
        const u32 random = u32(rng());
        const u64 highest = GetParam() ? ~0ull : 0xFFFFFFFF;
        auto expected = positions(map, (size + 4095) & ~4095ull, 16 * MiB, highest);
        u64 out = 0;
        efi_status_t s = place(size, random, &out, 16 * MiB, highest);
        if (expected.empty()) {
            EXPECT_EQ(s, EFI_OUT_OF_RESOURCES) << "round " << round;
            EXPECT_EQ(fw->count("AllocatePages"), 0u);
        } else {
            ASSERT_EQ(s, EFI_SUCCESS) << "round " << round;
            // The 32-bit random value is scaled to an index from 0 to count - 1. With 10
            // positions, 0x80000000 picks index 5 and 0xFFFFFFFF picks index 9.
            EXPECT_EQ(out, expected[(expected.size() * u64(random)) >> 32]) << "round " << round;
            EXPECT_EQ(fw->pages.at(out).type, EFI_LOADER_CODE);
            EXPECT_EQ(fw->pages.at(out).pages, ((size + 4095) & ~4095ull) / 4096);
        }
        EXPECT_TRUE(fw->pool.empty()) << "the private map copy is freed";
    }
}

// The largest random value must still give index 0 when there is one slot. With one page fewer the
// buffer does not fit at all.
TEST_P(Placement, ABufferOfExactlyTheDescriptorsSizeHasOneSlot) {
    const u64 size = 0x6A00000;
    fw->set_memory_map({{EFI_CONVENTIONAL_MEMORY, 0x20000000, size / 4096}});
    u64 out = 0;
    EXPECT_EQ(place(size, 0xFFFFFFFF, &out), EFI_SUCCESS);
    EXPECT_EQ(out, 0x20000000u);
    start(GetParam());
    fw->set_memory_map({{EFI_CONVENTIONAL_MEMORY, 0x20000000, size / 4096 - 1}});
    EXPECT_EQ(place(size, 0, &out), EFI_OUT_OF_RESOURCES);
}

// The mirrored part is 64 MiB and has four slots, against 64 in the ordinary part listed first.
// Without the preference, random 0 would give 0x10000000.
TEST_P(Placement, MirroredMemoryWinsWhenItHasRoom) {
    for (u32 random : {0u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
        start(GetParam());
        fw->set_memory_map({{EFI_CONVENTIONAL_MEMORY, 0x10000000, 0x40000},
                            {EFI_CONVENTIONAL_MEMORY, 0x60000000, 0x4000, EFI_MEMORY_MORE_RELIABLE}});
        u64 out = 0;
        ASSERT_EQ(place(16 * MiB, random, &out), EFI_SUCCESS);
        EXPECT_GE(out, 0x60000000u);
        EXPECT_LT(out, 0x64000000u);
    }
}

TEST_P(Placement, HotPluggableNeverSoftReservedOnlyWhenNotHonoured) {
    const std::vector<EfiDescriptor> map = {
        {EFI_CONVENTIONAL_MEMORY, 0x10000000, 0x10000, EFI_MEMORY_HOT_PLUGGABLE},
        {EFI_CONVENTIONAL_MEMORY, 0x20000000, 0x10000, EFI_MEMORY_SP},
    };
    fw->set_memory_map(map);
    // Both descriptors are ruled out at first. With soft reservation ignored the second becomes
    // usable, and random 0 then picks it over the lower hot-pluggable one.
    u64 out = 0;
    EXPECT_EQ(place(16 * MiB, 0, &out), EFI_OUT_OF_RESOURCES);
    start(GetParam());
    fw->set_memory_map(map);
    efi_nosoftreserve = true;
    ASSERT_EQ(place(16 * MiB, 0, &out), EFI_SUCCESS);
    EXPECT_EQ(out, 0x20000000u);
}

TEST_P(Placement, NoSlotEndsAboveTheHighestAddress) {
    fw->set_memory_map({{EFI_CONVENTIONAL_MEMORY, 0xF0000000, 0x20000}});   // 0xF0000000 .. 0x10FFFFFFF
    u64 out = 0;
    ASSERT_EQ(place(16 * MiB, 0xFFFFFFFF, &out, 16 * MiB, 0xFFFFFFFF), EFI_SUCCESS);
    EXPECT_EQ(out, 0xFF000000u);   // the last of the 16 slots that end at or below 4 GiB - 1
}

// The firmware's refusal is passed straight back to the caller, and the map copy has to be freed
// on this path too.
TEST_P(Placement, ARefusedSlotIsTheAnswerNoSecondTry) {
    fw->set_memory_map({{EFI_CONVENTIONAL_MEMORY, 0x10000000, 0x40000}});
    fw->fail("AllocatePages", EFI_NOT_FOUND);
    u64 out = 0;
    EXPECT_EQ(place(16 * MiB, 12345, &out), EFI_NOT_FOUND);
    EXPECT_EQ(fw->count("AllocatePages"), 1u);
    EXPECT_TRUE(fw->pool.empty());
}

// Address 0 is aligned, usable and allowed by lowest, and random 0 would pick it. The expected
// answer is the next position, 16 MiB.
TEST_P(Placement, AddressZeroIsNeverChosen) {
    fw->set_memory_map({{EFI_CONVENTIONAL_MEMORY, 0, 0x10000}});
    u64 out = 1;
    ASSERT_EQ(place(16 * MiB, 0, &out, 0), EFI_SUCCESS);
    EXPECT_EQ(out, 16 * MiB);
}

INSTANTIATE_TEST_SUITE_P(Widths, Placement, ::testing::Bool(), efi_testing::width_name);

}  // namespace
