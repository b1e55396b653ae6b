// TDX guests: the TDCALL wrappers, port I/O through the VMM and the
// acceptance of private memory, against a simulated TDX module that
// answers the real TDCALL instruction (testing/host/tdx_module.h).
#include <gtest/gtest.h>

#include <cstring>

#include "confidential/tdx.h"
#include "extractor/boot_params_ref.h"
#include "extractor/boot_random.h"
#include "extractor/console.h"
#include "extractor/port_io.h"
#include "host/extractor_fixture.h"
#include "host/hw_fake.h"
#include "host/tdx_module.h"

namespace {

constexpr u64 K4 = 0x1000, M2 = 0x200000, G1 = 0x40000000;

class Tdx : public testing_support::ExtractorTest {
protected:
    fake_tdx::Module module;
    void SetUp() override {
        ExtractorTest::SetUp();
        module.install();
        port_io_install_defaults();
    }
    void TearDown() override {
        module.uninstall();
        port_io_install_defaults();
    }
    static void cpu_says(const char ebx_edx_ecx[13]) {
        u32 r[3];
        std::memcpy(r, ebx_edx_ecx, 12);
        fake_hw::cpuid_answers[{0x21, 0}] = {0, r[0], r[2], r[1]};
    }
};

TEST_F(Tdx, DetectionInstallsTheAccessorsOnlyForTheExactSignature) {
    struct Case {
        const char* id;
        bool tdx;
    };
    const Case cases[] = {{"IntelTDX    ", true}, {"IntelTDX\0\0\0\0", false}, {"IntelTDY    ", false},
                          {"AuthenticAMD", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        port_io_install_defaults();
        cpu_says(c.id);
        tdx_detect_early();
        EXPECT_EQ(port_io_ops.read8 == tdx_port_in8, c.tdx);
        EXPECT_EQ(port_io_ops.write8 == tdx_port_out8, c.tdx);
        EXPECT_EQ(port_io_ops.write16 == tdx_port_out16, c.tdx);
    }
}

// Once detected, the console and the timer read of the boot randomness
// reach their ports through the VMM, and no port instruction runs.
TEST_F(Tdx, ConsoleAndTimerGoThroughTheVmm) {
    cpu_says("IntelTDX    ");
    tdx_detect_early();
    testing_support::serial_on();
    module.port_in = [](uint16_t port, uint32_t) -> uint32_t { return port == 0x3FD ? 0x20 : 0x34; };
    console_write("ok");
    boot_params bp{};
    boot_params_ref = &bp;
    boot_random_u64("test");
    boot_params_ref = nullptr;
    EXPECT_TRUE(fake_hw::port_log.empty());
    std::string sent;
    bool timer_read = false, timer_latched = false;
    for (const auto& p : module.ports) {
        if (p.kind == 'o' && p.port == 0x3F8) sent += static_cast<char>(p.value);
        if (p.kind == 'o' && p.port == 0x43) timer_latched = true;
        if (p.kind == 'i' && p.port == 0x40) timer_read = true;
    }
    EXPECT_EQ(sent, "ok");
    EXPECT_TRUE(timer_latched);
    EXPECT_TRUE(timer_read);
    EXPECT_EQ(module.last_vmcall_rcx, TDX_VMCALL_EXPOSED);
}

TEST_F(Tdx, PortAccessorsSendSizeDirectionPortAndValue) {
    module.port_in = [](uint16_t, uint32_t) { return 0x1A5u; };
    EXPECT_EQ(tdx_port_in8(0x71), 0xA5);
    tdx_port_out8(0x5A, 0x80);
    tdx_port_out16(0xBEEF, 0x4D0);
    EXPECT_EQ(module.ports, (std::vector<fake_tdx::PortAccess>{
                                {'i', 0x71, 1, 0xA5}, {'o', 0x80, 1, 0x5A}, {'o', 0x4D0, 2, 0xBEEF}}));
}

TEST_F(Tdx, ARefusedPortReadsAsAllOnesAndWritesAreDropped) {
    module.port_in = [](uint16_t, uint32_t) { return 0x12u; };
    module.refused_ports = {0x60};
    EXPECT_EQ(tdx_port_in8(0x60), 0xFF);
    tdx_port_out8(1, 0x60);   // no effect, no failure
    EXPECT_TRUE(module.ports.empty());
    EXPECT_EQ(tdx_port_in8(0x61), 0x12);
}

TEST_F(Tdx, AVmCallTheModuleRefusesIsFatal) {
    module.refuse_vmcalls = true;
    testing_support::serial_on();
    EXPECT_THROW(tdx_port_out8(1, 0x80), fake_hw::Halted);
    EXPECT_NE(testing_support::serial_text().find("TDVMCALL failed. TDX module bug?"), std::string::npos);
}

// Every register of the record goes to its own register and comes back
// from it, and the caller's registers survive.
TEST_F(Tdx, SavedRetMovesAllThirteenRegisters) {
    tdx_module_args args;
    u64* field = &args.rcx;
    for (int n = 0; n < 13; n++) field[n] = 0x1100 + n;
    EXPECT_NE(__tdcall_saved_ret(0x99, &args), 0u);   // odd: the module writes all thirteen
    for (int n = 0; n < 13; n++) {
        EXPECT_EQ(module.seen_args[n], 0x1100u + n) << n;
        EXPECT_EQ(field[n], 0xA0u + n) << n;
    }
    // __tdcall writes nothing back, __tdcall_ret only RCX, RDX, R8-R11.
    for (int n = 0; n < 13; n++) field[n] = 0x2200 + n;
    __tdcall(0x98, &args);
    for (int n = 0; n < 13; n++) EXPECT_EQ(field[n], 0x2200u + n) << n;
    for (int n = 0; n < 6; n++) EXPECT_EQ(module.seen_args[n], 0x2200u + n) << n;
    __tdcall_ret(0x98, &args);
    for (int n = 0; n < 13; n++) EXPECT_EQ(field[n], n < 6 ? 0xA0u + n : 0x2200u + n) << n;
}

TEST_F(Tdx, AcceptanceTakesTheLargestPageThatFits) {
    struct Case {
        const char* what;
        u64 start, end;
        unsigned refused_levels;
        bool ok;
        size_t steps[3];   // accepted 4 KiB, 2 MiB, 1 GiB pages
        size_t refusals;
    };
    const Case cases[] = {
        {"[0, 3 GiB + 4 KiB)", 0, 3 * G1 + K4, 0, true, {1, 0, 3}, 0},
        {"[2 MiB, 1 GiB + 2 MiB): never 1 GiB aligned with 1 GiB left", M2, G1 + M2, 0, true, {0, 512, 0}, 0},
        {"1 GiB refused: 2 MiB at the same address", G1, 2 * G1, 1u << 2, true, {0, 512, 0}, 1},
        {"every 1 GiB and 2 MiB refused: page by page", M2, 2 * M2, 3u << 1, true, {512, 0, 0}, 1},
        {"a piece below 4 KiB at the end", 0, 2 * K4 + 100, 0, false, {2, 0, 0}, 0},
        {"an unaligned start", 0x800, 3 * K4, 0, false, {0, 0, 0}, 0},
        {"4 KiB refused", 0, K4, 1u << 0, false, {0, 0, 0}, 1},
        {"empty", 5 * K4, 5 * K4, 0, true, {0, 0, 0}, 0},
        {"reversed", 6 * K4, 5 * K4, 0, true, {0, 0, 0}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        module.acceptances.clear();
        module.accepted.clear();
        unsigned mask = c.refused_levels;
        module.refuses = [mask](uint64_t, unsigned level) { return (mask >> level) & 1; };
        EXPECT_EQ(tdx_accept_memory(c.start, c.end), c.ok);
        size_t steps[3] = {}, refusals = 0;
        for (const auto& a : module.acceptances) {
            if (a.accepted) steps[a.level]++;
            else refusals++;
        }
        EXPECT_EQ(steps[0], c.steps[0]);
        EXPECT_EQ(steps[1], c.steps[1]);
        EXPECT_EQ(steps[2], c.steps[2]);
        EXPECT_EQ(refusals, c.refusals);
        if (c.ok && c.start < c.end) EXPECT_TRUE(module.is_accepted(c.start, c.end));
        EXPECT_EQ(module.double_acceptances, 0u);
    }
}

// A refused 1 GiB page falls back to 2 MiB, then to 4 KiB, at the same
// address; a refused 4 KiB page ends the walk.
TEST_F(Tdx, FallbackOrderAtOneAddress) {
    module.refuses = [](uint64_t address, unsigned level) { return address != 0 || level > 0; };
    EXPECT_FALSE(tdx_accept_memory(0, G1));
    EXPECT_EQ(module.acceptances, (std::vector<fake_tdx::Acceptance>{
                                      {0, 2, false}, {0, 1, false}, {0, 0, true}, {K4, 0, false}}));
}

// A page is never offered twice: the module refuses double acceptance.
TEST_F(Tdx, AcceptingAcceptedMemoryIsRefused) {
    ASSERT_TRUE(tdx_accept_memory(M2, 2 * M2));
    EXPECT_FALSE(tdx_accept_memory(M2 + K4, M2 + 2 * K4));
    EXPECT_EQ(module.double_acceptances, 1u);
}

}  // namespace
