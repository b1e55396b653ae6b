// The ELF and relocation stages on small hand-made kernels, where each
// fixture shows one edge: overlapping moves, empty runs, range limits and
// headers that point outside the unpacked bytes.
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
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
constexpr u64 VIRT = kernel_virt_base;

struct Seg {
    u32 type;
    u64 offset, paddr, filesz, align;
};

// An ELF header, its program headers at 64, and room up to `size` bytes.
// Without segments of its own it gets one PT_LOAD that places the whole
// file where it already lies, so that the entry lands in placed bytes.
struct Kernel {
    std::vector<u8> bytes;
    u64 entry = kernel_phys_base + 0x40;
    std::vector<Seg> segs;
    bool whole_file_segment = true;
    u16 phnum_override = 0;
    u64 phoff = 64;

    explicit Kernel(size_t size) : bytes(size) {
        for (size_t i = 0; i < size; i++) bytes[i] = u8(i * 13 + 5);
    }
    template <typename T>
    void put(size_t at, T v) { std::memcpy(&bytes[at], &v, sizeof v); }
    template <typename T>
    T get(size_t at) const {
        T v;
        std::memcpy(&v, &bytes[at], sizeof v);
        return v;
    }
    std::vector<u8> content(const std::vector<u8>& relocs) {
        if (segs.empty() && whole_file_segment) segs = {{1, 0, kernel_phys_base, bytes.size(), MiB2}};
        std::memset(bytes.data(), 0, 64);
        std::memcpy(bytes.data(), "\x7f" "ELF\x02\x01\x01", 7);
        put<u16>(0x10, 2);
        put<u16>(0x12, 62);
        put<u64>(0x18, entry);
        put<u64>(0x20, phoff);
        put<u16>(0x36, 56);
        put<u16>(0x38, phnum_override ? phnum_override : u16(segs.size()));
        for (size_t i = 0; i < segs.size(); i++) {
            size_t at = phoff + i * 56;
            put<u32>(at, segs[i].type);
            put<u32>(at + 4, 7);
            put<u64>(at + 8, segs[i].offset);
            put<u64>(at + 16, segs[i].paddr + (VIRT - kernel_phys_base));
            put<u64>(at + 24, segs[i].paddr);
            put<u64>(at + 32, segs[i].filesz);
            put<u64>(at + 40, segs[i].filesz);
            put<u64>(at + 48, segs[i].align);
        }
        std::vector<u8> c = bytes;
        c.insert(c.end(), relocs.begin(), relocs.end());
        return c;
    }
};

std::vector<u8> words(std::initializer_list<u32> w) {
    std::vector<u8> v;
    for (u32 x : w)
        for (int i = 0; i < 4; i++) v.push_back(u8(x >> (8 * i)));
    return v;
}

u32 site(u64 offset) { return u32(VIRT + offset); }

std::vector<std::string> messages;
void record_error(const char* m) { messages.emplace_back(m); }

class UnpackElf : public ExtractorTest {
protected:
    std::vector<u8> packed;
    u8* out = nullptr;
    size_t out_size = 0;

    void SetUp() override {
        ExtractorTest::SetUp();
        messages.clear();
        testing_support::serial_on();
    }
    void TearDown() override { release(); }

