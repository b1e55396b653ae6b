// PCI option ROMs into setup_data, the bus-master shutdown, and the Apple
// firmware's properties and set-OS call with the SMBIOS reads behind it.
#include <cstring>
#include <string>
#include <vector>

#include "efi_fixture.h"
#include "efi_stub/apple.h"
#include "efi_stub/pci.h"
#include "efi_stub/protocols.h"

namespace {

using efi_testing::EfiDevices;
using testing_support::PciFunction;

// Multiplying i by 31 repeats every 256 bytes, so i >> 9 is mixed in to tell 512-byte blocks
// apart. With seed 1, byte 2 is 63 and byte 514 is 62. A one-byte image has no room for the 0x55
// 0xAA signature and goes without it.
std::vector<uint8_t> rom_image(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) v[i] = uint8_t(seed ^ (i * 31) ^ (i >> 9));
    if (n >= 2) v[0] = 0x55, v[1] = 0xAA;
    return v;
}

// The setup_data nodes from the record's head: address, type, len.
std::vector<std::tuple<u64, u32, u32>> nodes(const boot_params& bp) {
    std::vector<std::tuple<u64, u32, u32>> out;
    // The addresses serve directly as pointers because the records lie in the test's own memory.
    // The cap of 64 ends the walk if a list loops back on itself, so the test sees a wrong count
    // and does not hang.
    for (u64 at = bp.hdr.setup_data; at && out.size() < 64; at = reinterpret_cast<const setup_data*>(at)->next) {
        const auto* n = reinterpret_cast<const setup_data*>(at);
        out.push_back({at, n->type, n->len});
    }
    return out;
}

class PciRoms : public EfiDevices {
protected:
    boot_params bp{};
    void collect() {
        run([&] { efi_collect_pci_roms(&bp); });
    }
};

// Collection has to append behind a list that already has an entry, keep the handle order and pass
// over the function without a ROM. Three functions and one loader record therefore give three
// nodes.
TEST_P(PciRoms, EveryRomInHandleOrderAfterTheLoadersRecords) {
    const auto a = rom_image(4096, 1), b = rom_image(600, 2);
    dev->add_pci({0x8086, 0x100e, 0x0200, 0, 0, 2, 3, 1, a});
    dev->add_pci({0x1234, 0x1111, 0x0300, 0, 1, 0, 2, 0, {}});   // no ROM
    dev->add_pci({0x1af4, 0x1000, 0x0200, 0, 0, 0, 5, 0, b});
    // A record the loader left.
    auto* loader = static_cast<setup_data*>(std::calloc(1, sizeof(setup_data) + 8));
    loader->type = 0x77;
    loader->len = 8;
    // calloc left next at 0, so this record is the whole list when collection starts.
    bp.hdr.setup_data = reinterpret_cast<u64>(loader);
    collect();
    auto list = nodes(bp);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(std::get<1>(list[0]), 0x77u);
    const std::vector<std::pair<PciFunction, std::vector<uint8_t>>> want = {
        {{0x8086, 0x100e, 0x0200, 0, 0, 2, 3, 1}, a}, {{0x1af4, 0x1000, 0x0200, 0, 0, 0, 5, 0}, b}};
    for (size_t i = 0; i < want.size(); i++) {
        const auto* rom = reinterpret_cast<const pci_setup_rom*>(std::get<0>(list[i + 1]));
        const auto& [f, bytes] = want[i];
        EXPECT_EQ(rom->data.type, SETUP_KIND_PCI_ROM);
        // len leaves out the 16-byte setup_data head, while the fixed part in front of romdata
        // takes 64 bytes. A 4096-byte ROM thus has len 4144 in a pool block of 4160 bytes.
        EXPECT_EQ(rom->data.len, bytes.size() + 48);
        EXPECT_EQ(rom->vendor, f.vendor);
        EXPECT_EQ(rom->devid, f.device);
        EXPECT_EQ(rom->pcilen, bytes.size());
        EXPECT_EQ(rom->segment, f.segment);
        EXPECT_EQ(rom->bus, f.bus);
        EXPECT_EQ(rom->device, f.dev);
        EXPECT_EQ(rom->function, f.function);
        EXPECT_EQ(std::memcmp(rom->romdata, bytes.data(), bytes.size()), 0);
        EXPECT_EQ(fw->pool.at(std::get<0>(list[i + 1])).size, bytes.size() + 64);
    }
    EXPECT_EQ(std::get<0>(list.back()), std::get<0>(list[2]));
    EXPECT_EQ(reinterpret_cast<const setup_data*>(std::get<0>(list[2]))->next, 0u);
    EXPECT_EQ(fw->console(), "");
    EXPECT_EQ(fw->pool.size(), 2u);   // the records; the handle buffer went back
    // This record came from calloc and not from the fake pool, which is why the pool count above
    // does not include it.
    std::free(loader);
}

