// The kernel command line from the image's load options.
#include "efi_stub/efi_call.h"
#include "efi_stub/messages.h"
#include "efi_stub/options.h"
#include "efi_stub/tpm.h"
#include "extractor/format.h"

bool load_option_warned[2];

namespace {

constexpr u8 DEVICE_PATH_END_TYPE = 0x7F;
constexpr u8 DEVICE_PATH_END_ENTIRE = 0xFF;

// The message is itself the format string, so it must hold no conversions. The flag is set before
// printing.
void warn_once(u32 which, const char* message) {
    if (load_option_warned[which]) return;
    load_option_warned[which] = true;
    efi_log_printf(message);
}

// Device path nodes can have odd lengths, so the fields after them can start at any address; the
// unaligned types allow for that.
u16 read_u16(const u8* p) { return *reinterpret_cast<const u16_unaligned*>(p); }
u32 read_u32(const u8* p) { return *reinterpret_cast<const u32_unaligned*>(p); }

bool is_high_surrogate(u16 u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low_surrogate(u16 u) { return u >= 0xDC00 && u <= 0xDFFF; }
bool is_blank(u16 u) { return u == 0x09 || u == 0x0B || u == 0x0C || u == 0x0D || u == 0x20; }
bool ends_line(u16 u) { return u == 0 || u == '\n'; }

}  // namespace

// Counts the UTF-8 bytes that the text up to the first NUL or newline will take, without a
// terminator. cut remembers the last blank outside quotes, so an overlong line loses whole options
// instead of ending inside one; with no such blank the result is 0.
u32 efi_cmdline_length(const u16* units, u32 count) {
    u32 len = 0, cut = 0;
    bool in_quotes = false;
    // Bytes of the lone high surrogates that end the text counted so far:
    // the formatter would not write them last.
    u32 trailing = 0;
    for (u32 i = 0; i < count; i++) {
        u16 u = units[i];
        if (ends_line(u)) break;
        u32 lone_high = 0;
        if (u == '"') {
            in_quotes = !in_quotes;
            len += 1;
        } else if (u < 0x80) {
            if (!in_quotes && is_blank(u)) cut = len - trailing;
            len += 1;
        } else if (u < 0x800) {
            len += 2;
        } else if (is_high_surrogate(u)) {
            // A high surrogate with nothing after it is not counted. The pair D83D DE00 makes one
            // four-byte character; a high surrogate before other text counts three bytes, as a
            // lone low one does below.
            if (i + 1 == count || ends_line(units[i + 1])) break;
            if (is_low_surrogate(units[i + 1])) {
                len += 4;
                i++;
            } else {
                len += 3;
                lone_high = 3;
            }
        } else {
            len += 3;
        }
        trailing = lone_high ? trailing + lone_high : 0;
        // cut was taken while len was still within the limit, so the returned length fits. If the
        // overflowing unit is itself an unquoted blank, everything before it is kept.
        if (len > EFI_CMDLINE_MAX) {
            efi_log_printf(EFI_ERROR "Command line is too long: truncated to %d bytes\n", cut);
            return cut;
        }
    }
    return len - trailing;
}

// Both values stay untouched unless the whole descriptor parses. With a one-letter description and
// a bare end node, the header takes 6 bytes, the text 4 and the node 4: path_list_length must be
// 4, and the options start at byte 14.
void efi_unwrap_load_option(u64* options, u32* size) {
    if (*options == 0 || *size < 6) return;
    const u8* p = hw::phys<const u8>(*options);
    const u32 total = *size;
    if (read_u32(p) & ~EFI_LOAD_OPTION_ATTRIBUTES) return;
    const u16 path_list_length = read_u16(p + 4);

    u32 at = 6;
    bool described = false;
    while (total - at >= 2) {
        u16 unit = read_u16(p + at);
        at += 2;
        if (unit == 0) {
            described = true;
            break;
        }
    }
    if (!described) return;

    const u32 list_start = at;
    bool ended = false;
    while (total - at >= 4) {
        const auto* node = reinterpret_cast<const efi_generic_dev_path*>(p + at);
        u16 length = read_u16(p + at + 2);
        // A length of 0 would loop forever, and one past the end would make total - at wrap round.
        if (length < 4 || length > total - at) return;
        at += length;
        if ((node->type & 0x7F) == DEVICE_PATH_END_TYPE && node->sub_type == DEVICE_PATH_END_ENTIRE) {
            ended = true;
            break;
        }
    }
    if (!ended || at - list_start != path_list_length) return;

    warn_once(0, EFI_WARNING "[Firmware Bug]: LoadOptions is an EFI_LOAD_OPTION descriptor\n");
    warn_once(1, EFI_WARNING "[Firmware Bug]: Using OptionalData as a workaround\n");
    *size = total - at;
    *options = *size ? *options + at : 0;
}

char* efi_build_cmdline(u64 loaded_image, s32* cmd_size) {
    u64 options = efi_table_read<efi_loaded_image_t>(loaded_image, EFI_MEMBER(load_options));
    u32 size = static_cast<u32>(efi_table_read<efi_loaded_image_t>(loaded_image, EFI_MEMBER(load_options_size)));
    // The raw options, whole and before anything is made of them.
    if (size != 0) efi_measure_event(options, size, TPM_TAGGED_EVENT_LOAD_OPTIONS);
    efi_unwrap_load_option(&options, &size);

    const u16* units = options ? hw::phys<const u16>(options) : nullptr;
    u32 length = units ? efi_cmdline_length(units, size / 2) : 0;

    u64 buffer = 0;
    if (efi_bs_call(EFI_MEMBER(allocate_pool), efi_arg(EFI_LOADER_DATA), efi_arg(length + 1), efi_out(&buffer)) !=
        EFI_SUCCESS)
        return nullptr;
    char* line = hw::phys<char>(buffer);
    // length was counted in output bytes, which is what the precision limits. The extra byte is
    // the terminator, and *cmd_size includes it: "quiet" gives 6.
    snprintf(line, length + 1, "%.*ls", static_cast<int>(length), units);
    *cmd_size = static_cast<s32>(length + 1);
    return line;
}
