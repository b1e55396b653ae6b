// Command-line lookups through a real-mode window: FS = pointer >> 4, from
// offset pointer & 0xF up to the window's end at 0xFFFF at most.
#include "setup/console.h"
#include "setup/setup.h"

namespace {

constexpr u32 ONE_MIB = 0x100000;
constexpr u32 WINDOW_END = 0x10000;

// NUL counts as a space here too, so callers that must stop at the end of the line test for it
// separately.
bool is_space(char c) { return u8(c) <= 0x20; }

// The window's segment and first offset; false when the line cannot be read.
bool cmdline_window(u16* seg, u32* off) {
    // For example, 0x9F123 gives segment 0x9F12 and offset 3. The 1 MiB limit is what lets the
    // shifted pointer fit in 16 bits.
    u32 ptr = setup_boot_params.hdr.cmd_line_ptr;
    if (ptr == 0 || ptr >= ONE_MIB) return false;
    *seg = u16(ptr >> 4);
    *off = ptr & 0xF;
    return true;
}

}  // namespace

// Finds "option=value" and returns the value's full length, or -1 when there is none. The scan
// goes on after a match, so the last occurrence wins: "a=xyz a=q" leaves "q" and returns 1.
int setup_cmdline_find_option(const char* option, char* buffer, int bufsize) {
    enum { WORD_START, WORD_COMPARE, WORD_SKIP, COPY } state = WORD_START;
    const char* opptr = option;
    char* bufptr = buffer;
    int len = -1;
    u16 seg;
    u32 off;
    if (cmdline_window(&seg, &off)) {
        for (; off < WINDOW_END; off++) {
            char c = char(pc::far_read8(seg, off));
            if (!c) break;
            switch (state) {
            case WORD_START:
                if (is_space(c)) break;
                state = WORD_COMPARE;
                opptr = option;
                [[fallthrough]];
            case WORD_COMPARE:
                // Tested before the byte comparison, so '=' counts as the separator only once the
                // whole option name has matched.
                if (c == '=' && !*opptr) {
                    len = 0;
                    bufptr = buffer;
                    state = COPY;
                } else if (is_space(c)) {
                    state = WORD_START;
                } else if (c != *opptr++) {
                    state = WORD_SKIP;
                }
                break;
            case WORD_SKIP:
                if (is_space(c)) state = WORD_START;
                break;
            case COPY:
                if (is_space(c)) {
                    state = WORD_START;
                } else {
                    // One byte stays reserved for the NUL while len keeps counting. With bufsize
                    // 4, "abcdef" stores "abc" and returns 6, which tells the caller that the
                    // value was cut.
                    if (len < bufsize - 1) *bufptr++ = c;
                    len++;
                }
                break;
            }
        }
    }
    if (bufsize) *bufptr = '\0';
    return len;
}

// Returns the 1-based position of the option as a whole word, 0 when absent: "debug" in "quiet
// debug" gives 7.
int setup_cmdline_find_option_bool(const char* option) {
    enum { WORD_START, WORD_COMPARE, WORD_SKIP } state = WORD_START;
    const char* opptr = option;
    u16 seg;
    u32 off;
    if (!cmdline_window(&seg, &off)) return -1;
    int wstart = 0;
    for (int pos = 1; off < WINDOW_END; off++, pos++) {
        // The NUL goes through the state machine rather than ending the loop, because it may be
        // what completes a match on the last word.
        char c = char(pc::far_read8(seg, off));
        switch (state) {
        case WORD_START:
            if (!c) return 0;
            if (is_space(c)) break;
            state = WORD_COMPARE;
            wstart = pos;
            opptr = option;
            [[fallthrough]];
        case WORD_COMPARE:
            // The name has matched in full, but the word must end here too: "debug=1" and
            // "debugger" are both skipped.
            if (!*opptr) {
                if (!c || is_space(c)) return wstart;
                state = WORD_SKIP;
            } else if (!c) {
                return 0;
            } else if (is_space(c)) {
                state = WORD_START;
            } else if (c != *opptr++) {
                state = WORD_SKIP;
            }
            break;
        case WORD_SKIP:
            if (!c) return 0;
            if (is_space(c)) state = WORD_START;
            break;
        }
    }
    return 0;
}