    // Packs content; the kernel's footprint is mem_size with its
    // zero-initialised area at bss_offset.  With guard_below the page just
    // below the buffer is inaccessible, so that one read below it faults.
    void use(const std::vector<u8>& content, u32 bss_offset, u32 mem_size, bool guard_below = false) {
        packed = payload::compress_frame(content, 1);
        u32 n = u32(content.size());
        for (int i = 0; i < 4; i++) packed.push_back(u8(n >> (8 * i)));
        testing_support::current_payload = {packed.data(), u32(packed.size()), n, bss_offset, mem_size};
        out_size = (std::max<size_t>(n, mem_size) + MiB2 - 1) & ~(MiB2 - 1);
        if (guard_below) {
            mapping_size = out_size + 2 * MiB2;
            mapping = mmap(nullptr, mapping_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            ASSERT_NE(mapping, MAP_FAILED);
            out = reinterpret_cast<u8*>((reinterpret_cast<uintptr_t>(mapping) + MiB2) & ~(MiB2 - 1));
            ASSERT_EQ(mprotect(out - 4096, 4096, PROT_NONE), 0);
        } else {
            out = static_cast<u8*>(std::aligned_alloc(MiB2, out_size));
        }
        std::memset(out, 0xEE, out_size);
    }
    void release() {
        if (mapping) munmap(mapping, mapping_size);
        else std::free(out);
        mapping = nullptr;
        out = nullptr;
    }
    void* mapping = nullptr;
    size_t mapping_size = 0;
    u64 run(u64 delta) { return unpack_kernel_image(reinterpret_cast<u64>(out), kernel_phys_base + delta, record_error); }
    std::string halt_text(const std::string& m) {
        std::string crlf;
        for (char c : m) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
        return "\r\n\r\n" + crlf + "\r\n\r\n -- System halted";
    }
    template <typename T>
    T at(size_t off) const {
        T v;
        std::memcpy(&v, out + off, sizeof v);
        return v;
    }
};

// The entry must lie in bytes that a PT_LOAD placed: anything else would be
// a jump into garbage.  Without program headers nothing is placed at all.
TEST_F(UnpackElf, EntryOutsideThePlacedSegmentsIsNotValidElf) {
    struct Case {
        const char* what;
        u64 entry;
        bool placed;
    };
    // One segment placing 0x800 bytes at offset 0x1000 of the kernel.
    const Case cases[] = {
        {"first placed byte", kernel_phys_base + 0x1000, true},
        {"last placed byte", kernel_phys_base + 0x17FF, true},
        {"one past the placed bytes", kernel_phys_base + 0x1800, false},
        {"below the segment", kernel_phys_base + 0xFFF, false},
        {"the virtual address", VIRT + 0x1000, false},
        {"zero", 0, false},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.what);
        testing_support::reset_extractor_state();
        testing_support::serial_on();
        Kernel k(0x3000);
        k.segs = {{1, 0x1000, kernel_phys_base + 0x1000, 0x800, MiB2}};
        k.entry = cs.entry;
        auto c = k.content(words({0, 0, 0}));
        std::free(out);
        use(c, 0x2000, 0x3000);
        if (cs.placed) {
            EXPECT_EQ(run(0), cs.entry - kernel_phys_base);
        } else {
            EXPECT_THROW(run(0), fake_hw::Halted);
            EXPECT_EQ(testing_support::serial_text(), halt_text("Kernel is not a valid ELF file"));
        }
    }
}

TEST_F(UnpackElf, NoProgramHeadersLeaveTheEntryUnplaced) {
    Kernel k(0x2000);
    k.whole_file_segment = false;
    auto c = k.content(words({0, 0, 0}));
    use(c, 0x1000, 0x2000);
    EXPECT_THROW(run(0), fake_hw::Halted);
    EXPECT_EQ(testing_support::serial_text(), halt_text("Kernel is not a valid ELF file"));
    EXPECT_EQ(std::memcmp(out, c.data(), c.size()), 0);
}

TEST_F(UnpackElf, OtherHeadersAreIgnoredWhateverTheirAlignment) {
    Kernel k(0x3000);
    k.segs = {{4 /* PT_NOTE */, 0x100, kernel_phys_base + 0x10, 0x10, 0x1000},
              {1, 0x1000, kernel_phys_base + 0x1000, 0x800, 0 /* 0 passes */}};
    k.entry = kernel_phys_base + 0x1040;
    auto c = k.content(words({0, 0, 0}));
    use(c, 0x2000, 0x3000);
    EXPECT_EQ(run(0), 0x1040u);
    EXPECT_EQ(std::memcmp(out + 0x1000, c.data() + 0x1000, 0x800), 0);
}

