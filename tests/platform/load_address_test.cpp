/*
 * Drives pick_load_addresses against a simulated machine and checks the physical address, the
 * virtual offset, the slot table and the console text it leaves behind. A test starts from a fresh
 * world, writes the command line, memory map and tables into it, queues random values where the
 * result must be exact, calls run(), and then reads output, virt and load_choice. The expected
 * slot counts are worked out by hand from the 16 MiB step and the image size. Queued random values
 * depend on the boot parameters, so they are prepared after the last change to those.
 */
#include <cstdio>
#include <cstring>

#include "extractor/acpi.h"
#include "extractor/boot_heap.h"
#include "extractor/efi_soft_reserve.h"
#include "extractor/ident_map.h"
#include "extractor/load_address.h"
#include "platform_fixture.h"

using testing_support::EfiDescriptor;
using testing_support::FirmwareWorld;
using testing_support::PlatformTest;
using testing_support::warning_text;

namespace {

constexpr uint64_t MiB = 1ull << 20, GiB = 1ull << 30;
// 106 MiB, not a multiple of 16 MiB, so counts round down before one is added. A free 1 GiB piece
// holds (1024 - 106) / 16 = 57 whole steps plus the first position, the 58 that recurs in the
// expectations below.
constexpr uint64_t IMAGE = 0x6A00000;
// The console is compared as one exact string, so the newline at the end here, and its absence in
// the next message, are part of the expectation.
const std::string INVALID = "Invalid physical address chosen!\n";
const std::string NO_REGION = "Physical KASLR disabled: no suitable memory region!";

// The world's arena sits at 16 GiB, away from the memory the tests offer.
class LoadAddress : public PlatformTest {
protected:
    static constexpr uint64_t ARENA = 16 * GiB;
    // Passed by address, so these hold the defaults before run() and the choice after it. Output
    // also sets the lowest position: 16 MiB here, while tests that raise it to 0x20000000 count
    // their slots from 512 MiB.
    u64 output = 0x1000000, virt = 0x1000000;

