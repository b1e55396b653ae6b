// The BIOS memory answers: the E820 walk, E801 and function 0x88.
#include <vector>

#include "setup/setup_fixture.h"

namespace {

using setup_testing::SetupTest;

std::vector<boot_e820_entry> map_of(int n) {
    std::vector<boot_e820_entry> m;
    for (int i = 0; i < n; i++) m.push_back({uint64_t(i) << 20, 0x1000u + uint64_t(i), uint32_t(1 + i % 5)});
    return m;
}

void expect_table(const std::vector<boot_e820_entry>& want) {
    ASSERT_EQ(setup_boot_params.e820_entries, want.size());
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(setup_boot_params.e820_table[i].addr, want[i].addr) << i;
        EXPECT_EQ(setup_boot_params.e820_table[i].size, want[i].size) << i;
        EXPECT_EQ(setup_boot_params.e820_table[i].type, want[i].type) << i;
    }
}

TEST_F(SetupTest, E820TableAsTheBiosGivesIt) {
    // Unsorted, overlapping, odd types: kept as they come.
    fake_pc::machine.e820 = {{0x100000, 0x1000, 1}, {0, 0x9FC00, 1}, {0x80000, 0x40000, 7}, {0xFEC00000, 0x1000, 0xEFFFFFFF}};
    setup_detect_memory();
    expect_table(fake_pc::machine.e820);
    // Every call names the buffer, the signature and the continuation value.
    uint32_t k = 0;
    for (const auto& c : fake_pc::calls) {
        if (c.int_no != 0x15 || c.in.ax != 0xE820) continue;
        EXPECT_EQ(c.in.ebx, k++);
        EXPECT_EQ(c.in.cx, 20);
        EXPECT_EQ(c.in.edx, 0x534D4150u);
        EXPECT_EQ(c.in.es, fake_pc::ds);
    }
    EXPECT_EQ(k, 4u);
}

TEST_F(SetupTest, E820WalkEndings) {
    struct Case {
        int entries;           // the BIOS's map
        int carry_at;          // call number (0-based) that returns carry, -1: none
        int bad_signature_at;  // call number that returns another EAX, -1: none
        int want;              // entries kept
        int calls;
    };
    const Case cases[] = {
        {3, -1, -1, 3, 3},      // the last call returns EBX = 0
        {4, 3, -1, 3, 4},       // carry instead of the end: the three before stay
        {3, -1, 1, 0, 2},       // not "SMAP" in the middle: the map is dropped
        {3, 0, -1, 0, 1},       // no E820 at all
        {200, -1, -1, 128, 128},  // never ends by itself: 128 entries, 128 calls
    };
    for (const Case& c : cases) {
        setup_testing::reset_setup();
        fake_pc::machine.e820 = map_of(c.entries);
        int call = 0;
        fake_pc::bios[0x15] = [&](setup_bios_regs& r) {
            int n = call++;
            if (r.ax != 0xE820) return fake_pc::bios_default(0x15, r);
            fake_pc::bios_default(0x15, r);
            if (c.entries > 128) r.ebx = uint32_t(n + 1);  // a BIOS that always has more
            if (n == c.carry_at) r.eflags |= X86_EFLAGS_CF;
            if (n == c.bad_signature_at) r.eax = 0x12345678;
        };
        setup_detect_memory();
        std::vector<boot_e820_entry> want = map_of(c.want);
        expect_table(want);
        EXPECT_EQ(fake_pc::count_calls(0x15, 0xE820), size_t(c.calls)) << c.entries;
    }
}

TEST_F(SetupTest, E801AndFunction88) {
    struct Case {
        bool carry;
        uint16_t ax, bx, cx, dx;
        uint32_t alt_mem_k;
    };
    const Case cases[] = {
        {false, 0x3C00, 0x100, 0, 0, 0x7C00},       // 15 MiB and 0x100 blocks of 64 KiB
        {false, 0, 0, 0x1000, 0, 0x1000},           // CX and DX answer instead
        {false, 0x3C00, 0x100, 0x3C00, 0x200, 0xBC00},  // CX/DX win when either is non-zero
        {false, 0x3C01, 0, 0, 0, 0},                // above 15 MiB: nothing stored
        {false, 0x2000, 0x5555, 0, 0, 0x2000},      // below 15 MiB: BX not counted
        {true, 0x3C00, 0x100, 0, 0, 0},             // carry: nothing stored
    };
    for (const Case& c : cases) {
        setup_testing::reset_setup();
        fake_pc::bios[0x15] = [&](setup_bios_regs& r) {
            if (r.ax == 0xE801) {
                r.ax = c.ax, r.bx = c.bx, r.cx = c.cx, r.dx = c.dx;
                if (!c.carry) r.eflags &= ~X86_EFLAGS_CF;
            } else if (r.ah == 0x88) {
                r.ax = 0x8600;  // fails with carry; stored all the same
            }
        };
        setup_detect_memory();
        EXPECT_EQ(setup_boot_params.alt_mem_k, c.alt_mem_k) << std::hex << c.ax << " " << c.cx;
        EXPECT_EQ(setup_boot_params.screen_info.ext_mem_k, 0x8600);
        EXPECT_EQ(setup_boot_params.e820_entries, 0);
    }
}

}  // namespace
