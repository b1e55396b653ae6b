/*
 * Puts the fake PC and the setup program's globals back to a zeroed start, and holds the steps the
 * tests share. Tests edit the loader's header first; load_header or setup_main then copies it into
 * setup_boot_params. A complete run ends in a thrown Jumped, which run_setup_main catches and
 * returns.
 */
#include "setup/setup_fixture.h"

#include <cstring>

namespace setup_testing {

void reset_setup() {
    fake_pc::reset();
    setup_boot_params = {};
    setup_cpu = {};
    std::memset(setup_cpu_vendor, 0, sizeof setup_cpu_vendor);
    setup_cpuflags_loaded = false;
    std::memset(setup_missing_features, 0, sizeof setup_missing_features);
    setup_serial_base = 0;
    setup_heap_ptr = setup_heap_end = 0;
    setup_video = {};
    for (auto& c : setup_video_cards) c = {};
    setup_saved_screen = {};
    std::memset(setup_vbe_controller_info, 0, sizeof setup_vbe_controller_info);
    std::memset(setup_vbe_mode_info, 0, sizeof setup_vbe_mode_info);
    setup_port_io_install();
    // Near addresses are 32 bits wide.
    ASSERT_LT(reinterpret_cast<uintptr_t>(&setup_boot_params), 1ull << 32);
    ASSERT_LT(reinterpret_cast<uintptr_t>(fake_pc::mem + fake_pc::MEM_SIZE), 1ull << 32);
}

void load_header() { std::memcpy(&setup_boot_params.hdr, &fake_pc::header(), sizeof(setup_header)); }

std::string serial_text(uint16_t base) { return fake_pc::transmitted(base); }

fake_pc::Jumped run_setup_main() {
    try {
        setup_main();
    } catch (const fake_pc::Jumped& j) {
        return j;
    }
    // Reached only when no jump was thrown; the test is marked failed and goes on with an empty
    // result.
    ADD_FAILURE() << "setup_main returned";
    return {};
}

}  // namespace setup_testing
