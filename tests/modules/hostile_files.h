// Module objects crafted from the fixture with init, exit, exports and a
// parameter, each with one field that points a loader at bytes it must not
// touch: a relocation field that straddles the end of its section, a
// parameter whose int runs past its section, a second relocation section
// for a section (a loader that takes the first would leave fields
// unrelocated), a relocation into a section without contents, a symbol past
// its section, section contents that overlap the section table.  Boundary
// cases just inside are accepted.  The finishing tool and the module host
// are each tried on the same files.
#pragma once
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "modfile.h"

// What a refusal of a crafted file must say: the file offset at fault and
// the words that name the field.
struct hostile_refusal {
    u64 offset = 0;
    std::string words;

    std::string text() const
    {
        char at[32];
        std::snprintf(at, sizeof at, "offset 0x%llx: ", (unsigned long long)offset);
        return at + words;
    }
};

struct hostile_file {
    const char* name;
    bool refused;
    // Changes the unsigned fixture object `obj`, which `o` describes, and
    // fills what a refusal must say; false when the fixture lacks what the
    // case changes.
    std::function<bool(std::vector<u8>& obj, const modfile::object& o, hostile_refusal* want)> craft;
};

inline void PrintTo(const hostile_file& c, std::ostream* os) { *os << c.name; }

namespace hostile {

inline std::string hex(u64 v)
{
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%llx", (unsigned long long)v);
    return buf;
}

template <typename T>
void put(std::vector<u8>& obj, u64 at, T v)
{
    std::memcpy(obj.data() + at, &v, sizeof v);
}

inline u64 header_field(const modfile::object& o, u32 section, u64 field)
{
    return o.header.shoff + u64(section) * sizeof(elf64::shdr) + field;
}

inline u32 symbol(const modfile::object& o, std::string_view name)
{
    for (u32 i = 1; i < o.symbols.size(); ++i)
        if (o.symbol_names[i] == name) return i;
    return 0;
}

// The first relocation of .text made a `kind` field whose last byte lies
// `past` bytes beyond the end of .text (0: it ends exactly there).
inline auto text_field_at_end(elf64::reloc kind, u32 width, u64 past)
{
    return [=](std::vector<u8>& obj, const modfile::object& o, hostile_refusal* want) {
        const u32 text = o.find(".text");
        const u32 rs = o.rela_for(text);
        if (!text || !rs || o.sections[text].size < width) return false;
        const u64 at = o.sections[rs].offset;
        const u64 size = o.sections[text].size;
        elf64::rela r;
        std::memcpy(&r, obj.data() + at, sizeof r);
        r.offset = size - width + past;
        r.info = elf64::rela_info(elf64::rela_sym(r.info), u32(kind));
        put(obj, at, r);
        *want = {at, "relocation for .text at " + hex(r.offset) + ": " + std::to_string(width) +
                         "-byte field past the section's " + hex(size) + " bytes"};
        return true;
    };
}

// The parameter's int moved to `before_end` bytes before the end of its
// section.
inline auto param_int_before_end(u64 before_end)
{
    return [=](std::vector<u8>& obj, const modfile::object& o, hostile_refusal* want) {
        const u32 param = o.find("__param");
        const u32 rs = o.rela_for(param);
        if (!param || !rs) return false;
        for (u64 k = 0; k < o.sections[rs].size; k += sizeof(elf64::rela)) {
            elf64::rela r;
            std::memcpy(&r, obj.data() + o.sections[rs].offset + k, sizeof r);
            if (r.offset != offsetof(kernel_param, arg)) continue;
            const auto& sy = o.symbols[elf64::rela_sym(r.info)];
            if (sy.shndx == elf64::shn_undef || sy.shndx >= o.sections.size()) return false;
            r.addend = s64(o.sections[sy.shndx].size - before_end - sy.value);
            put(obj, o.sections[rs].offset + k, r);
            *want = {o.sections[param].offset + offsetof(kernel_param, arg), "__param level: argument is not a writable int of the module"};
            return true;
        }
        return false;
    };
}

// The relocations of .text split between its own section and a second one
// with the same name and target (the header of .comment, which nothing
// reads, reused).
inline bool second_text_relocations(std::vector<u8>& obj, const modfile::object& o, hostile_refusal* want)
{
    const u32 text = o.find(".text"), rs = o.rela_for(text), spare = o.find(".comment");
    if (!text || !rs || !spare || o.sections[rs].size < 2 * sizeof(elf64::rela)) return false;
    elf64::shdr first = o.sections[rs], second = first;
    first.size = first.size / sizeof(elf64::rela) / 2 * sizeof(elf64::rela);
    second.offset += first.size;
    second.size -= first.size;
    put(obj, header_field(o, rs, 0), first);
    put(obj, header_field(o, spare, 0), second);
    const u32 later = std::max(rs, spare);
    *want = {header_field(o, later, offsetof(elf64::shdr, info)),
             "section " + std::to_string(later) + ": second RELA section for section " + std::to_string(text)};
    return true;
}

// .text made a section without contents; its relocations stay.
inline bool relocated_text_without_contents(std::vector<u8>& obj, const modfile::object& o, hostile_refusal* want)
{
    const u32 text = o.find(".text"), rs = o.rela_for(text);
    if (!text || !rs) return false;
    put<u32>(obj, header_field(o, text, offsetof(elf64::shdr, type)), elf64::sht_nobits);
    elf64::rela r;
    std::memcpy(&r, obj.data() + o.sections[rs].offset, sizeof r);
    *want = {o.sections[rs].offset, "relocation for .text at " + hex(r.offset) + ": target section has no contents"};
    return true;
}

// The exported routine zeta_bump placed `past` bytes beyond the end of
// .text (0: at its end).
inline auto export_value_past_text(u64 past)
{
    return [=](std::vector<u8>& obj, const modfile::object& o, hostile_refusal* want) {
        const u32 s = symbol(o, "zeta_bump");
        if (!s || o.symbols[s].shndx != o.find(".text")) return false;
        const u64 value = o.sections[o.symbols[s].shndx].size + past;
        const u64 at = o.sections[o.symtab].offset + u64(s) * sizeof(elf64::sym) + offsetof(elf64::sym, value);
        put(obj, at, value);
        *want = {at, "symbol " + std::to_string(s) + " (zeta_bump): value " + hex(value) + " past its section"};
        return true;
    };
}

// The contents of .data moved to end `overlap` bytes into the section
// table (0: right where it begins).
inline auto data_into_section_table(u64 overlap)
{
    return [=](std::vector<u8>& obj, const modfile::object& o, hostile_refusal* want) {
        const u32 data = o.find(".data");
        if (!data) return false;
        const u64 size = o.sections[data].size;
        const u64 offset = o.header.shoff - size + overlap;
        put(obj, header_field(o, data, offsetof(elf64::shdr, offset)), offset);
        *want = {header_field(o, data, offsetof(elf64::shdr, offset)),
                 "section " + std::to_string(data) + ": contents at " + hex(offset) + "+" + hex(size) + " overlap the section table"};
        return true;
    };
}

}  // namespace hostile

