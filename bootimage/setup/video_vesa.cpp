// The VESA card: VBE text modes and linear-framebuffer graphics modes.
#include "setup/setup.h"
#include "setup/video.h"

u8 setup_vbe_controller_info[256];
u8 setup_vbe_mode_info[256];

namespace {

constexpr u16 VBE_OK = 0x004F;
constexpr u32 VBE_SIGNATURE = 0x41534556;  // "VESA"
constexpr u16 VBE_MIN_VERSION = 0x0102;
constexpr u16 VBE_LINEAR_FRAMEBUFFER = 0x4000;
constexpr u16 MAX_VBE_MODE = 0x1FF;
constexpr u8 VIDEO_TYPE_VLFB = 0x23;

// Controller information.
constexpr u32 CI_SIGNATURE = 0, CI_VERSION = 4, CI_CAPABILITIES = 10, CI_MODES_OFF = 14, CI_MODES_SEG = 16,
              CI_TOTAL_MEMORY = 18;
// Mode information.
constexpr u32 MI_ATTRIBUTES = 0, MI_BYTES_PER_LINE = 16, MI_WIDTH = 18, MI_HEIGHT = 20, MI_PLANES = 24, MI_BPP = 25,
              MI_MEMORY_MODEL = 27, MI_IMAGE_PAGES = 29, MI_COLOURS = 31, MI_LFB = 40;

// Copies the value out bytewise because fields may be unaligned, such as the 32-bit capabilities
// at offset 10.
template <typename T>
T field(const u8* block, u32 off) {
    T v;
    setup_memcpy(&v, block + off, sizeof v);
    return v;
}

// The mask includes bit 4, the graphics bit, which has to be clear for a text mode.
bool is_text(u16 attributes) { return (attributes & 0x15) == 0x05; }          // supported, BIOS output, text
bool is_lfb_graphics(u16 attributes) { return (attributes & 0x99) == 0x99; }  // supported, colour, graphics, LFB

u16 vbe_call(u16 ax, setup_bios_regs* r) {
    r->ax = ax;
    setup_bios_call(INT_VIDEO, r, r);
    return r->ax;
}

bool read_mode_info(u16 n) {
    // Cleared first, so fields that the BIOS leaves unwritten read as 0. Each call overwrites the
    // shared block, so values must be taken from it before the next one.
    setup_memset(setup_vbe_mode_info, 0, sizeof setup_vbe_mode_info);
    setup_bios_regs r;
    setup_init_regs(&r);
    r.cx = n;
    r.edi = pc::near(setup_vbe_mode_info);
    return vbe_call(0x4F01, &r) == VBE_OK;
}

}  // namespace

// Walks the BIOS's mode list and keeps the text modes and the usable linear-framebuffer ones.
// Without VBE 1.2 or later the list stays empty.
int setup_vesa_enumerate() {
    // Marks the start of the list; the single entries allocated below must follow it without a
    // gap.
    auto* list = static_cast<setup_mode_info*>(setup_heap_alloc(sizeof(setup_mode_info), 0));
    setup_video_cards[1].mode_list = list;
    setup_bios_regs r;
    setup_init_regs(&r);
    r.edi = pc::near(setup_vbe_controller_info);
    const u8* ci = setup_vbe_controller_info;
    if (vbe_call(0x4F00, &r) != VBE_OK || field<u32>(ci, CI_SIGNATURE) != VBE_SIGNATURE ||
        field<u16>(ci, CI_VERSION) < VBE_MIN_VERSION)
        return 0;
    u16 seg = field<u16>(ci, CI_MODES_SEG);
    int count = 0;
    // The list ends at 0xFFFF, and in any case at the end of its segment.
    for (u32 off = field<u16>(ci, CI_MODES_OFF); off <= 0xFFFE; off += 2) {
        u16 n = pc::far_read16(seg, off);
        if (n == 0xFFFF || !setup_heap_room(sizeof(setup_mode_info))) break;
        // Numbers up to 0x1FF keep the ids within 0x200-0x3FF, the card's raw range. VBE mode
        // 0x118 is listed as 0x318.
        if (n > MAX_VBE_MODE || !read_mode_info(n)) continue;
        const u8* mi = setup_vbe_mode_info;
        u16 attributes = field<u16>(mi, MI_ATTRIBUTES);
        u16 depth;
        if (is_text(attributes)) {
            // Memory model 4 is packed pixel and 6 is direct colour.
            depth = 0;
        } else if (is_lfb_graphics(attributes) && (mi[MI_MEMORY_MODEL] == 4 || mi[MI_MEMORY_MODEL] == 6) &&
                   mi[MI_PLANES] == 1) {
            depth = mi[MI_BPP];
        } else {
            continue;
        }
        auto* m = static_cast<setup_mode_info*>(setup_heap_alloc(sizeof(setup_mode_info), 1));
        *m = {u16(n + SETUP_VMODE_VESA), field<u16>(mi, MI_WIDTH), field<u16>(mi, MI_HEIGHT), depth};
        count++;
    }
    return count;
}

