// Whole-file reads for the host tools.  A user may name a directory, a
// device or a huge file where a file is expected: each is refused with a
// reason instead of an exception or an endless read.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace tool_io {

// Reads the regular file or pipe at path, at most limit bytes.  On failure
// returns false and *error says why, without the path (the caller names it).
bool read_file(const std::string& path, uint64_t limit, std::vector<uint8_t>* out, std::string* error);

}  // namespace tool_io
