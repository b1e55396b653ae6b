// The memory map buffer, pages below a limit, and their failures.
#include "efi_fixture.h"
#include "efi_stub/memory_map.h"

namespace {

using efi_testing::EfiBothWidths;
using efi_testing::EfiTest;

// Drives efi_fetch_memory_map, efi_alloc_pages_under and efi_release_pages against the fake
// firmware fw, then checks the result together with the service calls that fw recorded. Stub code
// is entered through run(), and its status comes back through a captured local. Tests that loop
// over cases call start(GetParam()) again, so that recorded calls, pool contents and injected
// failures belong to one case.
class MemoryMap : public EfiBothWidths {
protected:
    efi_status_t fetch(efi_memmap_buffer** m, bool install) {
        efi_status_t s = 0;
        run([&] { s = efi_fetch_memory_map(m, install); });
        return s;
    }
};

TEST_P(MemoryMap, TheBufferHoldsTheMapWithRoomForThirtyTwoMore) {
    efi_memmap_buffer* m = nullptr;
    ASSERT_EQ(fetch(&m, false), EFI_SUCCESS);
    const auto map = fw->memory_map();
    EXPECT_EQ(m->map_size, map.size() * 48);
    // The spare room is 32 descriptors of 48 bytes, 1536 bytes; a map of 10 entries gives map_size
    // 480 and buffer_size 2016.
    EXPECT_EQ(m->buffer_size, map.size() * 48 + 32 * 48);
    EXPECT_EQ(m->desc_version, 1u);
    for (size_t i = 0; i < map.size(); i++) {
        // The second argument is a byte offset into the map, not an index, hence the factor 48.
        const efi_memory_desc_t* d = efi_memmap_desc(m, i * 48);
        EXPECT_EQ(d->type, map[i].type);
        EXPECT_EQ(d->phys_addr, map[i].phys);
        EXPECT_EQ(d->num_pages, map[i].pages);
    }
    auto pools = fw->calls_to("AllocatePool");
    ASSERT_EQ(pools.size(), 1u);
    EXPECT_EQ(pools[0].args[0], EFI_LOADER_DATA);
    // Header and descriptors share one pool block: 0x28 bytes of header, then the buffer. With 10
    // entries that is 40 + 2016 = 2056 bytes.
    EXPECT_EQ(pools[0].args[1], 0x28 + m->buffer_size);
    EXPECT_EQ(fw->config_table(TAVIK_EFI_MEMMAP_TABLE_GUID), 0u);
}

TEST_P(MemoryMap, AnInstalledMapIsAcpiReclaimAndInstalledBeforeItIsRead) {
    efi_memmap_buffer* m = nullptr;
    ASSERT_EQ(fetch(&m, true), EFI_SUCCESS);
    EXPECT_EQ(fw->config_table(TAVIK_EFI_MEMMAP_TABLE_GUID), reinterpret_cast<uint64_t>(m));
    EXPECT_EQ(fw->pool.at(reinterpret_cast<uint64_t>(m)).type, EFI_ACPI_RECLAIM_MEMORY);
    std::vector<std::string> order;
    for (const auto& c : fw->calls) order.push_back(c.name);
    // The first GetMemoryMap is the size probe, the second fills the buffer. Allocating and
    // installing can change the map, so both must come before the read that counts.
    EXPECT_EQ(order, (std::vector<std::string>{"GetMemoryMap", "AllocatePool", "InstallConfigurationTable",
                                               "GetMemoryMap"}));
}

TEST_P(MemoryMap, FailuresFreeWhatWasTaken) {
    struct Case {
        const char* service;
        // Which call of the service fails, counted from 1: for GetMemoryMap, 1 is the probe and 2
        // the real read.
        int nth;
        efi_status_t answer;
        bool install;
        efi_status_t result;
    };
    const Case cases[] = {
        {"GetMemoryMap", 1, EFI_SUCCESS, false, EFI_LOAD_ERROR},          // the probe must ask for room
        {"GetMemoryMap", 1, EFI_DEVICE_ERROR, false, EFI_LOAD_ERROR},
        {"AllocatePool", 1, EFI_OUT_OF_RESOURCES, false, EFI_OUT_OF_RESOURCES},
        {"InstallConfigurationTable", 1, EFI_OUT_OF_RESOURCES, true, EFI_OUT_OF_RESOURCES},
        {"GetMemoryMap", 2, EFI_DEVICE_ERROR, false, EFI_DEVICE_ERROR},
        {"GetMemoryMap", 2, EFI_DEVICE_ERROR, true, EFI_DEVICE_ERROR},
    };
    for (const auto& c : cases) {
        start(GetParam());
        fw->fail(c.service, c.answer, c.nth);
        efi_memmap_buffer* m = nullptr;
        EXPECT_EQ(fetch(&m, c.install), c.result) << c.service << " " << c.nth;
        EXPECT_EQ(m, nullptr);
        EXPECT_TRUE(fw->pool.empty()) << c.service << " " << c.nth;
        // When the second read fails after an install, the table entry must be withdrawn as well,
        // or it would point at the freed buffer.
        EXPECT_EQ(fw->config_table(TAVIK_EFI_MEMMAP_TABLE_GUID), 0u) << c.service << " " << c.nth;
    }
}

TEST_P(MemoryMap, PagesBelowALimit) {
    struct Case {
        u64 size;
        u64 limit;
        u64 pages;
        u64 max_address_passed;
    };
    // 32-bit firmware can't take an address above 4 GiB, so larger limits are clamped there;
    // 64-bit firmware gets them in full.
    const u64 cap = GetParam() ? ~0ull : 0xFFFFFFFFull;
    // Sizes round up to pages, so 4097 bytes need 2. The limit is the last usable byte: 0x12345678
    // + 1 rounds down to 0x12345000, and one less is 0x12344FFF.
    const Case cases[] = {
        {4096, ~0ull, 1, cap},
        {4097, ~0ull, 2, cap},
        {1, 0x7FFFFFFF, 1, 0x7FFFFFFF},
        {8192, 0x12345678, 2, 0x12344FFF},   // down to the last whole page
        {4096, 0x100000000ull, 1, 0xFFFFFFFF},
        {4096, 0x100000FFFull, 1, GetParam() ? 0x100000FFFull : 0xFFFFFFFFull},
    };
    for (const auto& c : cases) {
        start(GetParam());
        u64 address = 0;
        efi_status_t s = 0;
        run([&] { s = efi_alloc_pages_under(c.size, &address, c.limit); });
        auto calls = fw->calls_to("AllocatePages");
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].args[0], EFI_ALLOCATE_MAX_ADDRESS);
        EXPECT_EQ(calls[0].args[1], EFI_LOADER_DATA);
        EXPECT_EQ(calls[0].args[2], c.pages);
        // The address is an in/out argument; this entry holds the value it had on the way in,
        // which is the limit.
        EXPECT_EQ(calls[0].args[4], c.max_address_passed) << std::hex << c.limit;
        // The fake's memory lies where the host put it: below some limits
        // there is none.
        if (s == EFI_SUCCESS) {
            EXPECT_LE(address + c.pages * 4096 - 1, c.max_address_passed);
            EXPECT_EQ(fw->pages.at(address).pages, c.pages);
        } else {
            EXPECT_EQ(s, EFI_OUT_OF_RESOURCES);
        }
    }
}

// A limit inside the first page leaves no page below it; rounding it must
// not wrap around into "anywhere".
TEST_P(MemoryMap, ALimitInsideTheFirstPageFindsNothing) {
    u64 address = 0x55;
    efi_status_t s = 0;
    // 0xFFE + 1 rounds down to 0, and subtracting 1 from that would give the highest address.
    // 0xFFF is the smallest limit with a whole page below it.
    run([&] { s = efi_alloc_pages_under(4096, &address, 0xFFE); });
    EXPECT_EQ(s, EFI_NOT_FOUND);
    EXPECT_EQ(address, 0x55u);
    EXPECT_EQ(fw->count("AllocatePages"), 0u);
}

TEST_P(MemoryMap, ReleasingNothingCallsNothing) {
    run([&] { efi_release_pages(0, 0x1000000); });
    EXPECT_TRUE(fw->calls.empty());
}

INSTANTIATE_TEST_SUITE_P(Widths, MemoryMap, ::testing::Bool(), efi_testing::width_name);

}  // namespace
