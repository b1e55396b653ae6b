// The complete module form, checked on a parsed object.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "modfile.h"

namespace modfile {
namespace {

// Expands to two arguments, the precision and the pointer that "%.*s" takes, because a string_view
// need not end in a zero byte. The argument is evaluated twice, so pass it nothing with side
// effects.
#define SV(s) int((s).size()), (s).data()

using namespace elf64;

// Sections a module may carry and the flags each must have.  Sections the
// compiler or the host's tooling makes from code (patch sites, unwinder
// tables, notes) are allowed without a check of their contents.
struct section_rule {
    const char* name;
    u64 need;     // flags that must be set
    u64 forbid;   // flags that must be clear
};
constexpr u64 A = shf_alloc, W = shf_write, X = shf_execinstr, M = shf_merge;
// Names match exactly. A merge flag on .rodata.str1.1 passes because neither mask mentions it,
// whereas __ksymtab_strings forbids it: a linker may fold equal strings of a mergeable section,
// and check_exports needs an empty string after every name.
constexpr section_rule section_rules[] = {
    {".text", A | X, W},
    {".text.unlikely", A | X, W},
    {".init.text", A | X, W},
    {".exit.text", A | X, W},
    {".init.data", A | W, X},
    {".exit.data", A | W, X},
    {".rodata", A, W | X},
    {".rodata.str1.1", A, W | X},
    {".rodata.str1.8", A, W | X},
    {".data", A | W, X},
    {".data..read_mostly", A | W, X},
    {".bss", A | W, X},
    {".modinfo", A, W | X},
    {"__param", A, X},
    {"__ksymtab", A, W | X},
    {"__ksymtab_strings", A, W | X | M},
    {".gnu.linkonce.this_module", A | W, X},
    {".kunit_test_suites", A, X},
    {"__mcount_loc", A, X},
    {"__patchable_function_entries", A, X},
    {".call_sites", A, X},
    {".return_sites", A, X},
    {".retpoline_sites", A, X},
    {".orc_unwind", A, X},
    {".orc_unwind_ip", A, X},
    {".orc_header", A, X},
    {"__jump_table", A, X},
    {".smp_locks", A, X},
    {".static_call_sites", A, X},
    {"__dyndbg", A, X},
    {".printk_index", A, X},
    {".note.gnu.property", A, W | X},
    {".note.gnu.build-id", A, W | X},
    {".note.GNU-stack", 0, A | W | X},
    {".note.Tavik", A, W | X},
    {".comment", 0, A | W | X},
    {".BTF", 0, W | X},
    {".symtab", 0, A | W | X},
    {".strtab", 0, A | W | X},
    {".shstrtab", 0, A | W | X},
};

// Gives null for a name outside the table. There is no prefix matching, so ".text.foo" is not
// covered by ".text".
const section_rule* find_rule(std::string_view name)
{
    for (const auto& r : section_rules)
        if (name == r.name) return &r;
    return nullptr;
}

bool check_sections(const object& obj, error* err)
{
    // Index 0 is the null section of ELF, which has no name to look up. This is also why an index
    // of 0 can stand for "not found" in the checks below.
    for (u32 i = 1; i < obj.sections.size(); ++i) {
        const auto& s = obj.sections[i];
        const auto name = obj.section_names[i];
        // File offset of this section's header. Errors add the offset of the field at fault within
        // it: 4 for the type, 8 for the flags.
        const u64 at = obj.header.shoff + u64(i) * sizeof(shdr);
        // Relocation sections have no rows in the table, so they are judged by their target's name
        // and skip the flag and type checks.
        if (s.type == sht_rela) {
            // Relocations of an allowed section; parse_object tied the name
            // to the target already.
            if (!find_rule(obj.section_names[s.info]))
                return fail(err, at, "section %.*s: relocations for a section a module may not carry", SV(name));
            continue;
        }
        const section_rule* rule = find_rule(name);
        if (!rule) return fail(err, at, "section %.*s: not a section of the module form", SV(name));
        // For .data with A | W | X the needed bits are all there, but X is in the forbidden mask,
        // so it fails; with A alone it fails for want of W.
        if ((s.flags & rule->need) != rule->need || (s.flags & rule->forbid))
            return fail(err, at + 8, "section %.*s: flags 0x%llx", SV(name), (unsigned long long)s.flags);
        if (s.type == sht_init_array || s.type == sht_fini_array || s.type == sht_preinit_array || s.type == sht_group)
            return fail(err, at + 4, "section %.*s: type %u not allowed", SV(name), s.type);
    }
    // The section may be absent, but if it is there it must be empty.
    const u32 stack = obj.find(".note.GNU-stack");
    if (stack && obj.sections[stack].size != 0)
        return fail(err, obj.sections[stack].offset, "section .note.GNU-stack: not empty");
    return true;
}

// The length must stay below module_name_size, which leaves room for the terminating zero in a
// field of that size. An empty name fails, which is what catches doubled or leading commas in
// depends.
bool is_module_name(std::string_view n)
{
    if (n.empty() || n.size() >= module_name_size) return false;
    for (char c : n)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return false;
    return true;
}

// Keys in the order the form fixes.  The metadata a module's source gives
// comes first (aliases; license, authors and description, where the network
// modules put the license after the description; then each parameter's
// description and type), and the keys the finishing step adds close it.
bool check_modinfo(const object& obj, const std::vector<modinfo_entry>& info, const form_expect& expect,
                   std::string_view* name_out, error* err)
{
    // Cursor over the entries. Each step below consumes what it accepts, so a key out of place is
    // still under the cursor when a later step refuses it.
    size_t i = 0;
    const size_t n = info.size();
    auto key_is = [&](const char* k) { return i < n && info[i].key == k; };
    // Place to report: the current entry, or the start of .modinfo when the cursor has run off the
    // end.
    auto at = [&]() { return i < n ? info[i].offset : obj.sections[obj.find(".modinfo")].offset; };
    while (key_is("alias")) ++i;
    // The license is taken at one of two places, before the authors or after the description. If
    // both are present, the second is not consumed here and fails later as a key where "depends"
    // belongs.
    int license = 0, description = 0;
    if (key_is("license")) {
        ++license;
        ++i;
    }
    while (key_is("author")) ++i;
    if (key_is("description")) {
        ++description;
        ++i;
    }
    if (!license && key_is("license")) {
        ++license;
        ++i;
    }
    if (!license) return fail(err, at(), ".modinfo: license missing or out of order");
    if (!description) return fail(err, at(), ".modinfo: description missing or out of order");
    while (key_is("parm")) {
        const auto pv = info[i].value;
        // The part before the first colon is the parameter's name, and a colon at position 0 would
        // leave it empty.
        const auto colon = pv.find(':');
        if (colon == std::string_view::npos || colon == 0)
            return fail(err, info[i].offset, ".modinfo: parm \"%.*s\" has no name", SV(pv));
        ++i;
        if (!key_is("parmtype")) return fail(err, at(), ".modinfo: parm %.*s not followed by its parmtype", int(colon), pv.data());
        const auto tv = info[i].value;
        // The prefix includes the colon, so that one name cannot match the start of a longer one.
        // For "debug:Enable tracing" the prefix is "debug:", which "debug:int" has and
        // "debuglevel:int" does not.
        if (!tv.starts_with(pv.substr(0, colon + 1)))
            return fail(err, info[i].offset, ".modinfo: parmtype \"%.*s\" does not name parameter %.*s", SV(tv), int(colon), pv.data());
        ++i;
    }
    // The closing keys must appear once each and in this order. Since nothing may follow them,
    // they are the last five entries, which is why the errors below can use info[n - 5] for
    // depends, info[n - 3] for name and info[n - 1] for vermagic. Changing this list means
    // changing those indexes and the values[] subscripts too.
    constexpr const char* tail[] = {"depends", "intree", "name", "retpoline", "vermagic"};
    std::string_view values[5];
    for (int t = 0; t < 5; ++t) {
        if (!key_is(tail[t])) {
            if (i < n) return fail(err, info[i].offset, ".modinfo: key \"%.*s\" where \"%s\" belongs", SV(info[i].key), tail[t]);
            return fail(err, at(), ".modinfo: \"%s\" missing", tail[t]);
        }
        values[t] = info[i].value;
        ++i;
    }
    if (i != n) return fail(err, info[i].offset, ".modinfo: key \"%.*s\" after vermagic", SV(info[i].key));
    // Values are checked in a separate pass, once the order is known to hold. The license
    // comparison is exact, so "GPL v2" is refused.
    for (const auto& e : info) {
        if (e.key == "license" && e.value != "GPL") return fail(err, e.offset, ".modinfo: license \"%.*s\"", SV(e.value));
        if ((e.key == "intree" || e.key == "retpoline") && e.value != "Y")
            return fail(err, e.offset, ".modinfo: %.*s=\"%.*s\", want Y", SV(e.key), SV(e.value));
        if ((e.key == "description" || e.key == "author") && e.value.empty())
            return fail(err, e.offset, ".modinfo: empty %.*s", SV(e.key));
    }
    // depends: empty, or comma-separated module names.
    for (std::string_view d = values[0]; !d.empty();) {
        const auto comma = d.find(',');
        const auto one = d.substr(0, comma);
        if (!is_module_name(one)) return fail(err, info[n - 5].offset, ".modinfo: depends \"%.*s\" is not a list of module names", SV(values[0]));
        if (comma == std::string_view::npos) break;
        d.remove_prefix(comma + 1);
        if (d.empty()) return fail(err, info[n - 5].offset, ".modinfo: depends ends in a comma");
    }
    if (!is_module_name(values[2])) return fail(err, info[n - 3].offset, ".modinfo: name \"%.*s\" is not a module name", SV(values[2]));
    // An empty expected name or release means that the caller has no demand on it; the form of the
    // value is checked regardless.
    if (!expect.name.empty() && values[2] != expect.name)
        return fail(err, info[n - 3].offset, ".modinfo: name \"%.*s\", want \"%.*s\"", SV(values[2]), SV(expect.name));
    std::string_view release;
    if (!vermagic_release(values[4], &release))
        return fail(err, info[n - 1].offset, ".modinfo: vermagic \"%.*s\" is not \"<release> SMP preempt mod_unload \"", SV(values[4]));
    if (!expect.release.empty() && release != expect.release)
        return fail(err, info[n - 1].offset, ".modinfo: vermagic release %.*s, want %.*s", SV(release), SV(expect.release));
    *name_out = values[2];
    return true;
}

// Whether the symbol lies in one of the object's sections (not undefined,
// not absolute, not a reserved index).
bool defined_in_section(const object& obj, const sym& s)
{
    return s.shndx != shn_undef && s.shndx < obj.sections.size();
}

// Finds the first symbol of that name that is neither local nor undefined. Weak and absolute
// symbols count as defined, so callers that need a real section must test for it. The index is
// written only on success.
bool defined_global(const object& obj, std::string_view name, u32* index)
{
    for (u32 i = 1; i < obj.symbols.size(); ++i) {
        const auto& s = obj.symbols[i];
        if (obj.symbol_names[i] == name && sym_bind(s.info) != stb_local && s.shndx != shn_undef) {
            *index = i;
            return true;
        }
    }
    return false;
}

bool check_record(const object& obj, std::string_view name, error* err)
{
    const u32 idx = obj.find(module_record_section);
    if (!idx) return fail(err, obj.header.shoff, "module record: section .gnu.linkonce.this_module missing");
    const auto& s = obj.sections[idx];
    if (s.type != sht_progbits || s.size != sizeof(module) || s.addralign != alignof(module))
        return fail(err, obj.header.shoff + u64(idx) * sizeof(shdr), "module record: %llu bytes aligned to %llu, want 1344 aligned to 64",
                    (unsigned long long)s.size, (unsigned long long)s.addralign);
    u32 sym = 0;
    // The symbol must name the start of the section, since the record fills the whole of it.
    if (!defined_global(obj, "__this_module", &sym) || obj.symbols[sym].shndx != idx || obj.symbols[sym].value != 0)
        return fail(err, s.offset, "module record: __this_module does not name it");
    bytes b = obj.data(idx);
    const u64 name_at = offsetof(module, name);
    // Compares every byte. For the name "ab" the field must hold 'a', 'b' and then zeros up to its
    // end. The two pointer slots must be zero as well, because their targets are carried by the
    // relocations.
    for (u64 k = 0; k < sizeof(module); ++k) {
        const bool in_name = k >= name_at && k < name_at + name.size();
        const u8 want = in_name ? u8(name[k - name_at]) : 0;
        if (b[k] != want) return fail(err, s.offset + k, "module record: byte %llu is 0x%02x, want 0x%02x", (unsigned long long)k, b[k], want);
    }
    struct slot {
        u64 offset;
        const char* routine;
    };
    constexpr slot slots[] = {{offsetof(module, init), "init_module"}, {offsetof(module, exit), "cleanup_module"}};
    const auto relocs = obj.relocations(idx);
    // A relocation elsewhere would have the loader write into a field that the byte comparison
    // just found to be zero.
    for (const auto& r : relocs)
        if (r.offset != slots[0].offset && r.offset != slots[1].offset)
            return fail(err, s.offset + r.offset, "module record: relocation at byte %llu", (unsigned long long)r.offset);
    for (const auto& sl : slots) {
        u32 routine = 0;
        const bool has = defined_global(obj, sl.routine, &routine);
        elf64::rela r{};
        const bool rel = relocation_at(obj, idx, sl.offset, &r);
        // Definition and pointer must come together or both be missing. A routine without a
        // pointer would not be reached through the record, and a pointer without a definition has
        // no routine of this module behind it.
        if (has != rel)
            return fail(err, s.offset + sl.offset, "module record: %s %s but the record %s it", sl.routine,
                        has ? "is defined" : "is not defined", rel ? "points at" : "does not point at");
        if (!rel) continue;
        const auto t = resolve(obj, r);
        // The relocation must be a plain 64-bit address of that very symbol. A nonzero addend
        // would point past the routine's entry.
        if (rela_type(r.info) != u32(reloc::r_64) || t.symbol != routine || r.addend != 0)
            return fail(err, s.offset + sl.offset, "module record: pointer at byte %llu is not %s", (unsigned long long)sl.offset, sl.routine);
        // An absolute or out-of-range section index names no section of
        // the module, so it cannot be one of its routines.
        const auto& rs = obj.symbols[routine];
        if (sym_type(rs.info) != stt_func || !defined_in_section(obj, rs) || !(obj.sections[rs.shndx].flags & shf_execinstr))
            return fail(err, s.offset + sl.offset, "module record: %s is not a routine", sl.routine);
    }
    return true;
}

// The host reads and writes these records in place, as its own records.
bool record_aligned(const object& obj, u32 idx, u64 align, error* err)
{
    const auto& s = obj.sections[idx];
    if (s.addralign >= align) return true;
    return fail(err, obj.header.shoff + u64(idx) * sizeof(shdr) + 48, "section %.*s: aligned to %llu, its records need %llu",
                SV(obj.section_names[idx]), (unsigned long long)s.addralign, (unsigned long long)align);
}

// Checks each parameter record field by field: name, mod, ops, the scalar fields, then the
// argument. A module without parameters has no __param section, but one that is present must hold
// at least one record.
bool check_params(const object& obj, const std::vector<modinfo_entry>& info, error* err)
{
    const u32 idx = obj.find("__param");
    if (!idx) return true;
    const auto& s = obj.sections[idx];
    if (s.type != sht_progbits || s.size == 0 || s.size % sizeof(kernel_param) != 0)
        return fail(err, s.offset, "__param: %llu bytes is not a whole number of 40-byte records", (unsigned long long)s.size);
    if (!record_aligned(obj, idx, alignof(kernel_param), err)) return false;
    bytes b = obj.data(idx);
    for (u64 base = 0; base < s.size; base += sizeof(kernel_param)) {
        const u64 at = s.offset + base;
        // Accepts a pointer field only if a 64-bit relocation sits on it and its own bytes are
        // zero. The addend is held in the RELA entry, so bytes left in the field would be a
        // second, conflicting value. The relocation is handed back for the caller to resolve.
        auto pointer = [&](u64 field, elf64::rela* r, const char* what) {
            if (!relocation_at(obj, idx, base + field, r) || rela_type(r->info) != u32(reloc::r_64))
                return fail(err, at + field, "__param record at %llu: %s is not a relocated pointer", (unsigned long long)base, what);
            if (load<u64>(b, base + field) != 0)
                return fail(err, at + field, "__param record at %llu: %s has bytes besides its relocation", (unsigned long long)base, what);
            return true;
        };
        elf64::rela r{};
        if (!pointer(offsetof(kernel_param, name), &r, "name")) return false;
        const auto nt = resolve(obj, r);
        std::string_view pname;
        // A zero section means that the symbol is not in the module, so there would be no string
        // here to read.
        if (!nt.section || !section_string(obj, nt.section, nt.offset, &pname) || pname.empty())
            return fail(err, at, "__param record at %llu: name is not a string of the module", (unsigned long long)base);
        if (!pointer(offsetof(kernel_param, mod), &r, "mod")) return false;
        if (resolve(obj, r).name != "__this_module" || r.addend != 0)
            return fail(err, at + 8, "__param %.*s: mod is not __this_module", SV(pname));
        if (!pointer(offsetof(kernel_param, ops), &r, "ops")) return false;
        const auto ot = resolve(obj, r);
        // The test is reversed here: the target must have no section, as the operations belong to
        // the host and a module may not supply its own under that name.
        if (ot.section || ot.name != "param_ops_int" || r.addend != 0)
            return fail(err, at + 16, "__param %.*s: ops is not the host's param_ops_int", SV(pname));
        const auto k = load<kernel_param>(b, base);
        if (k.level != -1) return fail(err, at + 26, "__param %.*s: level %d, want -1", SV(pname), k.level);
        if (k.flags != 0) return fail(err, at + 27, "__param %.*s: flags %u, want 0", SV(pname), k.flags);
        if (k.reserved != 0) return fail(err, at + 28, "__param %.*s: padding not zero", SV(pname));
        if (!pointer(offsetof(kernel_param, arg), &r, "argument")) return false;
        const auto at_arg = resolve(obj, r);
        // The offset is compared with the size first so that the unsigned subtraction cannot wrap.
        // In a 16-byte section offset 12 leaves 4 bytes and passes, while 13 leaves 3 and fails.
        if (!at_arg.section || !(obj.sections[at_arg.section].flags & shf_write) || at_arg.offset > obj.sections[at_arg.section].size ||
            obj.sections[at_arg.section].size - at_arg.offset < 4)
            return fail(err, at + 32, "__param %.*s: argument is not a writable int of the module", SV(pname));
        // Ties the record to .modinfo. For "debug" the entry must be 5 + 4 characters long, start
        // with "debug" and end in ":int".
        bool typed = false;
        for (const auto& e : info)
            if (e.key == "parmtype" && e.value.size() == pname.size() + 4 && e.value.starts_with(pname) &&
                e.value.substr(pname.size()) == ":int")
                typed = true;
        if (!typed) return fail(err, at, "__param %.*s: no \"parmtype=%.*s:int\" in .modinfo", SV(pname), SV(pname));
    }
    return true;
}

// One row of __ksymtab: its byte offset within the section and its exported name. The name is a
// view and owns no characters, so it must not outlive the bytes it points into.
struct export_entry {
    u64 base;
    std::string_view name;
};

// Reads and checks the table but does not demand sorted order, so that sort_exports can use it on
// a table not yet sorted. No exports means that both sections are absent, which succeeds with an
// empty list.
bool read_exports(const object& obj, std::vector<export_entry>* out, error* err)
{
    out->clear();
    const u32 idx = obj.find("__ksymtab");
    const u32 sidx = obj.find("__ksymtab_strings");
    if (!idx) {
        if (sidx) return fail(err, obj.sections[sidx].offset, "__ksymtab_strings without __ksymtab");
        return true;
    }
    const auto& s = obj.sections[idx];
    if (!sidx) return fail(err, s.offset, "__ksymtab without __ksymtab_strings");
    if (s.type != sht_progbits || s.size == 0 || s.size % sizeof(kernel_symbol) != 0)
        return fail(err, s.offset, "__ksymtab: %llu bytes is not a whole number of 12-byte entries", (unsigned long long)s.size);
    if (!record_aligned(obj, idx, alignof(kernel_symbol), err)) return false;
    // The total is compared here and each field is looked up below. For 24 bytes there are 2
    // entries and so 6 relocations; a seventh would be one that the loop does not account for.
    if (obj.relocations(idx).size() != s.size / sizeof(kernel_symbol) * 3)
        return fail(err, s.offset, "__ksymtab: relocations other than one per field");
    bytes b = obj.data(idx);
    for (u64 base = 0; base < s.size; base += sizeof(kernel_symbol)) {
        // The three 4-byte fields are value, name and namespace, in that order. The name is
        // resolved first because the other two are checked against it.
        elf64::rela r[3];
        for (int f = 0; f < 3; ++f) {
            if (!relocation_at(obj, idx, base + 4 * f, &r[f]) || rela_type(r[f].info) != u32(reloc::pc32))
                return fail(err, s.offset + base + 4 * f, "__ksymtab entry at %llu: field %d is not a PC32 relocation", (unsigned long long)base, f);
            if (load<u32>(b, base + 4 * f) != 0)
                return fail(err, s.offset + base + 4 * f, "__ksymtab entry at %llu: field %d has bytes besides its relocation", (unsigned long long)base, f);
        }
        const auto nt = resolve(obj, r[1]);
        std::string_view name, ns;
        if (nt.section != sidx || !section_string(obj, sidx, nt.offset, &name) || name.empty())
            return fail(err, s.offset + base + 4, "__ksymtab entry at %llu: name is not in __ksymtab_strings", (unsigned long long)base);
        const auto st = resolve(obj, r[2]);
        // For the name "foo" at offset 10 its zero byte is at 13, so the namespace must point at
        // 14 and find an empty string there.
        if (st.section != sidx || st.offset != nt.offset + name.size() + 1 || !section_string(obj, sidx, st.offset, &ns) || !ns.empty())
            return fail(err, s.offset + base + 8, "__ksymtab %.*s: namespace is not the empty string after the name", SV(name));
        const auto vt = resolve(obj, r[0]);
        // The value must resolve to a symbol defined in this module, with the same name as the
        // entry and no offset from its start.
        if (!vt.section || vt.name != name || r[0].addend != 0)
            return fail(err, s.offset + base, "__ksymtab %.*s: value is not the module's own %.*s", SV(name), SV(name));
        out->push_back({base, name});
    }
    return true;
}

bool check_exports(const object& obj, error* err)
{
    std::vector<export_entry> entries;
    if (!read_exports(obj, &entries, err)) return false;
    if (entries.empty()) return true;
    const u32 sidx = obj.find("__ksymtab_strings");
    const auto& ss = obj.sections[sidx];
    // The comparison is strict, so an export listed twice fails here along with one out of order.
    for (size_t i = 1; i < entries.size(); ++i)
        if (!(entries[i - 1].name < entries[i].name))
            return fail(err, obj.sections[obj.find("__ksymtab")].offset + entries[i].base,
                        "__ksymtab: %.*s after %.*s, entries not sorted by name", SV(entries[i].name), SV(entries[i - 1].name));
    // The strings are exactly the exported names, each with its empty
    // namespace string, nothing else.
    bytes b = obj.data(sidx);
    // Walks the strings pair by pair. "foo" takes 5 bytes: three letters, its zero and the zero of
    // the empty namespace.
    u64 pos = 0;
    size_t count = 0;
    while (pos < b.size()) {
        std::string_view nm, ns;
        if (!section_string(obj, sidx, pos, &nm) || nm.empty() || !section_string(obj, sidx, pos + nm.size() + 1, &ns) || !ns.empty())
            return fail(err, ss.offset + pos, "__ksymtab_strings: not a name followed by an empty string");
        bool listed = false;
        for (const auto& e : entries) listed |= e.name == nm;
        if (!listed) return fail(err, ss.offset + pos, "__ksymtab_strings: %.*s is not exported", SV(nm));
        pos += nm.size() + 2;
        ++count;
    }
    // Every string found is an export, but the numbers can still differ. A string stored twice
    // gives too many names; an entry "oo" that points into the tail of "foo" gives too few.
    if (count != entries.size()) return fail(err, ss.offset, "__ksymtab_strings: %zu names for %zu exports", count, entries.size());
    return true;
}

// The section is optional, but if present it must be a non-empty list of 8-byte pointers, each
// relocated to something in the module itself.
bool check_suites(const object& obj, error* err)
{
    const u32 idx = obj.find(module_suites_section);
    if (!idx) return true;
    const auto& s = obj.sections[idx];
    if (s.type != sht_progbits || s.size == 0 || s.size % 8 != 0)
        return fail(err, s.offset, ".kunit_test_suites: %llu bytes is not a list of pointers", (unsigned long long)s.size);
    if (!record_aligned(obj, idx, alignof(void*), err)) return false;
    for (u64 k = 0; k < s.size; k += 8) {
        elf64::rela r{};
        if (!relocation_at(obj, idx, k, &r) || rela_type(r.info) != u32(reloc::r_64) || !resolve(obj, r).section)
            return fail(err, s.offset + k, ".kunit_test_suites: entry %llu does not point into the module", (unsigned long long)(k / 8));
    }
    return true;
}

bool check_imports(const object& obj, error* err)
{
    const u64 symoff = obj.sections[obj.symtab].offset;
    // Starts at 1 because symbol 0 is the null symbol of ELF. It is undefined and nameless, and
    // would fail the first test.
    for (u32 i = 1; i < obj.symbols.size(); ++i) {
        const auto& s = obj.symbols[i];
        if (s.shndx != shn_undef) continue;
        const auto nm = obj.symbol_names[i];
        if (nm.empty()) return fail(err, symoff + i * sizeof(sym), "symbol %u: undefined without a name", i);
        if (forbidden_import(nm)) return fail(err, symoff + i * sizeof(sym), "symbol %.*s: a module may not import it", SV(nm));
        if (sym_bind(s.info) == stb_local) return fail(err, symoff + i * sizeof(sym), "symbol %.*s: undefined local", SV(nm));
    }
    return true;
}

}  // namespace

// The order matters: parse_modinfo fills the entries that check_modinfo and check_params read, and
// check_modinfo supplies the name that check_record compares. Evaluation stops at the first
// failure, so err describes that one.
bool check_form(const object& obj, const form_expect& expect, error* err)
{
    std::vector<modinfo_entry> info;
    std::string_view name;
    return check_sections(obj, err) && parse_modinfo(obj, &info, err) && check_modinfo(obj, info, expect, &name, err) &&
           check_record(obj, name, err) && check_params(obj, info, err) && check_exports(obj, err) &&
           check_suites(obj, err) && check_imports(obj, err);
}

// Lists the names in table order, sorted or not. On failure the caller's list is left as it was.
bool export_names(const object& obj, std::vector<std::string_view>* names, error* err)
{
    std::vector<export_entry> entries;
    if (!read_exports(obj, &entries, err)) return false;
    names->clear();
    for (const auto& e : entries) names->push_back(e.name);
    return true;
}

// Puts the __ksymtab entries in name order, writing into file at the offsets obj gives, so obj
// must describe those same bytes. Entries and their relocations move together; the strings stay
// where they are, and the section sizes do not change.
bool sort_exports(std::vector<u8>& file, const object& obj, error* err)
{
    std::vector<export_entry> entries;
    if (!read_exports(obj, &entries, err)) return false;
    if (entries.size() < 2) return true;
    std::vector<export_entry> sorted = entries;
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    // Equal names are neighbours after sorting. They are refused before anything is written, so
    // file is unchanged on this failure.
    for (size_t i = 1; i < sorted.size(); ++i)
        if (sorted[i].name == sorted[i - 1].name) return fail(err, obj.sections[obj.find("__ksymtab")].offset, "__ksymtab: %.*s exported twice", SV(sorted[i].name));
    const u32 idx = obj.find("__ksymtab");
    const u32 ridx = obj.rela_for(idx);
    const auto& s = obj.sections[idx];
    const auto& rs = obj.sections[ridx];
    // Old entry base -> new entry base.
    std::vector<u64> moved_to(entries.size());
    // The new order is built aside, because copying within the table would overwrite entries not
    // yet moved.
    std::vector<u8> contents(s.size);
    // If "b" is at 0 and "a" at 12, then "a" goes to 0 and "b" to 12, so moved_to becomes {12, 0},
    // indexed by old position.
    for (size_t to = 0; to < sorted.size(); ++to) {
        const u64 from = sorted[to].base;
        moved_to[from / sizeof(kernel_symbol)] = to * sizeof(kernel_symbol);
        std::memcpy(contents.data() + to * sizeof(kernel_symbol), file.data() + s.offset + from, sizeof(kernel_symbol));
    }
    std::memcpy(file.data() + s.offset, contents.data(), s.size);
    std::vector<elf64::rela> relocs = obj.relocations(idx);
    // The quotient picks the entry and the remainder keeps the field. In the example above, the
    // relocation at 16 is field 4 of old entry 1 and moves to 0 + 4. Its addend stays as it is,
    // since a PC32 relocation subtracts the field's own address when it is applied.
    for (auto& r : relocs) r.offset = moved_to[r.offset / sizeof(kernel_symbol)] + r.offset % sizeof(kernel_symbol);
    // Brings the relocations back into ascending offset order. Their number is unchanged, so they
    // fit the old space exactly.
    std::sort(relocs.begin(), relocs.end(), [](const auto& a, const auto& b) { return a.offset < b.offset; });
    std::memcpy(file.data() + rs.offset, relocs.data(), relocs.size() * sizeof(elf64::rela));
    return true;
}

}  // namespace modfile
