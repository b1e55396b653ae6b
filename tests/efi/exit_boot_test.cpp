// Leaving boot services, the final map in efi_info and the memory table
// made from it.
#include <cstring>
#include <ostream>
#include <vector>

#include "confidential/unaccepted_memory.h"
#include "efi_fixture.h"
#include "efi_stub/efi_call.h"
#include "efi_stub/exit_boot.h"
#include "efi_stub/memory_map.h"
#include "efi_stub/memory_table.h"
#include "efi_stub/options.h"

// Lets EXPECT_EQ compare single entries and whole vectors of them. It stands outside the unnamed
// namespace so that argument-dependent lookup finds it from inside the standard library and
// GoogleTest.
bool operator==(const boot_e820_entry& a, const boot_e820_entry& b) {
    return a.addr == b.addr && a.size == b.size && a.type == b.type;
}

// GoogleTest picks this overload up by its name and signature, so a failed comparison prints
// address and size in hex and the type in decimal instead of raw bytes.
void PrintTo(const boot_e820_entry& e, std::ostream* os) {
    *os << std::hex << "{0x" << e.addr << ", 0x" << e.size << ", " << std::dec << e.type << "}";
}

namespace {

using efi_testing::EfiBothWidths;
using testing_support::EfiDescriptor;

constexpr u64 PAGE = 4096;

// Each descriptor covers 0x10 pages, which is 0x10000 bytes, and the next one starts exactly
// there. The ranges therefore touch, and only the change of type keeps them apart: with a and b of
// different table types, n descriptors give n entries. Even indexes get a, odd ones b.
std::vector<EfiDescriptor> alternating(size_t n, uint32_t a, uint32_t b) {
    std::vector<EfiDescriptor> map;
    for (size_t i = 0; i < n; i++) map.push_back({i % 2 ? b : a, 0x100000 + i * 0x10000, 0x10});
    return map;
}

class Conversion : public EfiBothWidths {
protected:
    boot_params bp{};
    // Writes the map where efi_info points and converts it.
    efi_status_t convert(const std::vector<EfiDescriptor>& map, u64 extension_entries = 0, uint32_t stride = 48) {
        const std::vector<uint8_t> bytes = testing_support::efi_map_bytes(map, stride);
        // The extra byte keeps the request above zero when the map is empty.
        u64 at = fw->world().alloc(bytes.size() + 1, 8);
        fw->world().write(at, bytes.data(), bytes.size());
        bp.efi_info.efi_memmap = u32(at);
        bp.efi_info.efi_memmap_hi = u32(at >> 32);
        bp.efi_info.efi_memdesc_size = stride;
        bp.efi_info.efi_memmap_size = u32(bytes.size());
        // The extension is made anew on each call, but bp is not cleared. A test that converts
        // twice and looks at setup_data has to reset bp itself, or the list from the first
        // conversion is still linked.
        extension = 0;
        u64 size = 0;
        if (extension_entries) {
            // A setup_data header takes 16 bytes and each table entry 20 (address 8, size 8, type
            // 4), so room for 34 entries is 16 + 680 = 696 bytes. With no entries asked for,
            // address and size both stay 0.
            size = 16 + 20 * extension_entries;
            extension = fw->world().alloc(size, 8);
        }
        efi_status_t s = 0;
        run([&] { s = efi_convert_memory_map(&bp, extension, size); });
        return s;
    }
    std::vector<boot_e820_entry> table() const {
        return std::vector<boot_e820_entry>(bp.e820_table, bp.e820_table + bp.e820_entries);
    }
    u64 extension = 0;
};

TEST_P(Conversion, EachFirmwareTypeHasItsTableType) {
    struct Case {
        uint32_t efi;
        u64 attribute;
        uint32_t e820;
    };
    const Case cases[] = {
        {EFI_RESERVED_TYPE, 0, E820_TYPE_RESERVED},        {EFI_LOADER_CODE, 0, E820_TYPE_RAM},
        {EFI_LOADER_DATA, 0, E820_TYPE_RAM},               {EFI_BOOT_SERVICES_CODE, 0, E820_TYPE_RAM},
        {EFI_BOOT_SERVICES_DATA, 0, E820_TYPE_RAM},        {EFI_RUNTIME_SERVICES_CODE, 0, E820_TYPE_RESERVED},
        {EFI_RUNTIME_SERVICES_DATA, 0, E820_TYPE_RESERVED}, {EFI_CONVENTIONAL_MEMORY, 0, E820_TYPE_RAM},
        {EFI_UNUSABLE_MEMORY, 0, E820_TYPE_UNUSABLE},      {EFI_ACPI_RECLAIM_MEMORY, 0, E820_TYPE_ACPI},
        {EFI_ACPI_MEMORY_NVS, 0, E820_TYPE_NVS},           {EFI_MEMORY_MAPPED_IO, 0, E820_TYPE_RESERVED},
        {EFI_MEMORY_MAPPED_IO_PORT_SPACE, 0, E820_TYPE_RESERVED}, {EFI_PAL_CODE, 0, E820_TYPE_RESERVED},
        {EFI_PERSISTENT_MEMORY, 0, E820_TYPE_PMEM},        {EFI_UNACCEPTED_MEMORY, 0, E820_TYPE_RAM},
        {EFI_CONVENTIONAL_MEMORY, EFI_MEMORY_SP, E820_TYPE_SOFT_RESERVED},
        {EFI_BOOT_SERVICES_DATA, EFI_MEMORY_SP, E820_TYPE_SOFT_RESERVED},
        {EFI_RESERVED_TYPE, EFI_MEMORY_SP, E820_TYPE_RESERVED},
    };
    // Unaccepted memory is recorded as it is converted: a table of 4 KiB
    // units takes the three pages as bits, with nothing to accept now.
    alignas(8) static u8 unaccepted[sizeof(efi_unaccepted_memory) + 128];
    *reinterpret_cast<efi_unaccepted_memory*>(unaccepted) = {1, 0x1000, 0, 128};
    // The 128 bitmap bytes hold 1024 bits, one for each 4 KiB, and so reach up to 4 MiB. The range
    // at 0x200000 starts at bit 0x200, in byte 64, well inside.
    unaccepted_table_ptr = reinterpret_cast<efi_unaccepted_memory*>(unaccepted);
    // The EFI_MEMORY_SP attribute turns conventional and boot services memory into soft-reserved
    // memory, but leaves a reserved range reserved. The loop reuses bp, so the count of 1 also
    // shows that each conversion starts its table afresh.
    for (const auto& c : cases) {
        ASSERT_EQ(convert({{c.efi, 0x200000, 3, c.attribute}}), EFI_SUCCESS);
        ASSERT_EQ(bp.e820_entries, 1) << c.efi;
        EXPECT_EQ(bp.e820_table[0], (boot_e820_entry{0x200000, 3 * PAGE, c.e820})) << c.efi;
    }
    const auto* recorded = reinterpret_cast<efi_unaccepted_memory*>(unaccepted)->bitmap;
    EXPECT_EQ(recorded[0x200000 / 0x1000 / 8], 0x07);   // bits 0x200 to 0x202
    unaccepted_table_ptr = nullptr;
    // With this flag set the attribute is ignored, and the same descriptor comes out as plain RAM.
    // The flag is process-wide and is put back by the reset in TearDown.
    efi_nosoftreserve = true;
    ASSERT_EQ(convert({{EFI_CONVENTIONAL_MEMORY, 0x200000, 3, EFI_MEMORY_SP}}), EFI_SUCCESS);
    EXPECT_EQ(bp.e820_table[0].type, E820_TYPE_RAM);
}

TEST_P(Conversion, AdjacentRangesOfOneTypeMerge) {
    std::vector<EfiDescriptor> map;
    // Three pages are 0x3000 bytes, the same as the step, so the ranges touch. There are more
    // descriptors than the 128 entries of the table and no extension is given: the conversion
    // succeeds only because it merges as it goes.
    for (int i = 0; i < 130; i++) map.push_back({EFI_CONVENTIONAL_MEMORY, 0x100000 + i * 0x3000ull, 3});
    ASSERT_EQ(convert(map), EFI_SUCCESS);
    EXPECT_EQ(table(), (std::vector<boot_e820_entry>{{0x100000, 130 * 0x3000, E820_TYPE_RAM}}));
    EXPECT_EQ(bp.hdr.setup_data, 0u);
}

TEST_P(Conversion, UnknownTypesLeaveTheMergeCandidate) {
    // Types 16 and 0x70000000 yield no entry, and they must not end the range being built: the RAM
    // at 0x100000 still joins the boot services code at 0x110000 to make 0x20000 bytes. Reserved
    // memory and runtime data merge too, since both map to the same table type. The last RAM range
    // stands alone because nothing covers 0x122000 up to 0x200000.
    ASSERT_EQ(convert({{EFI_CONVENTIONAL_MEMORY, 0x100000, 16},
                       {16, 0x900000000ull, 16},
                       {0x70000000, 0x110000, 1},
                       {EFI_BOOT_SERVICES_CODE, 0x110000, 16},
                       {EFI_RESERVED_TYPE, 0x120000, 1},
                       {EFI_RUNTIME_SERVICES_DATA, 0x121000, 1},
                       {EFI_CONVENTIONAL_MEMORY, 0x200000, 1}}),
              EFI_SUCCESS);
    EXPECT_EQ(table(), (std::vector<boot_e820_entry>{{0x100000, 0x20000, E820_TYPE_RAM},
                                                    {0x120000, 0x2000, E820_TYPE_RESERVED},
                                                    {0x200000, 0x1000, E820_TYPE_RAM}}));
}

TEST_P(Conversion, BeyondOneHundredAndTwentyEightEntriesTheExtensionTakesTheRest) {
    // The conversion has to step by the descriptor size given in efi_info and not by the size of
    // its own structure, so the same map is tried with two strides.
    for (uint32_t stride : {48u, 40u}) {
        // Drops the link to the extension of the previous pass, which would otherwise still head
        // the list.
        bp = {};
        ASSERT_EQ(convert(alternating(130, EFI_CONVENTIONAL_MEMORY, EFI_RESERVED_TYPE), 130 - 96, stride), EFI_SUCCESS);
        EXPECT_EQ(bp.e820_entries, 128);
        ASSERT_EQ(bp.hdr.setup_data, extension);
        const auto* sd = fw->world().at<setup_data>(extension);
        EXPECT_EQ(sd->next, 0u);
        EXPECT_EQ(sd->type, SETUP_KIND_E820_EXTENSION);
        // The length counts the entries stored and not the room offered: 130 - 128 = 2 entries of
        // 20 bytes, although 34 would have fitted.
        ASSERT_EQ(sd->len, 40u);
        const auto* more = reinterpret_cast<const boot_e820_entry*>(sd->data);
        EXPECT_EQ(more[0], (boot_e820_entry{0x100000 + 128 * 0x10000, 0x10000, E820_TYPE_RAM}));
        EXPECT_EQ(more[1], (boot_e820_entry{0x100000 + 129 * 0x10000, 0x10000, E820_TYPE_RESERVED}));
        EXPECT_EQ(bp.e820_table[127], (boot_e820_entry{0x100000 + 127 * 0x10000, 0x10000, E820_TYPE_RESERVED}));
    }
}

TEST_P(Conversion, TheExtensionGoesAtTheTailOfTheList) {
    u64 first = fw->world().alloc(sizeof(setup_data) + 4, 8);
    u64 second = fw->world().alloc(sizeof(setup_data) + 4, 8);
    *fw->world().at<setup_data>(first) = {second, 99, 4};
    *fw->world().at<setup_data>(second) = {0, 98, 4};
    // The list already holds first and then second. The head must stay as it is, and the extension
    // must hang off second, the node whose next was 0. Of 129 entries one is left over, hence the
    // length of 20.
    bp.hdr.setup_data = first;
    ASSERT_EQ(convert(alternating(129, EFI_CONVENTIONAL_MEMORY, EFI_ACPI_MEMORY_NVS), 40), EFI_SUCCESS);
    EXPECT_EQ(bp.hdr.setup_data, first);
    EXPECT_EQ(fw->world().at<setup_data>(second)->next, extension);
    EXPECT_EQ(fw->world().at<setup_data>(extension)->len, 20u);
}

// Merging may keep the count at 128 or below: the extension then stays
// unlinked.
TEST_P(Conversion, AnExtensionMergingMadeNeedlessStaysUnlinked) {
    // Entry 127 has an odd index and is therefore reserved, like the descriptor added after it.
    // The two merge into 0x20000 bytes, so 129 descriptors need just 128 entries.
    auto map = alternating(128, EFI_CONVENTIONAL_MEMORY, EFI_RESERVED_TYPE);
    map.push_back({EFI_RESERVED_TYPE, 0x100000 + 128 * 0x10000, 0x10});   // continues the last entry
    ASSERT_EQ(convert(map, 40), EFI_SUCCESS);
    EXPECT_EQ(bp.e820_entries, 128);
    EXPECT_EQ(bp.hdr.setup_data, 0u);
    EXPECT_EQ(bp.e820_table[127].size, 0x20000u);
}

TEST_P(Conversion, WithoutRoomTheTableKeepsItsFirst128Entries) {
    // Three entries are left over and there is nowhere to put them. The table stays full and
    // usable, but the caller learns from the status that memory is missing from it.
    EXPECT_EQ(convert(alternating(131, EFI_CONVENTIONAL_MEMORY, EFI_RESERVED_TYPE)), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(bp.e820_entries, 128);
    EXPECT_EQ(bp.hdr.setup_data, 0u);
    bp = {};
    // Room for two of the three.
    EXPECT_EQ(convert(alternating(131, EFI_CONVENTIONAL_MEMORY, EFI_RESERVED_TYPE), 2), EFI_BUFFER_TOO_SMALL);
    // An extension too small for all the remaining entries is not linked at all, so the kernel
    // never sees a list that holds only some of them.
    EXPECT_EQ(bp.e820_entries, 128);
    EXPECT_EQ(bp.hdr.setup_data, 0u);
}

INSTANTIATE_TEST_SUITE_P(Widths, Conversion, ::testing::Bool(), efi_testing::width_name);

class ExitBoot : public EfiBothWidths {
protected:
    boot_params bp{};
    // A handle of 0 stands for the fake's own image handle. As in Conversion, bp lives on between
    // calls.
    efi_status_t exit(u64 handle = 0) {
        efi_status_t s = 0;
        run([&] { s = exit_boot(handle ? handle : fw->image_handle(), &bp); });
        return s;
    }
};

TEST_P(ExitBoot, LeavesWithTheFinalMapInstalledAndDescribed) {
    ASSERT_EQ(exit(), EFI_SUCCESS);
    EXPECT_TRUE(fw->boot_services_exited());
    EXPECT_EQ(fw->calls_after_exit(), 0u);
    const u64 table = fw->config_table(TAVIK_EFI_MEMMAP_TABLE_GUID);
    ASSERT_NE(table, 0u);
    const auto* m = reinterpret_cast<const efi_memmap_buffer*>(table);
    const efi_info& e = bp.efi_info;
    EXPECT_EQ(e.efi_loader_signature, GetParam() ? EFI64_LOADER_SIGNATURE : EFI32_LOADER_SIGNATURE);
    EXPECT_EQ(e.efi_systab | (u64(e.efi_systab_hi) << 32), fw->systab());
    // The descriptors start 0x28 bytes into the installed buffer. efi_info points at them
    // directly, while the configuration table points at the header, so both describe the same
    // memory.
    EXPECT_EQ(e.efi_memmap | (u64(e.efi_memmap_hi) << 32), table + 0x28);
    if (!GetParam()) {
        EXPECT_EQ(e.efi_systab_hi, 0u);
        EXPECT_EQ(e.efi_memmap_hi, 0u);
    }
    EXPECT_EQ(e.efi_memmap_size, m->map_size);
    EXPECT_EQ(e.efi_memdesc_size, 48u);
    EXPECT_EQ(e.efi_memdesc_version, 1u);
    EXPECT_EQ(bp.alt_mem_k, 0x8000u);
    EXPECT_EQ(bp.e820_entries, 3);   // the fake's tables, pool and RAM, none adjacent
    // What stays allocated: the installed map only (the first map is freed,
    // no extension was needed).
    ASSERT_EQ(fw->pool.size(), 1u);
    EXPECT_EQ(fw->pool.begin()->first, table);
}

TEST_P(ExitBoot, TheExtensionIsSizedForTheDescriptorsBeyondNinetySix) {
    for (size_t n : {96, 97, 140}) {
        start(GetParam());
        fw->set_memory_map(alternating(n, EFI_CONVENTIONAL_MEMORY, EFI_RESERVED_TYPE));
        bp = {};
        ASSERT_EQ(exit(), EFI_SUCCESS) << n;
        std::vector<uint64_t> sizes;
        for (const auto& c : fw->calls_to("AllocatePool"))
            if (c.args[0] == EFI_LOADER_DATA) sizes.push_back(c.args[1]);
        // The map buffer has space for 32 descriptors more than were counted, so the map can grow
        // before the exit. Even full, a buffer for 96 descriptors gives at most 96 + 32 = 128
        // entries, which the table holds. Beyond that each further descriptor adds 20 bytes of
        // extension: 97 asks for 16 + 20 = 36 bytes, 140 for 16 + 20 * 44 = 896.
        std::vector<uint64_t> expected = {0x28 + (n + 32) * 48};
        if (n > 96) expected.push_back(16 + 20 * (n - 96));
        EXPECT_EQ(sizes, expected) << n;
        EXPECT_EQ(bp.e820_entries, std::min<size_t>(n, 128)) << n;
        // At 97 the extension is allocated but not needed. At 140 it holds 12 entries, 240 bytes.
        if (n > 128) EXPECT_EQ(fw->world().at<setup_data>(bp.hdr.setup_data)->len, 20 * (n - 128));
    }
}

TEST_P(ExitBoot, AStaleKeyIsReadAgainIntoTheSameBufferAndTriedOnce) {
    fw->fail("ExitBootServices", EFI_INVALID_PARAMETER, 1);
    ASSERT_EQ(exit(), EFI_SUCCESS);
    auto ebs = fw->calls_to("ExitBootServices");
    ASSERT_EQ(ebs.size(), 2u);
    auto maps = fw->calls_to("GetMemoryMap");
    ASSERT_EQ(maps.size(), 5u);   // probe and read, twice, then the re-read
    // The second argument of GetMemoryMap is the buffer. Once ExitBootServices has been called,
    // memory can no longer be allocated, so the re-read has to fit the buffer already there.
    EXPECT_EQ(maps[4].args[1], maps[3].args[1]);
    EXPECT_EQ(ebs[1].args[1], fw->map_key());
    EXPECT_EQ(fw->calls_after_exit(), 0u);
    EXPECT_TRUE(fw->boot_services_exited());
}

// The map changes between the read and ExitBootServices (the firmware then
// refuses the stale key): the map is read again and what the kernel gets,
// efi_info and the memory table, describes that second map.
TEST_P(ExitBoot, AfterAStaleKeyTheKernelGetsTheSecondMap) {
    const EfiDescriptor late = {EFI_ACPI_MEMORY_NVS, 0xE0000000, 4};
    fw->before_call = [&](const testing_support::FirmwareCall& c) {
        // The call is already counted when the hook runs, so 1 means the first attempt. The
        // descriptor is added just before the firmware checks the key, which makes that key stale;
        // the second attempt leaves the map alone and succeeds.
        if (c.name == "ExitBootServices" && fw->count("ExitBootServices") == 1) fw->add_descriptor(late);
    };
    ASSERT_EQ(exit(), EFI_SUCCESS);
    EXPECT_EQ(fw->count("ExitBootServices"), 2u);
    EXPECT_EQ(fw->calls_to("ExitBootServices")[0].status, EFI_INVALID_PARAMETER);
    ASSERT_TRUE(fw->boot_services_exited());

    const auto map = fw->memory_map();
    // The fake's three descriptors and the late one.
    ASSERT_EQ(map.size(), 4u);
    const efi_info& e = bp.efi_info;
    EXPECT_EQ(e.efi_memmap_size, map.size() * 48);
    const u64 descriptors = e.efi_memmap | (u64(e.efi_memmap_hi) << 32);
    EXPECT_EQ(descriptors, fw->config_table(TAVIK_EFI_MEMMAP_TABLE_GUID) + 0x28);   // the same buffer
    const std::vector<uint8_t> bytes = testing_support::efi_map_bytes(map, 48);
    EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(descriptors), bytes.data(), bytes.size()), 0);

