/*
 * Checks the search for the ACPI root pointer and the reading of immovable memory ranges from the
 * SRAT, both run against a simulated firmware memory. A test lays tables into that world, sets
 * boot parameters or a command line, calls the code under test, then compares its result and often
 * the console text. The range tests share a global result array, of which the returned count says
 * how much is valid. Loops that build fresh tables call new_world() first, so that one case's
 * firmware cannot answer for the next.
 */
#include <cstring>

#include "extractor/acpi.h"
#include "platform_fixture.h"

using testing_support::FirmwareWorld;
using testing_support::PlatformTest;
using testing_support::SratMemory;
using testing_support::warning_text;

namespace {

// Matches neither ACPI table; it stands first in the configuration table, so the lookup has to
// step over an entry it does not want.
constexpr efi_guid_t OTHER_GUID = efi_guid(0x12345678, 0x1234, 0x5678, 1, 2, 3, 4, 5, 6, 7, 8);

class AcpiRsdp : public PlatformTest {
protected:
    // The word at 0x40E holds a real-mode segment, so the area's address is the value times 16:
    // 0x9FC0 stands for 0x9FC00.
    void ebda_segment(uint16_t seg) { std::memcpy(world().host(0x40E), &seg, 2); }
    // The halt arrives as an exception, which lets the test go on and read the console. The text
    // is compared whole, so an extra warning before the halt fails the test as well.
    void expect_halt(const std::string& message) {
        EXPECT_THROW(acpi_find_rsdp(), fake_hw::Halted);
        EXPECT_EQ(console(), warning_text({message}) + " -- System halted");
    }
};

TEST_F(AcpiRsdp, LoaderValueWinsEvenUnderEfi) {
    // No root pointer is built at this address: the loader's value has to come back as given,
    // without a search.
    bp().acpi_rsdp_addr = 0x12345000;
    bp().efi_info.efi_loader_signature = EFI64_LOADER_SIGNATURE;   // no system table: would be fatal
    EXPECT_EQ(acpi_find_rsdp(), 0x12345000u);
    EXPECT_EQ(console(), "");
}

TEST_F(AcpiRsdp, EfiConfigurationTable) {
    struct Case {
        bool efi64;
        bool acpi20, acpi10;
        const char* expect;   // "20", "10" or "bios"
    };
    const Case cases[] = {
        {true, true, true, "20"}, {true, false, true, "10"}, {true, false, false, "bios"},
        {false, true, true, "20"}, {false, false, true, "10"}, {false, false, false, "bios"},
    };
    // The order of preference is the 2.0 entry, then the 1.0 entry, then the BIOS area, whether
    // the system table is the 64-bit or the 32-bit one.
    for (const auto& c : cases) {
        new_world();
        // A valid pointer lies in the BIOS area in all cases. It must lose to an EFI entry, and be
        // found when the configuration table lists no ACPI entry.
        uint64_t bios = world().make_rsdp(0, 0x1000, 0, 0xE1230);
        std::vector<std::pair<efi_guid_t, uint64_t>> t = {{OTHER_GUID, 0x999000}};
        if (c.acpi10) t.push_back({ACPI_10_TABLE_GUID, 0x7F000});
        // The 2.0 entry goes in after the 1.0 one, so a lookup that took the first ACPI entry it
        // met would return 0x7F000 and fail.
        if (c.acpi20) t.push_back({ACPI_20_TABLE_GUID, 0x7E000});
        world().make_efi_systab(c.efi64, t);
        uint64_t want = std::string(c.expect) == "20" ? 0x7E000 : std::string(c.expect) == "10" ? 0x7F000 : bios;
        EXPECT_EQ(acpi_find_rsdp(), want) << c.efi64 << c.acpi20 << c.acpi10;
        EXPECT_EQ(console(), "");
    }
}

TEST_F(AcpiRsdp, EfiWithoutTablesHalts) {
    bp().efi_info.efi_loader_signature = EFI64_LOADER_SIGNATURE;
    expect_halt("EFI support advertised, but unable to locate system table.");

    new_world();
    uint64_t systab = world().make_efi_systab(true, {{ACPI_20_TABLE_GUID, 0x7E000}});
    // The system table itself stays valid and only its pointer to the configuration table is
    // cleared, which leads to the second message instead of the first.
    world().at<efi_system_table_64_t>(systab)->tables = 0;
    expect_halt("EFI config table not found.");

    new_world();
    systab = world().make_efi_systab(false, {{ACPI_20_TABLE_GUID, 0x7E000}});
    world().at<efi_system_table_32_t>(systab)->tables = 0;
    expect_halt("EFI config table not found.");
}

TEST_F(AcpiRsdp, BiosAreasAndEbdaBoundary) {
    struct Case {
        uint16_t segment;
        uint64_t rsdp;      // where the only pointer lies
        bool found;
    };
    // With segment 0x41 the window starts at 0x410 and is 0x400 bytes long, so its last step is
    // 0x410 + 0x3F0 = 0x800. The segment 0 rows test both ends of the BIOS area, 0xE0000 and
    // 0xFFFF0.
    constexpr Case cases[] = {
        {0x40, 0x400, false},   // EBDA address 0x400 is not scanned
        {0x41, 0x410, true},
        {0x41, 0x800, true},    // last 16-byte step of the 1 KiB window
        {0x41, 0x810, false},   // just past it
        {0x9FC0, 0x9FC00, true},
        {0x0, 0xE0000, true},
        {0x0, 0xFFFF0, true},
        {0x0, 0xDFFF0, false},
    };
    for (const auto& c : cases) {
        new_world();
        ebda_segment(c.segment);
        world().make_rsdp(0, 0x1000, 0, c.rsdp);
        EXPECT_EQ(acpi_find_rsdp(), c.found ? c.rsdp : 0) << std::hex << c.segment << " " << c.rsdp;
    }
}

TEST_F(AcpiRsdp, ChecksumsDecideAndTheScanGoesOn) {
    struct Case {
        uint8_t revision;
        int corrupt_byte;   // -1 none; 19: inside the 20-byte sum; 33: only the 36-byte sum
        bool accepted;
    };
    constexpr Case cases[] = {
        {0, -1, true}, {0, 19, false}, {0, 33, true},   // revision 0 needs only the 20-byte sum
        {2, -1, true}, {2, 19, false}, {2, 33, false}, {1, 33, true},
    };
    for (const auto& c : cases) {
        new_world();
        uint64_t first = world().make_rsdp(c.revision, 0x1000, 0x2000, 0xE0000);
        // XOR with a nonzero value always changes the byte, so a sum that covers it can no longer
        // come to zero.
        if (c.corrupt_byte >= 0) world().host(first)[c.corrupt_byte] ^= 0x5A;
        // The first structure takes 36 bytes, up to 0xE0023, so 0xE0030 is the first 16-byte step
        // that does not overlap it. Getting this address back shows that a rejected candidate does
        // not end the scan.
        uint64_t second = world().make_rsdp(0, 0x3000, 0, 0xE0030);   // the next candidate clear of the first
        EXPECT_EQ(acpi_find_rsdp(), c.accepted ? first : second) << int(c.revision) << " " << c.corrupt_byte;
    }
}

TEST_F(AcpiRsdp, NothingFoundIsQuiet) {
    // One letter differs from the real signature, so a comparison of fewer than all eight bytes
    // could take this for a candidate.
    std::memcpy(world().host(0xE0000), "RSD PTX ", 8);
    EXPECT_EQ(acpi_find_rsdp(), 0u);
    EXPECT_EQ(console(), "");
}

// ---- the SRAT ----

class Srat : public PlatformTest {
protected:
    // RSDP (revision 2) -> RSDT and XSDT, each listing a decoy and an SRAT
    // of its own, so that a test sees which root table was used.
    uint64_t rsdp = 0, rsdt_srat = 0, xsdt_srat = 0;
    const std::vector<SratMemory> via_rsdt = {{0x100000000, 0x40000000}};
    // Of these four entries the second is hot-pluggable and the third is empty, which leaves the
    // first and the last as the expected ranges.
    const std::vector<SratMemory> via_xsdt = {{0x0, 0x80000000}, {0x200000000, 0x100000000, true},
                                              {0x300000000, 0}, {0x400000000, 0x10000000}};

