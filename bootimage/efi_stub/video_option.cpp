// "video=efifb:" items: mode=N, WxH[-rgb|-bgr|-DEPTH], auto, list.
#include "efi_stub/graphics.h"
#include "extractor/text.h"

efi_video_option_t efi_video_option;

namespace {

bool item_ends(const char* p) { return *p == 0 || *p == ','; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Like the other parsers, this writes efi_video_option and *end only when the whole item fits, so
// a rejected item leaves an earlier choice as it was.
bool parse_mode(const char* p, const char** end) {
    if (!str_has_prefix(p, "mode=")) return false;
    char* after;
    u64 mode = parse_u64_prefixed(p + 5, &after, 0);
    if (!item_ends(after)) return false;
    efi_video_option.kind = efi_video_request::mode;
    efi_video_option.mode_or_width = static_cast<u32>(mode);
    *end = after;
    return true;
}

bool parse_resolution(const char* p, const char** end) {
    if (!is_digit(*p)) return false;
    char* q;
    u32 width = static_cast<u32>(parse_u64_prefixed(p, &q, 10));
    if (*q != 'x' || !is_digit(q[1])) return false;
    u32 height = static_cast<u32>(parse_u64_prefixed(q + 1, &q, 10));
    // -1 stands for no pixel order named, 0 for rgb, 1 for bgr, and depth 0 for no depth named.
    // "800x600-32" gives width 800, height 600, format -1 and depth 32.
    s32 format = -1;
    u8 depth = 0;
    if (*q == '-') {
        q++;
        if (str_has_prefix(q, "rgb")) {
            format = 0;
            q += 3;
        } else if (str_has_prefix(q, "bgr")) {
            format = 1;
            q += 3;
        } else if (is_digit(*q)) {
            depth = static_cast<u8>(parse_u64_prefixed(q, &q, 10));
        } else {
            return false;
        }
    }
    if (!item_ends(q)) return false;
    efi_video_option = {efi_video_request::resolution, width, height, format, depth};
    *end = q;
    return true;
}

// The byte after the word must be a NUL or a comma, so "automatic" does not pass for "auto".
bool parse_word(const char* p, const char* word, efi_video_request kind, const char** end) {
    if (!str_has_prefix(p, word) || !item_ends(p + strlen(word))) return false;
    efi_video_option.kind = kind;
    *end = p + strlen(word);
    return true;
}

}  // namespace

bool str_has_prefix(const char* s, const char* prefix) { return strncmp(s, prefix, strlen(prefix)) == 0; }

// Offers each comma-separated item to the four forms in turn. Every accepted item sets kind again,
// so the last one decides the request.
void efi_scan_video_option(const char* text) {
    const char* p = text;
    while (*p) {
        const char* end;
        if (!parse_mode(p, &end) && !parse_resolution(p, &end) && !parse_word(p, "auto", efi_video_request::best, &end) &&
            !parse_word(p, "list", efi_video_request::list, &end)) {
            // No parser has set end on this path; the unknown item is stepped over up to its comma
            // or the NUL.
            end = p;
            while (!item_ends(end)) end++;
        }
        p = *end == ',' ? end + 1 : end;
    }
}
