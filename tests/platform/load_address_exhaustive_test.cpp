// The address choice against independent oracles: on randomised machines
// every random value below the slot total picks exactly the oracle's r-th
// candidate, and the candidates are the brute-force set of allowed positions
// whenever no huge pages are held back and the slot table does not fill, so
// the choice is uniform over the placements that keep clear of everything.
#include <algorithm>
#include <cstring>
#include <random>
#include <sstream>

#include "extractor/boot_heap.h"
#include "extractor/boot_random.h"
#include "extractor/ident_map.h"
#include "extractor/load_address.h"
#include "load_address_model.h"
#include "platform_fixture.h"

using testing_support::EfiDescriptor;
using testing_support::FirmwareWorld;
using testing_support::PlatformTest;
using testing_support::SratMemory;

namespace {

// STEP is the grid of both choices: physical candidates and virtual offsets are spaced 16 MiB
// apart.
constexpr uint64_t MiB = 1ull << 20, GiB = 1ull << 30, STEP = 16 * MiB;

// Selects which features a generated machine may have. crowded is also treated as simple, so its
// regions are disjoint; crowded and five_level get no memory limit on the command line and no
// SRAT, which could remove the runs or the high memory their tests look for.
enum class Kind {
    general,    // overlapping map entries and ranges, options, huge pages, SRAT, setup_data
    efi,        // the same over an EFI map, with mirroring and soft-reserved memory
    simple,     // disjoint regions and ranges: the brute-force set must match
    crowded,    // more runs than the slot table holds
    five_level, // memory beyond 2^46 with 5-level paging
};

// m is what the oracle works from, while input and output are handed to the routine under test.
// The description is printed with a failure, so the machine can be understood without rerunning
// the generator.
struct Machine {
    model::Machine m;
    uint64_t input = 0, output = 0;
    std::string description;
};

// Writes each fact twice: into the FirmwareWorld, in the format the routine reads, and into the
// model, as plain ranges and limits. A change to one side needs the same change on the other, or
// the oracle judges a different machine.
class Generator {
public:
    Generator(FirmwareWorld& w, uint64_t seed, Kind kind) : w_(w), rng_(seed), kind_(kind) {}

    // The order of the steps matters. memory_map sets five_level_paging, which command_line reads
    // for the default limit, and the command line's address is known only after it is stored. The
    // steps share one random stream, so moving or adding a draw changes the machines that follow
    // from a seed.
    Machine build() {
        Machine out;
        auto& m = out.m;
        bool simple = kind_ == Kind::simple || kind_ == Kind::crowded;
        uint64_t top = kind_ == Kind::five_level ? 64 * GiB : pick<uint64_t>({4 * GiB, 16 * GiB, 64 * GiB, 256 * GiB});
        m.image_size = pick<uint64_t>({0x6A00000, 0x1000000, 0x200000 * uniform(1, 40)});
        out.output = pick<uint64_t>({16 * MiB, 0x1200000, 64 * MiB, GiB, 0x30000000});
        // The lowest allowed address is the output address, capped at 512 MiB and rounded up to
        // the grid: 0x1200000 (18 MiB) becomes 32 MiB, and 1 GiB becomes 512 MiB.
        m.minimum = (std::min<uint64_t>(out.output, 512 * MiB) + STEP - 1) / STEP * STEP;

        // The image being unpacked, and the initial RAM disk.
        uint32_t init_size = static_cast<uint32_t>(0x200000 * uniform(1, 64));
        w_.bp().hdr.init_size = init_size;
        // The input starts on a page inside the output buffer, at its first page at the earliest
        // and its last at the latest.
        out.input = out.output + 0x1000 * uniform(0, init_size / 0x1000 - 1);
        // Fixed places: 0 the image being unpacked, 1 the RAM disk, 2 the command line, 3 the boot
        // parameters, 4 to 7 the memmap holes. An entry of {0, 0} is unused.
        m.avoid.assign(8, {0, 0});
        // Runs from the input to the end of the output buffer. With output 0x1000000, init_size
        // 0x200000 and input 0x1080000 the size is 0x180000.
        m.avoid[0] = {out.input, out.output + init_size - out.input};
        if (chance(0.5)) {
            // The start stays at least 0x10000 pages (256 MiB) below top and the size is at most
            // that much, so the RAM disk ends at or below top.
            uint64_t a = 0x1000 * uniform(1, top / 0x1000 - 0x10000), s = 0x1000 * uniform(1, 0x10000);
            w_.bp().hdr.ramdisk_image = uint32_t(a);
            w_.bp().ext_ramdisk_image = uint32_t(a >> 32);
            w_.bp().hdr.ramdisk_size = uint32_t(s);
            w_.bp().ext_ramdisk_size = uint32_t(s >> 32);
            m.avoid[1] = {a, s};
        }

        memory_map(m, top, simple);
        std::string line = command_line(m, top, simple);
        uint64_t at = w_.set_cmdline(line);
        // The terminating NUL belongs to the range, hence the extra byte.
        m.avoid[2] = {at, line.size() + 1};
        m.avoid[3] = {reinterpret_cast<uint64_t>(&w_.bp()), 4096};
        setup_data(m, top, simple);
        if (kind_ != Kind::crowded && kind_ != Kind::five_level && chance(0.4)) srat(m, top, simple);
        out.description = describe(out, line);
        return out;
    }

private:
    FirmwareWorld& w_;
    // The engine's sequence is fixed by the C++ standard, but the results of the distributions and
    // of std::shuffle are not, so a seed gives the same machine only with the same standard
    // library.
    std::mt19937_64 rng_;
    Kind kind_;

