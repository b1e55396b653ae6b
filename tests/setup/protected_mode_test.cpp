// The A20 gate and the way into protected mode.
#include <cstring>

#include "setup/setup_fixture.h"

namespace {

using setup_testing::SetupTest;

size_t port_writes(uint16_t port) {
    size_t n = 0;
    for (const auto& e : fake_hw::port_log) n += e.kind == 'w' && e.port == port;
    return n;
}
size_t port_reads(uint16_t port) {
    size_t n = 0;
    for (const auto& e : fake_hw::port_log) n += e.kind == 'r' && e.port == port;
    return n;
}

TEST_F(SetupTest, A20TestSeesTheWrapAround) {
    uint32_t vector = 0x12345678;
    std::memcpy(&fake_pc::mem[0x200], &vector, 4);
    fake_pc::a20 = false;
    EXPECT_EQ(setup_a20_test(32), 0u);
    fake_pc::a20 = true;
    EXPECT_NE(setup_a20_test(32), 0u);
    // The vector of interrupt 0x80 comes back as it was.
    EXPECT_EQ(std::memcmp(&fake_pc::mem[0x200], &vector, 4), 0);
}

TEST_F(SetupTest, A20AlreadyOnTouchesNothing) {
    EXPECT_EQ(setup_a20_enable(), 0);
    EXPECT_EQ(fake_pc::calls.size(), 0u);
    EXPECT_EQ(port_reads(0x64) + port_writes(0x64) + port_reads(0x92) + port_writes(0x92), 0u);
}

TEST_F(SetupTest, A20ThroughTheBios) {
    fake_pc::a20 = false;
    EXPECT_EQ(setup_a20_enable(), 0);
    EXPECT_EQ(fake_pc::count_calls(0x15, 0x2401), 1u);
    EXPECT_EQ(port_reads(0x64) + port_writes(0x92), 0u);
}

TEST_F(SetupTest, A20ThroughTheKeyboardController) {
    fake_pc::a20 = false;
    fake_pc::machine.a20_bios = false;
    fake_pc::machine.port92 = false;
    EXPECT_EQ(setup_a20_enable(), 0);
    // Output-port command, A20 on, then a null command.
    std::vector<fake_hw::PortEvent> writes;
    for (const auto& e : fake_hw::port_log)
        if (e.kind == 'w' && (e.port == 0x64 || e.port == 0x60)) writes.push_back(e);
    std::vector<fake_hw::PortEvent> want = {{'w', 0x64, 0xD1}, {'w', 0x60, 0xDF}, {'w', 0x64, 0xFF}};
    EXPECT_EQ(writes, want);
    EXPECT_EQ(port_writes(0x92), 0u);
}

TEST_F(SetupTest, A20WithoutAKeyboardControllerUsesPort92) {
    fake_pc::a20 = false;
    fake_pc::machine.a20_bios = false;
    fake_pc::machine.kbc_present = false;  // port 0x64 reads 0xFF
    EXPECT_EQ(setup_a20_enable(), 0);
    EXPECT_EQ(port_reads(0x64), 32u);  // gave up after 32 reads of 0xFF
    EXPECT_EQ(port_writes(0x64) + port_writes(0x60), 0u);
    ASSERT_EQ(port_writes(0x92), 1u);
    for (const auto& e : fake_hw::port_log)
        if (e.kind == 'w' && e.port == 0x92) EXPECT_EQ(e.value, 0x02);  // A20 on, reset bit clear
}

TEST_F(SetupTest, FastGateKeepsOtherBitsAndNeverResets) {
    fake_pc::a20 = false;
    fake_pc::machine.a20_bios = false;
    fake_pc::machine.kbc_present = false;
    fake_pc::port_read = [](uint16_t port) { return port == 0x92 ? 0xA5 : -1; };  // reset bit set
    EXPECT_EQ(setup_a20_enable(), 0);
    for (const auto& e : fake_hw::port_log)
        if (e.kind == 'w' && e.port == 0x92) EXPECT_EQ(e.value, (0xA5 | 0x02) & ~0x01);
}

TEST_F(SetupTest, KeyboardControllerThatNeverDrainsIsGivenUp) {
    fake_pc::port_read = [](uint16_t port) { return port == 0x64 ? 0x02 : -1; };  // input always full
    EXPECT_EQ(setup_kbc_empty(), -1);
    EXPECT_EQ(port_reads(0x64), 100000u);
    fake_hw::port_log.clear();
    // Output full: the byte is read away each time.
    int polls = 0;
    fake_pc::port_read = [&](uint16_t port) { return port == 0x64 ? (++polls < 5 ? 0x01 : 0x00) : -1; };
    EXPECT_EQ(setup_kbc_empty(), 0);
    EXPECT_EQ(port_reads(0x60), 4u);
    // 0xFF now and then uses up the allowance over the whole call.
    fake_hw::port_log.clear();
    polls = 0;
    fake_pc::port_read = [&](uint16_t port) { return port == 0x64 ? (++polls % 2 ? 0xFF : 0x02) : -1; };
    EXPECT_EQ(setup_kbc_empty(), -1);
    EXPECT_EQ(port_reads(0x64), 63u);
}

// Neither the BIOS, nor a keyboard controller (port 0x64 reads 0xFF), nor
// the fast gate (its writes do nothing) switch A20 on: every pass tries all
// methods, and after the last the program says so and halts.
TEST_F(SetupTest, A20ThatNeverComesOnHaltsAfter255Passes) {
    fake_pc::a20 = false;
    fake_pc::machine.a20_bios = false;
    fake_pc::machine.kbc_present = false;
    fake_pc::machine.port92 = false;
    fake_pc::free_io_delays = true;
    uint32_t vector = 0x12345678;
    std::memcpy(&fake_pc::mem[0x200], &vector, 4);
    setup_testing::load_header();
    EXPECT_THROW(setup_enter_protected_mode(), fake_hw::Halted);
    EXPECT_EQ(fake_pc::teletype, "A20 gate not responding, unable to boot...\r\n");
    EXPECT_EQ(fake_hw::halt_count, 1u);
    EXPECT_TRUE(fake_pc::gdt_loaded.empty());  // never went on to the switch
    EXPECT_EQ(fake_pc::count_calls(0x15, 0x2401), 255u);  // one BIOS request a pass
    EXPECT_EQ(port_writes(0x92), 255u);                   // one fast-gate write a pass
    EXPECT_EQ(port_writes(0x64) + port_writes(0x60), 0u);
    // The delays: one after masking the NMI, then per pass three short
    // tests of 32 tries, the keyboard controller given up after its 32nd
    // 0xFF (each earlier one also reads the data port after a delay), and
    // the long test of 0x200000 tries after the fast gate; one delay a try.
    const uint64_t per_pass = 3 * 32 + (31 * 2 + 1) + 0x200000;
    EXPECT_EQ(fake_pc::io_delays, 1 + 255 * per_pass);
    EXPECT_EQ(std::memcmp(&fake_pc::mem[0x200], &vector, 4), 0);
}

TEST_F(SetupTest, ProtectedModeEntry) {
    setup_testing::load_header();
    setup_boot_params.hdr.code32_start = 0x100000;
    fake_pc::Jumped j{};
    try {
        setup_enter_protected_mode();
    } catch (const fake_pc::Jumped& jumped) {
        j = jumped;
    }
    EXPECT_EQ(j.entry, 0x100000u);
    EXPECT_EQ(j.boot_params, setup_linear(&setup_boot_params));
    EXPECT_FALSE(fake_pc::interrupts);
    EXPECT_EQ(fake_pc::pic_mask_primary, 0xFB);
    EXPECT_EQ(fake_pc::pic_mask_secondary, 0xFF);
    // The NMI is masked first, the coprocessor reset, both controllers masked.
    std::vector<fake_hw::PortEvent> writes;
    for (const auto& e : fake_hw::port_log)
        if (e.kind == 'w' && e.port != 0x80) writes.push_back(e);
    std::vector<fake_hw::PortEvent> want = {
        {'w', 0x70, 0x80}, {'w', 0xF0, 0}, {'w', 0xF1, 0}, {'w', 0xA1, 0xFF}, {'w', 0x21, 0xFB}};
    EXPECT_EQ(writes, want);
    EXPECT_EQ(fake_pc::idt_loaded, std::vector<uint8_t>(6, 0));
    ASSERT_EQ(fake_pc::gdt_loaded.size(), 6u);
    EXPECT_EQ(fake_pc::gdt_loaded[0] | fake_pc::gdt_loaded[1] << 8, 0x27);
}

TEST_F(SetupTest, LoaderHookReplacesTheProgramsOwnQuieting) {
    setup_testing::load_header();
    setup_boot_params.hdr.realmode_swtch = 0x2000'0100;
    EXPECT_THROW(setup_enter_protected_mode(), fake_pc::Jumped);
    ASSERT_EQ(fake_pc::hook_calls.size(), 1u);
    EXPECT_EQ(fake_pc::hook_calls[0], 0x2000'0100u);
    EXPECT_TRUE(fake_pc::interrupts);  // the hook's own business
    EXPECT_EQ(port_writes(0x70), 0u);
    EXPECT_EQ(fake_pc::pic_mask_primary, 0xFB);
}

}  // namespace
