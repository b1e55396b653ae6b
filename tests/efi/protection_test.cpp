// Making the unpacked kernel executable: through the memory-attribute
// protocol, else through the DXE services.
#include "efi_fixture.h"
#include "efi_stub/protection.h"

namespace {

using efi_testing::EfiBothWidths;

constexpr u64 XP = EFI_MEMORY_XP, RO = EFI_MEMORY_RO;
constexpr uint32_t SYSTEM = EFI_GCD_MEMORY_TYPE_SYSTEM_MEMORY;

class Protection : public EfiBothWidths {
protected:
    efi_status_t make_executable(u64 start, u64 size) {
        efi_status_t s = 0;
        run([&] { s = efi_make_range_executable(start, size); });
        return s;
    }
    // The code under test reads the protocol from a global, so the test fills it in. It has to be
    // filled in again after start(), because the instance belongs to the firmware object. with_dxe
    // follows the same pattern.
    void with_memattr() {
        fw->offer_memory_attribute(true);
        efi_memattr_protocol = fw->memory_attribute_protocol();
    }
    void with_dxe(const std::vector<testing_support::GcdDescriptor>& space) {
        fw->offer_dxe_services(space);
        efi_dxe_services = fw->dxe_services();
    }
};

// The range is widened to whole pages: 0x1000800 to 0x1002800 becomes 0x1000000 to 0x1003000,
// which is 0x3000 bytes. DXE services are offered too, to show that they are not consulted.
TEST_P(Protection, TheAttributeProtocolMakesTheRangeReadOnlyAndExecutable) {
    with_memattr();
    with_dxe({{0x1000000, 0x4000000, 0, XP, SYSTEM}});
    EXPECT_EQ(make_executable(0x1000800, 0x2000), EFI_SUCCESS);
    const u64 instance = fw->memory_attribute_protocol();
    auto set = fw->calls_to("SetMemoryAttributes");
    auto clear = fw->calls_to("ClearMemoryAttributes");
    ASSERT_EQ(set.size(), 1u);
    ASSERT_EQ(clear.size(), 1u);
    EXPECT_EQ(set[0].args, (std::vector<uint64_t>{instance, 0x1000000, 0x3000, RO}));
    EXPECT_EQ(clear[0].args, (std::vector<uint64_t>{instance, 0x1000000, 0x3000, XP}));
    EXPECT_EQ(fw->count("GetMemorySpaceDescriptor"), 0u);   // the protocol alone serves
}

TEST_P(Protection, AttributeFailuresWarnAndReturnTheirStatus) {
    with_memattr();
    fw->fail("SetMemoryAttributes", EFI_UNSUPPORTED);
    EXPECT_EQ(make_executable(0x1000000, 0x1000), EFI_UNSUPPORTED);
    // Read-only is set before execute protection is cleared, so a failure of the first call leaves
    // the second one unmade.
    EXPECT_EQ(fw->count("ClearMemoryAttributes"), 0u);
    EXPECT_EQ(fw->console(), "EFI stub: WARNING: Failed to set EFI_MEMORY_RO attribute\r\n");
    start(GetParam());
    with_memattr();
    fw->fail("ClearMemoryAttributes", EFI_ACCESS_DENIED);
    EXPECT_EQ(make_executable(0x1000000, 0x1000), EFI_ACCESS_DENIED);
    EXPECT_EQ(fw->console(), "EFI stub: WARNING: Failed to clear EFI_MEMORY_XP attribute\r\n");
}

// With no interface to change attributes, the call reports success, so a caller cannot take
// success as proof that anything was changed.
TEST_P(Protection, WithoutEitherNothingChanges) {
    EXPECT_EQ(make_executable(0x1000000, 0x1000), EFI_SUCCESS);
    EXPECT_TRUE(fw->calls.empty());
}

TEST_P(Protection, DxeServicesUnprotectOnlyProtectedSystemMemory) {
    with_dxe({{0x0, 0x1800000, 0, XP, SYSTEM},           // the range starts inside it
              {0x1800000, 0x800000, 0, 0, SYSTEM},       // neither RO nor XP: untouched
              {0x2000000, 0x400000, 0, RO, 1},           // not system memory
              {0x2400000, 0x1000000, 0, RO | XP, SYSTEM}});
    // The range ends at 0x2A34567, so in whole pages it runs from 0x1234000 to 0x2A35000. Each
    // change is clipped to the part of the descriptor inside that range: the first starts at
    // 0x1234000, the last stops at 0x2A35000. Four descriptors are looked up and two are changed.
    EXPECT_EQ(make_executable(0x1234567, 0x1800000), EFI_SUCCESS);
    auto sets = fw->calls_to("SetMemorySpaceAttributes");
    ASSERT_EQ(sets.size(), 2u);
    EXPECT_EQ(sets[0].args, (std::vector<uint64_t>{0x1234000, 0x1800000 - 0x1234000, EFI_MEMORY_WB}));
    EXPECT_EQ(sets[1].args, (std::vector<uint64_t>{0x2400000, 0x2A35000 - 0x2400000, EFI_MEMORY_WB}));
    EXPECT_EQ(fw->count("GetMemorySpaceDescriptor"), 4u);
}

// On this path a failure is not passed on: the status stays EFI_SUCCESS. The second descriptor is
// protected as well, yet after the first refusal it is not tried. A failed lookup ends the walk in
// the same way.
TEST_P(Protection, DxeFailuresEndTheWalkButNotTheRoad) {
    with_dxe({{0x1000000, 0x1000000, 0, XP, SYSTEM}, {0x2000000, 0x1000000, 0, XP, SYSTEM}});
    fw->fail("SetMemorySpaceAttributes", EFI_UNSUPPORTED);
    EXPECT_EQ(make_executable(0x1000000, 0x2000000), EFI_SUCCESS);
    EXPECT_EQ(fw->count("SetMemorySpaceAttributes"), 1u);
    EXPECT_EQ(fw->console(),
              "EFI stub: WARNING: Unable to unprotect memory range [01000000,02000000]: 8000000000000003\r\n");
    start(GetParam());
    with_dxe({});   // no descriptor: the first lookup fails
    EXPECT_EQ(make_executable(0x1000000, 0x2000000), EFI_SUCCESS);
    EXPECT_EQ(fw->count("GetMemorySpaceDescriptor"), 1u);
    EXPECT_EQ(fw->count("SetMemorySpaceAttributes"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Widths, Protection, ::testing::Bool(), efi_testing::width_name);

}  // namespace
