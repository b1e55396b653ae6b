// Keyboard, IST and the enhanced disk drive records with disk signatures.
#include <cstring>
#include <vector>

#include "setup/setup_fixture.h"

namespace {

using setup_testing::SetupTest;

std::vector<uint8_t> edd_params(uint16_t bytes_per_sector, uint8_t tag) {
    std::vector<uint8_t> p(74, tag);
    p[0] = 74;
    p[1] = 0;
    std::memcpy(&p[24], &bytes_per_sector, 2);
    return p;
}

std::vector<uint8_t> sector(uint32_t signature, bool boot_mark, size_t size = 512) {
    std::vector<uint8_t> s(size, 0x11);
    std::memcpy(&s[0x1B8], &signature, 4);
    s[510] = boot_mark ? 0x55 : 0;
    s[511] = boot_mark ? 0xAA : 0;
    return s;
}

fake_pc::Disk disk(uint8_t drive, bool edd = true, uint16_t bps = 512) {
    return {drive, edd, 0x30, 0x0007, edd_params(bps, drive), true, 0x12, 0xFF, 0x0F,
            sector(0xC0DE0000u | drive, true, bps < 512 ? 512 : bps)};
}

const uint8_t* record(int i) { return setup_boot_params.eddbuf + i * 82; }

// The header as the program has it by the time it asks about disks: loaded,
// and the heap set up from it.
void command_line(const char* text) {
    fake_pc::command_line(0x20000, text);
    setup_testing::load_header();
    setup_heap_init();
}

TEST_F(SetupTest, KeyboardStatusAndRepeatRate) {
    fake_pc::machine.shift_flags = 0x25;
    setup_keyboard_query();
    EXPECT_EQ(setup_boot_params.kbd_status, 0x25);
    EXPECT_EQ(fake_pc::count_calls(0x16, 0x0305), 1u);
    for (const auto& c : fake_pc::calls)
        if (c.in.ax == 0x0305) EXPECT_EQ(c.in.bx, 0);
}

TEST_F(SetupTest, IstOnlyFromLevelSix) {
    fake_pc::bios[0x15] = [](setup_bios_regs& r) {
        if (r.ax == 0xE980 && r.edx == 0x47534943) r.eax = 0x47534943, r.ebx = 1, r.ecx = 2, r.edx = 3;
    };
    setup_cpu.level = 5;
    setup_ist_query();
    EXPECT_EQ(fake_pc::calls.size(), 0u);
    setup_cpu.level = 6;
    setup_ist_query();
    uint32_t ist[4];
    std::memcpy(ist, setup_boot_params.ist_info, 16);
    EXPECT_EQ(ist[0], 0x47534943u);
    EXPECT_EQ(ist[1], 1u);
    EXPECT_EQ(ist[2], 2u);
    EXPECT_EQ(ist[3], 3u);
}

TEST_F(SetupTest, EddRecordsAndSignatures) {
    fake_pc::machine.disks = {disk(0x80), disk(0x81), disk(0x82)};
    fake_pc::machine.disks[1].sector0[510] = 0;  // no boot mark on 0x81
    command_line("root=/dev/sda");
    setup_query_edd();
    EXPECT_EQ(fake_pc::teletype, "Probing EDD (edd=off to disable)... ok\r\n");
    ASSERT_EQ(setup_boot_params.eddbuf_entries, 3);
    for (int i = 0; i < 3; i++) {
        const uint8_t* e = record(i);
        EXPECT_EQ(e[0], 0x80 + i);
        EXPECT_EQ(e[1], 0x30);
        EXPECT_EQ(e[2] | e[3] << 8, 7);
        EXPECT_EQ(e[4] | e[5] << 8, 0x312);  // CH = 0x12, CL = 0xFF: cylinder 0x312
        EXPECT_EQ(e[6], 15);
        EXPECT_EQ(e[7], 63);
        EXPECT_EQ(0, std::memcmp(e + 8, fake_pc::machine.disks[i].params.data(), 74));
    }
    EXPECT_EQ(setup_boot_params.edd_mbr_sig_buf_entries, 3);
    EXPECT_EQ(setup_boot_params.edd_mbr_sig_buffer[0], 0xC0DE0080u);
    EXPECT_EQ(setup_boot_params.edd_mbr_sig_buffer[1], 0xC0DE0081u);  // stored without a boot mark
    EXPECT_EQ(setup_boot_params.edd_mbr_sig_buffer[2], 0xC0DE0082u);
    // Every drive number was asked.
    EXPECT_EQ(fake_pc::count_calls(0x13, 0x4100, true), 16u);
}

TEST_F(SetupTest, EddOptions) {
    struct Case {
        const char* line;
        size_t disk_calls;
        int records;
        int signatures;
        const char* printed;
    };
    // One disk with EDD at 0x80: 16 presence checks, 2 more calls for its
    // record, and 16 sector reads when signatures are on.
    const Case cases[] = {
        {"edd=off", 0, 0, 0, ""},
        {"edd=skip", 16 + 2, 1, 0, "Probing EDD (edd=off to disable)... ok\r\n"},
        {"edd=skipmbr quiet", 16 + 2, 1, 0, ""},
        {"edd=on", 16 + 2 + 16, 1, 1, "Probing EDD (edd=off to disable)... ok\r\n"},
        {"edd=whatever", 16 + 2 + 16, 1, 1, "Probing EDD (edd=off to disable)... ok\r\n"},
        {"edd= quiet=1", 16 + 2 + 16, 1, 1, "Probing EDD (edd=off to disable)... ok\r\n"},
    };
    for (const Case& c : cases) {
        setup_testing::reset_setup();
        fake_pc::machine.disks = {disk(0x80)};
        command_line(c.line);
        setup_query_edd();
        size_t disk_calls = 0;
        for (const auto& call : fake_pc::calls) disk_calls += call.int_no == 0x13;
        EXPECT_EQ(disk_calls, c.disk_calls) << c.line;
        EXPECT_EQ(fake_pc::count_calls(0x13, 0x0201), size_t(c.signatures * 16)) << c.line;
        EXPECT_EQ(setup_boot_params.eddbuf_entries, c.records) << c.line;
        EXPECT_EQ(setup_boot_params.edd_mbr_sig_buf_entries, c.signatures) << c.line;
        EXPECT_EQ(fake_pc::teletype, c.printed) << c.line;
    }
}

TEST_F(SetupTest, EddNoCommandLineProbesAndPrints) {
    // Decided: a missing or unreachable command line asks for nothing, so
    // it is not "quiet".
    for (uint32_t at : {0u, 0x100000u}) {
        setup_testing::reset_setup();
        setup_testing::load_header();
        setup_boot_params.hdr.cmd_line_ptr = at;
        setup_query_edd();
        EXPECT_EQ(fake_pc::teletype, "Probing EDD (edd=off to disable)... ok\r\n");
    }
}

TEST_F(SetupTest, SevenDrivesKeepTheFirstSix) {
    for (uint8_t d = 0x80; d < 0x87; d++) fake_pc::machine.disks.push_back(disk(d));
    command_line("edd=skip");
    setup_query_edd();
    ASSERT_EQ(setup_boot_params.eddbuf_entries, 6);
    for (int i = 0; i < 6; i++) EXPECT_EQ(record(i)[0], 0x80 + i);
}

TEST_F(SetupTest, DriveWithoutEddIsStillReadForItsSignature) {
    fake_pc::machine.disks = {disk(0x80, false), disk(0x82)};
    fake_pc::machine.disks[0].geometry = false;
    command_line("");
    setup_query_edd();
    EXPECT_EQ(setup_boot_params.eddbuf_entries, 1);
    EXPECT_EQ(record(0)[0], 0x82);
    EXPECT_EQ(setup_boot_params.edd_mbr_sig_buffer[0], 0xC0DE0080u);
    EXPECT_EQ(setup_boot_params.edd_mbr_sig_buffer[1], 0u);  // no drive 0x81: the read failed
    EXPECT_EQ(setup_boot_params.edd_mbr_sig_buf_entries, 3);
}

TEST_F(SetupTest, FailedGeometryLeavesTheLegacyFieldsZero) {
    fake_pc::machine.disks = {disk(0x80)};
    fake_pc::machine.disks[0].geometry = false;
    command_line("edd=skip");
    setup_query_edd();
    ASSERT_EQ(setup_boot_params.eddbuf_entries, 1);
    EXPECT_EQ(record(0)[4] | record(0)[5] | record(0)[6] | record(0)[7], 0);
}

TEST_F(SetupTest, SectorBufferFollowsTheSectorSizeAndTheHeap) {
    struct Case {
        uint16_t bytes_per_sector;
        uint16_t heap_end_ptr;
        uint8_t loadflags;
        bool read;
        uint32_t buffer_offset;  // in the segment, when read
        uint32_t sp = 0xFFF0;    // the stack top the loader left (SS = DS)
    };
    // The image ends at 0x6010 in the segment, which starts at 0x10000.
    const Case cases[] = {
        {512, 0xFE00, 0x81, true, 0x6200},
        {0, 0xFE00, 0x81, true, 0x6200},        // 0 reads as 512
        {2048, 0xFE00, 0x81, true, 0x6800},
        {4096, 0xFE00, 0x81, true, 0x7000},
        {2048, 0x6FFF, 0x81, false, 0},         // the buffer would end past the heap end
        {2048, 0x7000, 0x81, true, 0x6800},
        {512, 0xFE00, 0x01, false, 0},          // no heap: no signatures
        {8192, 0xFE00, 0x81, false, 0},         // sizes no BIOS writes are not used
        {0x300, 0xFE00, 0x81, false, 0},
        {256, 0xFE00, 0x81, false, 0},
        // Below the loader's heap end, but it would reach into the stack
        // reserve under the stack pointer, where the BIOS call itself pushes.
        {2048, 0xFE00, 0x81, false, 0, 0x7000 + SETUP_STACK_RESERVE - 4},
        {2048, 0xFE00, 0x81, true, 0x6800, 0x7000 + SETUP_STACK_RESERVE},
        {4096, 0xFE00, 0x81, false, 0, 0x8000 + SETUP_STACK_RESERVE - 4},
    };
    for (const Case& c : cases) {
        setup_testing::reset_setup();
        fake_pc::image_end = 0x6010;
        fake_pc::sp = c.sp;
        fake_pc::machine.disks = {disk(0x80, true, c.bytes_per_sector ? c.bytes_per_sector : 512)};
        fake_pc::machine.disks[0].params = edd_params(c.bytes_per_sector, 0);
        fake_pc::header().heap_end_ptr = c.heap_end_ptr;
        fake_pc::header().loadflags = c.loadflags;
        command_line("quiet");
        setup_query_edd();
        size_t reads = 0;
        for (const auto& call : fake_pc::calls) reads += call.in.ax == 0x0201 && call.in.dl == 0x80;
        ASSERT_EQ(reads, c.read ? 1u : 0u) << c.bytes_per_sector;
        if (!c.read) continue;
        for (const auto& call : fake_pc::calls)
            if (call.in.ax == 0x0201 && call.in.dl == 0x80) {
                EXPECT_EQ(call.in.ebx - pc::origin(), c.buffer_offset) << c.bytes_per_sector;
                EXPECT_EQ(call.in.es, fake_pc::ds);
                EXPECT_EQ(call.in.cx, 1);
                EXPECT_EQ(call.in.dx, 0x0080);
            }
        EXPECT_EQ(setup_boot_params.edd_mbr_sig_buffer[0], 0xC0DE0080u);
    }
}

}  // namespace
