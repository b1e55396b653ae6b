/*
 * Puts the process-wide state that extractor code reads back to a known start between tests, and
 * supplies the image_payload() that this code links against, so a test chooses its payload by
 * assigning current_payload after the reset, which clears it.
 */
#include "host/extractor_fixture.h"

#include "extractor/boot_heap.h"
#include "extractor/boot_params_ref.h"
#include "extractor/console.h"
#include "extractor/port_io.h"
#include "host/hw_fake_paging.h"

namespace testing_support {

void reset_extractor_state() {
    fake_hw::reset();
    fake_hw::reset_paging();
    port_io_install_defaults();
    serial_base = 0;
    vga_base = 0;
    vga_crtc_port = 0;
    vga_cols = 0;
    vga_lines = 0;
    boot_heap_state = {};
    boot_params_ref = nullptr;
    current_payload = {};
}

void serial_on(unsigned base) { serial_base = base; }

std::string serial_text(unsigned base) { return fake_hw::bytes_written_to(static_cast<uint16_t>(base)); }

}  // namespace testing_support

namespace testing_support {
packed_payload current_payload;
}

packed_payload image_payload() { return testing_support::current_payload; }
