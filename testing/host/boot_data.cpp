#include "host/boot_data.h"

// Set by boot_data.ld around the range.
extern "C" uint8_t boot_code_data_start[], boot_code_data_end[];

namespace testing_support {

namespace {

// The range holds the sanitizer's poisoned gaps between the globals, so it
// is read and written byte by byte without the checks (and through volatile
// so that the loops stay loops, not calls of the checked memcpy).
__attribute__((no_sanitize("address"))) std::vector<uint8_t> read_range() {
    std::vector<uint8_t> bytes(size_t(boot_code_data_end - boot_code_data_start));
    const volatile uint8_t* from = boot_code_data_start;
    for (size_t i = 0; i < bytes.size(); i++) bytes[i] = from[i];
    return bytes;
}

__attribute__((no_sanitize("address"))) void write_range(const std::vector<uint8_t>& bytes) {
    volatile uint8_t* to = boot_code_data_start;
    for (size_t i = 0; i < bytes.size(); i++) to[i] = bytes[i];
}

// Taken while the program starts, before any test runs (the boot code has
// no initialisers of its own that run then; the sanitizer's have run).
const std::vector<uint8_t> at_start = read_range();

}  // namespace

void restore_boot_code_data() { write_range(at_start); }

std::vector<uintptr_t> boot_code_data_changes() {
    const std::vector<uint8_t> now = read_range();
    std::vector<uintptr_t> changed;
    for (size_t i = 0; i < now.size(); i++)
        if (now[i] != at_start[i]) changed.push_back(reinterpret_cast<uintptr_t>(boot_code_data_start + i));
    return changed;
}

}  // namespace testing_support