TEST_F(UnpackElf, OverlappingMovesDownAndUp) {
    struct Case {
        u64 offset, dest, len;
    };
    const Case cases[] = {{0x1000, 0x800, 0x1000}, {0x100, 0x200, 0x1000}, {0x1000, 0x1001, 0x333}};
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.dest);
        Kernel k(0x4000);
        k.segs = {{1, cs.offset, kernel_phys_base + cs.dest, cs.len, MiB2}};
        k.entry = kernel_phys_base + cs.dest;
        auto c = k.content(words({0, 0, 0}));
        std::free(out);
        use(c, 0x3000, 0x4000);
        run(0);
        EXPECT_EQ(std::memcmp(out + cs.dest, c.data() + cs.offset, cs.len), 0);
    }
}

TEST_F(UnpackElf, RelocationRunsIncludingEmptyOnes) {
    Kernel k(0x3000);
    k.put<u32>(0x1000, 0x81001234);            // a 32-bit site
    k.put<u32>(0x1010, 0x10);                  // an inverse site
    k.put<u64>(0x1020, 0xFFFFFFFF81002000ull); // a 64-bit site
    struct Case {
        std::vector<u8> list;
        bool r32, inv, r64;
    };
    const Case cases[] = {
        {words({0, site(0x1020), 0, site(0x1010), 0, site(0x1000)}), true, true, true},
        {words({0, site(0x1020), 0, 0}), false, false, true},           // 32 and inverse runs empty
        {words({0, 0, site(0x1010), 0, site(0x1000)}), true, true, false},  // 64 run empty
        {words({0, 0, 0}), false, false, false},
    };
    const u64 delta = 5 * MiB2;
    for (const auto& cs : cases) {
        Kernel kk = k;
        auto c = kk.content(cs.list);
        std::free(out);
        use(c, 0x2000, 0x3000);
        run(delta);
        EXPECT_EQ(at<u32>(0x1000), cs.r32 ? 0x81001234u + u32(delta) : 0x81001234u);
        EXPECT_EQ(at<u32>(0x1010), cs.inv ? 0x10u - u32(delta) : 0x10u);
        EXPECT_EQ(at<u64>(0x1020), cs.r64 ? 0xFFFFFFFF81002000ull + delta : 0xFFFFFFFF81002000ull);
    }
}

TEST_F(UnpackElf, NoRelocationIsReadWhenTheBaseDidNotMove) {
    Kernel k(0x2000);
    // Garbage where the list should be: harmless unless it is walked.
    auto c = k.content(words({0x7FFFFFFF, 0x7FFFFFFF}));
    use(c, 0x1000, 0x2000);
    EXPECT_EQ(run(0), 0x40u);
    EXPECT_EQ(testing_support::serial_text(), "");
}

TEST_F(UnpackElf, TargetRangeIsInclusiveOfTheZeroInitialisedStart) {
    const u32 bss = 0x1800;
    struct Case {
        int run;        // 0: 32-bit, 1: inverse, 2: 64-bit
        s64 target;     // offset from the buffer start
        const char* message;  // nullptr = accepted
    };
    const char* m32 = "32-bit relocation outside of kernel!\n";
    const char* minv = "inverse 32-bit relocation outside of kernel!\n";
    const char* m64 = "64-bit relocation outside of kernel!\n";
    const Case cases[] = {
        {0, bss, nullptr}, {0, bss + 1, m32}, {0, -1, m32},   {0, 0, nullptr},
        {1, bss, nullptr}, {1, bss + 1, minv}, {1, -1, minv},
        {2, bss, nullptr}, {2, bss + 1, m64}, {2, -1, m64},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.run * 100000 + cs.target);
        testing_support::reset_extractor_state();
        testing_support::serial_on();
        Kernel k(0x2000);
        u32 w = site(u64(cs.target));
        std::vector<u8> list = cs.run == 0 ? words({0, 0, 0, w}) : cs.run == 1 ? words({0, 0, w, 0}) : words({0, w, 0, 0});
        auto c = k.content(list);
        std::free(out);
        use(c, bss, 0x2000);
        if (cs.message) {
            EXPECT_THROW(run(MiB2), fake_hw::Halted);
            EXPECT_EQ(testing_support::serial_text(), halt_text(cs.message));
        } else {
            EXPECT_NO_THROW(run(MiB2));
        }
    }
}

