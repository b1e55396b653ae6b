// The main road on the host, around the real packed probe: the console,
// the flags it leaves in the record, the hand-back of the exception table
// and the NMI report.
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <tavik/boot_params.h>

#include "extractor/idt.h"
#include "extractor/main_road.h"
#include "host/extractor_fixture.h"
#include "host/hw_fake_paging.h"
#include "payload/payload.h"

namespace {

constexpr u64 MiB2 = 1ull << 21;

// Runs decompressor_main on host memory. The packed probe is built once for the suite, while the
// record, the command line and the output buffer are new for each test.
class MainRoad : public testing_support::ExtractorTest {
protected:
    static payload::Built* probe;
    boot_params bp{};
    std::string cmdline;
    u8* out = nullptr;

    static void SetUpTestSuite() {
        std::ifstream in(TAVIK_PROBE_ELF, std::ios::binary);
        std::vector<uint8_t> elf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        probe = new payload::Built;
        std::string err;
        ASSERT_TRUE(payload::build(elf, payload::Breakage::none, 3, probe, &err)) << err;
    }
    static void TearDownTestSuite() { delete probe; }

    void SetUp() override {
        ExtractorTest::SetUp();
        early_nmi_count = 0;
        // The payload record points into the probe's packed bytes, so the probe has to outlive
        // every test; it is deleted only at suite teardown. Setting the record again here also
        // undoes a footprint changed by an earlier test.
        testing_support::current_payload = {probe->packed.data(), probe->packed_kernel_size,
                                            probe->unpacked_kernel_size, probe->kernel_bss_offset,
                                            probe->kernel_mem_size};
        // The output address must be 2 MiB aligned or the destination check halts the run. A
        // nonzero shift passed to run() breaks that alignment on purpose.
        out = static_cast<u8*>(std::aligned_alloc(MiB2, kernel_buffer_size()));
        bp.acpi_rsdp_addr = 0xF5000;  // found already: no table scan
    }
    void TearDown() override { std::free(out); }