// The upper bound of 16 MiB (0x1000000) is inclusive and the lower bound is one byte. The one-byte
// ROM carries no signature and is still expected, so the contents do not decide.
TEST_P(PciRoms, TheSizesThatAreCollected) {
    struct Case {
        u64 size;
        bool image, collected;
    };
    const Case cases[] = {
        {0x1000000, true, true},
        {0x1000001, true, false},
        {0, true, false},
        {512, false, false},
        {1, true, true},
    };
    for (const auto& c : cases) {
        restart();
        // Without this the head would still hold the previous case's record, and the node count
        // would no longer speak for this case alone.
        bp = {};
        PciFunction f{0x10ec, 0x8139, 0x0200, 0};
        f.rom = rom_image(c.size, 3);
        f.no_rom_image = !c.image;
        dev->add_pci(f);
        collect();
        EXPECT_EQ(nodes(bp).size(), c.collected ? 1u : 0u) << c.size;
        // One allocation is the handle buffer and the second is the record. A refused ROM must be
        // turned away before memory is taken for it, so its count stays at 1.
        EXPECT_EQ(fw->count("AllocatePool"), c.collected ? 2u : 1u) << c.size;
    }
}

TEST_P(PciRoms, FailuresSkipTheirDeviceOnly) {
    struct Case {
        const char* service;
        int nth;
        std::string console;
    };
    // nth picks the call that fails. The first PciRead fetches the vendor and the second the
    // device ID, both for the first function. The first AllocatePool is the handle buffer, so the
    // second one is the first function's record.
    const Case cases[] = {
        {"GetLocation", 1, ""},
        {"PciRead", 1, "EFI stub: ERROR: Failed to read rom->vendor\r\n"},
        {"PciRead", 2, "EFI stub: ERROR: Failed to read rom->devid\r\n"},
        {"AllocatePool", 2, "EFI stub: ERROR: Failed to allocate memory for 'rom'\r\n"},
    };
    for (const auto& c : cases) {
        restart();
        bp = {};
        dev->add_pci({0x8086, 0x100e, 0x0200, 0, 0, 2, 3, 1, rom_image(100, 1)});
        dev->add_pci({0x1af4, 0x1000, 0x0200, 0, 0, 0, 5, 0, rom_image(200, 2)});
        fw->fail(c.service, EFI_DEVICE_ERROR, c.nth);
        collect();
        auto list = nodes(bp);
        ASSERT_EQ(list.size(), 1u) << c.service << c.nth;
        EXPECT_EQ(reinterpret_cast<const pci_setup_rom*>(std::get<0>(list[0]))->vendor, 0x1af4) << c.service;
        EXPECT_EQ(fw->console(), c.console) << c.service << c.nth;
        // What is left is the second function's record. The handle buffer and whatever was taken
        // for the failed function have gone back.
        EXPECT_EQ(fw->pool.size(), 1u) << c.service << c.nth;
    }
    restart();
    bp = {};
    dev->add_pci({0x8086, 0x100e, 0x0200, 0, 0, 2, 3, 1, rom_image(100, 1)});
    // Losing the handle buffer differs from losing one record: no function can be visited, so the
    // list stays empty.
    fw->fail("AllocatePool", EFI_OUT_OF_RESOURCES, 1);
    collect();
    EXPECT_EQ(fw->console(), "EFI stub: ERROR: Failed to allocate memory for 'pci_handle'\r\n");
    EXPECT_EQ(bp.hdr.setup_data, 0u);
}

// The status comes back through stop(), while the effects are read from the fakes afterwards:
// fw->disconnected for the drivers let go and dev->config_writes for the command words changed.
class BusMasters : public EfiDevices {
protected:
    efi_status_t stop() {
        efi_status_t status = 0;
        run([&] { status = efi_stop_pci_bus_masters(); });
        return status;
    }
};