    // Both ends are included, which is why callers that index or count pass size - 1.
    uint64_t uniform(uint64_t lo, uint64_t hi) { return std::uniform_int_distribution<uint64_t>(lo, hi)(rng_); }
    bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }
    template <typename T>
    T pick(std::initializer_list<T> v) { return *(v.begin() + uniform(0, v.size() - 1)); }
    // A multiple of a randomly chosen alignment, below top, possibly 0. Coarse alignments make
    // ranges meet at the same boundaries far more often than page-aligned draws would.
    uint64_t aligned(uint64_t top) {
        uint64_t a = pick<uint64_t>({0x1000, 2 * MiB, STEP, GiB});
        return uniform(0, top / a - 1) * a;
    }

    void memory_map(model::Machine& m, uint64_t top, bool simple) {
        std::vector<model::Range> regions;
        // Regions start 256 MiB apart and are at most 106 + 48 MiB long, so they cannot touch.
        // Each starts on the grid, so a size of image + k * 16 MiB gives k + 1 positions before
        // anything is avoided. 120 regions leave room for some to be lost and still overfill the
        // 100 entries.
        if (kind_ == Kind::crowded) {
            // 120 disjoint regions, each holding a few positions.
            for (uint64_t i = 0; i < 120; i++) regions.push_back({GiB + i * GiB / 4, m.image_size + STEP * uniform(0, 3)});
        } else if (simple) {
            uint64_t at = 0;
            for (int i = 0, n = int(uniform(1, 12)); i < n && at < top; i++) {
                at += 0x1000 * uniform(0, top / 0x1000 / 24);
                uint64_t size = std::min<uint64_t>(0x1000 * uniform(1, top / 0x1000 / 12), top - at);
                if (size) regions.push_back({at, size});
                at += size + 0x1000;   // disjoint, not even touching
            }
        } else {
            for (int i = 0, n = int(uniform(1, 16)); i < n; i++) {
                uint64_t start = aligned(top);
                // Nothing keeps these regions apart, and one may reach a page beyond top, so
                // overlaps and odd ends are covered.
                regions.push_back({start, std::min<uint64_t>(0x1000 * uniform(1, top / 0x1000 / 4), top - start + 0x1000)});
            }
            // 2^47 lies above the 2^46 limit used without 5-level paging, so this region is
            // reachable only when the larger limit applies.
            if (kind_ == Kind::five_level) regions.push_back({1ull << 47, 64 * GiB});
        }
        if (kind_ == Kind::five_level) five_level_paging = 1;

        if (kind_ != Kind::efi) {
            for (const auto& r : regions) {
                // Entries of other types go into the firmware's map but not into the model. They
                // do not take away from RAM entries they overlap.
                uint32_t type = simple || chance(0.75) ? E820_TYPE_RAM : pick<uint32_t>({2, 3, 4, 0xEFFFFFFF});
                w_.add_e820(r.start, r.size, type);
                if (type == E820_TYPE_RAM) m.usable.push_back(r);
            }
            return;
        }
        bool mirroring = chance(0.3);
        std::vector<EfiDescriptor> descs;
        for (const auto& r : regions) {
            // Type 7 is conventional memory and is listed three times to make it the most
            // frequent; 15 is unaccepted memory. The remaining types must not be used.
            EfiDescriptor d{pick<uint32_t>({7, 7, 7, 15, 1, 2, 3, 4}), r.start, (r.size + 0xFFF) / 0x1000,
                            0xF | (mirroring && chance(0.5) ? EFI_MEMORY_MORE_RELIABLE : 0) |
                                (chance(0.15) ? EFI_MEMORY_SP : 0)};
            descs.push_back(d);
        }
        w_.set_efi_memmap(descs, pick<uint32_t>({40, 48}));
        // Taken from the descriptors, not from the mirroring draw, which may have marked none. A
        // single more-reliable descriptor of any type, even an unusable one, is enough to rule out
        // the regions without that attribute.
        bool mirror = false;
        for (const auto& d : descs) mirror = mirror || (d.attribute & EFI_MEMORY_MORE_RELIABLE);
        for (const auto& d : descs) {
            if (d.type != 7 && d.type != 15) continue;
            if (d.attribute & EFI_MEMORY_SP) continue;   // honoured on this road
            if (mirror && !(d.attribute & EFI_MEMORY_MORE_RELIABLE)) continue;
            m.usable.push_back({d.phys, d.pages * 0x1000});
        }
    }

