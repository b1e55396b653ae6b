/*
 * Gives EFI tests their fake firmware and stub state, and runs stub code on a suitable stack. A
 * test calls start before run, which reads the firmware's width; fresh_state keeps that firmware.
 * Both set the stub's globals after the reset, because the reset would wipe them.
 */
#include "efi_fixture.h"

#include "efi_stub/efi_call.h"
#include "host/boot_data.h"

namespace efi_testing {

void reset_stub_state() { testing_support::restore_boot_code_data(); }

void EfiTest::start(bool efi64, uint32_t desc_size, size_t ram, bool below_4g) {
    reset_stub_state();
    fw.reset();
    fw = std::make_unique<testing_support::FakeFirmware>(efi64, desc_size, ram, below_4g);
    efi_firmware_64bit = efi64 ? 1 : 0;
    efi_systab_ptr = fw->systab();
}

void EfiTest::fresh_state() {
    reset_stub_state();
    efi_firmware_64bit = fw->efi64() ? 1 : 0;
    efi_systab_ptr = fw->systab();
}

void EfiTest::TearDown() {
    fw.reset();
    reset_stub_state();
}

void EfiTest::run(const std::function<void()>& fn) {
    if (fw->efi64())
        fn();
    else
        testing_support::run_below_4g(fn);
}

std::string width_name(const ::testing::TestParamInfo<bool>& info) { return info.param ? "efi64" : "efi32"; }

INSTANTIATE_TEST_SUITE_P(Widths, EfiBothWidths, ::testing::Bool(), width_name);

}  // namespace efi_testing
