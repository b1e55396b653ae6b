// Differential sweep of the instruction decoder against Zydis: encodings
// built from prefix sets, escapes, opcodes, ModRM and SIB classes (legacy),
// and from VEX2/VEX3/EVEX maps, pp, L and W, decoded by both; where Zydis
// decodes, the layouts (length, ModRM, SIB, displacement and immediate
// sizes) must agree unless the encoding falls in a class where the decoder
// deliberately differs from the hardware.  Where Zydis refuses an encoding,
// objdump is the second oracle: where it decodes, the lengths must agree,
// so that encodings newer than Zydis and missing from our map show.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace decoder_testing {

struct Layout {
    int length = 0;
    bool modrm = false;
    bool sib = false;
    int disp = 0;   // displacement or memory offset, bytes
    int imm0 = 0;   // first immediate (a 64-bit immediate whole), bytes
    int imm1 = 0;   // second immediate, bytes
    bool operator==(const Layout&) const = default;
};

std::string describe(const Layout& l);
std::string hex(const uint8_t* bytes, int n);

// Our decoder's layout, or false when it refuses the bytes.
bool ours(const uint8_t* bytes, int n, bool x86_64, Layout* out, int* status = nullptr);
// Zydis's layout, or false when Zydis refuses the bytes.
bool zydis(const uint8_t* bytes, int n, bool x86_64, Layout* out, std::string* mnemonic = nullptr,
           bool* knc = nullptr);

// A class of encodings where the decoder follows its own rules instead of
// the hardware's; the name says which (every class has a hand test).
const char* deliberate_difference(const uint8_t* bytes, int n, bool x86_64);

// A class of encodings where objdump departs from the processor manuals
// (and Zydis), so that its length is no evidence; the name says which
// (every class has a hand test).
const char* objdump_departure(const uint8_t* bytes, int n, bool x86_64);

struct SweepOptions {
    bool x86_64 = true;
    bool full = false;     // every ModRM byte, every VEX3 map, every EVEX L'L/b
    // Every cut of every n-th agreed encoding must run out of bytes (-61);
    // 0 checks none.
    unsigned truncation_stride = 0;
    // Encodings Zydis refuses (a few ModRM values of each) go to objdump;
    // where it decodes them, the lengths must agree.
    bool objdump = true;
};

struct SweepResult {
    uint64_t encodings = 0;
    uint64_t compared = 0;          // Zydis decoded them
    uint64_t agreed = 0;
    uint64_t objdump_asked = 0;     // Zydis refused them, objdump was asked
    uint64_t objdump_decoded = 0;
    uint64_t objdump_agreed = 0;
    std::map<std::string, uint64_t> filtered;   // per deliberate-difference class
    std::vector<std::string> mismatches;        // first few, described
    uint64_t mismatch_count = 0;
};

enum class SweepKind { Legacy, Vex2, Vex3, Evex };
SweepResult sweep(SweepKind kind, const SweepOptions& options);

}  // namespace decoder_testing
