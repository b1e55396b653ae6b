// objdump as a second, black-box oracle of instruction lengths: many
// encodings go into one raw file, one objdump run disassembles them all, and
// the length objdump gives at the start of each encoding is read back.  Used
// where Zydis refuses an encoding, so that encodings newer than Zydis (or
// missing from our opcode map) show up.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace decoder_testing {

// One encoding in a 15-byte buffer.  Bytes past the instruction's own are
// read by objdump as the next instruction, so the caller fills them with a
// prefix byte (0x66): junk after a short instruction then ends at the
// separator that follows each buffer.
using Encoding = std::array<uint8_t, 15>;

struct ObjdumpAnswer {
    int length = 0;     // 0: objdump calls the bytes bad
    std::string text;   // objdump's disassembly, for messages
};

// Answers one per encoding, in order.  False (with a message) when objdump
// cannot be run or its output cannot be read back in step.
bool objdump_decode(const std::vector<Encoding>& encodings, bool x86_64, std::vector<ObjdumpAnswer>* answers,
                    std::string* error);

}  // namespace decoder_testing
