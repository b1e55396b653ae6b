/*
 * Chooses a display device and mode through the firmware and describes the result in screen_info
 * for the kernel. efi_setup_graphics clears the record and tries the graphics output protocol
 * first: a device is chosen, efi_video_option decides the mode, the mode is set if it differs, and
 * the mode then in force is written out. If that path fails, the older UGA protocol supplies at
 * least a screen size. The timed key wait serves the mode list, which pauses so that it can be
 * read.
 */
#include "efi_stub/graphics.h"

#include "efi_stub/efi_call.h"
#include "efi_stub/handles.h"
#include "efi_stub/messages.h"
#include "extractor/memory.h"

namespace {

using gop_mode = efi_graphics_output_mode_info_t;

// The formats up to PIXEL_BIT_MASK have a linear frame buffer; PIXEL_BLT_ONLY lies above them and
// has none to hand to the kernel.
bool usable(s32 format) { return format <= PIXEL_BIT_MASK; }

u8 depth_of(const gop_mode& m) {
    const u32 masks[4] = {m.pixel_information.red_mask, m.pixel_information.green_mask,
                          m.pixel_information.blue_mask, m.pixel_information.reserved_mask};
    return gop_pixel_depth(m.pixel_format, masks);
}

// Neither bit scan is defined for 0, so callers must rule out an empty mask first.
int lowest_bit(u32 v) { return __builtin_ctz(v); }
int highest_bit(u32 v) { return 31 - __builtin_clz(v); }

// The instance's Mode record and the information of its current mode.
u64 mode_record(u64 gop) { return efi_table_read<efi_graphics_output_protocol_t>(gop, EFI_MEMBER(mode)); }
u32 current_mode(u64 gop) {
    return static_cast<u32>(efi_table_read<efi_graphics_output_mode_t>(mode_record(gop), EFI_MEMBER(mode)));
}
u32 max_mode(u64 gop) {
    return static_cast<u32>(efi_table_read<efi_graphics_output_mode_t>(mode_record(gop), EFI_MEMBER(max_mode)));
}
// Refers to the firmware's own record, not a copy, so it must not be freed. The Mode record is
// looked up on each call, which lets a call after a mode change see the new mode.
const gop_mode& current_info(u64 gop) {
    return *hw::phys<const gop_mode>(efi_table_read<efi_graphics_output_mode_t>(mode_record(gop), EFI_MEMBER(info)));
}

// A copy of mode n's information; the firmware's record is freed.
efi_status_t query_mode(u64 gop, u32 n, gop_mode* out) {
    u64 size = 0, info = 0;
    efi_status_t status = efi_protocol_call<efi_graphics_output_protocol_t>(gop, EFI_MEMBER(query_mode), efi_arg(n),
                                                                            efi_out(&size), efi_out(&info));
    if (status != EFI_SUCCESS) return status;
    *out = *hw::phys<const gop_mode>(info);
    // The firmware allocated the record for this call, so it is released once copied. A failed
    // query returns earlier, with nothing to free and *out unwritten.
    efi_bs_call(EFI_MEMBER(free_pool), efi_arg(info));
    return EFI_SUCCESS;
}

// A negative format and a depth of 0 match anything. Modes without bit masks count as depth 32, so
// a request for 32 accepts both the RGB and the BGR layout.
bool matches_resolution(const gop_mode& m) {
    const efi_video_option_t& o = efi_video_option;
    return m.horizontal_resolution == o.mode_or_width && m.vertical_resolution == o.height &&
           (o.format < 0 || o.format == m.pixel_format) && (o.depth == 0 || o.depth == depth_of(m));
}

// Every failure falls back to the current mode, so a bad request costs a message and not the
// display. Valid numbers run from 0 to max_mode - 1.
u32 requested_mode(u64 gop, u32 current) {
    const u32 request = efi_video_option.mode_or_width;
    if (request == current) return current;
    if (request >= max_mode(gop)) {
        efi_log_printf(EFI_ERROR "Requested mode is invalid\n");
        return current;
    }
    gop_mode m;
    if (query_mode(gop, request, &m) != EFI_SUCCESS) {
        efi_log_printf(EFI_ERROR "Couldn't get mode information\n");
        return current;
    }
    if (!usable(m.pixel_format)) {
        efi_log_printf(EFI_ERROR "Invalid PixelFormat\n");
        return current;
    }
    return request;
}

// The current mode is tried first, which avoids a needless switch. Its format needs no check here
// because choose_device has already accepted it. Among the others the lowest matching number wins.
u32 mode_of_resolution(u64 gop, u32 current) {
    if (matches_resolution(current_info(gop))) return current;
    const u32 max = max_mode(gop);
    for (u32 n = 0; n < max; n++) {
        gop_mode m;
        if (n == current || query_mode(gop, n, &m) != EFI_SUCCESS) continue;
        if (usable(m.pixel_format) && matches_resolution(m)) return n;
    }
    efi_log_printf(EFI_ERROR "Couldn't find requested mode\n");
    return current;
}

// The largest area, then the greatest depth; the earlier mode wins a tie,
// the current one first.
u32 best_mode(u64 gop, u32 current) {
    const gop_mode& c = current_info(gop);
    u32 best = current, best_area = c.horizontal_resolution * c.vertical_resolution;
    u8 best_depth = depth_of(c);
    const u32 max = max_mode(gop);
    for (u32 n = 0; n < max; n++) {
        gop_mode m;
        if (n == current || query_mode(gop, n, &m) != EFI_SUCCESS || !usable(m.pixel_format)) continue;
        u32 area = m.horizontal_resolution * m.vertical_resolution;
        u8 depth = depth_of(m);
        // Depth counts only between equal areas: 1920x1200 has 2304000 pixels and beats 1920x1080
        // with 2073600, whatever their depths. The strict comparisons keep the earlier mode on a
        // tie.
        if (area > best_area || (area == best_area && depth > best_depth)) {
            best = n;
            best_area = area;
            best_depth = depth;
        }
    }
    return best;
}

void list_modes(u64 gop, u32 current) {
    const u32 max = max_mode(gop);
    efi_log_printf("Available graphics modes are 0-%u\n", max - 1);
    efi_console_puts("  * = current mode\n  - = unusable mode\n");
    for (u32 n = 0; n < max; n++) {
        gop_mode m;
        if (query_mode(gop, n, &m) != EFI_SUCCESS) continue;
        const s32 f = m.pixel_format;
        const char* name = f == PIXEL_RGB_RESERVED_8BIT   ? "rgb"
                           : f == PIXEL_BGR_RESERVED_8BIT ? "bgr"
                           : f == PIXEL_BIT_MASK          ? ""
                           : f == PIXEL_BLT_ONLY          ? "blt"
                                                          : "xxx";
        // With precision 0 a zero value prints nothing, so the depth shows only for bit-mask
        // modes, whose name is empty: a line ends in "1024x768-rgb" or, for example,
        // "1024x768-30".
        efi_log_printf("Mode %3u %c%c: Resolution %ux%u-%s%.0hhu\n", n, n == current ? '*' : ' ',
                       usable(f) ? ' ' : '-', m.horizontal_resolution, m.vertical_resolution, name,
                       f == PIXEL_BIT_MASK ? depth_of(m) : 0);
    }
    efi_console_puts("\nPress any key to continue (or wait 10 seconds)\n");
    efi_input_key_t key;
    efi_status_t status = efi_wait_key_or_timeout(EFI_MODE_LIST_WAIT_US, &key);
    // Which key was pressed does not matter, and a timeout is a normal end. Other failures, such
    // as a missing console input, stall for the same time so that the list stays readable.
    if (status != EFI_SUCCESS && status != EFI_TIMEOUT) {
        efi_log_printf(EFI_ERROR "Unable to read key, continuing in 10 seconds\n");
        efi_bs_call(EFI_MEMBER(stall), efi_arg(EFI_MODE_LIST_WAIT_US));
    }
}

// Returns the number of the mode to use without setting it. Listing the modes leaves the current
// one in place, as does having no request.
u32 chosen_mode(u64 gop) {
    const u32 current = current_mode(gop);
    switch (efi_video_option.kind) {
    case efi_video_request::mode: return requested_mode(gop, current);
    case efi_video_request::resolution: return mode_of_resolution(gop, current);
    case efi_video_request::best: return best_mode(gop, current);
    case efi_video_request::list: list_modes(gop, current); return current;
    default: return current;
    }
}

// A GOP device whose current mode is usable; one that is also the console
// wins at once.
u64 choose_device(const efi_handle_list& handles) {
    u64 first = 0;
    for (u64 i = 0; i < handles.count; i++) {
        const u64 handle = efi_handle_at(handles, i);
        u64 gop = 0, console = 0;
        // The order of the two tests matters: the mode may be read only once the call has
        // delivered an instance in gop.
        if (efi_bs_call(EFI_MEMBER(handle_protocol), efi_arg(handle), efi_arg(&EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID),
                        efi_out(&gop)) != EFI_SUCCESS ||
            !usable(current_info(gop).pixel_format))
            continue;
        // Only the presence of the console protocol on the handle counts; the returned interface
        // is not used.
        if (efi_bs_call(EFI_MEMBER(handle_protocol), efi_arg(handle), efi_arg(&EFI_CONSOLE_OUT_DEVICE_GUID),
                        efi_out(&console)) == EFI_SUCCESS)
            return gop;
        if (!first) first = gop;
    }
    return first;
}

// Must run after any mode change, since it reads whatever mode is current. It expects a usable
// format: anything that is neither bit-mask nor RGB is described as BGR.
void describe_mode(screen_info& si, u64 gop) {
    const gop_mode& m = current_info(gop);
    const u64 base = efi_table_read<efi_graphics_output_mode_t>(mode_record(gop), EFI_MEMBER(frame_buffer_base));
    si.orig_video_isVGA = VIDEO_TYPE_EFI;
    si.lfb_width = static_cast<u16>(m.horizontal_resolution);
    si.lfb_height = static_cast<u16>(m.vertical_resolution);
    si.lfb_base = static_cast<u32>(base);
    si.ext_lfb_base = static_cast<u32>(base >> 32);
    // The flag tells that ext_lfb_base matters: a base of 0x4000000000 leaves lfb_base 0 and puts
    // 0x40 in the upper half.
    si.capabilities = VIDEO_CAPABILITY_SKIP_QUIRKS | (si.ext_lfb_base ? VIDEO_CAPABILITY_64BIT_BASE : 0);
    si.pages = 1;
    if (m.pixel_format == PIXEL_BIT_MASK) {
        const efi_pixel_bitmask_t& b = m.pixel_information;
        gop_mask_pos_size(b.red_mask, &si.red_pos, &si.red_size);
        gop_mask_pos_size(b.green_mask, &si.green_pos, &si.green_size);
        gop_mask_pos_size(b.blue_mask, &si.blue_pos, &si.blue_size);
        gop_mask_pos_size(b.reserved_mask, &si.rsvd_pos, &si.rsvd_size);
        // The depth here is the sum of the channel sizes: 5, 6, 5 and 0 make 16 bits, so a scan
        // line of 1024 pixels takes 2048 bytes.
        si.lfb_depth = si.red_size + si.green_size + si.blue_size + si.rsvd_size;
        si.lfb_linelength = static_cast<u16>(m.pixels_per_scan_line * si.lfb_depth / 8);
    } else {
        const bool rgb = m.pixel_format == PIXEL_RGB_RESERVED_8BIT;
        si.lfb_depth = 32;
        // Uses the scan line's pixel count and not the visible width, because firmware may pad
        // lines. With 1920 pixels per line it gives 7680 bytes, and at 1080 lines lfb_size becomes
        // 8294400.
        si.lfb_linelength = static_cast<u16>(m.pixels_per_scan_line * 4);
        si.red_size = si.green_size = si.blue_size = si.rsvd_size = 8;
        si.red_pos = rgb ? 0 : 16;
        si.green_pos = 8;
        si.blue_pos = rgb ? 16 : 0;
        si.rsvd_pos = 24;
    }
    // The cast keeps the product unsigned; two 16-bit factors would otherwise be multiplied as int
    // and could overflow.
    si.lfb_size = u32(si.lfb_height) * si.lfb_linelength;
}

}  // namespace