TEST_F(UnpackElf, EarlierEntriesAreAppliedBeforeABadOneHalts) {
    Kernel k(0x2000);
    k.put<u32>(0x100, 0x81000000);
    // Walked backwards: the good entry (last word) comes first.
    auto c = k.content(words({0, 0, 0, site(0x1FFFFF), site(0x100)}));
    use(c, 0x1000, 0x2000);
    EXPECT_THROW(run(MiB2), fake_hw::Halted);
    EXPECT_EQ(at<u32>(0x100), 0x81000000u + u32(MiB2));
}

// A list that lacks zero words, where every word the walk meets, the
// placed segment's bytes below the list included, is a target inside the
// kernel: nothing but the buffer's start ends the walk, with the message of
// the run it is in.  The lowest word is applied before that: it targets
// LOWEST, as does the segment's source word it was copied from, so LOWEST
// moves twice.  The page below the buffer is inaccessible: one read beyond
// the start would fault.
TEST_F(UnpackElf, WalkEndsAtTheBufferStartWithItsRunMessage) {
    constexpr u32 SCRATCH = 0x3000, LOWEST = 0x3100;
    struct Case {
        int zero_words;  // in the list: the run that reaches the start
        const char* message;
        s64 change;  // of one relocation at LOWEST (64 bits wide in the 64-bit run)
    };
    const Case cases[] = {
        {0, "32-bit relocation outside of kernel!\n", s64(MiB2)},
        {1, "inverse 32-bit relocation outside of kernel!\n", -s64(MiB2)},
        {2, "64-bit relocation outside of kernel!\n", s64(MiB2)},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.zero_words);
        testing_support::reset_extractor_state();
        testing_support::serial_on();
        // The segment at file offset 0x1000 is placed over the headers at 0.
        Kernel k(0x2000);
        k.segs = {{1, 0x1000, kernel_phys_base, 0x1000, MiB2}};
        for (u32 at = 0x1000; at < 0x2000; at += 4) k.put<u32>(at, site(SCRATCH));
        k.put<u32>(0x1000, site(LOWEST));
        std::vector<u8> list(4 * cs.zero_words, 0);
        const auto sites = words({site(SCRATCH), site(SCRATCH), site(SCRATCH), site(SCRATCH)});
        list.insert(list.end(), sites.begin(), sites.end());
        auto c = k.content(list);
        release();
        use(c, 0x3800, 0x4000, true);
        EXPECT_THROW(run(MiB2), fake_hw::Halted);
        EXPECT_EQ(testing_support::serial_text(), halt_text(cs.message));
        if (cs.zero_words == 2)
            EXPECT_EQ(at<u64>(LOWEST), 0xEEEEEEEEEEEEEEEEull + 2 * u64(cs.change));
        else
            EXPECT_EQ(at<u32>(LOWEST), u32(0xEEEEEEEEu + 2 * u32(cs.change)));
    }
}

