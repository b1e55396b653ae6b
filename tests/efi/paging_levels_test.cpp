// The paging depth at hand-off: the trampoline prepared below 4 GiB while
// the firmware still allocates, and the switch that runs through it.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "confidential/sev.h"
#include "efi_fixture.h"
#include "efi_stub/options.h"
#include "efi_stub/paging_levels.h"
#include "efi_stub/protection.h"
#include "extractor/ident_map.h"
#include "extractor/paging_switch.h"
#include "host/hw_fake.h"
#include "host/hw_fake_paging.h"

namespace {

using efi_testing::EfiTest;

// Checks how the stub prepares and performs a change between 4-level and 5-level paging, and how
// it sets memory attributes on an image region. efi_setup_5level_paging must run first: it leaves
// the address of a two-page area in the global efi_la57_toggle, code in the first page and a spare
// page for a root table in the second. efi_switch_paging_levels later reads that global, CR3, CR4
// and efi_no5lvl, and does nothing if the area is absent or the depth is already right. The fake
// hardware records the steps instead of carrying them out. LockImage is independent of this and
// looks at the attribute calls and the console warnings.
constexpr u64 PAGE = 4096;
// The bit of CR4 that tells whether 5-level paging is active.
constexpr u64 LA57 = 1u << 12;

// A page of host memory, page-aligned, that a test places at a physical
// address of its choice.
struct Page {
    // Page alignment keeps the low 12 bits of the address zero, so tests can OR flag bits into it
    // as in a real CR3 or table entry. Memory from aligned_alloc must go back through free, hence
    // the deleter.
    std::unique_ptr<u64, decltype(&std::free)> mem{static_cast<u64*>(std::aligned_alloc(PAGE, PAGE)), &std::free};
    u64* entries() { return mem.get(); }
    void fill(u64 value) { std::fill(mem.get(), mem.get() + 512, value); }
};

// The firmware's memory lies below 4 GiB on both widths, where the
// trampoline must be.
class PagingLevels : public EfiTest {
protected:
    void start(bool efi64) { EfiTest::start(efi64, 48, 32u << 20, true); }
    // The stub's state lives in globals that outlast a test, so it is put back to a known start:
    // no trampoline, no encryption bit, and 52 physical address bits.
    void SetUp() override {
        EfiTest::SetUp();
        fake_hw::reset_paging();
        efi_la57_toggle = 0;
        mem_encrypt_mask = 0;
        phys_addr_mask = 0x000FFFFFFFFFFFFFull;
    }
    void TearDown() override {
        efi_la57_toggle = 0;
        mem_encrypt_mask = 0;
        EfiTest::TearDown();
    }
    // Leaf 0 reports the highest leaf in EAX; leaf 7 reports LA57 in bit 16 of ECX. Setting them
    // separately allows a CPU whose leaf 7 has the bit but lies out of range.
    void cpu(u32 max_leaf, bool la57) {
        fake_hw::cpuid_answers[{0, 0}] = {max_leaf, 0, 0, 0};
        fake_hw::cpuid_answers[{7, 0}] = {0, 0, la57 ? (1u << 16) : 0u, 0};
    }
    efi_status_t setup() {
        efi_status_t s = 0;
        run([&] { s = efi_setup_5level_paging(); });
        return s;
    }
    // A prepared trampoline on 64-bit firmware with LA57.
    void prepared() {
        start(true);
        cpu(7, true);
        ASSERT_EQ(setup(), EFI_SUCCESS);
        ASSERT_NE(efi_la57_toggle, 0u);
    }
    // The second page of the area, which receives the new root table. Valid only after a setup
    // that left efi_la57_toggle nonzero.
    u64* spare() { return reinterpret_cast<u64*>(efi_la57_toggle + PAGE); }
    // The order matters: interrupts go off first, and the new GDT must be loaded before the
    // trampoline runs on its code segments.
    std::vector<std::string> switched() const { return {"cli", "lgdt", "trampoline"}; }
};

TEST_F(PagingLevels, TrampolineOnlyWhereTheSwitchIsPossible) {
    struct Case {
        bool efi64;
        u32 max_leaf;
        bool la57;
        bool prepared;
    };
    const Case cases[] = {
        {true, 7, true, true},
        {true, 0x1F, true, true},
        {true, 7, false, false},   // no LA57: no allocation at all
        {true, 6, true, false},    // leaf 7 out of range: its bits mean nothing
        {false, 7, true, false},   // 32-bit firmware: no switch is possible
    };
    for (const auto& c : cases) {
        start(c.efi64);
        // Cleared for each case, so that an address left by the previous one can't pass for a new
        // trampoline.
        efi_la57_toggle = 0;
        cpu(c.max_leaf, c.la57);
        EXPECT_EQ(setup(), EFI_SUCCESS);
        EXPECT_EQ(efi_la57_toggle != 0, c.prepared) << c.efi64 << " " << c.max_leaf << " " << c.la57;
        EXPECT_EQ(fw->count("AllocatePages"), c.prepared ? 1u : 0u);
    }
}

TEST_F(PagingLevels, TheCopyIsCodeThenFillerPatchedWithItsAddress) {
    start(true);
    fw->offer_memory_attribute(true);
    efi_memattr_protocol = fw->memory_attribute_protocol();
    cpu(7, true);
    ASSERT_EQ(setup(), EFI_SUCCESS);
    const u64 area = efi_la57_toggle;

    auto alloc = fw->calls_to("AllocatePages");
    ASSERT_EQ(alloc.size(), 1u);
    // AllocateMaxAddress, loader data, two pages, below 4 GiB.
    EXPECT_EQ(alloc[0].args[0], EFI_ALLOCATE_MAX_ADDRESS);
    EXPECT_EQ(alloc[0].args[1], EFI_LOADER_DATA);
    EXPECT_EQ(alloc[0].args[2], 2u);
    EXPECT_EQ(alloc[0].args[4], 0xFFFFFFFFu);
    EXPECT_LE(area + 2 * PAGE - 1, 0xFFFFFFFFu);
    EXPECT_EQ(area % PAGE, 0u);

    const u8* code = reinterpret_cast<const u8*>(area);
    const u32 size = paging_trampoline32_size, patch = paging_trampoline32_patch;
    u32 target_before, target;
    std::memcpy(&target_before, paging_trampoline32 + patch, 4);
    std::memcpy(&target, code + patch, 4);
    // The four bytes at patch hold an offset within the trampoline, and setup adds the load
    // address to it. They are read with memcpy because they need not be aligned.
    EXPECT_EQ(target, target_before + u32(area));   // the area's address, not its second page's
    for (u32 i = 0; i < size; i++)
        if (i < patch || i >= patch + 4) ASSERT_EQ(code[i], paging_trampoline32[i]) << i;
    // The rest of the code page is filled with 0x90, the one-byte NOP.
    for (u32 i = size; i < PAGE; i++) ASSERT_EQ(code[i], 0x90) << i;

    // The code page is made executable.
    auto set = fw->calls_to("SetMemoryAttributes");
    ASSERT_EQ(set.size(), 1u);
    // The range is one page, not two: the spare page behind it must stay writable, as the switch
    // writes a root table there.
    EXPECT_EQ(set[0].args, (std::vector<uint64_t>{efi_memattr_protocol, area, PAGE, EFI_MEMORY_RO}));
}

TEST_F(PagingLevels, AFailedAllocationStopsTheRoad) {
    start(true);
    cpu(7, true);
    fw->fail("AllocatePages", EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(setup(), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(efi_la57_toggle, 0u);
}

TEST_F(PagingLevels, FourToFiveLevelsPutsTheOldRootUnderANewOne) {
    prepared();
    Page root;
    // Filled with junk first, so that the zero check below proves that the switch clears the page
    // itself.
    std::memset(spare(), 0xEE, PAGE);
    const u64 root_at = reinterpret_cast<u64>(root.entries());
    fake_hw::cr3 = root_at | 0x18;   // cache-control bits are not part of the address
    // With LA57 clear the CPU counts as 4-level, and without "no5lvl" the goal is five levels.
    fake_hw::cr4 = 0;
    efi_switch_paging_levels();
    EXPECT_EQ(fake_hw::efi_cpu_acts, switched());
    EXPECT_EQ(fake_hw::trampoline_code, efi_la57_toggle);
    EXPECT_EQ(fake_hw::trampoline_root, efi_la57_toggle + PAGE);
    // The old root becomes entry 0 of the new one, which covers the whole 4-level address range,
    // so existing mappings stay valid. 0x67 sets present, writable, user, accessed and dirty.
    EXPECT_EQ(spare()[0], root_at | 0x67);
    for (int i = 1; i < 512; i++) ASSERT_EQ(spare()[i], 0u) << i;

    // The trampoline's GDT: null, 32-bit code at 8, 64-bit code at 0x10.
    EXPECT_EQ(fake_hw::efi_gdt_limit, 0x17);
    const u64* gdt = reinterpret_cast<const u64*>(fake_hw::efi_gdt_base);
    EXPECT_EQ(gdt[0], 0u);
    EXPECT_EQ(gdt[1], 0x00CF9B000000FFFFu);
    // It differs from the 32-bit entry in two bits: the long-mode bit is set and the 32-bit
    // default-size bit is clear.
    EXPECT_EQ(gdt[2], 0x00AF9B000000FFFFu);
}

TEST_F(PagingLevels, TheEncryptionBitIsNoPartOfTheRoot) {
    prepared();
    Page root;
    // Bit 51 lies inside phys_addr_mask, so that mask alone would keep it; the switch has to
    // remove mem_encrypt_mask too.
    mem_encrypt_mask = 1ull << 51;
    const u64 root_at = reinterpret_cast<u64>(root.entries());
    fake_hw::cr3 = root_at | mem_encrypt_mask;
    efi_switch_paging_levels();
    EXPECT_EQ(spare()[0], root_at | 0x67);
}

TEST_F(PagingLevels, FiveToFourLevelsTakesTheFirstFourLevelTable) {
    struct Case {
        u64 table_at;   // where the first 4-level table lies
        bool copied;    // above 4 GiB: copied into the spare page
    };
    // The trampoline runs 32-bit code, which can load only a 32-bit value into CR3. A table at
    // 0x7654000 is used in place, one at 0x123456000 must first be copied low.
    const Case cases[] = {{0x7654000, false}, {0x123456000, true}};
    for (const auto& c : cases) {
        prepared();
        fake_hw::efi_cpu_acts.clear();
        efi_no5lvl = true;
        Page root, level4;
        level4.fill(0x1111);
        std::memset(spare(), 0xEE, PAGE);
        // Makes the chosen physical address resolve to the host page, so the switch can read a
        // table that is not really there.
        fake_hw::map_phys(c.table_at, level4.entries(), PAGE);
        // NX and flag bits of the entry are not part of the address.
        root.entries()[0] = (1ull << 63) | c.table_at | 0x67;
        fake_hw::cr3 = reinterpret_cast<u64>(root.entries());
        fake_hw::cr4 = LA57;
        efi_switch_paging_levels();
        EXPECT_EQ(fake_hw::efi_cpu_acts, switched());
        if (c.copied) {
            EXPECT_EQ(fake_hw::trampoline_root, efi_la57_toggle + PAGE);
            EXPECT_EQ(std::memcmp(spare(), level4.entries(), PAGE), 0);
        } else {
            EXPECT_EQ(fake_hw::trampoline_root, c.table_at);
            EXPECT_EQ(spare()[0], 0xEEEEEEEEEEEEEEEEu);   // left alone
        }
    }
}

TEST_F(PagingLevels, NoSwitchWhenTheDepthMatchesOrNothingWasPrepared) {
    struct Case {
        bool prepare, five_now, no5lvl;
    };
    // Without prepare the CPU reports no LA57, so setup succeeds but leaves efi_la57_toggle at 0.
    // Those rows pair a depth that differs from the wanted one with a missing trampoline.
    const Case cases[] = {
        {true, false, true},    // 4-level and "no5lvl"
        {true, true, false},    // 5-level already
        {false, false, false},  // would switch, but no trampoline
        {false, true, true},
    };
    for (const auto& c : cases) {
        start(true);
        efi_la57_toggle = 0;
        cpu(7, c.prepare);
        ASSERT_EQ(setup(), EFI_SUCCESS);
        fake_hw::efi_cpu_acts.clear();
        efi_no5lvl = c.no5lvl;
        Page root;
        fake_hw::cr3 = reinterpret_cast<u64>(root.entries());
        fake_hw::cr4 = c.five_now ? LA57 : 0;
        efi_switch_paging_levels();
        EXPECT_TRUE(fake_hw::efi_cpu_acts.empty()) << c.prepare << c.five_now << c.no5lvl;
    }
}

// Locking an image region through the memory-attribute protocol.
class LockImage : public efi_testing::EfiBothWidths {
protected:
    void lock(u64 base, u64 size, u64 code) {
        run([&] { efi_lock_image_region(base, size, code); });
    }
};

TEST_P(LockImage, CodeReadOnlyAndExecutableTheRestNonExecutable) {
    fw->offer_memory_attribute(true);
    efi_memattr_protocol = fw->memory_attribute_protocol();
    const u64 m = efi_memattr_protocol;
    // Traced through: the start rounds down to 0x2000000 and the end 0x2010800 up to 0x2011000,
    // giving 0x11000 bytes. The code ends at 0x2003800, rounded up to 0x2004000, so 0x4000 bytes
    // are code and 0xD000 are the rest.
    lock(0x2000800, 0x10000, 0x3000);
    auto get = fw->calls_to("GetMemoryAttributes");
    ASSERT_EQ(get.size(), 1u);
    EXPECT_EQ(get[0].args[1], 0x2000000u);
    EXPECT_EQ(get[0].args[2], 0x11000u);
    auto set = fw->calls_to("SetMemoryAttributes");
    auto clear = fw->calls_to("ClearMemoryAttributes");
    ASSERT_EQ(set.size(), 2u);
    ASSERT_EQ(clear.size(), 1u);
    EXPECT_EQ(set[0].args, (std::vector<uint64_t>{m, 0x2000000, 0x4000, EFI_MEMORY_RO}));
    // Code needs two calls, since setting read-only leaves the no-execute attribute as it was;
    // that one has to be cleared separately.
    EXPECT_EQ(clear[0].args, (std::vector<uint64_t>{m, 0x2000000, 0x4000, EFI_MEMORY_XP}));
    EXPECT_EQ(set[1].args, (std::vector<uint64_t>{m, 0x2004000, 0xD000, EFI_MEMORY_XP}));
    EXPECT_EQ(fw->console(), "");
}

TEST_P(LockImage, FailuresWarn) {
    // efi_memattr_protocol has not been set yet at this point, and a missing protocol is no error:
    // no warning, no call.
    lock(0x2000000, 0x4000, 0x1000);   // no protocol: nothing
    EXPECT_TRUE(fw->calls.empty());

    fw->offer_memory_attribute(true);
    efi_memattr_protocol = fw->memory_attribute_protocol();
    fw->fail("GetMemoryAttributes", EFI_UNSUPPORTED);
    lock(0x2000000, 0x4000, 0x1000);
    // If the attributes can't be read, the function warns and returns before changing anything.
    EXPECT_EQ(fw->count("SetMemoryAttributes"), 0u);
    // The status prints in its 64-bit form on both widths, error bit at the top, even if the
    // firmware is 32-bit.
    EXPECT_EQ(fw->console(),
              "EFI stub: WARNING: Failed to retrieve memory attributes for image region: 0x8000000000000003\r\n");

    start(GetParam());
    fw->offer_memory_attribute(true);
    efi_memattr_protocol = fw->memory_attribute_protocol();
    // With 0 as the count, both SetMemoryAttributes calls fail, the one for code and the one for
    // data. The three warnings show that a failed step does not stop the later ones.
    fw->fail("SetMemoryAttributes", EFI_ACCESS_DENIED, 0);
    fw->fail("ClearMemoryAttributes", EFI_ACCESS_DENIED);
    lock(0x2000000, 0x4000, 0x1000);
    EXPECT_EQ(fw->console(),
              "EFI stub: WARNING: Failed to remap code region read-only\r\n"
              "EFI stub: WARNING: Failed to remap code region executable\r\n"
              "EFI stub: WARNING: Failed to remap data region non-executable\r\n");
}

// Bool() runs each LockImage test for false and true, the 32-bit and the 64-bit firmware; the
// PagingLevels tests choose the width themselves.
INSTANTIATE_TEST_SUITE_P(Widths, LockImage, ::testing::Bool(), efi_testing::width_name);

}  // namespace