    ASSERT_EQ(bp.e820_entries, 4);
    std::vector<boot_e820_entry> nvs;
    for (const auto& entry : std::vector<boot_e820_entry>(bp.e820_table, bp.e820_table + 4))
        if (entry.type == E820_TYPE_NVS) nvs.push_back(entry);
    EXPECT_EQ(nvs, (std::vector<boot_e820_entry>{{0xE0000000, 4 * PAGE, E820_TYPE_NVS}}));
}

TEST_P(ExitBoot, FailuresOfTheExit) {
    struct Case {
        const char* service;
        // Says which call of the service fails, counted from 1; 0 makes all of them fail, which is
        // why the first case sees both attempts refused.
        int nth;
        efi_status_t answer;
        efi_status_t result;
        size_t exit_calls;
        // The state changes as soon as ExitBootServices is called, even when the call fails,
        // because the firmware may have shut down part of its services by then. Failures before
        // that call leave it at running.
        efi_boot_services_state state;
    };
    const Case cases[] = {
        {"ExitBootServices", 0, EFI_INVALID_PARAMETER, EFI_INVALID_PARAMETER, 2, efi_boot_services_state::exit_called},
        {"ExitBootServices", 1, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR, 1, efi_boot_services_state::exit_called},
        {"GetMemoryMap", 5, EFI_BUFFER_TOO_SMALL, EFI_BUFFER_TOO_SMALL, 1, efi_boot_services_state::exit_called},
        {"GetMemoryMap", 1, EFI_DEVICE_ERROR, EFI_LOAD_ERROR, 0, efi_boot_services_state::running},
        {"AllocatePool", 1, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES, 0, efi_boot_services_state::running},
        {"InstallConfigurationTable", 1, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES, 0,
         efi_boot_services_state::running},
    };
    for (const auto& c : cases) {
        // A new firmware for each case, so that neither the failures set up earlier nor leftover
        // pool memory carry over.
        start(GetParam());
        fw->fail(c.service, c.answer, c.nth);
        // The fifth GetMemoryMap is the re-read, which happens only after a stale key, so the
        // first exit has to be refused as well.
        if (c.nth == 5) fw->fail("ExitBootServices", EFI_INVALID_PARAMETER, 1);
        bp = {};
        EXPECT_EQ(exit(), c.result) << c.service << c.nth;
        EXPECT_EQ(fw->count("ExitBootServices"), c.exit_calls) << c.service << c.nth;
        EXPECT_EQ(efi_boot_services, c.state) << c.service << c.nth;
        EXPECT_EQ(fw->calls_after_exit(), 0u) << c.service << c.nth;
        if (c.state == efi_boot_services_state::running) {
            // Before ExitBootServices every map buffer went back.
            EXPECT_TRUE(fw->pool.empty()) << c.service << c.nth;
            EXPECT_EQ(fw->config_table(TAVIK_EFI_MEMMAP_TABLE_GUID), 0u);
        }
    }
}