// Three rules meet here. A display controller is left alone even behind a bridge, other functions
// off bus 0 lose their drivers, and a PCI bridge on any bus loses its bus-master bit if that bit
// is set. The deep bridge falls under the last two.
TEST_P(BusMasters, DriversOffBusZeroLetGoAndBridgesStopMastering) {
    // The fourth value is the command word, which the checks read back at config offset 4, and the
    // sixth is the bus number.
    const u64 vga = dev->add_pci({0x1234, 0x1111, 0x0300, 0x7, 0, 1, 0, 0});
    const u64 nic = dev->add_pci({0x8086, 0x100e, 0x0200, 0x7, 0, 2, 0, 0});
    const u64 host_nic = dev->add_pci({0x8086, 0x100e, 0x0200, 0x7, 0, 0, 3, 0});
    const u64 root_port = dev->add_pci({0x1b36, 0x000c, 0x0604, 0x7, 0, 0, 4, 0});
    const u64 quiet_bridge = dev->add_pci({0x1b36, 0x000c, 0x0604, 0x3, 0, 0, 5, 0});
    const u64 deep_bridge = dev->add_pci({0x1b36, 0x000e, 0x0604, 0x6, 0, 1, 0, 0});
    EXPECT_EQ(stop(), EFI_SUCCESS);
    EXPECT_EQ(fw->disconnected, (std::vector<uint64_t>{nic, deep_bridge}));
    // A zero driver handle and a zero child handle ask the firmware to disconnect every driver and
    // every child of the controller.
    for (const auto& c : fw->calls_to("DisconnectController")) {
        EXPECT_EQ(c.args[1], 0u);
        EXPECT_EQ(c.args[2], 0u);
    }
    // Bus mastering is bit 2 (0x4) of the command word at offset 4. The root port goes from 0x7 to
    // 0x3 and the deep bridge from 0x6 to 0x2. The quiet bridge already has the bit clear at 0x3,
    // so it gets no write.
    ASSERT_EQ(dev->config_writes.size(), 2u);
    EXPECT_EQ(dev->config_writes[0].handle, root_port);
    EXPECT_EQ(dev->config_writes[0].offset, 4u);
    EXPECT_EQ(dev->config_writes[0].value, 0x3);
    EXPECT_EQ(dev->config_writes[1].handle, deep_bridge);
    EXPECT_EQ(dev->config_writes[1].value, 0x2);
    EXPECT_EQ(dev->config_word(quiet_bridge, 4), 0x3);
    EXPECT_EQ(dev->config_word(vga, 4), 0x7);
    EXPECT_EQ(dev->config_word(host_nic, 4), 0x7);
    EXPECT_EQ(fw->console(), "");
    EXPECT_TRUE(fw->pool.empty());
}

TEST_P(BusMasters, WhatStopsItAndWhatDoesNot) {
    // No PCI at all: silence.
    EXPECT_EQ(stop(), EFI_NOT_FOUND);
    EXPECT_EQ(fw->console(), "");

    struct Case {
        const char* service;
        int nth;
        u64 status;
        std::string console;
        size_t writes;
    };
    // LocateHandle is called once for the size and again to fill the buffer, and either failure
    // ends the work before a write. A failed PciWrite is reported, yet the second bridge is still
    // written, hence 2. A failed GetLocation is silent and keeps neither bridge from being
    // written.
    const Case cases[] = {
        {"AllocatePool", 1, EFI_OUT_OF_RESOURCES, "EFI stub: ERROR: Failed to allocate memory for 'pci_handle'\r\n", 0},
        {"LocateHandle", 2, EFI_DEVICE_ERROR, "EFI stub: ERROR: Failed to locate PCI I/O handles'\r\n", 0},
        {"LocateHandle", 1, EFI_DEVICE_ERROR, "EFI stub: ERROR: Failed to locate PCI I/O handles'\r\n", 0},
        {"PciWrite", 1, EFI_DEVICE_ERROR, "EFI stub: ERROR: Failed to disable PCI busmastering\r\n", 2},
        {"GetLocation", 0, EFI_DEVICE_ERROR, "", 2},
    };
    for (const auto& c : cases) {
        restart();
        dev->add_pci({0x1b36, 0x000c, 0x0604, 0x7, 0, 0, 4, 0});
        dev->add_pci({0x1b36, 0x000c, 0x0604, 0x7, 0, 0, 5, 0});
        fw->fail(c.service, c.status, c.nth);
        stop();
        EXPECT_EQ(fw->console(), c.console) << c.service;
        EXPECT_EQ(fw->count("PciWrite"), c.writes) << c.service;
        // This also covers the second LocateHandle failing, when the handle buffer has already
        // been allocated and must be freed on the error path.
        EXPECT_TRUE(fw->pool.empty()) << c.service;
    }
}

// Each test runs once for each firmware width, and the parameter chooses which.
INSTANTIATE_TEST_SUITE_P(Widths, PciRoms, ::testing::Bool(), efi_testing::width_name);
INSTANTIATE_TEST_SUITE_P(Widths, BusMasters, ::testing::Bool(), efi_testing::width_name);