    // Call it on a fresh world. It leaves the loader's root pointer set, so a test that wants
    // another source must clear or override that afterwards.
    void build(uint8_t revision = 2, bool with_xsdt = true) {
        uint64_t decoy = world().make_table("APIC", std::vector<uint8_t>(8, 0));
        rsdt_srat = world().make_srat(via_rsdt);
        // The memory has to exist before the SRAT is written there. The address needs more than 32
        // bits, so an XSDT entry cut to its low half would miss the table.
        world().add_memory(0x1000000000, 1 << 20);   // XSDT's SRAT above 4 GiB
        xsdt_srat = world().make_srat(via_xsdt, {}, 0x1000000000);
        // The zero entry here, and the one in the XSDT below, must be skipped without ending the
        // walk, since the SRAT comes after them.
        uint64_t rsdt = world().make_rsdt({0, uint32_t(decoy), uint32_t(rsdt_srat)});
        uint64_t xsdt = with_xsdt ? world().make_xsdt({decoy, 0, xsdt_srat}) : 0;
        rsdp = world().make_rsdp(revision, uint32_t(rsdt), xsdt);
        bp().acpi_rsdp_addr = rsdp;
    }
    // Pass the count just returned by acpi_srat_immovable_ranges(). Entries beyond it may be left
    // from an earlier call and are not looked at; a count of 0 gives an empty list.
    std::vector<std::pair<uint64_t, uint64_t>> ranges(int n) const {
        std::vector<std::pair<uint64_t, uint64_t>> r;
        for (int i = 0; i < n; i++) r.push_back({immovable_ranges[i].start, immovable_ranges[i].size});
        return r;
    }
    using R = std::vector<std::pair<uint64_t, uint64_t>>;
    const R xsdt_ranges = {{0x0, 0x80000000}, {0x400000000, 0x10000000}};
    const R rsdt_ranges = {{0x100000000, 0x40000000}};
};

TEST_F(Srat, ImmovableRangesFromTheXsdt) {
    build();
    s32 n = acpi_srat_immovable_ranges();
    EXPECT_EQ(ranges(n), xsdt_ranges);   // hot-pluggable and zero-length entries left out
    EXPECT_EQ(console(), "");
}

TEST_F(Srat, AcpiOptionChoosesTheRootTableOrNone) {
    struct Case {
        const char* cmdline;
        uint8_t revision;
        const char* expect;   // "x", "r" or "none"
    };
    // In the revision 1 row the pointer still carries a valid XSDT address, so it is the revision
    // that must send the reader to the RSDT.
    const Case cases[] = {
        {"acpi=off", 2, "none"},
        {"acpi=offline", 2, "x"},        // length 7: not "off"
        {"acpi=rsdt", 2, "r"},
        {"acpi=rsdtx", 2, "x"},          // length 5: not "rsdt"
        {"acpi=off acpi=rsdt", 2, "r"},  // the last value counts
        {"acpi=rsdt acpi=off", 2, "none"},
        {"quiet", 1, "r"},               // revision 1: no XSDT
        {"", 2, "x"},
    };
    for (const auto& c : cases) {
        new_world();
        build(c.revision);
        world().set_cmdline(c.cmdline);
        s32 n = acpi_srat_immovable_ranges();
        std::string e = c.expect;
        EXPECT_EQ(ranges(n), e == "x" ? xsdt_ranges : e == "r" ? rsdt_ranges : R{}) << c.cmdline;
    }
}

TEST_F(Srat, RsdpFromTheCommandLine) {
    build();
    // This second root pointer reaches only the RSDT's SRAT, so the ranges that come back tell
    // which of the two pointers was followed.
    uint64_t other = world().make_rsdp(0, uint32_t(world().make_rsdt({uint32_t(rsdt_srat)})), 0);
    bp().acpi_rsdp_addr = rsdp;   // the main road's answer: leads to the XSDT
    char hex[32];
    std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(other));
    std::string plain = hex, prefixed = "0x" + plain, upper = "0X" + plain;
    struct Case {
        std::string cmdline;
        bool other_used;
        std::vector<std::string> warnings;
    };
    // The limit of 18 counts characters, prefix included: "0x" with 17 digits makes 19 and is
    // refused, while 18 bare digits pass, their leading zeros adding nothing to the value.
    const Case cases[] = {
        {"acpi_rsdp=" + plain, true, {}},
        {"acpi_rsdp=" + prefixed, true, {}},
        {"acpi_rsdp=" + upper, true, {}},
        {"acpi_rsdp=" + plain + "g", false, {}},              // not hexadecimal: ignored quietly
        {"acpi_rsdp=0", false, {}},
        {"acpi_rsdp=", false, {}},
        {"acpi_rsdp=0x" + std::string(17 - plain.size(), '0') + plain, false, {"acpi_rsdp= value too long; ignoring"}},
        {"acpi_rsdp=" + std::string(18 - plain.size(), '0') + plain, true, {}},             // exactly 18
        {"acpi_rsdp=" + std::string(19 - plain.size(), '0') + plain, false, {"acpi_rsdp= value too long; ignoring"}},
    };
    for (const auto& c : cases) {
        // The world is kept, because the option strings hold the address of a table built once
        // above; just the state left by the previous case is reset.
        testing_support::reset_platform_state();
        fake_hw::port_log.clear();
        world().set_cmdline(c.cmdline);
        s32 n = acpi_srat_immovable_ranges();
        EXPECT_EQ(ranges(n), c.other_used ? rsdt_ranges : xsdt_ranges) << c.cmdline;
        EXPECT_EQ(console(), warning_text(c.warnings)) << c.cmdline;
    }
}

