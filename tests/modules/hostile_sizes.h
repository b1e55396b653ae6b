// Module objects with absurd section sizes, made from the fixture with
// init, exit, exports and a parameter: its ".bss" (a section without
// contents, so its size is bounded by nothing in the file) grows, and the
// parameter's argument moves into it.  The finishing tool, the module host
// and the test kernel's loader are each tried on the same cases.
#pragma once
#include <cstring>
#include <ostream>
#include <vector>

#include "modfile.h"

struct size_case {
    const char* name;
    u64 bss_size;
    u64 param_at;          // offset of the parameter's int in .bss
    bool within_limit;     // whether the module limit lets the sections through
};

inline void PrintTo(const size_case& c, std::ostream* os) { *os << c.name; }

inline constexpr u64 mib = 1ull << 20;

inline const size_case size_cases[] = {
    // The sum of the section sizes wraps to less than a page, and the
    // parameter 1 TiB in passes a check against the section's size.
    {"WrapsTheSum", 0xFFFFFFFFFFFFFFC0ull, 1ull << 40, false},
    {"AlonePastTheLimit", 64 * mib + 1, 64 * mib - 4, false},
    // Fits the limit alone; the sections placed before it push it past.
    {"SummedPastTheLimit", 64 * mib, 64 * mib - 4, false},
    {"LargeButWithinTheLimit", 32 * mib, 32 * mib - 4, true},
};

// Applies `c` to the unsigned fixture object `obj`, which `o` describes.
inline bool apply_size_case(std::vector<u8>& obj, const modfile::object& o, const size_case& c)
{
    const u32 bss = o.find(".bss");
    if (!bss || o.sections[bss].type != elf64::sht_nobits) return false;
    std::memcpy(obj.data() + o.header.shoff + u64(bss) * sizeof(elf64::shdr) + offsetof(elf64::shdr, size), &c.bss_size, 8);
    u32 section_symbol = 0;
    for (u32 i = 1; i < o.symbols.size(); ++i)
        if (elf64::sym_type(o.symbols[i].info) == elf64::stt_section && o.symbols[i].shndx == bss) section_symbol = i;
    const u32 param = o.find("__param");
    if (!section_symbol || !param || !o.rela_for(param)) return false;
    const auto& rs = o.sections[o.rela_for(param)];
    for (u64 k = 0; k < rs.size; k += sizeof(elf64::rela)) {
        elf64::rela r;
        std::memcpy(&r, obj.data() + rs.offset + k, sizeof r);
        if (r.offset != offsetof(kernel_param, arg)) continue;
        r.info = elf64::rela_info(section_symbol, elf64::rela_type(r.info));
        r.addend = s64(c.param_at);
        std::memcpy(obj.data() + rs.offset + k, &r, sizeof r);
        return true;
    }
    return false;
}
