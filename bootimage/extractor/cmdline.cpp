/*
 * Looks up options on the command line by running a byte-at-a-time state machine over it in place.
 * The address comes from the boot_params record, view_of turns it into a bounded range, and the
 * two scanners walk that range word by word. The value scan runs on to the end of the line so that
 * the last occurrence wins, while the presence scan returns at the first exact word. No state is
 * kept between calls.
 */
#include "extractor/cmdline.h"

#include "extractor/boot_params_ref.h"
#include "extractor/hw.h"

namespace {

// The scanners' word separator: every control byte and the space.  (The
// argument parsers have their own, narrower class.)
bool cmdline_space(u8 c) { return c >= 0x01 && c <= 0x20; }

// The bytes a scan may read: from the line's start up to the end of the
// window at its 16-byte-aligned address.
struct cmdline_view {
    const u8* start;
    u64 readable;
};

// The bound is taken from the rounded-down address, so a misaligned line gets fewer bytes: one at
// 0x1234 ends at 0x11230 and has 0xFFFC readable. cmdline must not be 0; both scanners check that
// first.
cmdline_view view_of(u64 cmdline) {
    u64 bound = (cmdline & ~u64(0xF)) + CMDLINE_SCAN_WINDOW;
    return {hw::phys<const u8>(cmdline), bound - cmdline};
}

enum class scan_state { word_start, compare, skip, copy };

}  // namespace

u64 cmdline_address() {
    return (u64(boot_params_ref->ext_cmd_line_ptr) << 32) | boot_params_ref->hdr.cmd_line_ptr;
}

s32 cmdline_option_value_at(u64 cmdline, const char* option, char* buffer, s32 buffer_size) {
    if (!cmdline) return -1;
    cmdline_view line = view_of(cmdline);
    s32 result = -1;
    char* out = buffer;
    const char* opt = option;
    scan_state state = scan_state::word_start;

    for (u64 i = 0; i < line.readable; i++) {
        u8 c = line.start[i];
        if (c == 0) break;
        switch (state) {
        case scan_state::word_start:
            if (cmdline_space(c)) break;
            opt = option;
            state = scan_state::compare;
            [[fallthrough]];
        case scan_state::compare:
            // Tested before the mismatch branch and only once the option is used up, so an '='
            // inside the option text is compared like any other byte.
            if (c == '=' && *opt == 0) {
                // A later occurrence starts the buffer afresh.
                result = 0;
                out = buffer;
                state = scan_state::copy;
            } else if (cmdline_space(c)) {
                state = scan_state::word_start;
            } else if (c != static_cast<u8>(*opt)) {
                state = scan_state::skip;
            } else {
                opt++;
            }
            break;
        case scan_state::skip:
            if (cmdline_space(c)) state = scan_state::word_start;
            break;
        case scan_state::copy:
            if (cmdline_space(c)) {
                state = scan_state::word_start;
            } else {
                // Bytes that do not fit are still counted: with buffer_size 4, "abcdef" stores
                // "abc" and returns 6. The byte held back here is where the terminator goes after
                // the loop.
                if (result + 1 < buffer_size) *out++ = static_cast<char>(c);
                result++;
            }
            break;
        }
    }
    // A size of 0 or less means there is no room even for the terminator.
    if (buffer_size > 0) *out = 0;
    return result;
}

s32 cmdline_option_present_at(u64 cmdline, const char* option) {
    if (!cmdline) return -1;
    cmdline_view line = view_of(cmdline);
    s32 word_position = 0;
    const char* opt = option;
    scan_state state = scan_state::word_start;

    for (u64 i = 0; i < line.readable; i++) {
        u8 c = line.start[i];
        switch (state) {
        case scan_state::word_start:
            if (c == 0) return 0;
            if (cmdline_space(c)) break;
            word_position = static_cast<s32>(i + 1);
            opt = option;
            state = scan_state::compare;
            [[fallthrough]];
        case scan_state::compare:
            // Checked before the end of the line, because a NUL right after the last option byte
            // completes a match instead of ending the search.
            if (*opt == 0) {
                // The whole option matched: the word must end right here.
                if (c == 0 || cmdline_space(c)) return word_position;
                state = scan_state::skip;
            } else if (c == static_cast<u8>(*opt)) {
                opt++;
            } else if (c == 0) {
                return 0;
            } else {
                state = cmdline_space(c) ? scan_state::word_start : scan_state::skip;
            }
            break;
        case scan_state::skip:
        case scan_state::copy:
            if (c == 0) return 0;
            if (cmdline_space(c)) state = scan_state::word_start;
            break;
        }
    }
    // The window ran out. A word that reaches its last byte does not match, since its end was not
    // seen.
    return 0;
}

s32 cmdline_option_value(const char* option, char* buffer, s32 buffer_size) {
    return cmdline_option_value_at(cmdline_address(), option, buffer, buffer_size);
}

s32 cmdline_option_present(const char* option) {
    return cmdline_option_present_at(cmdline_address(), option);
}