TEST_P(ExitBoot, NoExtensionNoExit) {
    // 100 descriptors are 4 above the 96 that need no extension, so exit_boot asks for one. It
    // must fail while boot services still run, when the map buffers can be freed and the caller
    // can still return to the firmware.
    fw->set_memory_map(alternating(100, EFI_CONVENTIONAL_MEMORY, EFI_RESERVED_TYPE));
    fw->fail("AllocatePool", EFI_OUT_OF_RESOURCES, 2);
    EXPECT_EQ(exit(), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(fw->count("ExitBootServices"), 0u);
    EXPECT_TRUE(fw->pool.empty());
}

TEST_P(ExitBoot, AFailingCallbackTakesTheTableBack) {
    efi_status_t s = 0;
    run([&] {
        // The callback runs before ExitBootServices, so its error can still stop the exit. The
        // table entry has to go along with the buffer, or the firmware would keep a pointer to
        // freed pool memory.
        s = efi_leave_boot_services(fw->image_handle(), nullptr,
                                    [](efi_memmap_buffer*, void*) -> efi_status_t { return EFI_DEVICE_ERROR; });
    });
    EXPECT_EQ(s, EFI_DEVICE_ERROR);
    EXPECT_EQ(fw->config_table(TAVIK_EFI_MEMMAP_TABLE_GUID), 0u);
    EXPECT_TRUE(fw->pool.empty());
    EXPECT_EQ(fw->count("ExitBootServices"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Widths, ExitBoot, ::testing::Bool(), efi_testing::width_name);

}  // namespace