// Measures the span from the lowest to the highest bit of all masks together, so unused bits in
// between count. Masks 0x7C00, 0x3E0 and 0x1F join to 0x7FFF and give 15; four empty masks give 0.
u8 gop_pixel_depth(s32 format, const u32 masks[4]) {
    if (format != PIXEL_BIT_MASK) return 32;
    const u32 all = masks[0] | masks[1] | masks[2] | masks[3];
    if (!all) return 0;
    return static_cast<u8>(highest_bit(all) + 1 - lowest_bit(all));
}

// Mask 0xF800 gives position 11 and size 5. An empty mask gives 0 for both, as a channel that is
// absent.
void gop_mask_pos_size(u32 mask, u8* position, u8* size) {
    if (!mask) {
        *position = *size = 0;
        return;
    }
    *position = static_cast<u8>(lowest_bit(mask));
    *size = static_cast<u8>(highest_bit(mask) + 1 - lowest_bit(mask));
}

efi_status_t efi_pick_graphics_mode(screen_info& si, const efi_guid_t& gop_guid, u64 handles_size) {
    efi_handle_list handles;
    bool allocation_failed;
    efi_status_t status = efi_fill_handles(gop_guid, handles_size, &handles, &allocation_failed);
    if (status != EFI_SUCCESS) return status;
    const u64 gop = choose_device(handles);
    // With no usable device the error status sends efi_setup_graphics on to UGA.
    if (!gop) {
        efi_free_handles(&handles);
        return EFI_NOT_FOUND;
    }
    const u32 target = chosen_mode(gop);
    // An unchanged mode is not set again, because setting a mode clears the screen. A refused
    // change is only reported: describe_mode reads the mode back from the firmware, so the record
    // does not rely on target.
    if (target != current_mode(gop) &&
        efi_protocol_call<efi_graphics_output_protocol_t>(gop, EFI_MEMBER(set_mode), efi_arg(target)) != EFI_SUCCESS)
        efi_log_printf(EFI_ERROR "Failed to set requested mode\n");
    describe_mode(si, gop);
    efi_free_handles(&handles);
    return EFI_SUCCESS;
}