// A root pointer named by a loader or by the user is taken as it is: wrong
// signature and checksums do not drop the restriction.  Only one that the
// paging structures cannot name is not read.
TEST_F(Srat, NamedRootPointerIsTakenAsItIs) {
    EXPECT_EQ(acpi_srat_immovable_ranges(), 0);   // none recorded
    build();
    world().host(rsdp)[0] = 'X';                   // signature
    world().host(rsdp)[8] ^= 0x5A;                 // 20-byte sum
    world().host(rsdp)[32] ^= 0x5A;                // 36-byte sum
    s32 n = acpi_srat_immovable_ranges();
    EXPECT_EQ(ranges(n), xsdt_ranges);

    char hex[32];
    std::snprintf(hex, sizeof hex, "acpi_rsdp=%llx", static_cast<unsigned long long>(rsdp));
    // With the loader's value gone, the option is the one source that names the damaged pointer.
    bp().acpi_rsdp_addr = 0;
    world().set_cmdline(hex);
    n = acpi_srat_immovable_ranges();
    EXPECT_EQ(ranges(n), xsdt_ranges);

    world().set_cmdline("");
    // The first address plus 36 bytes wraps round past zero, so testing the end alone would let it
    // through. The second is the lowest start whose 36 bytes cross 2^52: its last byte lies
    // exactly at 2^52.
    for (uint64_t far : {0xFFFFFFFFFFFFFFF0ull, (1ull << 52) - 35}) {
        bp().acpi_rsdp_addr = far;
        EXPECT_EQ(acpi_srat_immovable_ranges(), 0) << std::hex << far;
    }
    EXPECT_EQ(console(), "");
}