    void SetUp() override { fresh(); }
    // Loops over cases call this again for each case, so memory maps, options and queued draws do
    // not carry over. Anything a test sets must therefore come after it.
    void fresh() {
        output = virt = 0x1000000;
        new_world(ARENA);
        testing_support::script_cpu(true, false);
        boot_heap_setup();
    }
    // The default input equals the default output. With init_size left at 0 the image's own
    // avoided range is then empty (16 MiB + 0 - 16 MiB), so it does not split the offered memory.
    void run(const void* input = reinterpret_cast<const void*>(0x1000000), uint64_t size = IMAGE) {
        pick_load_addresses(input, &output, size, &virt);
    }
    // Scripts the draws: the physical one (when there is one) picks slot
    // phys, the virtual one offset number v.
    void draws(int64_t phys, uint64_t total, uint64_t v, uint64_t image = IMAGE) {
        bp().hdr.loadflags |= BOOT_LF_RANDOMIZED;   // as the routine sets it before drawing
        // The hash is taken from the boot parameters as they stand now. A command line, memory map
        // or setup_data node added after this call could change it, and the queued values would
        // then select other slots.
        uint64_t h = testing_support::hash_reference(bp());
        // Number of virtual offsets: (1008 - 106) / 16 = 56 steps plus one gives 57 for the usual
        // image. Offset number v stands for (v + 1) * 16 MiB, since the first one is 16 MiB, so v
        // runs from 0 to 56.
        uint64_t n = (0x3F000000 - image) / (16 * MiB) + 1;
        std::vector<uint64_t> xs;
        // The order matters, because the physical value is consumed first. When no slot is
        // expected, phys is negative and nothing is queued for it; otherwise the virtual draw
        // would receive the wrong value. The total must equal the slot_total the routine arrives
        // at.
        if (phys >= 0) xs.push_back(testing_support::rdrand_value_for(h, uint64_t(phys), total));
        xs.push_back(testing_support::rdrand_value_for(h, v, n));
        testing_support::script_rdrand(xs);
    }
    // Gives the filled part of the table as {first address, number of positions} pairs in table
    // order, so a comparison also checks the order in which regions were walked.
    std::vector<std::pair<uint64_t, uint64_t>> slots() const {
        std::vector<std::pair<uint64_t, uint64_t>> v;
        for (uint32_t i = 0; i < load_choice.slot_table_count; i++)
            v.push_back({load_choice.slot_table[i].addr, load_choice.slot_table[i].num});
        return v;
    }
};

// Addresses and flags start at values other than the fixture's defaults, so a write of a default
// would show. The mem=1G after nokaslr would leave a limit of 1 GiB if the options were read.
TEST_F(LoadAddress, NokaslrLeavesEverythingAlone) {
    world().set_cmdline("quiet nokaslr mem=1G");
    world().add_e820(0, 8 * GiB);
    bp().hdr.loadflags = 0x81;
    output = 0x5000000;
    virt = 0x7000000;
    run();
    EXPECT_EQ(console(), warning_text({"KASLR disabled: 'nokaslr' on cmdline."}));
    EXPECT_EQ(output, 0x5000000u);
    EXPECT_EQ(virt, 0x7000000u);
    EXPECT_EQ(bp().hdr.loadflags, 0x81);
    EXPECT_EQ(fake_hw::rdrand_count, 0u);
    EXPECT_EQ(load_choice.mem_limit, 0u);   // no option was read
}

TEST_F(LoadAddress, NokaslrMustBeTheWholeWord) {
    // The no-memory warnings are the sign that the choice went ahead, as nokaslr would have
    // returned with its own message instead.
    for (const char* line : {"nokaslr=1", "nokaslrx", "xnokaslr"}) {
        fresh();
        world().set_cmdline(line);
        run();
        EXPECT_EQ(console(), warning_text({INVALID, NO_REGION})) << line;   // no memory: both physical warnings
        EXPECT_EQ(bp().hdr.loadflags & BOOT_LF_RANDOMIZED, BOOT_LF_RANDOMIZED) << line;
    }
}

// Each line is parsed by a full run with no memory offered, which leaves the parsed limit, ranges
// and page count unconsumed for inspection. The smallest limit wins: 8G, 4G and 6G in turn leave 4
// GiB.
TEST_F(LoadAddress, MemoryOptions) {
    struct Case {
        std::string cmdline;
        uint64_t limit;
        // The first four entries are the fixed ranges: image, initrd, command line and boot
        // parameters. That leaves four for memmap.
        std::vector<mem_range> holes;   // avoid_ranges[4..]
        bool overflow;
        bool gb_set;
        uint64_t gb_left;
        std::vector<std::string> warnings;   // from option reading
    };
    // The limit that remains when no option lowers it, with four-level paging.
    constexpr uint64_t TOP = 1ull << 46;
    const std::string R = "Repeatedly set hugeTLB page size of 1G!\n";
    // Overflow means that one memmap option still had text left when the four entries were full.
    // Five ranges in one option set it, as do three and then two, because the second option is cut
    // short. Five options of one range each do not: the fourth fills the table exactly and the
    // fifth is left unread.
    const Case cases[] = {
        {"mem=nopentium", TOP, {}, false, false, 0, {}},
        {"mem=4G", 4 * GiB, {}, false, false, 0, {}},
        {"mem=8G mem=4G mem=6G", 4 * GiB, {}, false, false, 0, {}},
        {"mem", TOP, {}, false, false, 0, {}},
        {"memmap", TOP, {}, false, false, 0, {}},
        {"memmap=2G", 2 * GiB, {}, false, false, 0, {}},
        {"memmap=64M@4G", TOP, {}, false, false, 0, {}},
        {"memmap=64M$0x100000000", TOP, {{4 * GiB, 64 * MiB}}, false, false, 0, {}},
        {"memmap=64M#4G memmap=1M!0x2000000", TOP, {{4 * GiB, 64 * MiB}, {32 * MiB, MiB}}, false, false, 0, {}},
        {"memmap=64M$0", 64 * MiB, {}, false, false, 0, {}},   // start 0: a limit
        {"memmap=0$4G", TOP, {{4 * GiB, 0}}, false, false, 0, {}},
        {"memmap=2G,64M$4G", 2 * GiB, {{4 * GiB, 64 * MiB}}, false, false, 0, {}},
        {"memmap=exactmap,64M$4G", TOP, {}, false, false, 0, {}},
        {"memmap=64M$4G,exactmap,1G", TOP, {{4 * GiB, 64 * MiB}}, false, false, 0, {}},
        {"memmap=x,64M$4G", TOP, {}, false, false, 0, {}},
        {"memmap=\"64M$4G\"", TOP, {{4 * GiB, 64 * MiB}}, false, false, 0, {}},
        {"mem=0 memmap=64M$4G", TOP, {}, false, false, 0, {}},     // reading stops at mem=0
        {"mem=abc memmap=64M$4G", TOP, {}, false, false, 0, {}},
        {"-- memmap=64M$4G", TOP, {}, false, false, 0, {}},
        {"--=1 memmap=64M$4G", TOP, {{4 * GiB, 64 * MiB}}, false, false, 0, {}},   // "--" with a value does not stop
        {"memmap=1M$1G,2M$2G,3M$3G,4M$4G", TOP, {{GiB, MiB}, {2 * GiB, 2 * MiB}, {3 * GiB, 3 * MiB}, {4 * GiB, 4 * MiB}},
         false, false, 0, {}},
        {"memmap=1M$1G,2M$2G,3M$3G,4M$4G,5M$5G", TOP,
         {{GiB, MiB}, {2 * GiB, 2 * MiB}, {3 * GiB, 3 * MiB}, {4 * GiB, 4 * MiB}}, true, false, 0, {}},
        {"memmap=1M$1G memmap=2M$2G memmap=3M$3G memmap=4M$4G memmap=5M$5G", TOP,
         {{GiB, MiB}, {2 * GiB, 2 * MiB}, {3 * GiB, 3 * MiB}, {4 * GiB, 4 * MiB}}, false, false, 0, {}},
        {"memmap=1M$1G,2M$2G,3M$3G memmap=4M$4G,5M$5G", TOP,
         {{GiB, MiB}, {2 * GiB, 2 * MiB}, {3 * GiB, 3 * MiB}, {4 * GiB, 4 * MiB}}, true, false, 0, {}},
        {"hugepages=2 hugepagesz=1G", TOP, {}, false, true, 0, {}},
        {"hugepagesz=1G hugepages=2", TOP, {}, false, true, 2, {}},
        {"hugepagesz=1G hugepages=0x10", TOP, {}, false, true, 16, {}},
        {"hugepagesz=1G hugepages=3G", TOP, {}, false, true, 3, {}},   // a count: no size suffix
        {"hugepagesz=1G hugepagesz=1G hugepages=1", TOP, {}, false, true, 1, {R}},
        {"hugepagesz=1G hugepagesz=1G hugepagesz=1G", TOP, {}, false, true, 0, {R, R}},
        {"hugepagesz=1G hugepagesz=2M hugepages=3", TOP, {}, false, false, 0, {}},
        {"hugepagesz=1G default_hugepagesz=2M hugepages=3", TOP, {}, false, true, 3, {}},
        {"hugepagesz=1G hugepages", TOP, {}, false, true, 0, {}},
    };
    for (const auto& c : cases) {
        fresh();
        world().set_cmdline(c.cmdline);
        run();
        SCOPED_TRACE(c.cmdline);
        EXPECT_EQ(load_choice.mem_limit, c.limit);
        // Stops the test on a wrong count, since the loop below would otherwise compare entries
        // that were not filled from this line.
        ASSERT_EQ(load_choice.memmap_count, int(c.holes.size()));
        for (size_t i = 0; i < c.holes.size(); i++) {
            EXPECT_EQ(load_choice.avoid_ranges[4 + i].start, c.holes[i].start) << i;
            EXPECT_EQ(load_choice.avoid_ranges[4 + i].size, c.holes[i].size) << i;
        }
        EXPECT_EQ(load_choice.memmap_overflow, c.overflow);
        EXPECT_EQ(load_choice.gb_page_size_set, c.gb_set);
        EXPECT_EQ(load_choice.gb_huge_pages_left, c.gb_left);   // no memory: nothing consumed
        std::vector<std::string> w = c.warnings;
        // The first warning comes from a walk that found nothing, so it is expected only if the
        // walk ran. An overflow skips it, and so does a limit below 16 + 106 = 122 MiB, as with
        // memmap=64M$0, which leaves a 64 MiB limit.
        if (!c.overflow && 16 * MiB + IMAGE <= c.limit) w.push_back(INVALID);   // no memory at all
        w.push_back(NO_REGION);
        EXPECT_EQ(console(), warning_text(w));
        EXPECT_EQ(boot_heap_state.heap_live_count, 0);   // the copy was released
    }
}

// Start and size of the initrd are each built from a low and an extended high half: 0x2 and
// 0x37000000 give 0x237000000. The image range runs from the input to output + init_size, here
// 0x5000000 to 0xA000000. The command line counts its terminator: 12 characters plus one.
TEST_F(LoadAddress, FixedAvoidedRanges) {
    uint64_t line = world().set_cmdline("quiet splash");
    bp().hdr.init_size = 0x8000000;
    bp().hdr.ramdisk_image = 0x37000000;
    bp().ext_ramdisk_image = 0x2;
    bp().hdr.ramdisk_size = 0x1000;
    bp().ext_ramdisk_size = 0x1;
    output = 0x2000000;
    run(reinterpret_cast<const void*>(0x5000000));
    const mem_range* a = load_choice.avoid_ranges;
    EXPECT_EQ(a[0].start, 0x5000000u);
    EXPECT_EQ(a[0].size, 0x2000000u + 0x8000000u - 0x5000000u);
    EXPECT_EQ(a[1].start, 0x237000000u);
    EXPECT_EQ(a[1].size, 0x100001000u);
    EXPECT_EQ(a[2].start, line);
    EXPECT_EQ(a[2].size, 13u);
    EXPECT_EQ(a[3].start, reinterpret_cast<uint64_t>(&bp()));
    EXPECT_EQ(a[3].size, 4096u);
}

// The 2041 letters and the six characters " mem=1" make up 2047, so the G is lost and the limit
// becomes 1 byte instead of 1 GiB. The avoided size is those 2047 bytes plus a terminator.
TEST_F(LoadAddress, LongCommandLineIsReadUpTo2047Bytes) {
    std::string line(2041, 'a');
    line += " mem=1G";   // the copy ends after "mem=1": the suffix is cut off
    world().set_cmdline(line);
    run();
    EXPECT_EQ(load_choice.avoid_ranges[2].size, 2048u);
    EXPECT_EQ(load_choice.mem_limit, 1u);
}

TEST_F(LoadAddress, NoCommandLineStillChooses) {
    world().add_e820(0, 4 * GiB);
    ASSERT_EQ(bp().hdr.cmd_line_ptr, 0u);
    // The count is (4096 - 512 - 106) / 16 = 217 steps plus one. Slot 3 is 512 + 48 = 560 MiB, and
    // virtual offset number 5 is 96 MiB. Output may be set after this call because it is not part
    // of the boot parameters.
    draws(3, 218, 5);   // [512 MiB, 4 GiB): (4G - 512M - 0x6A00000) / 16M + 1 slots
    output = 0x20000000;
    run(reinterpret_cast<const void*>(output));   // nothing of the image to avoid: init_size is 0
    EXPECT_EQ(load_choice.slot_total, 218u);
    EXPECT_EQ(output, 0x20000000u + 3 * 16 * MiB);
    EXPECT_EQ(virt, 6 * 16 * MiB);
    EXPECT_EQ(load_choice.avoid_ranges[2].size, 0u);
    EXPECT_EQ(boot_heap_state.heap_next, 0u);   // no copy was made
    EXPECT_EQ(console(), "");
}

TEST_F(LoadAddress, CommandLineCopyFailureIsFatal) {
    world().set_cmdline("mem=4G quiet");
    // Leaves 8 bytes of heap, while the copy of this line needs 12 characters and a terminator.
    // The halt surfaces as an exception, so the test can go on to read the console.
    boot_heap_state.heap_end = boot_heap_state.heap_start + 8;
    EXPECT_THROW(run(), fake_hw::Halted);
    EXPECT_EQ(console(), warning_text({"Failed to allocate space for tmp_cmdline"}) + " -- System halted");
}

TEST_F(LoadAddress, HugePagesAreLeftWhole) {
    world().set_cmdline("hugepagesz=1G hugepages=2");
    world().add_e820(16 * MiB, 8 * GiB - 16 * MiB);
    run();
    using S = std::vector<std::pair<uint64_t, uint64_t>>;
    // The two lowest whole pages, [1 GiB, 3 GiB), are held back. The head [16 MiB, 1 GiB) gives
    // (1008 - 106) / 16 = 56 steps plus one, and the tail [3 GiB, 8 GiB) gives (5120 - 106) / 16 =
    // 313 plus one.
    EXPECT_EQ(slots(), (S{{16 * MiB, 57}, {3 * GiB, 314}}));
    EXPECT_EQ(load_choice.slot_total, 371u);
    EXPECT_EQ(load_choice.gb_huge_pages_left, 0u);
}

// The image fits exactly below an avoided range: one position.
TEST_F(LoadAddress, ExactFitBelowAnAvoidedRange) {
    world().set_cmdline("memmap=1M$0x46A00000");   // 1 GiB + image size
    world().add_e820(GiB, GiB);
    run();
    using S = std::vector<std::pair<uint64_t, uint64_t>>;
    // The avoided megabyte ends at 1131 MiB, and the next 16 MiB boundary is 1136 MiB, or
    // 0x47000000. From there to 2 GiB, (912 - 106) / 16 = 50 steps plus one remain. An off-by-one
    // in the fit test would drop the first entry.
    EXPECT_EQ(slots(), (S{{GiB, 1}, {0x47000000, 51}}));
}

TEST_F(LoadAddress, NoMemoryGivesBothWarningsAndStillAVirtualOffset) {
    output = 0x3000000;
    // 56 is the last of the 57 offsets: 57 * 16 MiB = 0x39000000, where the image ends at 1018
    // MiB, still below 1 GiB.
    draws(-1, 0, 56);
    run();
    EXPECT_EQ(console(), warning_text({INVALID, NO_REGION}));
    EXPECT_EQ(output, 0x3000000u);
    EXPECT_EQ(virt, 0x39000000u);
    EXPECT_EQ(bp().hdr.loadflags & BOOT_LF_RANDOMIZED, BOOT_LF_RANDOMIZED);
}

TEST_F(LoadAddress, ImpossibleMinimumOrOverflowSkipsTheWalk) {
    // The first line fails because the lowest position needs 16 + 106 = 122 MiB, more than the 64
    // MiB limit. The second has one range more than the table can take. Memory is plentiful in
    // both, so an empty slot table shows that the walk did not start.
    for (const char* line : {"mem=64M", "memmap=1M$1G,2M$2G,3M$3G,4M$4G,5M$5G"}) {
        fresh();
        world().set_cmdline(line);
        world().add_e820(0, 8 * GiB);
        draws(-1, 0, 7);   // the only draw is the virtual one
        run();
        EXPECT_EQ(console(), warning_text({NO_REGION})) << line;
        EXPECT_EQ(output, 0x1000000u) << line;
        EXPECT_EQ(load_choice.slot_table_count, 0u) << line;
        EXPECT_EQ(virt, 8 * 16 * MiB) << line;
        EXPECT_EQ(fake_hw::rdrand_count, 1u) << line;
    }
}

TEST_F(LoadAddress, SetupDataNodeSplitsTheOnlyRegion) {
    // Replaces the world SetUp built, so the CPU script and the boot heap have to be set up again,
    // in the same order as in fresh().
    new_world(0x40000000);   // the arena, and so the node, lies inside the region
    testing_support::script_cpu(true, false);
    boot_heap_setup();
    world().add_e820(512 * MiB, 2 * GiB);
    uint64_t node = world().add_setup_data(SETUP_KIND_PCI_ROM, std::vector<uint8_t>(100, 1));
    // The expected runs hold only if the node lies in the 16 MiB that begin at 1 GiB; the run
    // above it then starts at 1 GiB + 16 MiB. The formulas below give 26 and 89 positions.
    ASSERT_EQ(node >> 24, 0x40u);
    run();
    using S = std::vector<std::pair<uint64_t, uint64_t>>;
    // Below the node: [512M, 1G) holds (512M - image) / 16M + 1 positions; above
    // it the run starts at the next 16 MiB boundary.
    EXPECT_EQ(slots(), (S{{512 * MiB, (512 * MiB - IMAGE) / (16 * MiB) + 1},
                          {GiB + 16 * MiB, (1536 * MiB - 16 * MiB - IMAGE) / (16 * MiB) + 1}}));
}

// Types 7 and 15 are conventional and unaccepted memory; type 4 is boot services data and is not
// offered. Once one descriptor carries the more-reliable attribute, those without it are dropped,
// and soft-reserved memory stays out even when it is mirrored.
TEST_F(LoadAddress, EfiMapDecides) {
    using S = std::vector<std::pair<uint64_t, uint64_t>>;
    constexpr uint64_t MR = EFI_MEMORY_MORE_RELIABLE, SP = EFI_MEMORY_SP;
    auto pages = [](uint64_t bytes) { return bytes / 4096; };
    struct Case {
        const char* name;
        std::vector<EfiDescriptor> map;
        // Distance in bytes between descriptors, which firmware may make larger than the 40 bytes
        // of a descriptor. At 32 a descriptor would overlap the next one, and the expectation is
        // that the map yields nothing.
        uint32_t stride;
        bool efi32;
        bool e820_too;
        S expect;
    };
    const Case cases[] = {
        {"conventional and unaccepted", {{7, 1 * GiB, pages(GiB)}, {15, 4 * GiB, pages(GiB)}, {4, 2 * GiB, pages(GiB)}},
         48, false, false, {{GiB, 58}, {4 * GiB, 58}}},
        {"mirrored only", {{7, 1 * GiB, pages(GiB)}, {7, 4 * GiB, pages(GiB), MR}, {7, 6 * GiB, pages(GiB), MR | SP}},
         48, false, false, {{4 * GiB, 58}}},
        {"soft-reserved left out", {{7, 1 * GiB, pages(GiB), SP}, {7, 4 * GiB, pages(GiB)}}, 40, false, false,
         {{4 * GiB, 58}}},
        {"32-bit firmware", {{7, 1 * GiB, pages(GiB)}}, 48, true, false, {{GiB, 58}}},
        {"empty map: never the e820 table", {}, 48, false, true, {}},
        {"stride shorter than a descriptor", {{7, 1 * GiB, pages(GiB)}}, 32, false, false, {}},
    };
    for (const auto& c : cases) {
        fresh();
        world().set_efi_memmap(c.map, c.stride, c.efi32);
        if (c.e820_too) world().add_e820(0, 8 * GiB);
        run();
        EXPECT_EQ(slots(), c.expect) << c.name;
    }
    // The cases that leave out soft-reserved memory depend on this setting being on.
    EXPECT_TRUE(efi_honours_soft_reserve());
}

TEST_F(LoadAddress, E820TypesAndCount) {
    world().add_e820(1 * GiB, GiB, E820_TYPE_RESERVED);
    world().add_e820(2 * GiB, GiB, E820_TYPE_RAM);
    world().add_e820(3 * GiB, GiB, E820_TYPE_SOFT_RESERVED);
    world().add_e820(4 * GiB, GiB, E820_TYPE_RAM);
    // The last entry is ordinary RAM and stays in the table, so the count alone keeps it out.
    bp().e820_entries = 3;   // the fourth is not counted
    run();
    using S = std::vector<std::pair<uint64_t, uint64_t>>;
    EXPECT_EQ(slots(), (S{{2 * GiB, 58}}));
}

// A usable region whose end wraps past the top of the address space is
// memory that does not exist: it yields no position, neither at low
// addresses nor up to the limit.  A sane region next to it still counts.
TEST_F(LoadAddress, WrappingUsableRegionGivesNothing) {
    using S = std::vector<std::pair<uint64_t, uint64_t>>;
    const S sane = {{4 * GiB, 58}};
    struct Case {
        const char* name;
        uint64_t start, size;   // e820 entry; EFI when pages is not 0
        uint64_t pages;
    };
    // In the first case a wrapped end would be 512 MiB, below the start. In the second the start
    // is 2^64 - 8 MiB, so merely rounding it up to 16 MiB would wrap to 0 and open low memory. The
    // third repeats the first through page counts, where the byte size still fits in 64 bits.
    const Case cases[] = {
        {"from 1 GiB to 2^64 + 512 MiB", GiB, 0 - 512 * MiB, 0},
        {"near the top", ~0ull - 8 * MiB + 1, 1ull << 63, 0},
        {"EFI: ends past the top", GiB, 0, (0 - 512 * MiB) / 4096},
        {"EFI: byte size does not fit", GiB, 0, (1ull << 52) + (GiB >> 12)},   // modulo 2^64: 1 GiB
    };
    for (const auto& c : cases) {
        fresh();
        // A nonzero page count selects the EFI map. Both forms put the sane region second, so the
        // bad entry must be skipped without ending the walk.
        if (c.pages)
            world().set_efi_memmap({{7, c.start, c.pages}, {7, 4 * GiB, GiB / 4096}});
        else {
            world().add_e820(c.start, c.size);
            world().add_e820(4 * GiB, GiB);
        }
        output = 0x20000000;
        run();
        EXPECT_EQ(slots(), sane) << c.name;
        EXPECT_EQ(load_choice.slot_total, 58u) << c.name;
    }
}

// Memory to avoid whose size runs past the top of the address space is
// avoided from its start to the top: its end must not wrap to a low value
// under which a position above the start looks clear.  RAM lies at
// [1 GiB, 2 GiB) and [3 GiB, 5 GiB); [1 GiB, 2 GiB) holds 58 positions of
// the image, as does [3 GiB, 4 GiB).
TEST_F(LoadAddress, AvoidedRangePastTheTopIsAvoidedToTheTop) {
    using S = std::vector<std::pair<uint64_t, uint64_t>>;
    enum Source { memmap, indirect, initrd };
    struct Case {
        const char* name;
        Source source;
        uint64_t start, size;
        S expect;
    };
    // With start 2 GiB and size 2^64 - 1 a wrapped end would be 2 GiB - 1, and the RAM at 3 GiB
    // would look clear. Ending at 2^64 exactly would wrap to 0. The last range would wrap to 3
    // GiB; it starts at 4 GiB, so [3 GiB, 4 GiB) must stay usable and the rest of that region must
    // not.
    const Case cases[] = {
        {"memmap, all ones", memmap, 2 * GiB, ~0ull, {{GiB, 58}}},
        {"memmap, ends at 2^64 exactly", memmap, 2 * GiB, 0 - 2 * GiB, {{GiB, 58}}},
        {"indirect setup_data", indirect, 2 * GiB, ~0ull, {{GiB, 58}}},
        {"64-bit initrd size", initrd, 2 * GiB, ~0ull, {{GiB, 58}}},
        {"initrd from inside the upper region", initrd, 4 * GiB, 0 - GiB, {{GiB, 58}, {3 * GiB, 58}}},
    };
    for (const auto& c : cases) {
        fresh();
        SCOPED_TRACE(c.name);
        world().add_e820(GiB, GiB);
        world().add_e820(3 * GiB, 2 * GiB);
        switch (c.source) {
        case memmap: {
            char line[64];
            std::snprintf(line, sizeof line, "memmap=0x%llx$0x%llx", static_cast<unsigned long long>(c.size),
                          static_cast<unsigned long long>(c.start));
            world().set_cmdline(line);
            break;
        }
        case indirect: world().add_setup_indirect(SETUP_KIND_PCI_ROM, c.start, c.size); break;
        case initrd:
            // Both halves are needed: a start of 4 GiB has a low half of 0 and a high half of 1.
            bp().hdr.ramdisk_image = uint32_t(c.start);
            bp().ext_ramdisk_image = uint32_t(c.start >> 32);
            bp().hdr.ramdisk_size = uint32_t(c.size);
            bp().ext_ramdisk_size = uint32_t(c.size >> 32);
            break;
        }
        run();
        EXPECT_EQ(slots(), c.expect);
        if (c.source == memmap) EXPECT_EQ(load_choice.memmap_count, 1);   // read as a range, not a limit
    }
}

// The setup_data walk stops after 256 nodes.  A longer (or looped) list
// would leave nodes past the bound unavoided: the physical choice is off,
// the virtual one is still made.
TEST_F(LoadAddress, OverlongSetupDataListSwitchesThePhysicalChoiceOff) {
    const std::string TOO_LONG = "Physical KASLR disabled: setup_data list too long!";
    struct Case {
        int nodes;
        bool loop;
        bool chosen;
    };
    // 256 nodes are exactly the bound and still count as a complete list, while 257 is the first
    // length that fails. The loop of three shows that the steps taken matter, not the number of
    // distinct nodes.
    constexpr Case cases[] = {{256, false, true}, {257, false, false}, {300, false, false}, {3, true, false}};
    for (const auto& c : cases) {
        fresh();
        // The nodes live in the arena at 16 GiB, outside this region, so even 256 of them take no
        // positions away and the total stays at (7680 - 106) / 16 + 1 = 474.
        world().add_e820(0, 8 * GiB);
        uint64_t last = 0;
        for (int i = 0; i < c.nodes; i++) last = world().add_setup_data(SETUP_KIND_PCI_ROM, std::vector<uint8_t>(8, 1));
        // Points the last node back at the head of the list, so the walk finds no end and can stop
        // only at its bound.
        if (c.loop) world().at<setup_data>(last)->next = bp().hdr.setup_data;
        output = 0x20000000;
        draws(c.chosen ? 5 : -1, 474, 9);   // [512 MiB, 8 GiB): 474 positions
        run();
        SCOPED_TRACE(testing::Message() << c.nodes << " nodes" << (c.loop ? ", looped" : ""));
        EXPECT_EQ(output, c.chosen ? 0x20000000u + 5 * 16 * MiB : 0x20000000u);
        EXPECT_EQ(console(), c.chosen ? "" : warning_text({TOO_LONG}));
        EXPECT_EQ(virt, 10 * 16 * MiB);
        EXPECT_EQ(fake_hw::rdrand_count, c.chosen ? 2u : 1u);
    }
}

TEST_F(LoadAddress, FiveLevelPagingRaisesTheLimit) {
    for (uint32_t five : {0u, 1u}) {
        fresh();
        five_level_paging = five;
        // The region lies above 2^46 and below 2^52, so only the raised limit reaches it. Its 4
        // GiB then give (4096 - 106) / 16 = 249 steps plus one.
        world().add_e820(1ull << 47, 4 * GiB);
        run();
        EXPECT_EQ(load_choice.mem_limit, five ? 1ull << 52 : 1ull << 46);
        EXPECT_EQ(load_choice.slot_total, five ? 250u : 0u);
    }
}

TEST_F(LoadAddress, ImmovableRangesConfineTheChoice) {
    world().add_e820(0, 8 * GiB);
    // The first entry carries the flag that keeps it out of the immovable list, hence a count of
    // 2. The others are listed high before low, which shows that the slots follow table order and
    // not address order; the 2 GiB one gives (2048 - 106) / 16 = 121 steps plus one.
    uint64_t srat = world().make_srat({{0, 2 * GiB, true}, {5 * GiB, 2 * GiB}, {1 * GiB, GiB}});
    bp().acpi_rsdp_addr = world().make_rsdp(2, 0, world().make_xsdt({srat}));
    run();
    using S = std::vector<std::pair<uint64_t, uint64_t>>;
    EXPECT_EQ(load_choice.immovable_count, 2);
    EXPECT_EQ(slots(), (S{{5 * GiB, 122}, {GiB, 58}}));   // in SRAT order
}

TEST_F(LoadAddress, ImageTooLargeForTheWindowKeepsTheDefaultOffset) {
    world().add_e820(0, 8 * GiB);
    // The image is 1010 MiB, more than the 1008 MiB that remain of 1 GiB above the lowest offset
    // of 16 MiB. No offset fits, so virt keeps the value it came in with.
    run(reinterpret_cast<const void*>(0x1000000), 0x3F200000);
    EXPECT_EQ(virt, 0x1000000u);
}

}  // namespace