// ---- SMBIOS ----

// A System Information record: the product name is string `product`.
std::vector<uint8_t> system_information(uint16_t handle, uint8_t product, std::vector<std::string> strings) {
    // The formatted part is 27 bytes: type 1, its length, the handle in little-endian order, then
    // the string numbers of the manufacturer at offset 4 and the product at offset 5. Strings are
    // numbered from 1 and follow directly.
    std::vector<uint8_t> r(27, 0);
    r[0] = 1;
    r[1] = 27;
    r[2] = uint8_t(handle);
    r[3] = uint8_t(handle >> 8);
    r[4] = 1;
    r[5] = product;
    for (const auto& s : strings) r.insert(r.end(), s.c_str(), s.c_str() + s.size() + 1);
    // A string set ends with an empty string, so a record with strings needs one more zero and a
    // record without any needs two. The record with "Apple Inc." and "MacBookPro16,1" comes to 27
    // + 11 + 15 + 1 = 54 bytes, an empty one to 29.
    if (strings.empty()) r.push_back(0);
    r.push_back(0);
    return r;
}

// The lookup has to stop at the set's closing zero. Going on past it for number 3 or 9 would read
// beyond the vector.
TEST(SmbiosStrings, NumbersAndTheSetsEnd) {
    const auto r = system_information(1, 2, {"Apple Inc.", "MacBookPro16,1"});
    const auto none = system_information(2, 1, {});
    const u64 at = reinterpret_cast<u64>(r.data());
    struct Case {
        u64 record;
        u8 number;
        const char* want;
    };
    const Case cases[] = {
        {at, 1, "Apple Inc."},
        {at, 2, "MacBookPro16,1"},
        {at, 3, nullptr},   // only two strings
        {at, 9, nullptr},
        {at, 0, nullptr},   // 0 names no string
        {reinterpret_cast<u64>(none.data()), 1, nullptr},
        {0, 1, nullptr},
    };
    for (const auto& c : cases) {
        const char* got = efi_smbios_record_string(c.record, c.number);
        // EXPECT_STREQ compares text, so the cases that expect no string check the pointer itself.
        if (c.want)
            EXPECT_STREQ(got, c.want) << int(c.number);
        else
            EXPECT_EQ(got, nullptr) << int(c.number);
    }
}

// ---- Apple ----

class Apple : public EfiDevices {
protected:
    boot_params bp{};
    void apply() {
        run([&] { efi_apply_apple_quirks(&bp); });
    }
    // Both conditions of the set-OS step are met here: the vendor string and a product name in
    // SMBIOS. The system record comes second, behind a bare record of type 0x7F, so the lookup has
    // to step over a record of another type.
    void on_a_mac(const std::string& product) {
        fw->set_vendor(u"Apple");
        dev->offer_smbios({{0x7F, 4, 0, 0, 0, 0}, system_information(0x10, 2, {"Apple Inc.", product})});
    }
};

// The vendor must equal "Apple" exactly; a longer string that begins with it does not count.
// Properties are on offer in each round, so an empty result comes from the vendor check and not
// from a missing protocol.
TEST_P(Apple, OnlyAppleFirmware) {
    for (const std::u16string vendor : {u"EDK II", u"Apple Inc", u"Apple Inc."}) {
        restart();
        fw->set_vendor(vendor);
        dev->offer_apple_properties(0x10000, {100});
        apply();
        EXPECT_EQ(fw->calls.size(), 0u);
        EXPECT_EQ(bp.hdr.setup_data, 0u);
    }
}

// The size is 100 bytes at first and 120 on a later call, so the first buffer is too small and has
// to be replaced. Each buffer adds the 16-byte record head: 100 + 16 = 116, then 120 + 16 = 136.
TEST_P(Apple, PropertiesThatGrowBetweenCalls) {
    on_a_mac("iMac20,1");
    dev->offer_apple_properties(0x10000, {100, 120});
    apply();
    auto pools = fw->calls_to("AllocatePool");
    ASSERT_EQ(pools.size(), 2u);
    EXPECT_EQ(pools[0].args[1], 116u);
    EXPECT_EQ(pools[1].args[1], 136u);
    auto list = nodes(bp);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(std::get<1>(list[0]), SETUP_KIND_APPLE_PROPERTIES);
    EXPECT_EQ(std::get<2>(list[0]), 120u);
    const auto* payload = reinterpret_cast<const uint8_t*>(std::get<0>(list[0]) + 16);
    for (int i = 0; i < 120; i++) ASSERT_EQ(payload[i], uint8_t(i * 7 + 1)) << i;
    // The buffer that proved too small was freed; the one in the list must stay allocated for the
    // kernel.
    EXPECT_EQ(fw->pool.size(), 1u);
    EXPECT_EQ(fw->console(), "");
}

