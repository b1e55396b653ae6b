// The command-line scanners on a hostile, terminated command line, with the
// option name taken from the input and exact-size value buffers.
#include <cstdint>
#include <cstring>
#include <vector>

#include "extractor/cmdline.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t len) {
    if (len < 2) return 0;
    const int size = static_cast<int8_t>(data[0]);   // negative sizes too
    const size_t name_len = data[1] % 16;
    data += 2;
    len -= 2;
    if (name_len > len) return 0;
    std::vector<char> option(data, data + name_len);
    option.push_back(0);
    std::vector<char> line(data + name_len, data + len);
    line.push_back(0);
    // Shrinking leaves no spare capacity behind the terminator, so a scanner that reads past it
    // leaves the heap block and ASan stops the run.
    line.shrink_to_fit();
    const u64 at = reinterpret_cast<u64>(line.data());

    std::vector<char> buf(size > 0 ? size : 1, 'Z');
    s32 r = cmdline_option_value_at(at, option.data(), size > 0 ? buf.data() : nullptr, size);
    if (size > 0) {
        size_t stored = strnlen(buf.data(), buf.size());
        if (stored == buf.size()) __builtin_trap();                       // unterminated
        // A result of 0 or more is the value's full length, not the stored one: a 10-character
        // value with size 4 must return 10 and store 3 characters plus the NUL.
        if (r < 0 ? stored != 0 : stored != std::min<size_t>(r, size - 1)) __builtin_trap();
    }
    if (r > static_cast<s32>(line.size())) __builtin_trap();

    s32 pos = cmdline_option_present_at(at, option.data());
    if (pos < 0 || pos > static_cast<s32>(line.size())) __builtin_trap();
    const size_t opt_len = std::strlen(option.data());
    // Positions count from 1 because 0 means absent, so a match at the line's start returns 1 and
    // is compared at offset 0.
    if (pos > 0 && std::memcmp(line.data() + pos - 1, option.data(), opt_len) != 0) __builtin_trap();
    return 0;
}
