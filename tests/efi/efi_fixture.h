// Host tests of the EFI stub: a fresh fake firmware per test, 64-bit or
// 32-bit (the test parameter), and the stub's state as a new start finds it.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "host/extractor_fixture.h"
#include "host/fake_devices.h"
#include "host/fake_firmware.h"

namespace efi_testing {

// Puts back all of the boot code's process-wide state (the stub's and what
// it shares with the extractor and the confidential-guest support) as the
// image's entries find it.
void reset_stub_state();

class EfiTest : public testing_support::ExtractorTest {
protected:
    std::unique_ptr<testing_support::FakeFirmware> fw;

    void start(bool efi64, uint32_t desc_size = 48, size_t ram = 96u << 20, bool below_4g = false);
    // The stub's state as a new start finds it, on the same firmware.
    void fresh_state();
    void TearDown() override;
    // Runs stub code: on 32-bit firmware on a stack below 4 GiB.
    void run(const std::function<void()>& fn);
};

// The same tests on 64-bit and 32-bit firmware.
class EfiBothWidths : public EfiTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        EfiTest::SetUp();
        start(GetParam());
    }
};

// With the fake devices of the hand-over steps, made anew with the firmware.
class EfiDevices : public EfiBothWidths {
protected:
    std::unique_ptr<testing_support::FakeDevices> dev;
    void SetUp() override {
        EfiBothWidths::SetUp();
        dev = std::make_unique<testing_support::FakeDevices>(*fw);
    }
    void restart() {
        dev.reset();
        start(GetParam());
        dev = std::make_unique<testing_support::FakeDevices>(*fw);
    }
    void TearDown() override {
        dev.reset();
        EfiBothWidths::TearDown();
    }
};

std::string width_name(const ::testing::TestParamInfo<bool>& info);

}  // namespace efi_testing
