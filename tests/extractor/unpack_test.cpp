/*
 * Unpacks a probe ELF that payload::build packs in memory, and compares the result with the ELF's
 * own bytes. The suite builds elf_bytes, probe and elf_file once and its tests share them. Each
 * run sets current_payload first, because unpack_kernel_image is passed only the output address,
 * the target base and the error callback. Failures take two roads: decompression errors reach
 * record_error and return UNPACK_FAILED, while ELF and relocation errors print on the serial line
 * and halt.
 */
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "extractor/boot_heap.h"
#include "extractor/unpack.h"
#include "host/extractor_fixture.h"
#include "payload/payload.h"

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

using testing_support::ExtractorTest;

namespace {

constexpr u64 MiB2 = 1ull << 21;

// A file that cannot be opened yields an empty vector, not an error, so callers have to notice
// that themselves.
std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A 2 MiB-aligned output buffer, as the callers of the unpack routine give.
struct Buffer {
    u8* data;
    size_t size;
    // Rounds up to whole 2 MiB units, so 0x200001 bytes become 0x400000. The nonzero fill makes
    // bytes that were never written differ from expected zeros.
    explicit Buffer(size_t n, u8 fill = 0xA5) : size((n + MiB2 - 1) & ~(MiB2 - 1)) {
        data = static_cast<u8*>(std::aligned_alloc(MiB2, size));
        std::memset(data, fill, size);
    }
    ~Buffer() { std::free(data); }
    u64 addr() const { return reinterpret_cast<u64>(data); }
};

// The callback is a plain function without a context argument, so it records into this shared
// list, which has to be cleared between cases.
std::vector<std::string> messages;
void record_error(const char* m) { messages.emplace_back(m); }

// The serial text of boot_error(message).
std::string halt_text(std::string m) {
    std::string crlf;
    for (char c : m) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    return "\r\n\r\n" + crlf + "\r\n\r\n -- System halted";
}

// The result borrows the packed bytes, so b must outlive every unpack that uses it.
packed_payload payload_of(const payload::Built& b) {
    return {b.packed.data(), b.packed_kernel_size, b.unpacked_kernel_size, b.kernel_bss_offset,
            b.kernel_mem_size};
}

class Unpack : public ExtractorTest {
protected:
    void SetUp() override {
        ExtractorTest::SetUp();
        messages.clear();
        testing_support::serial_on();
    }
    // Repeats the preparation of SetUp for tests that loop over cases, so that text or heap state
    // from one case cannot leak into the next.
    void reset_case() {
        testing_support::reset_extractor_state();
        messages.clear();
        testing_support::serial_on();
    }
    // A live count of 0 means that each allocation was released, on failure paths too. The next
    // pointer may be 0 or back at the heap's start.
    void expect_heap_rewound() {
        EXPECT_EQ(boot_heap_state.heap_live_count, 0);
        EXPECT_TRUE(boot_heap_state.heap_next == 0 || boot_heap_state.heap_next == boot_heap_state.heap_start);
    }
};

class ProbeUnpack : public Unpack {
protected:
    // Runs once for the suite, since packing the probe does not depend on the test. Tests must
    // treat the shared objects as read-only.
    static void SetUpTestSuite() {
        elf_bytes = new std::vector<uint8_t>(read_file(TAVIK_PROBE_ELF));
        std::string err;
        probe = new payload::Built;
        ASSERT_TRUE(payload::build(*elf_bytes, payload::Breakage::none, 3, probe, &err)) << err;
        elf_file = new elf::File(*elf::File::parse(*elf_bytes, &err));
    }
    static void TearDownTestSuite() {
        delete elf_bytes;
        delete probe;
        delete elf_file;
    }
    // Either size can be the larger: the unpacked content carries the relocation list, while the
    // memory size covers the zero-initialised area.
    static size_t buffer_bytes() {
        return std::max(probe->unpacked_kernel_size, probe->kernel_mem_size);
    }

