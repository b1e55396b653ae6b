#include "efi_fixture.h"

#include "efi_stub/efi_call.h"
#include "efi_stub/entry.h"
#include "efi_stub/exit_boot.h"
#include "efi_stub/graphics.h"
#include "efi_stub/initrd.h"
#include "efi_stub/messages.h"
#include "efi_stub/options.h"
#include "efi_stub/placement.h"
#include "efi_stub/protection.h"

namespace efi_testing {

void reset_stub_state() {
    efi_firmware_64bit = 1;
    efi_systab_ptr = 0;
    efi_loaded_image = 0;
    efi_loglevel = EFI_LOGLEVEL_DEFAULT;
    efi_nokaslr = efi_noinitrd = efi_no5lvl = false;
    efi_mem_encrypt = 0;
    efi_nochunk = efi_novamap = efi_nosoftreserve = efi_disable_early_pci_dma = false;
    load_option_warned[0] = load_option_warned[1] = false;
    efi_kaslr_override_option = nullptr;
    efi_memattr_protocol = 0;
    efi_dxe_services = 0;
    efi_boot_services = efi_boot_services_state::running;
    efi_dpft_protocol = 0;
    efi_video_option = {};
}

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
