// Reading module files: the ELF object, its ".modinfo", its records and the
// appended signature block.  Input is hostile: every routine takes a byte
// view with its length and checks each length and offset before use, and
// every failure names the step and the file offset at fault.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavik/module/elf64.h"
#include "tavik/module/layout.h"
#include "tavik/module/module.h"

namespace modfile {

using bytes = std::span<const u8>;

// Reading stops here: far above any real module or key file, far below what
// would hurt the machine.
inline constexpr u64 file_limit = module_layout::size_limit;
inline constexpr u64 pem_limit = 1ull << 20;

struct error {
    std::string message;
    u64 offset = 0;  // file offset at fault
};

// Fills err (when given) with the formatted message and the offset; answers
// false, so that checks can `return fail(...)`.
bool fail(error* err, u64 offset, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

// Section headers and the symbol table of a checked ELF object.  Views point
// into the caller's bytes, which must outlive the object.
struct object {
    bytes file;
    elf64::ehdr header{};
    std::vector<elf64::shdr> sections;
    std::vector<std::string_view> section_names;
    u32 symtab = 0;  // section index
    std::vector<elf64::sym> symbols;
    std::vector<std::string_view> symbol_names;

    // Index of the named section, or 0.
    u32 find(std::string_view name) const;
    // Contents of a section; empty for NOBITS.
    bytes data(u32 index) const;
    // Relocations that apply to section `target`, from its ".rela" section.
    std::vector<elf64::rela> relocations(u32 target) const;
    // Index of the RELA section for `target`, or 0.
    u32 rela_for(u32 target) const;
};

// Checks the ELF form (header, section table at the end, section bounds and
// names, one symbol table, relocation sections, symbol and relocation
// fields) and fills `out`.
bool parse_object(bytes file, object* out, error* err);

// The pieces of a signed module file.
struct signed_parts {
    bytes object;
    bytes der;
    module_signature descriptor{};
};

// Splits marker, descriptor and DER structure off the end of a file and
// checks the descriptor's fields.  Does not check the signature itself.
bool split_signed(bytes file, signed_parts* out, error* err);

// Builds the block appended to `object` for a DER SignedData structure.
std::vector<u8> signature_trailer(bytes der);

struct modinfo_entry {
    std::string_view key;
    std::string_view value;
    u64 offset;  // file offset of the entry
};

// Splits ".modinfo" into its "key=value" strings.
bool parse_modinfo(const object& obj, std::vector<modinfo_entry>* out, error* err);

// Checks the host release string of a "vermagic" value and returns it.
bool vermagic_release(std::string_view vermagic, std::string_view* release);

// Where a relocation points: a symbol, a section offset, or nothing.
struct target {
    u32 symbol = 0;
    u32 section = 0;      // defining section of the symbol, 0 if undefined
    u64 offset = 0;       // symbol value + addend when defined
    std::string_view name;
};
// The relocation of `target_section` at `offset`, if exactly one is there.
bool relocation_at(const object& obj, u32 target_section, u64 offset, elf64::rela* out);
target resolve(const object& obj, const elf64::rela& r);

// Reads a NUL-terminated string at `offset` of a section.
bool section_string(const object& obj, u32 section, u64 offset, std::string_view* out);

// The relocation kinds a module may carry, with their field widths.
struct reloc_kind {
    elf64::reloc type;
    const char* name;
    u32 width;
};
const reloc_kind* find_reloc_kind(u32 type);

// Imports a module must never have: the compiler's memory routines, stack
// protector and C++ run-time hooks.
bool forbidden_import(std::string_view name);

// What a finished module must show besides its general form.
struct form_expect {
    std::string_view name;     // empty: take the name from ".modinfo"
    std::string_view release;  // empty: any well-formed host release
};

// Checks the complete module form: the sections and their flags, ".modinfo"
// keys in their order, the module record, "__param" records, the sorted
// "__ksymtab" with its strings, ".kunit_test_suites", and the imports.
bool check_form(const object& obj, const form_expect& expect, error* err);

// The "__ksymtab" entries of an object in table order, by export name.
bool export_names(const object& obj, std::vector<std::string_view>* names, error* err);

// Sorts the "__ksymtab" entries of `file` (which `obj` describes) by name,
// moving their relocations with them.  The file keeps its size and layout.
bool sort_exports(std::vector<u8>& file, const object& obj, error* err);

template <typename T>
T load(bytes b, u64 offset)
{
    T v;
    __builtin_memcpy(&v, b.data() + offset, sizeof(T));
    return v;
}

}  // namespace modfile