inline const hostile_file hostile_files[] = {
    // A field one byte short of fitting, of each relocation kind: a check
    // of fewer bytes than the field lets the loader write past .text.
    {"Field64StraddlesSectionEnd", true, hostile::text_field_at_end(elf64::reloc::r_64, 8, 1)},
    {"FieldPc64StraddlesSectionEnd", true, hostile::text_field_at_end(elf64::reloc::pc64, 8, 1)},
    {"FieldPc32StraddlesSectionEnd", true, hostile::text_field_at_end(elf64::reloc::pc32, 4, 1)},
    {"FieldPlt32StraddlesSectionEnd", true, hostile::text_field_at_end(elf64::reloc::plt32, 4, 1)},
    {"Field32sStraddlesSectionEnd", true, hostile::text_field_at_end(elf64::reloc::r_32s, 4, 1)},
    {"Field64EndsAtSectionEnd", false, hostile::text_field_at_end(elf64::reloc::r_64, 8, 0)},
    {"FieldPc32EndsAtSectionEnd", false, hostile::text_field_at_end(elf64::reloc::pc32, 4, 0)},
    // Setting the parameter would write past its section.
    {"ParamIntOneByteBeforeEnd", true, hostile::param_int_before_end(1)},
    {"ParamIntTwoBytesBeforeEnd", true, hostile::param_int_before_end(2)},
    {"ParamIntThreeBytesBeforeEnd", true, hostile::param_int_before_end(3)},
    {"SecondRelocationSection", true, hostile::second_text_relocations},
    {"RelocationIntoNobits", true, hostile::relocated_text_without_contents},
    {"SymbolPastSection", true, hostile::export_value_past_text(1)},
    {"SymbolAtSectionEnd", false, hostile::export_value_past_text(0)},
    {"ContentsOverlapSectionTable", true, hostile::data_into_section_table(1)},
    {"ContentsEndAtSectionTable", false, hostile::data_into_section_table(0)},
};