// Signatures and checksums of the root table and the SRAT are not tested;
// a length out of bounds, a root address of 0 or a table out of reach
// means no restriction.
TEST_F(Srat, TableBoundsDecide) {
    enum class Damage { none, root_sum, root_signature, srat_sum, root_short, root_long, root_zero, srat_long, srat_far };
    struct Case {
        Damage d;
        bool expect_ranges;
    };
    constexpr Case cases[] = {
        {Damage::none, true},        {Damage::root_sum, true},    {Damage::root_signature, true},
        {Damage::srat_sum, true},    {Damage::root_short, false}, {Damage::root_long, false},
        {Damage::root_zero, false},  {Damage::srat_long, false},  {Damage::srat_far, false},
    };
    for (const auto& c : cases) {
        new_world();
        build();
        auto* r = world().at<acpi_table_rsdp>(rsdp);
        uint64_t xsdt = r->xsdt_physical_address;
        auto* xh = world().at<acpi_table_header>(xsdt);
        switch (c.d) {
        case Damage::none: break;
        case Damage::root_sum: world().host(xsdt)[9] ^= 1; break;
        // The entries must still be read as 8 bytes wide: the width follows from which address
        // field led here, not from the signature.
        case Damage::root_signature: std::memcpy(xh->signature, "RSDT", 4); break;
        case Damage::srat_sum: world().host(xsdt_srat)[9] ^= 1; break;
        case Damage::root_short: xh->length = 36 + 7; break;   // no whole 8-byte entry
        case Damage::root_long: {
            // More entries than any firmware lists: refused before the walk.
            std::vector<uint64_t> many(ACPI_ROOT_MAX_ENTRIES, 0);
            // The real SRAT comes last, one entry over the limit, so a walk that ignored the limit
            // would find it and return ranges.
            many.push_back(xsdt_srat);
            r->xsdt_physical_address = world().make_xsdt(many);
            break;
        }
        case Damage::root_zero:
            r->xsdt_physical_address = 0;
            r->rsdt_physical_address = 0;
            break;
        case Damage::srat_long: world().at<acpi_table_header>(xsdt_srat)->length = ACPI_SRAT_MAX_LENGTH + 8; break;
        case Damage::srat_far: {
            // An SRAT the paging structures could not reach is not read.
            uint64_t far = 0xFFFFFFFFFFFFF000;
            // The SRAT is the third entry, after the decoy and the zero: 36 bytes of header plus
            // two entries of 8. That offset is not a multiple of 8, hence the memcpy.
            std::memcpy(world().host(xsdt + 36 + 16), &far, 8);
            break;
        }
        }
        s32 n = acpi_srat_immovable_ranges();
        EXPECT_EQ(ranges(n), c.expect_ranges ? xsdt_ranges : R{}) << int(c.d);
    }
}

