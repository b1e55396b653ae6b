// The boot code's data in a host test program: the extractor's, the EFI
// stub's and the confidential-guest support's globals, gathered in one range
// by boot_data.ld.  The image starts with all of them as its file holds
// them; a fixture puts every byte back so that each simulated start finds
// the same, whatever the tests before it left behind, and no variable can be
// forgotten.  A program that uses this links with boot_data.ld (the
// tavik_boot_data library brings it along).
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace testing_support {

// Every byte of the range back as it was when the program started.
void restore_boot_code_data();

// Addresses of the bytes that differ from that state (nm names them).
std::vector<uintptr_t> boot_code_data_changes();

}  // namespace testing_support
