// The BIOS card: raw BIOS text modes, found by trying them.
#include "setup/setup.h"
#include "setup/video.h"

namespace {

constexpr u8 FIRST_SCANNED_MODE = 0x14;
constexpr u8 LAST_SCANNED_MODE = 0x7F;

}  // namespace

// Sets mode n and returns 0 only if the BIOS really entered it. The mode is read back because the
// set call itself reports no usable status.
int setup_bios_video_mode_set(u8 n) {
    setup_bios_regs r;
    setup_bios(INT_VIDEO, &r, n);  // AH = 0: set mode n
    setup_bios(INT_VIDEO, &r, 0x0F00);
    // Set even when the attempt fails, since the screen may have been cleared. After a scan the
    // saved text therefore returns even if the user keeps the current mode.
    setup_video.restore_pending = 1;
    u8 now = r.al & 0x7F;
    if (now == n) return 0;
    // A third mode: go back to the one recorded.
    u8 recorded = setup_boot_params.screen_info.orig_video_mode;
    if (now != recorded) setup_bios(INT_VIDEO, &r, recorded);
    return -1;
}

// The low byte is the BIOS number: id 0x0114 sets mode 0x14.
int setup_bios_activate(const setup_mode_info* mode) { return setup_bios_video_mode_set(u8(mode->id)); }

int setup_bios_enumerate() {
    if (setup_video.adapter == SETUP_ADAPTER_CGA) return 0;
    u8 saved = setup_boot_params.screen_info.orig_video_mode;
    u16 crtc = setup_vga_crtc_base();
    // A zero-length allocation marks where the list starts. The entries follow one at a time, so
    // nothing else may be allocated inside the loop.
    auto* list = static_cast<setup_mode_info*>(setup_heap_alloc(sizeof(setup_mode_info), 0));
    setup_video_cards[2].mode_list = list;
    int count = 0;
    for (u32 n = FIRST_SCANNED_MODE; n <= LAST_SCANNED_MODE; n++) {
        if (!setup_heap_room(sizeof(setup_mode_info))) break;
        if (setup_mode_known(u16(SETUP_VMODE_BIOS + n))) continue;
        if (setup_bios_video_mode_set(u8(n)) != 0) continue;
        if (setup_vga_reg_read(0x3C0, 0x10) & 1) continue;  // graphics
        if (setup_vga_reg_read(0x3CE, 0x06) & 1) continue;  // not alphanumeric
        if (setup_vga_reg_read(crtc, 0x0F) != 0) continue;  // cursor not at 0
        auto* m = static_cast<setup_mode_info*>(setup_heap_alloc(sizeof(setup_mode_info), 1));
        *m = {u16(SETUP_VMODE_BIOS + n), pc::far_read16(0, BDA_TEXT_COLUMNS),
              u16(pc::far_read8(0, BDA_TEXT_ROWS_M1) + 1), 0};
        count++;
    }
    // Back to the recorded mode, so that the menu can be shown again.
    setup_bios_video_mode_set(saved);
    return count;
}
