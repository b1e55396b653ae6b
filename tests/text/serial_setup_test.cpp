#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <tavik/boot_params.h>

#include "extractor/boot_params_ref.h"
#include "extractor/console.h"
#include "extractor/serial_setup.h"
#include "host/extractor_fixture.h"
#include "text/serial_cases.h"

using fake_hw::PortEvent;

namespace {

constexpr u64 CMDLINE_PHYS = 0x20000;

// A command line behind boot_params, and 8250s that answer reads of the line
// control register and, while its DLAB bit is set, of the divisor latch.
class SerialSetup : public testing_support::ExtractorTest {
protected:
    boot_params bp{};
    std::string line;
    u8 initial_dll = 12, initial_dlm = 0;

    void SetUp() override {
        ExtractorTest::SetUp();
        boot_params_ref = &bp;
        fake_hw::read8 = [this](uint16_t port) { return read_register(port); };
    }
    void command_line(const std::string& text) {
        line = text;
        fake_hw::map_phys(CMDLINE_PHYS, line.data(), line.size() + 1);
        bp.hdr.cmd_line_ptr = CMDLINE_PHYS;
    }
    // The register's last written value on the port's UART.
    uint8_t read_register(uint16_t port) {
        uint16_t base = port & ~7;
        int off = port & 7;
        uint8_t lcr = 0x03, dll = initial_dll, dlm = initial_dlm;
        for (const auto& e : fake_hw::port_log) {
            if (e.kind != 'w' || (e.port & ~7) != base) continue;
            int o = e.port & 7;
            if (o == 3) lcr = static_cast<uint8_t>(e.value);
            if (o == 0 && (lcr & 0x80)) dll = static_cast<uint8_t>(e.value);
            if (o == 1 && (lcr & 0x80)) dlm = static_cast<uint8_t>(e.value);
        }
        if (off == 3) return lcr;
        if (off == 0 && (lcr & 0x80)) return dll;
        if (off == 1 && (lcr & 0x80)) return dlm;
        return 0x60;  // line status: transmitter empty
    }
};

TEST_F(SerialSetup, AcceptedFormsProgramExactlyThisUart) {
    for (const auto& c : serial_cases::accepted) {
        testing_support::reset_extractor_state();
        SetUp();
        command_line(c.line);
        boot_console_setup();
        EXPECT_EQ(fake_hw::port_log, serial_cases::programming(c.port, c.divisor)) << c.line;
        EXPECT_EQ(serial_base, c.port) << c.line;
    }
}

TEST_F(SerialSetup, ConsoleWithoutBaudKeepsTheRunningDivisor) {
    struct Case {
        u8 dll, dlm;
        unsigned divisor;  // what gets programmed again
    };
    const Case cases[] = {
        {6, 0, 6},        // 19200 stays 19200
        {0x80, 0x01, 0x180},
        {0, 0, 12},       // a divisor of 0 reads as 9600
        {1, 0, 1},
    };
    for (const auto& c : cases) {
        testing_support::reset_extractor_state();
        SetUp();
        initial_dll = c.dll;
        initial_dlm = c.dlm;
        command_line("console=uart,io,0x3f8");
        boot_console_setup();
        std::vector<PortEvent> want = {
            {'r', 0x3FB, 0x03}, {'w', 0x3FB, 0x83}, {'r', 0x3F8, c.dll}, {'r', 0x3F9, c.dlm}, {'w', 0x3FB, 0x03},
        };
        for (const auto& e : serial_cases::programming(0x3F8, c.divisor)) want.push_back(e);
        EXPECT_EQ(fake_hw::port_log, want) << int(c.dll) << "," << int(c.dlm);
        EXPECT_EQ(serial_base, 0x3F8u);
    }
}

TEST_F(SerialSetup, RejectedFormsTouchNoPort) {
    for (const char* l : serial_cases::rejected) {
        testing_support::reset_extractor_state();
        SetUp();
        command_line(l);
        boot_console_setup();
        EXPECT_TRUE(fake_hw::port_log.empty()) << l;
        EXPECT_EQ(serial_base, 0u) << l;
    }
}

TEST_F(SerialSetup, NothingAfterTtySIsRead) {
    // Two set-ups back to back, with nothing in between that could reuse the
    // stack: the first leaves "ttyS0,1200" in the option buffer's slot, the
    // second looks up a value that ends right after "ttyS".  The stale
    // ",1200" behind its terminator must not become the baud.
    std::string first = "earlyprintk=ttyS0,1200", second = "earlyprintk=ttyS";
    fake_hw::map_phys(0x30000, first.data(), first.size() + 1);
    fake_hw::map_phys(0x40000, second.data(), second.size() + 1);
    fake_hw::port_log.reserve(64);
    bp.hdr.cmd_line_ptr = 0x30000;
    boot_console_setup();
    bp.hdr.cmd_line_ptr = 0x40000;
    serial_base = 0;
    boot_console_setup();
    std::vector<PortEvent> want = serial_cases::programming(0x3F8, 96);
    for (const auto& e : serial_cases::programming(0x3F8, 12)) want.push_back(e);
    EXPECT_EQ(fake_hw::port_log, want);
}

TEST_F(SerialSetup, NoCommandLineTouchesNoPort) {
    boot_console_setup();
    EXPECT_TRUE(fake_hw::port_log.empty());
    EXPECT_EQ(serial_base, 0u);
}

TEST_F(SerialSetup, EarlyprintkPortWhoseLowBitsAreZeroFallsBackToTheDefault) {
    command_line("earlyprintk=serial,0x10000,9600");
    boot_console_setup();
    // The text after the comma is then read as the baud: 0x10000 = 65536.
    EXPECT_EQ(fake_hw::port_log, serial_cases::programming(0x3F8, 1));
}

TEST_F(SerialSetup, LongOptionValuesAreCut) {
    // At most 31 characters of earlyprintk are seen: 115200 is cut to 11520.
    command_line("earlyprintk=serial,0x00000000000003f8,115200");
    boot_console_setup();
    EXPECT_EQ(fake_hw::port_log, serial_cases::programming(0x3F8, 10));
}

TEST_F(SerialSetup, UartSetupMakesTheConsoleWriteThere) {
    uart_setup(0x2F8, 9600);
    EXPECT_EQ(fake_hw::port_log, serial_cases::programming(0x2F8, 12));
    fake_hw::port_log.clear();
    console_write("ok");
    EXPECT_EQ(testing_support::serial_text(0x2F8), "ok");
}

// boot_error_printf prints like boot_error on the formatted text, less one
// trailing line feed.
class BootErrorPrintf : public testing_support::ExtractorTest {
protected:
    template <typename F>
    std::string output_of(F f) {
        testing_support::reset_extractor_state();
        testing_support::serial_on();
        EXPECT_THROW(f(), fake_hw::Halted);
        EXPECT_EQ(fake_hw::halt_count, 1u);
        return testing_support::serial_text();
    }
};

TEST_F(BootErrorPrintf, FormatsAndDropsOneTrailingLineFeed) {
    EXPECT_EQ(output_of([] { boot_error_printf("SNP: code %d at %#x\n", -3, 0x1000); }),
              output_of([] { boot_error("SNP: code -3 at 0x1000"); }));
    EXPECT_EQ(output_of([] { boot_error_printf("two\n\n"); }), output_of([] { boot_error("two\n"); }));
    EXPECT_EQ(output_of([] { boot_error_printf("%s", ""); }), output_of([] { boot_error(""); }));
    EXPECT_EQ(output_of([] { boot_error_printf("\n"); }), output_of([] { boot_error(""); }));
    EXPECT_EQ(output_of([] { boot_error_printf("no feed"); }), output_of([] { boot_error("no feed"); }));
    std::string text = output_of([] { boot_error_printf("TDX: Failed to accept memory\n"); });
    EXPECT_EQ(text, "\r\n\r\nTDX: Failed to accept memory\r\n\r\n -- System halted");
}

TEST_F(BootErrorPrintf, LongTextIsCutToTheBuffer) {
    std::string long_text(2000, 'x');
    std::string got = output_of([&] { boot_error_printf("%s\n", long_text.c_str()); });
    EXPECT_EQ(got, output_of([&] { boot_error(long_text.substr(0, BOOT_ERROR_BUF_SIZE - 1).c_str()); }));
}

}  // namespace
