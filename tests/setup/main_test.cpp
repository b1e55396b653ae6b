// The main sequence: the header taken from the segment, the heap, the
// order of the steps and the hand-over.
#include <cstring>

#include "setup/setup_fixture.h"

namespace {

using setup_testing::SetupTest;

// These are bits of EDX from CPUID leaf 1: 0, 5, 6, 8, 15, 24, 25 and 26, among them PAE (6), SSE
// (25) and SSE2 (26).
constexpr uint32_t WORD0_REQUIRED = 0x07008161;

// Answers CPUID like a 64-bit Intel processor that passes the processor check in setup_main. A
// test that calls reset_setup in a loop calls this again after each reset.
void fit_processor() {
    // Bit 21 is the EFLAGS ID flag, which can be toggled only where CPUID exists; bit 18 is AC,
    // which a 386 cannot toggle.
    fake_hw::flags_writable = (1u << 21) | (1u << 18);
    fake_hw::cpuid_answers[{0, 0}] = {1, 0x756E6547, 0x6C65746E, 0x49656E69};  // GenuineIntel
    // Signature 0x0663 is family 6, the lowest level at which setup_ist_query asks the BIOS, so
    // the IST step shows up in the call order.
    fake_hw::cpuid_answers[{1, 0}] = {0x0663, 0, 0, WORD0_REQUIRED};
    fake_hw::cpuid_answers[{0x80000000, 0}] = {0x80000001, 0, 0, 0};
    // Bit 29 of EDX is long mode, the bit that UnfitProcessorHalts takes away.
    fake_hw::cpuid_answers[{0x80000001, 0}] = {0, 0, 0, 1u << 29};
}

TEST_F(SetupTest, RunsEveryStepAndJumpsToCode32Start) {
    fit_processor();
    fake_pc::command_line(0x20000, "earlyprintk=serial,ttyS1,115200 debug");
    fake_pc::header().code32_start = 0x123456;
    fake_pc::machine.disks = {{0x80, true, 0x30, 7, std::vector<uint8_t>(74, 0), true, 1, 2, 3, {}}};
    fake_pc::Jumped j = setup_testing::run_setup_main();
    EXPECT_EQ(j.entry, 0x123456u);
    EXPECT_EQ(j.boot_params, setup_linear(&setup_boot_params));
    EXPECT_EQ(setup_testing::serial_text(0x2F8), "early console in setup code\r\nProbing EDD (edd=off to disable)... ok\r\n");
    EXPECT_EQ(fake_pc::teletype, setup_testing::serial_text(0x2F8));
    const boot_params& bp = setup_boot_params;
    EXPECT_EQ(bp.e820_entries, fake_pc::machine.e820.size());
    // 15 MiB is 0x3C00 KiB, and 0x1000 blocks of 64 KiB add 262144 KiB, together 277504 KiB.
    EXPECT_EQ(bp.alt_mem_k, 0x3C00u + 0x1000 * 64);
    EXPECT_EQ(bp.screen_info.ext_mem_k, 0xFC00);
    EXPECT_EQ(bp.kbd_status, 0x20);
    EXPECT_EQ(bp.eddbuf_entries, 1);
    EXPECT_EQ(bp.screen_info.orig_video_cols, 80);
    EXPECT_EQ(bp.hdr.code32_start, 0x123456u);
    EXPECT_EQ(bp.hdr.header, SETUP_HEADER_MAGIC);
    // The steps in order: long mode announced before the memory map,
    // keyboard, IST, disks, video.
    std::vector<std::pair<uint8_t, uint16_t>> firsts;
    // Reduces the log to the first call of each run on the same interrupt. The 0xEC00 call and the
    // memory queries both use 0x15 and merge into one run, so finding 0xEC00 in firsts[0] proves
    // that it came before them. The keyboard's 0x16 ends that run, which lets 0xE980 open the next
    // one.
    for (const auto& c : fake_pc::calls) {
        std::pair<uint8_t, uint16_t> k{c.int_no, c.int_no == 0x10 ? 0 : c.in.ax};
        // Teletype output also goes through 0x10; left in, a printed message would split the runs
        // and look like the video step.
        if (c.int_no == 0x10 && c.in.ah == 0x0E) continue;
        if (firsts.empty() || firsts.back().first != k.first) firsts.push_back(k);
    }
    ASSERT_GE(firsts.size(), 5u);
    EXPECT_EQ(firsts[0], (std::pair<uint8_t, uint16_t>{0x15, 0xEC00}));
    EXPECT_EQ(firsts[1].first, 0x16);
    EXPECT_EQ(firsts[2], (std::pair<uint8_t, uint16_t>{0x15, 0xE980}));
    EXPECT_EQ(firsts[3].first, 0x13);
    EXPECT_EQ(firsts[4].first, 0x10);
    for (const auto& c : fake_pc::calls)
        if (c.in.ax == 0xEC00) EXPECT_EQ(c.in.bx, 2);
}

TEST_F(SetupTest, OnlyTheHeaderComesFromTheLoader) {
    // The processor must pass, or the run would halt before the jump that run_setup_main waits
    // for.
    fit_processor();
    // Fields beyond the header in the loader's own copy are not taken.
    std::memset(fake_pc::segment(), 0x5A, 0x1F1);
    // The filler is non-zero, so a byte copied from either side of the header would show against
    // the zeros expected below.
    std::memset(fake_pc::segment() + 0x26C, 0x5A, 0x200);
    setup_testing::run_setup_main();
    const auto* bytes = reinterpret_cast<const uint8_t*>(&setup_boot_params);
    EXPECT_EQ(setup_boot_params.acpi_rsdp_addr, 0u);
    EXPECT_EQ(setup_boot_params.sentinel, 0);
    for (size_t i = 0x140; i < 0x1C0; i++) ASSERT_EQ(bytes[i], 0) << i;  // edid_info
    EXPECT_EQ(std::memcmp(&setup_boot_params.hdr, &fake_pc::header(), 0x26C - 0x1F1 - 1), 0);
}

// With bit 0x80 of loadflags set, the end is the lower of heap_end_ptr + 0x200 and sp - 0x800. In
// the first case 0xFE00 + 0x200 = 0x10000 loses to 0xF7F0; in the third 0x9200 loses to 0x9000.
// With the bit clear the end equals the start, 0x6000.
TEST_F(SetupTest, HeapEnd) {
    struct Case {
        uint8_t loadflags;
        uint16_t heap_end_ptr;
        uint32_t sp;
        uint32_t end;  // offset in the segment
    };
    const Case cases[] = {
        {0x81, 0xFE00, 0xFFF0, 0xFFF0 - 0x800},  // kept a stack reserve below the stack pointer
        {0x81, 0x8000, 0xFFF0, 0x8200},
        {0x81, 0x9000, 0x9800, 0x9000},          // heap_end_ptr + 0x200 above the stack reserve
        {0x01, 0x9000, 0xFFF0, 0x6000},          // no heap: empty
    };
    for (const Case& c : cases) {
        setup_testing::reset_setup();
        fake_pc::header().loadflags = c.loadflags;
        fake_pc::header().heap_end_ptr = c.heap_end_ptr;
        fake_pc::sp = c.sp;
        // Has to follow the edits above, which reach setup_boot_params only through this copy.
        setup_testing::load_header();
        setup_heap_init();
        EXPECT_EQ(pc::near_seg_offset(setup_heap_end), c.end) << std::hex << c.heap_end_ptr;
        EXPECT_EQ(pc::near_seg_offset(setup_heap_ptr), 0x6000u);
        EXPECT_EQ(fake_pc::teletype,
                  c.loadflags & 0x80 ? "" : "WARNING: Ancient bootloader, some functionality may be limited!\r\n");
    }
}

TEST_F(SetupTest, HeapAllocation) {
    setup_testing::load_header();
    setup_heap_init();
    // An odd start makes the rounding visible: offset 0x6001 moves to 0x6002, so lists are aligned
    // to two bytes, not to their element size of 8.
    setup_heap_ptr += 1;
    uint32_t start = setup_heap_ptr;
    void* list = setup_heap_alloc(8, 0);  // aligns only
    EXPECT_EQ(pc::near(list), start + 1);
    // A request for no elements took no space, so this list starts at the same address; three
    // elements of 8 bytes then move the pointer by 24.
    void* a = setup_heap_alloc(8, 3);
    EXPECT_EQ(a, list);
    EXPECT_EQ(setup_heap_ptr, start + 1 + 24);
    setup_heap_end = setup_heap_ptr + 10;
    EXPECT_TRUE(setup_heap_room(10));
    EXPECT_FALSE(setup_heap_room(11));
    // Taken as unsigned, a room of -4 would be 0xFFFFFFFC and pass any request.
    setup_heap_end = setup_heap_ptr - 4;  // signed: an overrun heap has no room
    EXPECT_FALSE(setup_heap_room(0));
}

TEST_F(SetupTest, DebugMessageAndNoCommandLine) {
    // Decided: without a reachable command line, "debug" is absent.
    struct Case {
        uint32_t at;
        const char* line;
        bool printed;
    };
    const Case cases[] = {
        {0x20000, "debug", true},
        {0x20000, "debug=1", false},
        {0x20000, "nodebug", false},
        {0, "debug", false},
        {0x100000, "debug", false},
    };
    for (const Case& c : cases) {
        setup_testing::reset_setup();
        fit_processor();
        fake_pc::command_line(0x20000, c.line);
        // The text stays at 0x20000 in each case; only the pointer moves, to zero or to 1 MiB, so
        // the last two cases fail on the address and not on the text.
        fake_pc::header().cmd_line_ptr = c.at;
        setup_testing::run_setup_main();
        EXPECT_EQ(fake_pc::teletype.find("early console in setup code") != std::string::npos, c.printed) << c.line;
    }
}

TEST_F(SetupTest, UnfitProcessorHalts) {
    fit_processor();
    fake_hw::cpuid_answers[{0x80000001, 0}].edx = 0;
    EXPECT_THROW(setup_main(), fake_hw::Halted);
    EXPECT_EQ(fake_pc::teletype,
              "This kernel requires an x86-64 CPU, but only detected an i686 CPU.\r\n"
              "Unable to boot - please use a kernel appropriate for your CPU.\r\n");
    // Nothing after the check was asked.
    EXPECT_EQ(fake_pc::count_calls(0x15, 0xEC00), 0u);
}

TEST_F(SetupTest, SerialConsoleBeforeTheFirstMessage) {
    fit_processor();
    // Without the heap bit, setup_heap_init prints its warning. That warning arriving first on the
    // serial port shows that the console was set up before the heap.
    fake_pc::header().loadflags = 0x01;
    fake_pc::command_line(0x20000, "console=uart,io,0x3f8,9600");
    setup_testing::run_setup_main();
    EXPECT_EQ(setup_testing::serial_text(0x3F8).substr(0, 18), "WARNING: Ancient b");
}

}  // namespace
