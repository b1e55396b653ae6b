// Load options as firmware hands them over: the wrapped-record rule must
// stay inside the buffer, and the command-line length the stub counts from
// the UTF-16 text must be exactly what the formatter then writes.
#include <cstdint>
#include <cstring>
#include <vector>

#include "efi_stub/messages.h"
#include "efi_stub/options.h"
#include "host/text_names.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t len) {
    efi_loglevel = 0;   // no console here: every levelled message is suppressed
    std::vector<uint8_t> copy(data, data + len);
    const u64 base = reinterpret_cast<u64>(copy.data());
    u64 options = len ? base : 0;
    u32 size = static_cast<u32>(len);
    efi_unwrap_load_option(&options, &size);
    if (options == 0 ? size != 0 : options < base || options - base + size > len) __builtin_trap();

    // The text, terminated one unit past its end: the formatter looks one
    // unit ahead of a high surrogate.
    const u32 count = size / 2;
    std::vector<u16> units(count + 1, 0);
    if (count) std::memcpy(units.data(), reinterpret_cast<const void*>(options), count * 2);
    const u32 length = efi_cmdline_length(units.data(), count);
    if (length > EFI_CMDLINE_MAX) __builtin_trap();
    std::vector<char> line(length + 1, 'x');
    int written = tavik_snprintf(line.data(), line.size(), "%.*ls", static_cast<int>(length), units.data());
    if (written != static_cast<int>(length) || std::strlen(line.data()) != length) __builtin_trap();
    return 0;
}