void efi_setup_uga(screen_info& si) {
    u64 size = 0;
    // Asked with a size of 0, the firmware answers "buffer too small" when handles exist and
    // stores the size they need; any other answer means there is nothing to use.
    if (efi_probe_handles(EFI_UGA_DRAW_PROTOCOL_GUID, &size) != EFI_BUFFER_TOO_SMALL) return;
    efi_handle_list handles;
    bool allocation_failed;
    if (efi_fill_handles(EFI_UGA_DRAW_PROTOCOL_GUID, size, &handles, &allocation_failed) != EFI_SUCCESS) return;
    u32 width = 0, height = 0;
    bool found = false;
    for (u64 i = 0; i < handles.count; i++) {
        const u64 handle = efi_handle_at(handles, i);
        u64 uga = 0, pci = 0;
        if (efi_bs_call(EFI_MEMBER(handle_protocol), efi_arg(handle), efi_arg(&EFI_UGA_DRAW_PROTOCOL_GUID),
                        efi_out(&uga)) != EFI_SUCCESS)
            continue;
        // The status is ignored because only a nonzero pci matters, as a sign that the device is
        // on PCI.
        efi_bs_call(EFI_MEMBER(handle_protocol), efi_arg(handle), efi_arg(&EFI_PCI_IO_PROTOCOL_GUID), efi_out(&pci));
        u32 w = 0, h = 0, depth = 0, refresh = 0;
        if (efi_protocol_call<efi_uga_draw_protocol_t>(uga, EFI_MEMBER(get_mode), efi_arg(&w), efi_arg(&h),
                                                       efi_arg(&depth), efi_arg(&refresh)) != EFI_SUCCESS)
            continue;
        // The first device that answers, unless one on PCI follows.
        if (!found || pci) {
            width = w;
            height = h;
            found = true;
        }
        // The first PCI device that reports a mode ends the search. With two other devices ahead
        // of it, the first one's size is stored, the second's is ignored and the PCI device's
        // replaces it.
        if (pci) break;
    }
    // If no device answered, both are 0 and the record stays as it was. UGA reports no frame
    // buffer address, so lfb_base, lfb_linelength and lfb_size keep the zeros from
    // efi_setup_graphics.
    if (width || height) {
        si.orig_video_isVGA = VIDEO_TYPE_EFI;
        si.lfb_width = static_cast<u16>(width);
        si.lfb_height = static_cast<u16>(height);
        si.lfb_depth = 32;
        si.red_size = si.green_size = si.blue_size = si.rsvd_size = 8;
        si.red_pos = 16;
        si.green_pos = 8;
        si.blue_pos = 0;
        si.rsvd_pos = 24;
    }
    efi_free_handles(&handles);
}

