// memparse, the other argument parsers and the number parsers on hostile
// text: every result pointer must stay inside the text, and no routine may
// read past its terminator (ASan) or write past the array it is given.
#include <cstdint>
#include <cstring>
#include <vector>

#include "extractor/args.h"
#include "host/text_names.h"

namespace {

void inside(const char* p, const std::vector<char>& t) {
    if (p < t.data() || p >= t.data() + t.size()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t len) {
    if (len < 1) return 0;
    const uint8_t control = data[0];
    std::vector<char> text(data + 1, data + len);
    text.push_back(0);
    text.shrink_to_fit();

    char* end = nullptr;
    memparse(text.data(), &end);
    inside(end, text);
    parse_u64_prefixed(text.data(), &end, control % 18);
    inside(end, text);
    parse_s64_prefixed(text.data(), &end, control % 18);
    inside(end, text);
    u64 v = 0;
    parse_u64_strict(text.data(), control % 18, &v);
    parse_u32_decimal(text.data());
    inside(skip_spaces(text.data()), text);

    // The whole text as a list of integers, into an exact-size array.
    int nints = control % 9;
    std::vector<int> ints(nints ? nints : 1);
    inside(get_options(text.data(), nints, ints.data()), text);
    if (nints && (ints[0] < 0 || ints[0] > nints - 1)) __builtin_trap();

    // The text split into list and word at its first '|'.
    std::vector<char> pair = text;
    char* bar = static_cast<char*>(std::memchr(pair.data(), '|', pair.size()));
    const char* word = "";
    if (bar) {
        *bar = 0;
        word = bar + 1;
    }
    option_list_contains(pair.data(), word);

    // Arguments one after another; each step must move forward.
    std::vector<char> args = text;
    for (char* p = skip_spaces(args.data()); *p;) {
        char *param, *value;
        char* next = next_arg(p, &param, &value);
        inside(next, args);
        inside(param, args);
        if (value) inside(value, args);
        if (next <= p) __builtin_trap();
        p = next;
    }
    return 0;
}