    std::string hex(uint64_t v) {
        std::ostringstream s;
        s << "0x" << std::hex << v;
        return s.str();
    }

    // Each word with what it means; the meaning is applied in command-line
    // order after shuffling, as the routine reads them.
    struct Word {
        std::string text;
        // Noise words must not change the result; they check that the parser passes over them.
        enum { noise, mem, memmap_limit, memmap_hole, gb_size, gb_count } kind;
        // For a hole, a is the start and b the size. For a limit a is in bytes, and for gb_count
        // it is the number of pages.
        uint64_t a = 0, b = 0;
    };

    std::string command_line(model::Machine& m, uint64_t top, bool simple) {
        // The limit before any option is applied: 2^52 with 5-level paging, 2^46 (64 TiB) without.
        m.mem_limit = five_level_paging ? 1ull << 52 : 1ull << 46;
        m.gb_huge_pages = 0;
        bool limits = kind_ != Kind::crowded && kind_ != Kind::five_level;
        std::vector<Word> words = {{"quiet", Word::noise}, {"console=ttyS0,115200n8", Word::noise}};
        if (limits && chance(0.3)) {
            uint64_t mem = 0x100000 * uniform(256, top / 0x100000);
            // The value is a whole number of MiB, so both spellings mean the same: 256 MiB is
            // "mem=0x10000000" or "mem=256M".
            words.push_back({chance(0.5) ? "mem=" + hex(mem) : "mem=" + std::to_string(mem >> 20) + "M", Word::mem, mem});
        }
        if (limits && chance(0.2)) {
            uint64_t limit = GiB * uniform(1, top / GiB);
            // A memmap size without an address acts as a limit, like mem=.
            words.push_back({"memmap=" + std::to_string(limit >> 30) + "G", Word::memmap_limit, limit});
        }
        // The "@" form does not change the usable memory or the avoided ranges in the model, so it
        // counts as noise.
        words.push_back({"memmap=" + std::to_string(uniform(1, 64)) + "M@" + hex(aligned(top)), Word::noise});
        // Up to five holes are drawn for four places, so the dropping of the fifth is covered too.
        for (int i = 0, holes = int(uniform(0, 5)); i < holes; i++) {
            uint64_t start = simple ? 0x1000 * uniform(1, top / 0x1000) : aligned(top) + 0x1000 * uniform(0, 16);
            uint64_t size = 0x1000 * uniform(1, 0x40000);
            if (start == 0) start = 0x1000;
            words.push_back({"memmap=" + hex(size) + pick<std::string>({"$", "#", "!"}) + hex(start), Word::memmap_hole,
                             start, size});
        }
        if (!simple && chance(0.3)) {
            words.push_back({"hugepagesz=1G", Word::gb_size});
            uint64_t pages = uniform(0, 5);
            words.push_back({"hugepages=" + std::to_string(pages), Word::gb_count, pages});
        }
        // The effect of a word can depend on those before it, so the model is filled in below,
        // after the final order is known.
        std::shuffle(words.begin(), words.end(), rng_);

        std::string line;
        int holes = 0;
        bool gb = false;
        for (const auto& w : words) {
            line += (line.empty() ? "" : " ") + w.text;
            switch (w.kind) {
            case Word::noise: break;
            case Word::mem: m.mem_limit = std::min(m.mem_limit, w.a); break;
            case Word::memmap_limit:   // a "memmap" after four holes is not read
                // After four holes, "memmap=8G" no longer lowers the limit, whereas mem= does so
                // at any position.
                if (holes < 4) m.mem_limit = std::min(m.mem_limit, w.a);
                break;
            case Word::memmap_hole:
                if (holes < 4) m.avoid[4 + holes++] = {w.a, w.b};
                break;
            case Word::gb_size: gb = true; break;
            case Word::gb_count:
                // The count applies only if the 1G size came earlier: "hugepages=3 hugepagesz=1G"
                // holds back nothing, the reverse order three pages.
                if (gb) m.gb_huge_pages = w.a;
                break;
            }
        }
        return line;
    }

