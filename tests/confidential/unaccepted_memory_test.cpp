// Memory acceptance: the bitmap routines, the EFI stub's table (sized from
// the firmware map, adopted from the firmware, filled from the final map),
// the extractor's lookup and acceptance, the platform switch, and a
// model-based property test of the table across both roads against the
// simulated TDX module and SEV-SNP hypervisor.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "confidential/bitmap.h"
#include "confidential/page_state.h"
#include "confidential/sev.h"
#include "confidential/unaccepted_memory.h"
#include "efi_stub/efi_call.h"
#include "efi_stub/memory_map.h"
#include "efi_stub/messages.h"
#include "extractor/boot_params_ref.h"
#include "extractor/cpu_features.h"
#include "host/extractor_fixture.h"
#include "host/fake_firmware.h"
#include "host/firmware_world.h"
#include "host/hw_fake.h"
#include "host/sev_hypervisor.h"
#include "host/tdx_module.h"

namespace {

constexpr u64 K4 = 0x1000, M = 0x100000, M2 = 0x200000, G = 0x40000000;

// Zeroed bytes that end right before a page nobody may touch (for the
// bitmap routines, which need no alignment).  Fresh anonymous pages are
// zero already, so a bitmap of half a gigabyte costs only the pages a test
// touches.
class Guarded {
public:
    explicit Guarded(size_t len) : len_(len) {
        size_t pages = (len + 4095) / 4096 + 1;
        base_ = static_cast<u8*>(mmap(nullptr, pages * 4096, PROT_READ | PROT_WRITE,
                                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
        total_ = pages * 4096;
        mprotect(base_ + total_ - 4096, 4096, PROT_NONE);
        bytes_ = base_ + total_ - 4096 - len;
    }
    ~Guarded() { munmap(base_, total_); }
    u8* bytes() { return bytes_; }

private:
    u8* base_;
    u8* bytes_;
    size_t len_, total_;
};

// A table's block of exactly its size: the sanitizer's guard zone starts
// right after its last byte (a page guard cannot, the header being 8-byte
// aligned and the bitmap any length).
struct TableBlock {
    explicit TableBlock(size_t len) : bytes(new u8[len]()) {}
    std::unique_ptr<u8[]> bytes;
    efi_unaccepted_memory* table() { return reinterpret_cast<efi_unaccepted_memory*>(bytes.get()); }
};

// ---- Bitmap routines against a bit-by-bit model ----

TEST(Bitmap, RandomOperationsMatchABitByBitModel) {
    std::mt19937_64 rng(7);
    for (u32 bytes : {1u, 3u, 5u, 8u, 9u, 17u, 64u}) {
        Guarded g(bytes);
        u8* map = g.bytes();
        std::vector<bool> model(bytes * 8, false);
        for (int op = 0; op < 400; op++) {
            u32 size = bytes * 8;
            u32 first = rng() % size, count = rng() % (size - first + 1);
            switch (rng() % 4) {
            case 0:
                bitmap_set_range(map, first, count);
                for (u32 i = first; i < first + count; i++) model[i] = true;
                break;
            case 1:
                bitmap_clear_range(map, first, count);
                for (u32 i = first; i < first + count; i++) model[i] = false;
                break;
            default: {
                u32 limit = rng() % (size + 1), start = rng() % (size + 2);
                u32 set = limit, zero = limit;
                for (u32 i = start; i < limit; i++)
                    if (model[i]) { set = i; break; }
                for (u32 i = start; i < limit; i++)
                    if (!model[i]) { zero = i; break; }
                ASSERT_EQ(find_next_set_bit(map, limit, start), set) << bytes << " " << limit << " " << start;
                ASSERT_EQ(find_next_zero_bit(map, limit, start), zero) << bytes << " " << limit << " " << start;
            }
            }
            for (u32 i = 0; i < size; i++) ASSERT_EQ((map[i / 8] >> (i % 8)) & 1, model[i] ? 1 : 0) << i;
        }
    }
}

// A table's bit count reaches 0xFFFFFFFF (table_cover clips there): at the
// top of that range every routine stays inside a bitmap of exactly the
// bytes the count needs, which ends right before a guard page.  Random
// operations on the last bits against a bit-by-bit model of them; bits
// further down stay 0.
TEST(Bitmap, TheTopOfTheBitRangeStaysInsideTheBitmap) {
    constexpr u32 WINDOW = 100;   // the last bits, where the operations act
    std::mt19937_64 rng(5);
    for (u64 size64 : {0xFFFFFFF0ull, 0xFFFFFFF7ull, 0xFFFFFFF8ull, 0xFFFFFFF9ull, 0xFFFFFFFAull, 0xFFFFFFFBull,
                       0xFFFFFFFCull, 0xFFFFFFFDull, 0xFFFFFFFEull, 0xFFFFFFFFull}) {
        SCOPED_TRACE(size64);
        const u32 size = static_cast<u32>(size64), low = size - WINDOW;
        Guarded g((size64 + 7) / 8);
        u8* map = g.bytes();
        std::vector<bool> model(WINDOW, false);
        auto bit_of = [&](u32 i) { return (map[i / 8] >> (i % 8)) & 1; };
        for (int op = 0; op < 300; op++) {
            u32 first = low + static_cast<u32>(rng() % (WINDOW + 1));
            u32 count = static_cast<u32>(rng() % (size - first + 1));
            switch (rng() % 4) {
            case 0:
                bitmap_set_range(map, first, count);
                for (u32 i = first - low; i < first - low + count; i++) model[i] = true;
                break;
            case 1:
                bitmap_clear_range(map, first, count);
                for (u32 i = first - low; i < first - low + count; i++) model[i] = false;
                break;
            default: {
                // A search limit up to the whole count, and a start up to it.
                u32 limit = low + static_cast<u32>(rng() % (WINDOW + 1));
                u32 start = low + static_cast<u32>(rng() % (limit - low + 1));
                u32 set = limit, zero = limit;
                for (u32 i = start; i < limit; i++)
                    if (model[i - low]) { set = i; break; }
                for (u32 i = start; i < limit; i++)
                    if (!model[i - low]) { zero = i; break; }
                ASSERT_EQ(find_next_set_bit(map, limit, start), set) << limit << " " << start;
                ASSERT_EQ(find_next_zero_bit(map, limit, start), zero) << limit << " " << start;
            }
            }
            for (u32 i = 0; i < WINDOW; i++) ASSERT_EQ(bit_of(low + i), model[i] ? 1 : 0) << low + i;
        }
        // The last bit set, then searched from its own index and past it.
        bitmap_set_range(map, size - 1, 1);
        EXPECT_EQ(find_next_set_bit(map, size, size - 1), size - 1);
        EXPECT_EQ(find_next_zero_bit(map, size, size - 1), size);
        EXPECT_EQ(find_next_set_bit(map, size, size), size);
        // Nothing reached the bytes below the window (a search or write
        // that wrapped round would land there).
        for (u32 i = 0; i < 64; i++) ASSERT_EQ(map[i], 0) << i;
        for (u32 b = low / 8 - 64; b < low / 8; b++) ASSERT_EQ(map[b], 0) << b;
    }
}

// ---- The platform switch and the simulators ----

enum class Platform { tdx, snp, none };

class Acceptance : public testing_support::ExtractorTest {
protected:
    fake_hv::Hypervisor hv;
    fake_tdx::Module tdx;
    Platform platform = Platform::none;

    void SetUp() override {
        ExtractorTest::SetUp();
        forget();
    }
    void TearDown() override {
        tdx.uninstall();
        forget();
    }
    static void forget() {
        unaccepted_table_ptr = nullptr;
        tdx_guest = cc_platform_known = 0;
        snp_detected = 0;
        svsm_vmpl = 0;
        sev_status = 0;
    }
    void use(Platform p) {
        platform = p;
        if (p == Platform::tdx) {
            const char id[] = "IntelTDX    ";
            u32 r[3];
            std::memcpy(r, id, 12);
            fake_hw::cpuid_answers[{0x21, 0}] = {0, r[0], r[2], r[1]};
            tdx.install();
        } else if (p == Platform::snp) {
            hv.install();
            fake_hv::cpu_with_sev(51);
            fake_hw::cpuid_answers[{0x8000001F, 0}].ebx |= 1u << 31;   // validation needs no cache eviction
            cpu_features_probed = 0;
            fake_hw::msrs[MSR_SEV_STATUS] = 7;
            hv.default_state = fake_hv::PageState::Shared;   // nothing assigned or validated yet
        }
    }
    bool accepted(u64 page) const {
        return platform == Platform::tdx ? tdx.is_accepted(page, page + K4)
                                         : hv.state(page) == fake_hv::PageState::Validated;
    }
    unsigned double_acceptances() const {
        return platform == Platform::tdx ? tdx.double_acceptances : hv.double_validations;
    }
    // [start, end) accepted as TDX pages of any size, in order.
    std::vector<std::pair<u64, u64>> tdx_ranges() const {
        std::vector<std::pair<u64, u64>> r;
        for (const auto& [s, e] : tdx.accepted) {
            if (!r.empty() && r.back().second == s) r.back().second = e;
            else r.emplace_back(s, e);
        }
        return r;
    }
};

TEST_F(Acceptance, AGuestThatIsNeitherTdxNorSnpStops) {
    testing_support::serial_on();
    EXPECT_THROW(platform_accept_memory(0, K4), fake_hw::Halted);
    EXPECT_NE(testing_support::serial_text().find("Cannot accept memory: unknown platform"), std::string::npos);
}

TEST_F(Acceptance, ATdxRefusalStops) {
    use(Platform::tdx);
    tdx.refuses = [](uint64_t, unsigned) { return true; };
    testing_support::serial_on();
    EXPECT_THROW(platform_accept_memory(0, K4), fake_hw::Halted);
    EXPECT_NE(testing_support::serial_text().find("TDX: Failed to accept memory"), std::string::npos);
}

TEST_F(Acceptance, SnpAcceptsPageByPage) {
    use(Platform::snp);
    platform_accept_memory(16 * M, 16 * M + 2 * K4);
    EXPECT_TRUE(accepted(16 * M) && accepted(16 * M + K4));
    EXPECT_EQ(hv.validations.size(), 2u);
    EXPECT_EQ(cc_platform_known, 1);
    EXPECT_EQ(tdx_guest, 0);
}

// On the UEFI road acceptance comes before the SEV set-up: below VMPL 0 the
// SVSM is found through its MSR and called through the MSR protocol.
TEST_F(Acceptance, SnpBelowVmplZeroFindsTheSvsmThroughItsMsr) {
    use(Platform::snp);
    alignas(4096) static u8 calling_area[4096];
    hv.guest_vmpl = 1;
    fake_hw::cpuid_answers[{0x8000001F, 0}].eax |= 1u << 28;   // SVSM present
    fake_hw::msrs[0xC001F000] = reinterpret_cast<u64>(calling_area);
    platform_accept_memory(16 * M, 16 * M + 2 * K4);
    EXPECT_EQ(svsm_vmpl, 0xFF);
    EXPECT_TRUE(hv.validations.empty());   // the guest's own PVALIDATE would fail here
    EXPECT_EQ(hv.svsm_validations, (std::vector<std::pair<uint64_t, bool>>{{16 * M, true}, {16 * M + K4, true}}));
    EXPECT_EQ(hv.svsm_calls.size(), 2u);
    EXPECT_TRUE(accepted(16 * M) && accepted(16 * M + K4));
    EXPECT_FALSE(hv.exits.size());   // no GHCB page exit: the MSR protocol
}

// ---- Recording on the UEFI road, accepting on the boot-protocol road ----

class Table : public Acceptance {
protected:
    std::unique_ptr<TableBlock> memory;
    efi_unaccepted_memory* table = nullptr;
    // A table of the given unit and base with bitmap_bytes of bitmap.
    void make_table(u64 base, u32 bitmap_bytes, u32 unit = 2 * M) {
        memory = std::make_unique<TableBlock>(sizeof(efi_unaccepted_memory) + bitmap_bytes);
        table = memory->table();
        *table = {1, unit, base, bitmap_bytes};
        unaccepted_table_ptr = table;
    }
    std::vector<u32> bits() const {
        std::vector<u32> r;
        for (u32 i = 0; i < table->size * 8; i++)
            if ((table->bitmap[i / 8] >> (i % 8)) & 1) r.push_back(i);
        return r;
    }
};

TEST_F(Table, RecordingSplitsARangeIntoAcceptedEdgesAndBits) {
    using Ranges = std::vector<std::pair<u64, u64>>;
    struct Case {
        const char* what;
        u64 base, start, end;
        Ranges accepted;
        std::vector<u32> bits;
    };
    const Case cases[] = {
        {"shorter than two units", 0, 1 * M, 4 * M, {{1 * M, 4 * M}}, {}},
        {"unaligned ends", 0, 1 * M, 7 * M, {{1 * M, 2 * M}, {6 * M, 7 * M}}, {1, 2}},
        {"aligned", 0, 2 * M, 6 * M, {}, {1, 2}},
        {"wholly above the coverage", 0, 200 * M, 210 * M, {{200 * M, 210 * M}}, {}},
        {"wholly below the base", 64 * M, 0, 8 * M, {{0, 8 * M}}, {}},
        // Ends at the base: the part below is accepted and no bit is set
        // (the empty bit range is not written as first..last).
        {"ending at the base", 64 * M, 60 * M, 64 * M, {{60 * M, 64 * M}}, {}},
        {"across the base", 64 * M, 60 * M, 70 * M, {{60 * M, 64 * M}}, {0, 1, 2}},
        {"across the end of the coverage", 0, 124 * M, 132 * M, {{128 * M, 132 * M}}, {62, 63}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        forget();
        tdx = fake_tdx::Module{};
        use(Platform::tdx);
        make_table(c.base, 8);   // 64 units of 2 MiB
        efi_record_unaccepted(c.start, c.end);
        EXPECT_EQ(tdx_ranges(), c.accepted);
        EXPECT_EQ(bits(), c.bits);
    }
}

TEST_F(Table, RecordingWithoutATableAcceptsAtOnce) {
    use(Platform::tdx);
    efi_record_unaccepted(4 * M, 12 * M);
    EXPECT_EQ(tdx_ranges(), (std::vector<std::pair<u64, u64>>{{4 * M, 12 * M}}));
}

// A table whose unit is 0 covers no memory: recording accepts at once and
// the extractor finds nothing to accept (no division by the unit).
TEST_F(Table, AUnitOfZeroCoversNothing) {
    use(Platform::tdx);
    make_table(0, 2, 0);
    efi_record_unaccepted(4 * M, 12 * M);
    EXPECT_EQ(tdx_ranges(), (std::vector<std::pair<u64, u64>>{{4 * M, 12 * M}}));
    table->bitmap[0] = 0xFF;
    size_t before = tdx.acceptances.size();
    accept_memory(0, 32 * M);
    EXPECT_EQ(tdx.acceptances.size(), before);
    EXPECT_EQ(table->bitmap[0], 0xFF);
}

TEST_F(Table, AcceptingClearsTheBitsOfEveryUnitTouched) {
    use(Platform::tdx);
    make_table(0, 2);
    bitmap_set_range(table->bitmap, 1, 2);
    bitmap_set_range(table->bitmap, 4, 1);
    accept_memory(2 * M + 5, 1);   // one byte inside unit 1
    EXPECT_EQ(tdx_ranges(), (std::vector<std::pair<u64, u64>>{{2 * M, 4 * M}}));
    EXPECT_EQ(bits(), (std::vector<u32>{2, 4}));
    accept_memory(2 * M + 5, 1);   // again: nothing left to accept
    EXPECT_EQ(tdx.acceptances.size(), 1u);
    accept_memory(0, 12 * M);
    EXPECT_EQ(tdx_ranges(), (std::vector<std::pair<u64, u64>>{{2 * M, 6 * M}, {8 * M, 10 * M}}));
    EXPECT_TRUE(bits().empty());
    EXPECT_EQ(double_acceptances(), 0u);
}

// The widest table: 2^29 bitmap bytes hold more bits than the routines
// count, so it describes 0xFFFFFFFF units.  Accepting across its end
// accepts and clears the last units it describes, leaves the bit past them
// alone, and touches no byte past the bitmap, which ends right before a
// guard page.
TEST_F(Table, AcceptingAcrossTheEndOfTheWidestTable) {
    use(Platform::tdx);
    constexpr u64 BYTES = 1ull << 29, LAST = 0xFFFFFFFEull;   // the last unit described
    Guarded g(sizeof(efi_unaccepted_memory) + BYTES);
    table = reinterpret_cast<efi_unaccepted_memory*>(g.bytes());
    *table = {1, K4, 0, BYTES};
    unaccepted_table_ptr = table;
    // Units LAST - 9 .. LAST unaccepted, and bit 0xFFFFFFFF (beyond the
    // count) set.
    table->bitmap[BYTES - 2] = 0xE0;
    table->bitmap[BYTES - 1] = 0xFF;
    accept_memory((LAST - 12) * K4 + 5, 20 * K4);
    EXPECT_EQ(tdx_ranges(), (std::vector<std::pair<u64, u64>>{{(LAST - 9) * K4, (LAST + 1) * K4}}));
    EXPECT_EQ(table->bitmap[BYTES - 2], 0);
    EXPECT_EQ(table->bitmap[BYTES - 1], 0x80);
    EXPECT_EQ(table->bitmap[0], 0);
}

TEST_F(Table, AcceptingBelowTheBaseDoesNothing) {
    use(Platform::tdx);
    make_table(64 * M, 2);
    bitmap_set_range(table->bitmap, 0, 16);
    accept_memory(0, 32 * M);
    accept_memory(60 * M, 4 * M);   // ends at the base
    EXPECT_TRUE(tdx.acceptances.empty());
    EXPECT_EQ(bits().size(), 16u);
}

// The stub sizes the table from the firmware map and installs it.
class StubTable : public Acceptance {
protected:
    std::unique_ptr<testing_support::FakeFirmware> fw;
    std::vector<u8> map_bytes;
    void SetUp() override {
        Acceptance::SetUp();
        fw = std::make_unique<testing_support::FakeFirmware>(true);
        efi_firmware_64bit = 1;
        efi_systab_ptr = fw->systab();
        testing_support::serial_on();
    }
    void TearDown() override {
        efi_systab_ptr = 0;
        fw.reset();
        Acceptance::TearDown();
    }
    // The stub's map buffer with these descriptors.
    efi_memmap_buffer* map_of(const std::vector<testing_support::EfiDescriptor>& descs) {
        std::vector<u8> d = testing_support::efi_map_bytes(descs, 48);
        map_bytes.assign(sizeof(efi_memmap_buffer) + d.size(), 0);
        auto* m = reinterpret_cast<efi_memmap_buffer*>(map_bytes.data());
        m->map_size = d.size();
        m->desc_size = 48;
        m->buffer_size = d.size();
        std::memcpy(m->map, d.data(), d.size());
        return m;
    }
    efi_status_t alloc(const std::vector<testing_support::EfiDescriptor>& descs) {
        return efi_alloc_unaccepted_table(static_cast<u32>(descs.size()), map_of(descs));
    }
};

TEST_F(StubTable, SizedFromTheUnacceptedDescriptors) {
    struct Case {
        const char* what;
        std::vector<testing_support::EfiDescriptor> map;
        bool table;
        u64 base, bitmap;
    };
    const Case cases[] = {
        {"[4 GiB, 8 GiB)", {{7, 0, 256}, {15, 4 * G, (4 * G) / K4}}, true, 4 * G, 256},
        {"two small ranges", {{15, M + K4, (2 * M - K4) / K4}, {7, 4 * M, 16}, {15, 10 * M, M / K4}}, true, 0, 1},
        {"none", {{7, 0, 256}}, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unaccepted_table_ptr = nullptr;
        fw.reset();
        fw = std::make_unique<testing_support::FakeFirmware>(true);
        efi_systab_ptr = fw->systab();
        size_t blocks = fw->pool.size();
        ASSERT_EQ(alloc(c.map), EFI_SUCCESS);
        if (!c.table) {
            EXPECT_EQ(unaccepted_table_ptr, nullptr);
            EXPECT_EQ(fw->pool.size(), blocks);
            continue;
        }
        ASSERT_NE(unaccepted_table_ptr, nullptr);
        u64 address = reinterpret_cast<u64>(unaccepted_table_ptr);
        EXPECT_EQ(fw->config_table(EFI_UNACCEPTED_MEMORY_GUID), address);
        ASSERT_TRUE(fw->pool.count(address));
        EXPECT_EQ(fw->pool.at(address).size, 24 + c.bitmap);
        EXPECT_EQ(fw->pool.at(address).type, u32(EFI_ACPI_RECLAIM_MEMORY));
        EXPECT_EQ(unaccepted_table_ptr->version, 1u);
        EXPECT_EQ(unaccepted_table_ptr->unit_size, 2 * M);
        EXPECT_EQ(unaccepted_table_ptr->phys_base, c.base);
        EXPECT_EQ(unaccepted_table_ptr->size, c.bitmap);
    }
}

TEST_F(StubTable, AFirmwareTableIsAdoptedOrRefused) {
    std::vector<u8> own(24 + 4, 0);
    efi_unaccepted_memory header = {1, 0x1000, 0, 4};
    std::memcpy(own.data(), &header, 24);
    fw->add_config_table(EFI_UNACCEPTED_MEMORY_GUID, reinterpret_cast<u64>(own.data()));
    EXPECT_EQ(alloc({{15, 4 * G, 16}}), EFI_SUCCESS);
    EXPECT_EQ(unaccepted_table_ptr, reinterpret_cast<efi_unaccepted_memory*>(own.data()));
    EXPECT_EQ(fw->count("AllocatePool"), 0u);
    header.version = 2;
    std::memcpy(own.data(), &header, 24);
    EXPECT_EQ(alloc({{15, 4 * G, 16}}), EFI_UNSUPPORTED);
    EXPECT_NE(fw->console().find("ERROR: Unknown version of unaccepted memory table"), std::string::npos)
        << fw->console();
}

TEST_F(StubTable, FailuresAreReportedAndTheBlockFreed) {
    fw->fail("AllocatePool", EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(alloc({{15, 4 * G, 16}}), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(unaccepted_table_ptr, nullptr);
    EXPECT_NE(fw->console().find("ERROR: Failed to allocate unaccepted memory config table"), std::string::npos);
    size_t blocks = fw->pool.size();
    fw->fail("InstallConfigurationTable", EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(alloc({{15, 4 * G, 16}}), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(fw->pool.size(), blocks);
    EXPECT_NE(fw->console().find("ERROR: Failed to install unaccepted memory config table!"), std::string::npos);
}

// The extractor finds the table through the boot-parameters record.
class ExtractorTable : public Acceptance {
protected:
    void TearDown() override {
        boot_params_ref = nullptr;
        Acceptance::TearDown();
    }
};

TEST_F(ExtractorTable, FoundThroughTheConfigurationTable) {
    struct Case {
        const char* what;
        bool efi;
        bool listed;
        u32 version;
        bool found;
        const char* message;
    };
    const Case cases[] = {
        {"not an EFI boot", false, true, 1, false, nullptr},
        {"not listed", true, false, 1, false, nullptr},
        {"version 1", true, true, 1, true, nullptr},
        {"version 2", true, true, 2, false, "Unknown version of unaccepted memory table"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing_support::FirmwareWorld w;
        testing_support::serial_on();
        unaccepted_table_ptr = nullptr;
        std::vector<u8> bytes(sizeof(efi_unaccepted_memory) + 1, 0);
        *reinterpret_cast<efi_unaccepted_memory*>(bytes.data()) = {c.version, 2 * M, 0, 1};
        u64 table = w.place(bytes.data(), bytes.size(), 8);
        std::vector<std::pair<efi_guid_t, uint64_t>> tables;
        if (c.listed) tables.emplace_back(EFI_UNACCEPTED_MEMORY_GUID, table);
        if (c.efi) w.make_efi_systab(true, tables);
        if (c.message) {
            EXPECT_THROW(unaccepted_table_init(), fake_hw::Halted);
            EXPECT_NE(testing_support::serial_text().find(c.message), std::string::npos);
            continue;
        }
        EXPECT_EQ(unaccepted_table_init(), c.found);
        EXPECT_EQ(unaccepted_table_ptr != nullptr, c.found);
    }
}

// ---- Both roads: a property test of the table's format ----
//
// Random firmware maps with unaccepted ranges; the stub builds the table (or
// adopts one of the firmware's, with its own unit) and records the final
// map; the extractor then accepts random ranges before "unpacking" into
// them.  On both platforms: no page is accepted twice (the TDX module
// refuses and the SNP hypervisor ends the guest), every page used was
// accepted before use, a set bit only ever stands for unaccepted memory
// and unaccepted memory is either accepted or has its bit set, and nothing
// touches a byte past the bitmap (the sanitizer guards the block's end).
class BothRoads : public StubTable, public ::testing::WithParamInterface<Platform> {};

TEST_P(BothRoads, EveryPageAcceptedOnceBeforeUse) {
    std::mt19937_64 rng(GetParam() == Platform::tdx ? 11 : 12);
    const int rounds = GetParam() == Platform::tdx ? 60 : 25;
    for (int round = 0; round < rounds; round++) {
        SCOPED_TRACE(round);
        forget();
        hv = fake_hv::Hypervisor{};
        tdx.uninstall();
        tdx = fake_tdx::Module{};
        fake_hw::reset();
        fw.reset();
        fw = std::make_unique<testing_support::FakeFirmware>(true);
        efi_systab_ptr = fw->systab();
        use(GetParam());

        // The map: unaccepted ranges in 4 KiB pages between 0 and 256 MiB.
        std::vector<testing_support::EfiDescriptor> map;
        std::set<u64> unaccepted;   // pages
        u64 at = (rng() % 64) * K4;
        int ranges = 1 + rng() % 4;
        for (int i = 0; i < ranges && at < 240 * M; i++) {
            u64 pages = 1 + rng() % (GetParam() == Platform::tdx ? 4096 : 1024);
            map.push_back({15, at, pages});
            for (u64 p = 0; p < pages; p++) unaccepted.insert(at + p * K4);
            at += pages * K4 + (rng() % 2048) * K4;
        }

        // A firmware table of its own in a third of the rounds: its unit
        // (4 KiB to 4 MiB) and base are its own, its bitmap may end short
        // of the map.
        std::unique_ptr<TableBlock> own;
        bool adopted = rng() % 3 == 0;
        if (adopted) {
            u32 unit = K4 << (rng() % 11);
            u64 base = (rng() % 4) * unit;
            u32 bytes = 1 + rng() % 64;
            own = std::make_unique<TableBlock>(24 + bytes);
            *own->table() = {1, unit, base, bytes};
            fw->add_config_table(EFI_UNACCEPTED_MEMORY_GUID, reinterpret_cast<u64>(own->table()));
        }
        ASSERT_EQ(alloc(map), EFI_SUCCESS);
        efi_unaccepted_memory* t = unaccepted_table_ptr;
        ASSERT_NE(t, nullptr);
        // The stub's own table (in the fake firmware's pool) moves into a
        // block of its exact size for the rest.
        std::unique_ptr<TableBlock> moved;
        if (!adopted) {
            moved = std::make_unique<TableBlock>(24 + t->size);
            std::memcpy(moved->table(), t, 24 + t->size);
            t = unaccepted_table_ptr = moved->table();
        }
        for (const auto& d : map) efi_record_unaccepted(d.phys, d.phys + d.pages * K4);

        // What the table says, unit by unit, against the pages.
        const u64 unit = t->unit_size;
        auto bit = [&](u64 n) { return (t->bitmap[n / 8] >> (n % 8)) & 1; };
        for (u64 n = 0; n < t->size * 8; n++) {
            if (!bit(n)) continue;
            for (u64 p = t->phys_base + n * unit; p < t->phys_base + (n + 1) * unit; p += K4) {
                ASSERT_TRUE(unaccepted.count(p)) << "bit " << n << " stands for accepted memory at " << p;
                ASSERT_FALSE(accepted(p)) << p;
            }
        }
        for (u64 p : unaccepted) {
            bool pending = p >= t->phys_base && (p - t->phys_base) / unit < t->size * 8 &&
                           bit((p - t->phys_base) / unit);
            ASSERT_NE(pending, accepted(p)) << p;
        }

        // The extractor's side: random ranges used after accept_memory.
        for (int use_round = 0; use_round < 6; use_round++) {
            u64 start = (rng() % (260 * M)) & ~0xFFFull, size = 1 + rng() % (16 * M);
            accept_memory(start, size);
            for (u64 p = start & ~0xFFFull; p < start + size; p += K4)
                if (unaccepted.count(p)) ASSERT_TRUE(accepted(p)) << "used before acceptance: " << p;
        }
        ASSERT_EQ(double_acceptances(), 0u);
        // No page outside the unaccepted ranges was ever accepted.
        if (GetParam() == Platform::tdx) {
            for (const auto& [s, e] : tdx.accepted)
                for (u64 p = s; p < e; p += K4) ASSERT_TRUE(unaccepted.count(p)) << p;
        } else {
            for (const auto& [p, op] : hv.page_state_changes) ASSERT_TRUE(unaccepted.count(p)) << p;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Platforms, BothRoads, ::testing::Values(Platform::tdx, Platform::snp),
                         [](const auto& info) { return std::string(info.param == Platform::tdx ? "tdx" : "snp"); });

}  // namespace