    u64 run(const char* text, u64 shift = 0) {
        if (text) {
            // The text is kept in a member so that its address stays valid throughout the call.
            // The record holds that address as two 32-bit halves, which are refreshed on each run
            // because assigning a longer text may move the string. A null text leaves the record's
            // pointer as it is.
            cmdline = text;
            u64 a = reinterpret_cast<u64>(cmdline.c_str());
            bp.hdr.cmd_line_ptr = static_cast<u32>(a);
            bp.ext_cmd_line_ptr = static_cast<u32>(a >> 32);
        }
        return decompressor_main(&bp, reinterpret_cast<u64>(out) + shift);
    }
};
payload::Built* MainRoad::probe;

TEST_F(MainRoad, ReturnsTheEntryAndHandsBackAnEmptyExceptionTable) {
    u64 entry = run("earlyprintk=ttyS0 nokaslr");
    // The entry is relative to the output address, so it moves with the buffer from run to run.
    EXPECT_EQ(entry, reinterpret_cast<u64>(out) + probe->entry_offset);
    EXPECT_EQ(fake_hw::idtr.limit, 0);
    EXPECT_EQ(fake_hw::idtr.base, 0u);
    EXPECT_EQ(bp.acpi_rsdp_addr, 0xF5000u);
    EXPECT_NE(testing_support::serial_text().find("KASLR disabled: 'nokaslr' on cmdline."), std::string::npos);
}

TEST_F(MainRoad, MemoryEncryptionRequestFollowsTheLastWord) {
    struct Case {
        const char* cmdline;
        bool set;
    };
    const Case cases[] = {
        {"nokaslr mem_encrypt=off mem_encrypt=on", true},
        {"nokaslr mem_encrypt=on mem_encrypt=off", false},
        {"nokaslr mem_encrypt=on", true},
        {"nokaslr mem_encrypt=off", false},
        {"nokaslr", false},
    };
    for (const auto& c : cases) {
        // The record is shared by all cases, so a bit set by the first would otherwise still be
        // there for the second. Starting from zero also shows that no request leaves the bit
        // clear.
        bp.hdr.xloadflags = 0;
        run(c.cmdline);
        EXPECT_EQ((bp.hdr.xloadflags & BOOT_XLF_MEM_ENCRYPT) != 0, c.set) << c.cmdline;
    }
}

TEST_F(MainRoad, TheRandomisedFlagIsClearedWhenNothingIsRandomised) {
    // The randomised flag is set beforehand, as if left over, and has to go, while the
    // neighbouring loaded-high flag must survive.
    bp.hdr.loadflags = BOOT_LF_LOADED_HIGH | BOOT_LF_RANDOMIZED;
    run("nokaslr");
    EXPECT_EQ(bp.hdr.loadflags, BOOT_LF_LOADED_HIGH);
}

TEST_F(MainRoad, EarlyNmisAreReportedAfterUnpackingBeforeTheTableGoes) {
    early_nmi_count = 3;
    std::string at_teardown;
    // The hook runs at each table load and overwrites the saved text, so what remains belongs to
    // the last load, the emptying one. If the report were printed after that load, the final text
    // would be longer than the saved one.
    fake_hw::on_load_idt = [&] { at_teardown = testing_support::serial_text(); };
    run("earlyprintk=ttyS0 nokaslr");
    const std::string text = testing_support::serial_text();
    const std::string line = "Spurious early NMIs ignored: 3\r\n";
    ASSERT_GE(text.size(), line.size());
    EXPECT_EQ(text.substr(text.size() - line.size()), line);
    EXPECT_EQ(at_teardown, text);  // printed before the exception table was emptied
    EXPECT_EQ(fake_hw::idtr.limit, 0);
}

TEST_F(MainRoad, SilentWithoutConsoles) {
    run("nokaslr");
    EXPECT_EQ(testing_support::serial_text(), "");
}

// The four checks of the chosen destination, in the order they are made:
// the first failing one names the fault.  The edge of the mapping area is
// 1 GiB: a kernel ending exactly there passes, 2 MiB more halts.
TEST(DestinationChecks, EachRangeFaultHaltsWithItsMessage) {
    constexpr u64 MiB = 1ull << 20, GiB = 1ull << 30, TiB64 = 1ull << 46;
    const char* const physical = "Destination physical address inappropriately aligned";
    const char* const virtual_ = "Destination virtual address inappropriately aligned";
    const char* const too_large = "Destination address too large";
    const char* const beyond = "Destination virtual address is beyond the kernel mapping area";
    struct Case {
        u64 output, virt, needed, heap;
        const char* message;  // nullptr: accepted
    };
    // Alignment is to 2 MiB, so 17 MiB fails although it is a whole number of megabytes. The heap
    // end must stay below 64 TiB: one byte less passes, the exact value does not. The mapping area
    // test adds the virtual address and the footprint: 918 + 106 = 1024 MiB fits, 920 + 106 = 1026
    // MiB does not. In the last row both the size and the area are exceeded, and the size is
    // reported because it is checked first.
    const Case cases[] = {
        {16 * MiB, 16 * MiB, 106 * MiB, 128 * MiB, nullptr},
        {16 * MiB + 4096, 16 * MiB, 106 * MiB, 128 * MiB, physical},
        {17 * MiB, 16 * MiB, 106 * MiB, 128 * MiB, physical},
        {16 * MiB, 16 * MiB + 1 * MiB, 106 * MiB, 128 * MiB, virtual_},
        {16 * MiB + 4096, 17 * MiB, 106 * MiB, TiB64, physical},  // the first failing check names it
        {16 * MiB, 16 * MiB, 106 * MiB, TiB64 - 1, nullptr},
        {16 * MiB, 16 * MiB, 106 * MiB, TiB64, too_large},
        {16 * MiB, 16 * MiB, GiB - 16 * MiB, 128 * MiB, nullptr},  // ends exactly at 1 GiB
        {16 * MiB, 16 * MiB, GiB - 14 * MiB, 128 * MiB, beyond},   // 2 MiB more
        {16 * MiB, GiB - 106 * MiB, 106 * MiB, 128 * MiB, nullptr},
        {16 * MiB, GiB - 104 * MiB, 106 * MiB, 128 * MiB, beyond},
        {16 * MiB, 16 * MiB, GiB + 2 * MiB, TiB64, too_large},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.output << " " << c.virt << " " << c.needed << " "
                                        << c.heap);
        // Each case compares the whole serial text, so output left by the previous halt would make
        // the next one fail.
        testing_support::reset_extractor_state();
        testing_support::serial_on();
        if (!c.message) {
            EXPECT_NO_THROW(validate_destination(c.output, c.virt, c.needed, c.heap));
            EXPECT_EQ(testing_support::serial_text(), "");
            continue;
        }
        // The fake halt throws instead of stopping the processor, which lets the loop go on to
        // read the message.
        EXPECT_THROW(validate_destination(c.output, c.virt, c.needed, c.heap), fake_hw::Halted);
        EXPECT_EQ(testing_support::serial_text(), std::string("\r\n\r\n") + c.message + "\r\n\r\n -- System halted");
    }
}

// The main road makes those checks on what it chose: with "nokaslr" the
// output address and the footprint reach them unchanged.
TEST_F(MainRoad, ChecksTheDestinationItChose) {
    // A shift of 4 KiB takes the output off its 2 MiB boundary. The console has to be enabled on
    // the command line here, or the message would not reach the serial text.
    EXPECT_THROW(run("earlyprintk=ttyS0 nokaslr", 0x1000), fake_hw::Halted);
    EXPECT_NE(testing_support::serial_text().find("Destination physical address inappropriately aligned"),
              std::string::npos);
}

TEST_F(MainRoad, AFootprintEndingAtTheMappingAreaEdgePasses) {
    struct Case {
        u32 footprint;
        bool halts;
    };
    // The virtual base stays at 16 MiB: 1 GiB - 16 MiB fits, 2 MiB more does not.
    const Case cases[] = {{0x3F000000, false}, {0x3F200000, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.footprint);
        // Only the stated footprint changes; the packed bytes stay those of the real probe, so the
        // accepted case must still return the usual entry. 0x3F000000 is 1008 MiB, and 16 + 1008 =
        // 1024 MiB is exactly the edge, while 0x3F200000 gives 1026 MiB.
        testing_support::current_payload.kernel_mem_size = c.footprint;
        if (c.halts) {
            EXPECT_THROW(run("earlyprintk=ttyS0 nokaslr"), fake_hw::Halted);
            EXPECT_NE(testing_support::serial_text().find(
                          "Destination virtual address is beyond the kernel mapping area"),
                      std::string::npos);
        } else {
            EXPECT_EQ(run("earlyprintk=ttyS0 nokaslr"), reinterpret_cast<u64>(out) + probe->entry_offset);
        }
    }
}

}  // namespace