    void setup_data(model::Machine& m, uint64_t top, bool simple) {
        for (int i = 0, n = int(uniform(0, 5)); i < n; i++) {
            if (chance(0.3)) {
                // A nested indirect node points to something that is itself of the indirect kind.
                // The model then avoids the node but not the range it names.
                bool nested = !simple && chance(0.2);
                uint64_t a = 0x1000 * uniform(1, top / 0x1000 - 0x10000), len = 0x1000 * uniform(1, 0x10000);
                uint64_t node = w_.add_setup_indirect(nested ? SETUP_KIND_INDIRECT : SETUP_KIND_PCI_ROM, a, len);
                // 16 bytes are the setup_data header (next, type and len); the payload follows it.
                m.setup_data.push_back({node, 16 + sizeof(setup_indirect)});
                if (!nested) m.setup_data.push_back({a, len});
            } else {
                std::vector<uint8_t> payload(uniform(simple ? 1 : 0, 300), 0xA5);
                uint64_t node = w_.add_setup_data(SETUP_KIND_PCI_ROM, payload);
                m.setup_data.push_back({node, 16 + payload.size()});
            }
        }
    }

    void srat(model::Machine& m, uint64_t top, bool simple) {
        std::vector<SratMemory> mem;
        uint64_t at = 0;
        for (int i = 0, n = int(uniform(1, 8)); i < n; i++) {
            SratMemory s;
            if (simple) {
                at += 0x1000 * uniform(0, top / 0x1000 / 16);
                // When at has passed top, min(at, top) keeps the subtraction from wrapping and the
                // length becomes 0.
                s = {at, std::min<uint64_t>(0x1000 * uniform(1, top / 0x1000 / 8), top - std::min(at, top))};
                at += s.length + 0x1000;
            } else {
                s = {aligned(top), 0x1000 * uniform(0, top / 0x1000 / 2), chance(0.3)};
            }
            mem.push_back(s);
            // Hot-pluggable and empty entries still go into the SRAT, but they do not count as
            // immovable memory.
            if (!s.hot_pluggable && s.length) m.immovable.push_back({s.base, s.length});
        }
        uint64_t srat = w_.make_srat(mem);
        // The SRAT is listed in both root tables. The RSDT holds 32-bit addresses, so for a table
        // above 4 GiB the full address is in the XSDT.
        w_.bp().acpi_rsdp_addr = w_.make_rsdp(2, uint32_t(w_.make_rsdt({uint32_t(srat)})), w_.make_xsdt({srat}));
    }

    std::string describe(const Machine& out, const std::string& line) {
        std::ostringstream s;
        s << std::hex << "image 0x" << out.m.image_size << " output 0x" << out.output << " input 0x" << out.input
          << " limit 0x" << out.m.mem_limit << " cmdline '" << line << "' usable:";
        for (const auto& r : out.m.usable) s << " [0x" << r.start << "+0x" << r.size << ")";
        s << " immovable:";
        for (const auto& r : out.m.immovable) s << " [0x" << r.start << "+0x" << r.size << ")";
        s << " setup_data:";
        for (const auto& r : out.m.setup_data) s << " [0x" << r.start << "+0x" << r.size << ")";
        return s.str();
    }
};

