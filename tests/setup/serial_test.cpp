// The setup program's serial console: the same options, the same table of
// cases as the extractor's set-up, read through the real-mode window.
#include <string>
#include <vector>

#include "setup/setup_fixture.h"
#include "text/serial_cases.h"

using fake_hw::PortEvent;

namespace {

constexpr uint32_t CMDLINE = 0x20000;

class SetupSerial : public setup_testing::SetupTest {
protected:
    // The copy comes last because the console code takes the command line pointer from
    // setup_boot_params, not from the loader's header.
    void command_line(const std::string& text) {
        fake_pc::command_line(CMDLINE, text);
        setup_testing::load_header();
    }
};

TEST_F(SetupSerial, AcceptedFormsProgramExactlyThisUart) {
    for (const auto& c : serial_cases::accepted) {
        // The whole port log is compared, so events of the previous case must be gone.
        setup_testing::reset_setup();
        command_line(c.line);
        setup_console_init();
        EXPECT_EQ(fake_hw::port_log, serial_cases::programming(c.port, c.divisor)) << c.line;
        EXPECT_EQ(setup_serial_base, c.port) << c.line;
    }
}

TEST_F(SetupSerial, RejectedFormsTouchNoPort) {
    for (const char* l : serial_cases::rejected) {
        setup_testing::reset_setup();
        command_line(l);
        setup_console_init();
        EXPECT_TRUE(fake_hw::port_log.empty()) << l;
        EXPECT_EQ(setup_serial_base, 0u) << l;
    }
}

TEST_F(SetupSerial, ConsoleWithoutBaudKeepsTheRunningDivisor) {
    struct Case {
        uint8_t dll, dlm;
        unsigned divisor;
    };
    // The divisor is dlm * 256 + dll: 0x80 and 0x01 give 0x180. A divisor of zero is unusable and
    // falls back to 12, which is 9600 baud (115200 / 12).
    for (const Case& c : {Case{6, 0, 6}, Case{0x80, 0x01, 0x180}, Case{0, 0, 12}, Case{1, 0, 1}}) {
        setup_testing::reset_setup();
        fake_pc::set_uart_divisor(0x3F8, c.dll, c.dlm);
        command_line("console=uart,io,0x3f8");
        setup_console_init();
        // Bit 7 of the line control register (0x3FB) switches the first two ports to the divisor
        // latch. It is set for the two reads and cleared again before the normal programming
        // starts.
        std::vector<PortEvent> want = {
            {'r', 0x3FB, 0x03}, {'w', 0x3FB, 0x83}, {'r', 0x3F8, c.dll}, {'r', 0x3F9, c.dlm}, {'w', 0x3FB, 0x03},
        };
        for (const auto& e : serial_cases::programming(0x3F8, c.divisor)) want.push_back(e);
        EXPECT_EQ(fake_hw::port_log, want) << int(c.dll) << "," << int(c.dlm);
    }
}

TEST_F(SetupSerial, NothingAfterTtySIsRead) {
    // The first set-up leaves "ttyS0,1200" in the option buffer's stack slot;
    // the second reads a value that ends right after "ttyS": the stale
    // ",1200" behind its terminator must not become the baud.
    command_line("earlyprintk=ttyS0,1200");
    setup_console_init();
    command_line("earlyprintk=ttyS");
    // Cleared by hand instead of through reset_setup, so that both set-ups stay in one port log.
    setup_serial_base = 0;
    setup_console_init();
    // 115200 / 1200 = 96 for the first set-up; the second must get the default 12, and a stale
    // baud would show as another 96.
    std::vector<PortEvent> want = serial_cases::programming(0x3F8, 96);
    for (const auto& e : serial_cases::programming(0x3F8, 12)) want.push_back(e);
    EXPECT_EQ(fake_hw::port_log, want);
}

TEST_F(SetupSerial, UnreachableOrMissingCommandLineSetsUpNothing) {
    for (uint32_t at : {0u, 0x100000u, 0x200000u}) {
        setup_testing::reset_setup();
        fake_pc::command_line(0x20000, "earlyprintk=ttyS0");
        setup_testing::load_header();
        // A valid option still lies at 0x20000, so only the pointer can keep the port silent:
        // zero, or an address from 1 MiB up.
        setup_boot_params.hdr.cmd_line_ptr = at;
        setup_console_init();
        EXPECT_TRUE(fake_hw::port_log.empty()) << at;
        EXPECT_EQ(setup_serial_base, 0u);
    }
}

TEST_F(SetupSerial, LineFeedIsCarriageReturnLineFeedOnBothSides) {
    setup_serial_init(0x2F8, 115200);
    // Drops the events of the set-up, leaving four bytes sent (a, CR, LF, b) with two events each,
    // eight in all.
    fake_hw::port_log.clear();
    setup_puts("a\nb");
    EXPECT_EQ(fake_pc::teletype, "a\r\nb");
    EXPECT_EQ(setup_testing::serial_text(0x2F8), "a\r\nb");
    // Each byte after one read of the line status, which says "empty".
    EXPECT_EQ(fake_hw::port_log.size(), 8u);
}

TEST_F(SetupSerial, BusyTransmitterCostsABoundedWaitAndTheByteGoesOutAnyway) {
    setup_serial_init(0x3F8, 9600);
    fake_hw::port_log.clear();
    // 0x3FD is the line status register, base + 5; reading 0 there means the transmitter never
    // reports itself empty.
    fake_pc::port_read = [](uint16_t port) { return port == 0x3FD ? 0x00 : -1; };
    setup_putchar('x');
    EXPECT_EQ(fake_hw::pause_count, 65535u);
    EXPECT_EQ(setup_testing::serial_text(0x3F8), "x");
}

}  // namespace