void efi_setup_graphics(screen_info& si) {
    memset(&si, 0, sizeof si);
    u64 size = 0;
    efi_status_t status = efi_probe_handles(EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &size);
    if (status == EFI_BUFFER_TOO_SMALL) status = efi_pick_graphics_mode(si, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, size);
    if (status != EFI_SUCCESS) efi_setup_uga(si);
}

// Returns EFI_SUCCESS with *key filled, EFI_TIMEOUT when the time ran out, or the error of the
// step that failed. Boot services must still be running.
efi_status_t efi_wait_key_or_timeout(u64 microseconds, efi_input_key_t* key) {
    const u64 con_in = efi_systab_read(EFI_MEMBER(con_in));
    if (!con_in) return EFI_UNSUPPORTED;
    u64 timer = 0;
    efi_status_t status = efi_bs_call(EFI_MEMBER(create_event), efi_arg(EFI_EVT_TIMER), efi_arg(0), efi_arg(0),
                                      efi_arg(0), efi_out(&timer));
    if (status != EFI_SUCCESS) return status;
    // The timer counts in units of 100 ns, hence the factor 10: ten seconds are 10000000
    // microseconds or 100000000 units. The value is 64 bits wide even on 32-bit firmware, so it
    // goes through efi_arg64.
    status = efi_bs_call(EFI_MEMBER(set_timer), efi_arg(timer), efi_arg(EFI_TIMER_RELATIVE),
                         efi_arg64(microseconds * 10));
    if (status == EFI_SUCCESS) {
        // The event array holds firmware words.
        const u64 wait_for_key = efi_table_read<efi_simple_text_input_t>(con_in, EFI_MEMBER(wait_for_key));
        u64 events64[2] = {wait_for_key, timer};
        u32 events32[2] = {static_cast<u32>(wait_for_key), static_cast<u32>(timer)};
        u64 index = 0;
        // The index follows the array order: 0 is the key event and 1 the timer. Only after index
        // 0 is there a key stroke to read.
        status = efi_bs_call(EFI_MEMBER(wait_for_event), efi_arg(2),
                             efi_is_64bit() ? efi_arg(events64) : efi_arg(events32), efi_out(&index));
        if (status == EFI_SUCCESS)
            status = index == 0 ? efi_protocol_call<efi_simple_text_input_t>(con_in, EFI_MEMBER(read_key_stroke),
                                                                              efi_arg(key))
                                : EFI_TIMEOUT;
    }
    // Reached on every path once the event exists, also when setting the timer failed, so the
    // event is not left behind.
    efi_bs_call(EFI_MEMBER(close_event), efi_arg(timer));
    return status;
}