    // Every placed byte equals the ELF's, except relocation sites, which
    // hold the ELF's value moved by delta.
    void expect_placed(const u8* out, u64 delta) {
        std::map<u64, int> sites;  // offset from the kernel's first byte -> kind
        // A relocation word is the low half of a link address, so subtracting the low half of the
        // base leaves the offset. The sign of the kind marks the inverse sites.
        for (u32 s : probe->relocs.r32) sites[u64(s) - u32(payload::kernel_virt_base)] = 32;
        for (u32 s : probe->relocs.inv32) sites[u64(s) - u32(payload::kernel_virt_base)] = -32;
        for (u32 s : probe->relocs.r64) sites[u64(s) - u32(payload::kernel_virt_base)] = 64;
        // Without this, a probe that lost its relocations would pass without testing any.
        ASSERT_FALSE(sites.empty());
        std::vector<u8> want(buffer_bytes(), 0);
        std::vector<bool> placed(want.size(), false);
        for (const auto& ph : elf_file->phdrs()) {
            if (ph.type != elf::PT_LOAD) continue;
            u64 dest = ph.paddr - payload::kernel_phys_base;
            std::memcpy(want.data() + dest, elf_bytes->data() + ph.offset, ph.filesz);
            // Only file-backed bytes are compared; gaps and the zero-initialised area stay
            // unmarked.
            for (u64 i = 0; i < ph.filesz; i++) placed[dest + i] = true;
        }
        // Runs after all segments are copied, because each site adjusts the value that the file
        // placed there.
        for (const auto& [off, kind] : sites) {
            if (kind == 64) {
                u64 v;
                std::memcpy(&v, &want[off], 8);
                v += delta;
                std::memcpy(&want[off], &v, 8);
            } else {
                u32 v;
                std::memcpy(&v, &want[off], 4);
                // Arithmetic is modulo 2^32. With a delta of 0x200000, an inverse site holding
                // 0x10 becomes 0xFFE00010.
                v = kind == 32 ? v + u32(delta) : v - u32(delta);
                std::memcpy(&want[off], &v, 4);
            }
        }
        size_t mismatches = 0;
        for (size_t i = 0; i < want.size(); i++)
            if (placed[i] && out[i] != want[i] && mismatches++ < 5)
                ADD_FAILURE() << "byte " << std::hex << i << ": " << int(out[i]) << " != " << int(want[i]);
        EXPECT_EQ(mismatches, 0u);
    }

