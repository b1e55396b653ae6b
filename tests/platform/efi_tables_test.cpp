/*
 * Checks how the configuration tables of EFI firmware are found, on system tables that
 * FirmwareWorld builds in memory. The loader signature in the boot parameters selects 64-bit or
 * 32-bit layouts, efi_config_table_locate follows the system table address to an array and its
 * count, and efi_vendor_table_find searches that array for a GUID. A setup_data node can replace
 * the array's address, but not its count. Failures return -22 and leave the outputs untouched.
 */
#include <cstring>

#include "extractor/efi_tables.h"
#include "platform_fixture.h"

using testing_support::FirmwareWorld;
using testing_support::PlatformTest;

namespace {

constexpr efi_guid_t GUID_A = efi_guid(0x11111111, 0x2222, 0x3333, 1, 2, 3, 4, 5, 6, 7, 8);
constexpr efi_guid_t GUID_B = efi_guid(0xAAAAAAAA, 0xBBBB, 0xCCCC, 8, 7, 6, 5, 4, 3, 2, 1);
constexpr efi_guid_t GUID_C = efi_guid(0x11111111, 0x2222, 0x3333, 1, 2, 3, 4, 5, 6, 7, 9);   // last byte differs

class EfiTables : public PlatformTest {
protected:
};

TEST(EfiGuid, MemoryOrder) {
    // The first three fields are stored lowest byte first, so 0x8868e871 becomes 71 e8 68 88; the
    // last eight bytes keep their written order.
    constexpr efi_guid_t g = efi_guid(0x8868e871, 0xe4f1, 0x11d3, 0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81);
    const uint8_t expect[16] = {0x71, 0xe8, 0x68, 0x88, 0xf1, 0xe4, 0xd3, 0x11,
                                0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81};
    EXPECT_EQ(std::memcmp(g.b, expect, 16), 0);
}

TEST_F(EfiTables, KindFromTheSignature) {
    struct Case {
        uint32_t sig;
        efi_firmware_kind kind;
    };
    constexpr Case cases[] = {
        {EFI64_LOADER_SIGNATURE, efi_firmware_kind::efi64},
        {EFI32_LOADER_SIGNATURE, efi_firmware_kind::efi32},
        {0, efi_firmware_kind::none},
        {0x34364c46, efi_firmware_kind::none},   // "FL64"
    };
    for (const auto& c : cases) {
        bp().efi_info.efi_loader_signature = c.sig;
        EXPECT_EQ(efi_kind(&bp()), c.kind) << std::hex << c.sig;
    }
}

TEST_F(EfiTables, SystemTableAddressJoinsBothHalves) {
    bp().efi_info.efi_systab = 0x89ABCDEF;
    bp().efi_info.efi_systab_hi = 0x1;
    // The high half is shifted up by 32 bits: 0x1 and 0x89ABCDEF give 0x189ABCDEF.
    EXPECT_EQ(efi_systab_address(&bp()), 0x189ABCDEFu);
    bp().efi_info.efi_systab = bp().efi_info.efi_systab_hi = 0;
    EXPECT_EQ(efi_systab_address(&bp()), 0u);
}

TEST_F(EfiTables, LocateOn64And32BitFirmware) {
    for (bool efi64 : {true, false}) {
        new_world();
        FirmwareWorld& w = world();
        // GUID_A is entered twice with different addresses, so the lookup below shows which entry
        // wins.
        uint64_t systab = w.make_efi_systab(efi64, {{GUID_A, 0x1000}, {GUID_B, 0x2000}, {GUID_A, 0x3000}});
        u64 table = 0;
        uint32_t count = 0;
        ASSERT_EQ(efi_config_table_locate(&w.bp(), &table, &count), 0);
        EXPECT_EQ(count, 3u);
        if (efi64)
            EXPECT_EQ(table, w.at<efi_system_table_64_t>(systab)->tables);
        else
            EXPECT_EQ(table, w.at<efi_system_table_32_t>(systab)->tables);
        EXPECT_EQ(efi_vendor_table_find(&w.bp(), table, count, GUID_A), 0x1000u);   // the first of two
        EXPECT_EQ(efi_vendor_table_find(&w.bp(), table, count, GUID_B), 0x2000u);
        // GUID_C shares its first fifteen bytes with GUID_A, so a comparison that stops early
        // would return 0x1000 here.
        EXPECT_EQ(efi_vendor_table_find(&w.bp(), table, count, GUID_C), 0u);
        EXPECT_EQ(efi_vendor_table_find(&w.bp(), table, 0, GUID_A), 0u);
    }
}

TEST_F(EfiTables, SetupDataNodeSubstitutesTheTableOn64BitOnly) {
    struct Case {
        bool efi64;
        std::vector<uint64_t> nodes;   // tables of successive kind-4 nodes
        bool other_node_first;
        uint64_t expect;               // 0: the system table's own
    };
    const Case cases[] = {
        {true, {0x5000}, false, 0x5000},
        {true, {0}, false, 0},                       // tables 0: the system table's address
        {true, {0, 0x6000}, false, 0},               // only the first kind-4 node counts
        {true, {0x7000, 0x6000}, true, 0x7000},      // a node of another kind before it is passed over
        {false, {0x5000}, false, 0},                 // ignored under EL32
    };
    for (const auto& c : cases) {
        new_world();
        FirmwareWorld& w = world();
        uint64_t systab = w.make_efi_systab(c.efi64, {{GUID_A, 1}, {GUID_B, 2}});
        if (c.other_node_first) w.add_setup_data(SETUP_KIND_PCI_ROM, std::vector<uint8_t>(8, 0xEE));
        // Nodes are added in list order, so in the {0, 0x6000} case the zero node comes first. It
        // ends the search, and 0x6000 is not used.
        for (uint64_t t : c.nodes) {
            efi_setup_data d{};
            d.tables = t;
            std::vector<uint8_t> payload(sizeof(d));
            std::memcpy(payload.data(), &d, sizeof(d));
            w.add_setup_data(SETUP_KIND_EFI, payload);
        }
        // The world chooses where the array goes, so the expected address is read back from the
        // system table, through the struct of the matching width.
        uint64_t own = c.efi64 ? w.at<efi_system_table_64_t>(systab)->tables : w.at<efi_system_table_32_t>(systab)->tables;
        u64 table = 0;
        uint32_t count = 0;
        ASSERT_EQ(efi_config_table_locate(&w.bp(), &table, &count), 0);
        EXPECT_EQ(table, c.expect ? c.expect : own);
        EXPECT_EQ(count, 2u);   // the count is always the system table's
    }
}

TEST_F(EfiTables, LocateFailuresLeaveTheOutputsAlone) {
    // Marker values: if a failing call wrote to an output, the comparisons below would notice.
    u64 table = 0xDEAD;
    uint32_t count = 0xBEEF;
    world().make_efi_systab(true, {{GUID_A, 1}});
    EXPECT_EQ(efi_config_table_locate(&bp(), &table, nullptr), -22);
    EXPECT_EQ(table, 0xDEADu);
    EXPECT_EQ(efi_config_table_locate(&bp(), nullptr, &count), -22);
    EXPECT_EQ(count, 0xBEEFu);

    bp().efi_info.efi_loader_signature = 0x31314c45;   // "EL11"
    EXPECT_EQ(efi_config_table_locate(&bp(), &table, &count), -22);
    // The entry width depends on the signature, so with an unknown one the lookup returns 0 and
    // must not read the array. Address 0 with a count of 1 would make such a read go wrong.
    EXPECT_EQ(efi_vendor_table_find(&bp(), 0, 1, GUID_A), 0u);

    bp().efi_info.efi_loader_signature = EFI64_LOADER_SIGNATURE;
    // The signature is valid again, so the failure now comes from the zero system table address
    // alone.
    bp().efi_info.efi_systab = bp().efi_info.efi_systab_hi = 0;
    EXPECT_EQ(efi_config_table_locate(&bp(), &table, &count), -22);
    EXPECT_EQ(table, 0xDEADu);
    EXPECT_EQ(count, 0xBEEFu);
}

// A chain that loops back on itself ends the walk instead of hanging.
TEST_F(EfiTables, LoopedSetupDataChainEnds) {
    world().make_efi_systab(true, {{GUID_A, 1}});
    // Neither node is of the EFI kind, so no match ends the walk early.
    uint64_t a = world().add_setup_data(SETUP_KIND_PCI_ROM, {});
    world().add_setup_data(SETUP_KIND_PCI_ROM, {});
    // Points the second node back at the first, making a loop of two. The call still succeeds with
    // the system table's own array.
    world().at<setup_data>(world().setup_nodes().back().first)->next = a;
    u64 table = 0;
    uint32_t count = 0;
    EXPECT_EQ(efi_config_table_locate(&bp(), &table, &count), 0);
    EXPECT_EQ(count, 1u);
}

}  // namespace