// Forces each possible draw by choosing the RDRAND values, rather than sampling draws and judging
// their spread. That the picks match the oracle for each residue is what shows the choice follows
// the slot numbering.
class AddressChoiceOracle : public PlatformTest {
protected:
    // Builds the machine of (kind, seed) and checks every draw.  Returns the
    // oracle's candidates for further checks.
    std::vector<uint64_t> check_every_draw(Kind kind, uint64_t seed, model::Runs* runs_out = nullptr,
                                           model::Machine* machine_out = nullptr) {
        // Moves the world's own structures between two places below 4 GiB and one at 11 GiB, so
        // they fall into different parts of the memory map.
        uint64_t arena = seed % 3 == 0 ? 0x7E000000 : seed % 3 == 1 ? 0x9C000000 : 0x2C0000000;
        new_world(arena);
        // RDRAND without a time stamp counter: the scripted value is then the one input to the mix
        // that changes between draws.
        testing_support::script_cpu(true, false);
        Machine mc = Generator(world(), seed * 7919 + int(kind), kind).build();
        SCOPED_TRACE(mc.description);
        model::Runs runs = model::candidates(mc.m);
        if (runs_out) *runs_out = runs;
        if (machine_out) *machine_out = mc.m;

        u64 output, virt;
        // pick_load_addresses updates output and virt in place and fills load_choice, so these are
        // set anew, along with the heap, before each run. Otherwise a run would start from the
        // previous result.
        auto run = [&] {
            load_choice = {};
            boot_heap_setup();
            output = mc.output;
            virt = 0x1000000;
            pick_load_addresses(reinterpret_cast<const void*>(mc.input), &output, mc.m.image_size, &virt);
        };

        // One run shows the runs the routine found: the oracle's, in order.
        run();
        EXPECT_EQ(load_choice.mem_limit, mc.m.mem_limit);
        std::vector<std::pair<uint64_t, uint64_t>> got, want;
        for (uint32_t i = 0; i < load_choice.slot_table_count; i++)
            got.push_back({load_choice.slot_table[i].addr, load_choice.slot_table[i].num});
        // Here size is the number of positions in the run, not bytes, and so is compared with num.
        for (const auto& r : runs.runs) want.push_back({r.start, r.size});
        // If the image does not fit between the minimum and the limit, no slots may be offered.
        // With a minimum of 512 MiB and mem=256M this is the case, whatever runs the model lists.
        bool possible = mc.m.minimum + mc.m.image_size <= mc.m.mem_limit;
        if (possible) EXPECT_EQ(got, want);
        EXPECT_EQ(load_choice.slot_total, possible ? runs.candidates.size() : 0);
        // Huge pages held back and a full table both drop positions that are otherwise allowed, so
        // the brute-force set would be larger than the candidates.
        if (possible && mc.m.gb_huge_pages == 0 && runs.runs.size() < 100) {
            std::vector<uint64_t> sorted = runs.candidates;
            std::sort(sorted.begin(), sorted.end());
            sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());   // overlapping regions
            EXPECT_EQ(sorted, model::allowed_positions(mc.m));
        }

        const uint64_t total = possible ? runs.candidates.size() : 0;
        // The image must end within 0x3F000000 bytes of the first offset. For 0x6A00000 the
        // difference 0x38600000 holds 56 whole steps, which makes 57 offsets.
        const uint64_t n = (0x3F000000 - mc.m.image_size) / STEP + 1;
        // The hash covers the boot parameters, so it is taken after the first run, when the record
        // holds what the routine writes into it. An earlier hash might not match the one the later
        // runs mix with.
        const uint64_t h = testing_support::hash_reference(bp());
        if (total == 0) {
            EXPECT_EQ(output, mc.output);
            return runs.candidates;
        }
        // The first RDRAND value for each residue modulo total and n.
        std::vector<uint64_t> for_phys(total, ~0ull), for_virt(n, ~0ull);
        uint64_t missing = total;
        // The physical draw is the fold of h ^ x, modulo total. Trying x = 0, 1, 2 and so on until
        // each residue has been met gives an RDRAND value that leads to each slot; ~0 marks a
        // residue not met yet.
        for (uint64_t x = 0; missing; x++) {
            uint64_t r = boot_random_fold(h ^ x) % total;
            if (for_phys[r] == ~0ull) {
                for_phys[r] = x;
                missing--;
            }
        }
        for (uint64_t v = 0; v < n; v++) for_virt[v] = testing_support::rdrand_value_for(h, v, n);

        uint64_t mismatches = 0;
        std::string first;
        for (uint64_t r = 0; r < total; r++) {
            // The first value feeds the physical draw, the second the virtual one. The virtual
            // slot cycles along with r: for n = 57, r = 60 asks for slot 3, which is 64 MiB.
            testing_support::script_rdrand({for_phys[r], for_virt[r % n]});
            run();
            uint64_t want_virt = (r % n) * STEP + STEP;
            if (output != runs.candidates[r] || virt != want_virt) {
                // Only the first mismatch is described; a single wrong run would otherwise print a
                // message for thousands of draws.
                if (!mismatches++) {
                    std::ostringstream s;
                    s << std::hex << "r " << r << ": output 0x" << output << " want 0x" << runs.candidates[r]
                      << ", virt 0x" << virt << " want 0x" << want_virt;
                    first = s.str();
                }
            }
        }
        EXPECT_EQ(mismatches, 0u) << first;
        return runs.candidates;
    }
};