// Properties and set-OS are independent steps. Whatever keeps the properties out of the list must
// not stop the set-OS calls that come after.
TEST_P(Apple, PropertiesThatAreNotThere) {
    struct Case {
        const char* what;
        u64 version;
        std::vector<uint32_t> sizes;
        const char* service;
        std::string console;
    };
    const Case cases[] = {
        {"size 0", 0x10000, {0}, nullptr, ""},
        {"another version", 0x10001, {100}, nullptr, "EFI stub: ERROR: Unsupported properties proto version\r\n"},
        {"no pool", 0x10000, {100}, "AllocatePool", "EFI stub: ERROR: Failed to allocate memory for 'properties'\r\n"},
    };
    for (const auto& c : cases) {
        restart();
        on_a_mac("MacBookPro16,1");
        dev->offer_apple_properties(c.version, c.sizes);
        dev->offer_apple_set_os(2);
        if (c.service) fw->fail(c.service, EFI_OUT_OF_RESOURCES);
        apply();
        EXPECT_EQ(bp.hdr.setup_data, 0u) << c.what;
        EXPECT_EQ(fw->console(), c.console) << c.what;
        // The set-OS piece still runs, on 64-bit firmware only.
        EXPECT_EQ(dev->set_os_calls.size(), fw->efi64() ? 2u : 0u) << c.what;
    }
}

TEST_P(Apple, SetOsOnListedModels) {
    struct Case {
        std::string product;
        u64 version;
        std::vector<std::pair<std::string, std::string>> calls;
    };
    const std::pair<std::string, std::string> vendor{"vendor", "Apple Inc."}, version{"version", "Mac OS X 10.9"};
    // A protocol version of 2 or more gets the vendor and then the version, version 1 gets the
    // version alone, and 0 gets neither. The model must match whole and in case: "MacBookPro16,10"
    // is not taken for "MacBookPro16,1".
    const Case cases[] = {
        {"MacBookPro16,1", 2, {vendor, version}},
        {"MacBookPro11,3", 3, {vendor, version}},
        {"MacBookPro16,4", 1, {version}},
        {"MacBookPro16,4", 0, {}},
        {"MacBookPro16,2", 2, {}},
        {"MacBookPro16,10", 2, {}},
        {"macbookpro16,1", 2, {}},
    };
    for (const auto& c : cases) {
        restart();
        on_a_mac(c.product);
        dev->offer_apple_set_os(c.version);
        apply();
        EXPECT_EQ(dev->set_os_calls, fw->efi64() ? c.calls : decltype(c.calls){}) << c.product << c.version;
        EXPECT_EQ(fw->console(), "") << c.product;
        // The width is checked before the model, so 32-bit firmware is not even asked for its
        // SMBIOS records.
        if (!fw->efi64()) EXPECT_EQ(fw->count("SmbiosGetNext"), 0u);
    }
}

// Both calls are made to fail. The second message shows that the version is still tried after the
// vendor was refused.
TEST_P(Apple, SetOsFailuresAreReportedEachOnItsOwn) {
    if (!fw->efi64()) GTEST_SKIP() << "set-OS runs on 64-bit firmware only";
    on_a_mac("MacBookPro15,1");
    dev->offer_apple_set_os(2);
    fw->fail("SetOsVendor", EFI_DEVICE_ERROR);
    fw->fail("SetOsVersion", EFI_DEVICE_ERROR);
    apply();
    EXPECT_EQ(fw->console(), "EFI stub: ERROR: Failed to set OS vendor via apple_set_os\r\n"
                             "EFI stub: ERROR: Failed to set OS version via apple_set_os\r\n");
}

// The first half lacks the product name, so the model cannot be matched. The second has a listed
// model but no protocol to call. Neither is an error worth a message.
TEST_P(Apple, WithoutSmbiosOrSetOsNothingHappens) {
    fw->set_vendor(u"Apple");
    dev->offer_apple_set_os(2);
    apply();   // no SMBIOS protocol
    EXPECT_TRUE(dev->set_os_calls.empty());
    restart();
    on_a_mac("MacBookPro16,1");   // no set-OS protocol
    apply();
    EXPECT_EQ(fw->console(), "");
}

INSTANTIATE_TEST_SUITE_P(Widths, Apple, ::testing::Bool(), efi_testing::width_name);

}  // namespace
