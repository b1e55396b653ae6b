// The formatter on hostile formats and arguments.  Every pointer argument is
// valid and terminated both as 8-bit and as UTF-16 text, so an integer
// conversion reads an address and a string conversion reads the fuzz data;
// the output buffer is exactly `size` bytes, so ASan sees any store past it.
#include <cstdint>
#include <cstring>
#include <vector>

#include "host/text_names.h"

namespace {

constexpr size_t ARGS = 24;

void check_output(const char* out, size_t size, int result) {
    if (result < 0) __builtin_trap();
    if (size == 0) return;
    // The stored text is terminated inside the buffer, at or before the
    // position the result names.
    size_t stored = strnlen(out, size);
    if (stored >= size || stored > static_cast<size_t>(result)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t len) {
    if (len < 3) return 0;
    const uint8_t mode = data[0];
    const size_t size = data[1];
    data += 2;
    len -= 2;

    std::vector<char> out(size ? size : 1);
    char* buf = size ? out.data() : nullptr;

    if (mode & 1) {
        // Counted text: "%.*s" and "%*.*ls" with the precision bounding the
        // read of an unterminated 8-bit buffer and of a terminated UTF-16 one.
        int precision = static_cast<int>(data[0] % 64) - 4;
        int width = static_cast<int>(static_cast<int8_t>(len > 1 ? data[1] : 0));
        std::vector<char> bytes(data, data + len);               // no terminator
        size_t units_n = len / 2;
        std::vector<uint16_t> units(units_n + 1, 0);
        std::memcpy(units.data(), data, units_n * 2);
        int p8 = precision < 0 ? 0 : std::min<int>(precision, static_cast<int>(bytes.size()));
        int r = tavik_snprintf(buf, size, "%*.*s|%*.*ls|%.*ls|%lc", width, p8, bytes.data(), width, precision,
                               units.data(), precision, units.data(), static_cast<int>(units[0]));
        check_output(buf, size, r);
        return 0;
    }

    // Format up to the first NUL of the data; the rest are argument strings.
    std::vector<char> text(data, data + len);
    text.push_back(0);
    text.push_back(0);
    text.push_back(0);
    if (reinterpret_cast<uintptr_t>(text.data()) & 1) __builtin_trap();
    const char* fmt = text.data();
    size_t fmt_len = strlen(fmt);
    // A conversion reads at most one argument per '*' and one for its value:
    // formats that could read more than the arguments passed are skipped.
    size_t reads = 0;
    for (const char* f = fmt; *f; f++) reads += *f == '%' || *f == '*';
    if (reads > ARGS) return 0;
    // Arguments point at even offsets of the text (so UTF-16 reads stay
    // aligned and terminated), one of them NULL.
    const char* a[ARGS];
    for (size_t i = 0; i < ARGS; i++) {
        size_t off = (fmt_len + 1 + i * 3) & ~size_t(1);
        a[i] = off < text.size() - 2 ? text.data() + off : text.data() + ((text.size() - 2) & ~size_t(1));
    }
    a[mode % ARGS] = nullptr;
    int r = tavik_snprintf(buf, size, fmt, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11],
                           a[12], a[13], a[14], a[15], a[16], a[17], a[18], a[19], a[20], a[21], a[22], a[23]);
    check_output(buf, size, r);
    return 0;
}