// Headers that point outside the unpacked bytes or the output buffer are
// refused before anything is copied.
TEST_F(UnpackElf, HeadersOutsideTheImageAreNotValidElf) {
    struct Case {
        const char* what;
        u64 phoff;
        u16 phnum;
        Seg seg;
    };
    const Case cases[] = {
        {"phoff past end", 0x10000, 1, {1, 0x100, kernel_phys_base, 0x10, MiB2}},
        {"phoff wraps", ~0ull - 10, 1, {1, 0x100, kernel_phys_base, 0x10, MiB2}},
        {"table past end", 64, 200, {1, 0x100, kernel_phys_base, 0x10, MiB2}},
        {"offset past end", 64, 1, {1, 0x5000, kernel_phys_base, 0x10, MiB2}},
        {"filesz past end", 64, 1, {1, 0x100, kernel_phys_base, 0x4000, MiB2}},
        {"filesz wraps", 64, 1, {1, 0x100, kernel_phys_base, ~0ull - 0x80, MiB2}},
        {"below the base", 64, 1, {1, 0x100, kernel_phys_base - 0x1000, 0x10, MiB2}},
        {"beyond the buffer", 64, 1, {1, 0x100, kernel_phys_base + MiB2 - 8, 0x10, MiB2}},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.what);
        testing_support::reset_extractor_state();
        testing_support::serial_on();
        Kernel k(0x2000);
        k.phoff = cs.phoff < 0x2000 ? cs.phoff : 64;
        k.segs = {cs.seg};
        k.phnum_override = cs.phnum;
        auto c = k.content(words({0, 0, 0}));
        if (cs.phoff >= 0x2000) std::memcpy(&c[0x20], &cs.phoff, 8);
        std::free(out);
        use(c, 0x1000, 0x2000);
        EXPECT_THROW(run(0), fake_hw::Halted);
        EXPECT_EQ(testing_support::serial_text(), halt_text("Kernel is not a valid ELF file"));
    }
}

TEST_F(UnpackElf, ProgramHeaderTableTooLargeForTheHeap) {
    Kernel k(64 + 0xFFFF * 56 + 64);
    k.phnum_override = 0xFFFF;
    auto c = k.content(words({0, 0, 0}));
    use(c, 0x1000, 0x2000);
    EXPECT_THROW(run(0), fake_hw::Halted);
    EXPECT_EQ(testing_support::serial_text(), halt_text("Failed to allocate space for phdrs"));
}

TEST_F(UnpackElf, ShortImageIsNotValidElf) {
    std::vector<u8> c(40, 0);
    std::memcpy(c.data(), "\x7f" "ELF", 4);
    use(c, 0x10, 0x1000);
    EXPECT_THROW(run(0), fake_hw::Halted);
    EXPECT_EQ(testing_support::serial_text(), halt_text("Kernel is not a valid ELF file"));
}

TEST_F(UnpackElf, ContextAllocationFailureGoesToTheCallback) {
    Kernel k(0x1000);
    use(k.content(words({0, 0, 0})), 0x800, 0x1000);
    boot_heap_setup();
    void* hog = heap_alloc(BOOT_HEAP_SIZE - ZSTD_DCTX_SIZE);
    ASSERT_NE(hog, nullptr);
    EXPECT_EQ(run(0), UNPACK_FAILED);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], "Out of memory while allocating zstd_dctx");
    EXPECT_EQ(boot_heap_state.heap_live_count, 1);  // only the hog
}

TEST(ZstdErrors, EachCodeMapsToItsText) {
    struct Case {
        int code;
        const char* text;
    };
    const Case cases[] = {
        {64, "ZSTD decompressor ran out of memory"},
        {10, "Input is not in the ZSTD format (wrong magic bytes)"},
        {20, "ZSTD-compressed data is corrupt"},
        {22, "ZSTD-compressed data is corrupt"},
        {70, "ZSTD-compressed data is corrupt"},
        {1, "ZSTD-compressed data is probably corrupt"},
        {14, "ZSTD-compressed data is probably corrupt"},
        {72, "ZSTD-compressed data is probably corrupt"},
        {119, "ZSTD-compressed data is probably corrupt"},
    };
    for (const auto& c : cases) {
        messages.clear();
        EXPECT_EQ(report_zstd_error(size_t(0) - size_t(c.code), record_error), -1);
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0], c.text) << c.code;
    }
}

TEST(ZstdContext, TheBuiltLibraryFitsTheReservedBlock) {
    EXPECT_EQ(ZSTD_estimateDCtxSize(), size_t(ZSTD_DCTX_SIZE));
    // The context and the largest program-header table a kernel has in
    // practice fit the boot heap together.
    EXPECT_LT(ZSTD_DCTX_SIZE + 8 + 64 * 56, BOOT_HEAP_SIZE);
}

}  // namespace