// Switches to a listed or raw VBE mode. For graphics it also fills screen_info with the
// framebuffer description; for text it leaves that to setup_store_mode_params.
int setup_vesa_activate(const setup_mode_info* mode) {
    u16 n = u16(mode->id - SETUP_VMODE_VESA);
    // Asked again because the block holds whichever mode was queried last, and a raw number may
    // never have been queried.
    if (!read_mode_info(n)) return -1;
    const u8* mi = setup_vbe_mode_info;
    u16 attributes = field<u16>(mi, MI_ATTRIBUTES);
    bool graphics;
    if (is_text(attributes)) {
        graphics = false;
    } else if (is_lfb_graphics(attributes)) {
        graphics = true;
        // Bit 14 asks for the linear framebuffer: id 0x318 becomes 0x118 and is set as 0x4118.
        n |= VBE_LINEAR_FRAMEBUFFER;
    } else {
        return -1;
    }
    setup_bios_regs r;
    setup_bios(INT_VIDEO, &r, 0x4F02, n);
    if (r.ax != VBE_OK) return -1;
    // Changed only after the switch worked. When set, setup_set_video neither reads text
    // parameters nor restores the saved screen.
    setup_video.graphics_active = graphics;
    if (!graphics) {
        setup_video.force_cols = mode->cols;
        setup_video.force_rows = mode->rows;
        setup_video.restore_pending = 1;
        return 0;
    }
    screen_info& si = setup_boot_params.screen_info;
    si.orig_video_isVGA = VIDEO_TYPE_VLFB;
    si.vesa_attributes = attributes;
    si.lfb_linelength = field<u16>(mi, MI_BYTES_PER_LINE);
    si.lfb_width = field<u16>(mi, MI_WIDTH);
    si.lfb_height = field<u16>(mi, MI_HEIGHT);
    si.lfb_depth = mi[MI_BPP];
    si.pages = mi[MI_IMAGE_PAGES];
    si.lfb_base = field<u32>(mi, MI_LFB);
    // Eight bytes in a row: size and position for red, green, blue and the reserved bits, in the
    // order VBE stores them.
    setup_memcpy(&si.red_size, mi + MI_COLOURS, 8);
    // VBE counts memory in units of 64 KB, so 256 here means 16 MB.
    si.lfb_size = field<u16>(setup_vbe_controller_info, CI_TOTAL_MEMORY);
    // Palette modes have no colour fields in the pixel, so the sizes give the DAC width instead.
    // It is 6 bits unless the BIOS can switch it and confirms another width.
    if (si.lfb_depth <= 8) {
        u8 dac = 6;
        if (field<u32>(setup_vbe_controller_info, CI_CAPABILITIES) & 1) {
            setup_bios(INT_VIDEO, &r, 0x4F08, 0x0800);  // BH = 8 bits, BL = 0 (set)
            if (r.ax == VBE_OK) dac = r.bh;
        }
        si.red_size = si.green_size = si.blue_size = si.rsvd_size = dac;
        si.red_pos = si.green_pos = si.blue_pos = si.rsvd_pos = 0;
    }
    setup_bios(INT_VIDEO, &r, 0x4F0A, 0);  // BL = 0: protected-mode interface
    // The interface is optional; without it the mode still counts as set.
    if (r.ax == VBE_OK) {
        si.vesapm_seg = r.es;
        si.vesapm_off = r.di;
    }
    return 0;
}