    static std::vector<uint8_t>* elf_bytes;
    static payload::Built* probe;
    static elf::File* elf_file;
};
std::vector<uint8_t>* ProbeUnpack::elf_bytes;
payload::Built* ProbeUnpack::probe;
elf::File* ProbeUnpack::elf_file;

TEST_F(ProbeUnpack, PackedProbeHasTheFrameShape) {
    ZSTD_frameHeader fh;
    ASSERT_EQ(ZSTD_getFrameHeader(&fh, probe->packed.data(), probe->packed.size()), 0u);
    EXPECT_EQ(fh.windowSize, 1ull << 27);
    EXPECT_EQ(fh.checksumFlag, 1u);
    // The frame does not state its content size, so the four bytes after it carry that number.
    EXPECT_EQ(fh.frameContentSize, ZSTD_CONTENTSIZE_UNKNOWN);
    u32 trailer;
    std::memcpy(&trailer, probe->packed.data() + probe->packed.size() - 4, 4);
    EXPECT_EQ(trailer, probe->unpacked_kernel_size);
    EXPECT_FALSE(probe->relocs.r32.empty());
    EXPECT_FALSE(probe->relocs.inv32.empty());
    EXPECT_FALSE(probe->relocs.r64.empty());
}

TEST_F(ProbeUnpack, BuildToolWroteTheSameValues) {
    auto values = read_file(std::string(TAVIK_PROBE_PACK_DIR) + "/probe-none.values");
    std::string text(values.begin(), values.end());
    char line[128];
    std::snprintf(line, sizeof line, "unpacked_kernel_size=0x%x\nkernel_bss_offset=0x%x\nkernel_mem_size=0x%x\n",
                  probe->unpacked_kernel_size, probe->kernel_bss_offset, probe->kernel_mem_size);
    // The three lines must appear together and in this order, not merely somewhere in the text.
    EXPECT_NE(text.find(line), std::string::npos) << text;
    auto content = read_file(std::string(TAVIK_PROBE_PACK_DIR) + "/probe-none.content");
    EXPECT_EQ(content, probe->content);
}

// The boot road's geometry: the packed kernel sits at the end of the same
// buffer the kernel is unpacked into.
TEST_F(ProbeUnpack, InPlaceGeometryWithoutMove) {
    // Adding both sizes keeps the packed bytes above the kernel's area, so output within that area
    // cannot overwrite input still to be read.
    size_t total = buffer_bytes() + probe->packed.size();
    Buffer buf(total);
    u8* packed_at = buf.data + buf.size - probe->packed.size();
    std::memcpy(packed_at, probe->packed.data(), probe->packed.size());
    packed_payload p = payload_of(*probe);
    p.packed_kernel = packed_at;
    testing_support::current_payload = p;
    u64 entry = unpack_kernel_image(buf.addr(), kernel_phys_base, record_error);
    EXPECT_EQ(entry, probe->entry_offset);
    EXPECT_TRUE(messages.empty());
    expect_placed(buf.data, 0);
    expect_heap_rewound();
    EXPECT_EQ(testing_support::serial_text(), "");
}

TEST_F(ProbeUnpack, RandomTwoMegabyteDeltas) {
    // The fixed seed gives the same deltas on each run, so a failure can be repeated.
    std::mt19937_64 rng(2026);
    std::vector<u64> deltas = {MiB2, 511 * MiB2};
    for (int i = 0; i < 4; i++) deltas.push_back((rng() % 480 + 1) * MiB2);
    // Wraps as unsigned, so adding it to the base moves the kernel down by 16 MiB.
    deltas.push_back(u64(-8) * MiB2);  // moved down
    for (u64 delta : deltas) {
        SCOPED_TRACE(delta);
        Buffer buf(buffer_bytes());
        testing_support::current_payload = payload_of(*probe);
        // The output address and the target base are independent: the bytes land in buf, while
        // relocations are computed for the base plus delta.
        u64 entry = unpack_kernel_image(buf.addr(), kernel_phys_base + delta, record_error);
        EXPECT_EQ(entry, probe->entry_offset);
        expect_placed(buf.data, delta);
        expect_heap_rewound();
    }
}

TEST_F(ProbeUnpack, SetsUpTheHeapWhenNobodyDid) {
    Buffer buf(buffer_bytes());
    testing_support::current_payload = payload_of(*probe);
    // Proves that the heap is still unset, so the values checked below come from the unpack call
    // itself.
    ASSERT_EQ(boot_heap_state.heap_start, 0u);
    unpack_kernel_image(buf.addr(), kernel_phys_base, record_error);
    EXPECT_EQ(boot_heap_state.heap_start, reinterpret_cast<uptr>(boot_heap));
    EXPECT_EQ(boot_heap_state.heap_end, reinterpret_cast<uptr>(boot_heap) + BOOT_HEAP_SIZE);
}

struct BrokenCase {
    payload::Breakage kind;
    std::set<std::string> texts;  // the one message it yields (two where either is right)
    // True when the message comes through the callback with UNPACK_FAILED, false when it is
    // printed and the machine halts.
    bool via_callback;
};

TEST_F(ProbeUnpack, EachBrokenPayloadYieldsItsMessage) {
    using B = payload::Breakage;
    const std::string corrupt = "ZSTD-compressed data is corrupt";
    const BrokenCase cases[] = {
        {B::bad_magic, {"Input is not in the ZSTD format (wrong magic bytes)"}, true},
        {B::flip_frame_byte, {corrupt, "ZSTD-compressed data is probably corrupt"}, true},
        {B::oversize_content, {corrupt}, true},
        {B::short_content, {corrupt}, true},
        {B::non_elf, {"Kernel is not a valid ELF file"}, false},
        {B::reloc32_out_of_range, {"32-bit relocation outside of kernel!\n"}, false},
        {B::reloc_inv32_out_of_range, {"inverse 32-bit relocation outside of kernel!\n"}, false},
        {B::reloc64_out_of_range, {"64-bit relocation outside of kernel!\n"}, false},
        {B::segment_align, {"Alignment of LOAD segment isn't multiple of 2MB"}, false},
        {B::entry_outside, {"Kernel is not a valid ELF file"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(payload::breakage_name(c.kind));
        reset_case();
        payload::Built broken;
        std::string err;
        ASSERT_TRUE(payload::build(*elf_bytes, c.kind, 3, &broken, &err)) << err;
        // Sized from the broken build, whose sizes may differ from those of the intact probe.
        Buffer buf(std::max(broken.unpacked_kernel_size, broken.kernel_mem_size));
        testing_support::current_payload = payload_of(broken);
        // The base has to move, here by 12 MiB, because relocations are not walked at the link
        // base and the out-of-range cases would go unnoticed.
        u64 moved = kernel_phys_base + 6 * MiB2;
        if (c.via_callback) {
            EXPECT_EQ(unpack_kernel_image(buf.addr(), moved, record_error), UNPACK_FAILED);
            ASSERT_EQ(messages.size(), 1u);
            EXPECT_TRUE(c.texts.count(messages[0])) << messages[0];
            EXPECT_EQ(testing_support::serial_text(), "");  // the callback alone reports
            expect_heap_rewound();
        } else {
            // The halt leaves the unpack routine midway, so the heap is not expected to be rewound
            // here.
            EXPECT_THROW(unpack_kernel_image(buf.addr(), moved, record_error), fake_hw::Halted);
            EXPECT_TRUE(messages.empty());
            std::string printed = testing_support::serial_text();
            bool matched = false;
            for (const auto& t : c.texts) matched |= printed == halt_text(t);
            EXPECT_TRUE(matched) << printed;
        }
    }
}

// The packs the build made with mkpayload --break give the same results.
TEST_F(ProbeUnpack, BuildTimeBrokenPacksMatch) {
    auto packed = read_file(std::string(TAVIK_PROBE_PACK_DIR) + "/probe-bad-magic.pack");
    ASSERT_FALSE(packed.empty());
    Buffer buf(buffer_bytes());
    // Only the packed bytes come from the build's file; the other sizes are those of the intact
    // probe.
    testing_support::current_payload = {packed.data(), u32(packed.size()), probe->unpacked_kernel_size,
                                        probe->kernel_bss_offset, probe->kernel_mem_size};
    EXPECT_EQ(unpack_kernel_image(buf.addr(), kernel_phys_base, record_error), UNPACK_FAILED);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], "Input is not in the ZSTD format (wrong magic bytes)");
}

}  // namespace