TEST_F(Srat, SubtableWalk) {
    // A length of 0 still gets 16 bytes of storage, so the type and length bytes exist and a
    // reader that trusted the length would stay on this entry for ever.
    auto sub = [](uint8_t type, uint8_t len) {
        std::vector<uint8_t> s(len ? len : 16, 0);
        s[0] = type;
        s[1] = len;
        return s;
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> leading;
        s32 expect;
    };
    std::vector<uint8_t> short_affinity = FirmwareWorld::memory_affinity({0x1000000, 0x1000000});
    short_affinity[1] = 24;   // too short to hold the flags
    // The bytes are cut to match the stated length, so the next entry begins where a walk would
    // look for it and the short length is the one thing wrong.
    short_affinity.resize(24);
    const Case cases[] = {
        {"processor entries pass", [&] { auto a = sub(0, 16), b = sub(2, 24); a.insert(a.end(), b.begin(), b.end()); return a; }(), 2},
        {"zero length ends with none", sub(0, 0), 0},
        {"short memory affinity ends with none", short_affinity, 0},
    };
    for (const auto& c : cases) {
        new_world();
        // Two good memory entries follow the leading bytes. A result of 2 means the walk got past
        // those bytes; 0 means a malformed entry discards the ranges as a whole.
        uint64_t srat = world().make_srat({{0x0, 0x80000000}, {0x400000000, 0x10000000}}, c.leading);
        uint64_t xsdt = world().make_xsdt({srat});
        bp().acpi_rsdp_addr = world().make_rsdp(2, 0, xsdt);
        EXPECT_EQ(acpi_srat_immovable_ranges(), c.expect) << c.name;
    }
}

// An affinity entry that would run past the table's end is malformed too.
TEST_F(Srat, AffinityPastTheEndOfTheTable) {
    uint64_t srat = world().make_srat({{0x0, 0x80000000}, {0x400000000, 0x10000000}});
    auto* h = world().at<acpi_table_header>(srat);
    // A memory affinity entry is 40 bytes with its flags at offset 28, so 12 bytes less ends the
    // table right before them. The first entry is still whole, yet its range is not kept either.
    h->length -= 12;   // the last entry's flags now lie outside
    bp().acpi_rsdp_addr = world().make_rsdp(2, 0, world().make_xsdt({srat}));
    EXPECT_EQ(acpi_srat_immovable_ranges(), 0);
}

TEST_F(Srat, TooManyRangesMeansNoRestriction) {
    // 2047 ranges are the most that can be reported; one more gives 0 rather than a shortened
    // list.
    for (int count : {2047, 2048}) {
        new_world();
        std::vector<SratMemory> mem;
        // Starts are 1 GiB apart and lengths 1 MiB, so the ranges neither touch nor overlap and
        // the count stays exact.
        for (int i = 0; i < count; i++) mem.push_back({uint64_t(i) << 30, 1 << 20});
        // This hot-pluggable entry must not count towards the limit, or the case with 2047 ranges
        // would already go over it.
        mem.push_back({0, 1 << 20, true});
        uint64_t srat = world().make_srat(mem);
        bp().acpi_rsdp_addr = world().make_rsdp(2, 0, world().make_xsdt({srat}));
        s32 n = acpi_srat_immovable_ranges();
        EXPECT_EQ(n, count == 2047 ? 2047 : 0);
        if (n) EXPECT_EQ(immovable_ranges[2046].start, 2046ull << 30);
    }
}

}  // namespace