TEST_F(AddressChoiceOracle, EveryDrawPicksTheOraclesCandidate) {
    for (uint64_t seed = 1; seed <= 30; seed++) check_every_draw(Kind::general, seed);
}

TEST_F(AddressChoiceOracle, EveryDrawOverAnEfiMap) {
    for (uint64_t seed = 1; seed <= 20; seed++) check_every_draw(Kind::efi, seed);
}

TEST_F(AddressChoiceOracle, SlotTableLimit) {
    for (uint64_t seed = 1; seed <= 3; seed++) {
        model::Runs runs;
        check_every_draw(Kind::crowded, seed, &runs);
        EXPECT_EQ(runs.runs.size(), 100u);
        // load_choice still holds the result of the last run, so this checks the routine's own
        // count as well as the model's.
        EXPECT_EQ(load_choice.slot_table_count, 100u);
    }
}

TEST_F(AddressChoiceOracle, MemoryBeyond64TiBWithFiveLevels) {
    for (uint64_t seed = 1; seed <= 3; seed++) {
        auto c = check_every_draw(Kind::five_level, seed);
        // Only the extra region lies this high, so a hit shows that the limit of 2^52 was really
        // in force.
        EXPECT_TRUE(std::any_of(c.begin(), c.end(), [](uint64_t a) { return a >= 1ull << 47; })) << seed;
    }
}

// On disjoint layouts the candidates are exactly the allowed positions, so
// the uniform draw over slots is uniform over the allowed placements.
TEST_F(AddressChoiceOracle, SimpleLayoutsMatchTheBruteForceSet) {
    int compared = 0;
    for (uint64_t seed = 1; seed <= 40; seed++) {
        model::Runs runs;
        model::Machine m;
        auto c = check_every_draw(Kind::simple, seed, &runs, &m);
        // A full table or an image that cannot fit makes the two lists differ for good reason, so
        // such seeds are left out.
        if (runs.runs.size() >= 100 || m.minimum + m.image_size > m.mem_limit) continue;
        compared++;
        // Compared without sorting or removing duplicates: on disjoint regions the candidates must
        // already be ascending and distinct, which is stricter than the check inside
        // check_every_draw.
        EXPECT_EQ(c, model::allowed_positions(m)) << "seed " << seed;
    }
    // Keeps the test from passing merely because most seeds were skipped.
    EXPECT_GE(compared, 30);
}

TEST_F(AddressChoiceOracle, EveryVirtualOffset) {
    // The last size is the largest that fits: n is 1, and 16 MiB + 0x3F000000 ends exactly at
    // 0x40000000.
    for (uint64_t image : {0x6A00000ull, 0x200000ull, 0x1000000ull, 0x1200000ull, 0x3EE00000ull, 0x3F000000ull}) {
        new_world();
        testing_support::script_cpu(true, false);
        boot_heap_setup();
        // The flag is part of the hashed record, so it is set before the hash is taken; otherwise
        // the values computed from h would not lead to the wanted slots.
        bp().hdr.loadflags |= BOOT_LF_RANDOMIZED;
        const uint64_t h = testing_support::hash_reference(bp());
        const uint64_t n = (0x3F000000 - image) / STEP + 1;
        if (image == 0x6A00000) EXPECT_EQ(n, 57u);
        std::vector<uint64_t> seen;
        for (uint64_t v = 0; v < n; v++) {
            load_choice = {};
            testing_support::script_rdrand({testing_support::rdrand_value_for(h, v, n)});   // no memory: one draw
            u64 output = 0x1000000, virt = 0;
            pick_load_addresses(reinterpret_cast<const void*>(output), &output, image, &virt);
            seen.push_back(virt);
            EXPECT_LE(virt + image, 0x40000000u);
        }
        std::vector<uint64_t> want;
        for (uint64_t v = 0; v < n; v++) want.push_back(STEP + v * STEP);
        // Equality in order shows that draw v gives offset 16 MiB + v * 16 MiB, so each offset is
        // reached by exactly one residue.
        EXPECT_EQ(seen, want) << std::hex << image;
    }
}

}  // namespace
