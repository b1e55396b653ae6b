// libFuzzer entry for everything the module host and the finishing tool read
// from a module file before any signature is trusted: the signature block,
// the SignedData outline, the ELF form and the module form; then, for a file
// that passes them, what the host does before the module runs: placement,
// relocation, the module record, suites, exports and parameter records.
// Nothing of the module runs: imports point at a page of their own, and
// each parameter's int is written where the host's setter would write it.
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "host.h"
#include "modfile.h"

namespace {

// Imports resolve here: below 2 GiB like the host's own services, so that
// 32-bit references to them reach, and never executed.
u64 import_page()
{
    static void* page = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    if (page == MAP_FAILED) __builtin_trap();
    return reinterpret_cast<u64>(page);
}

// Everything the host touches after placement must lie in the arena.
void expect_in_arena(const modhost::loaded_module& m, const void* p, u64 len)
{
    const u64 a = reinterpret_cast<u64>(p), base = reinterpret_cast<u64>(m.arena);
    if (a < base || a - base > m.arena_size || len > m.arena_size - (a - base)) __builtin_trap();
}

void expect_string_in_arena(const modhost::loaded_module& m, const char* s)
{
    expect_in_arena(m, s, 1);
    const u64 left = m.arena_size - u64(reinterpret_cast<const u8*>(s) - m.arena);
    if (!std::memchr(s, 0, left)) __builtin_trap();
}

// `file` passed the form check.
void place_and_touch(modfile::bytes file)
{
    modhost::loaded_module m;
    m.file.assign(file.begin(), file.end());
    // The object's views must point into the copy the module keeps.
    if (!modfile::parse_object(m.file, &m.object, nullptr)) __builtin_trap();
    const auto& obj = m.object;
    std::vector<u64> imports(obj.symbols.size(), 0);
    for (u32 i = 1; i < obj.symbols.size(); ++i)
        if (obj.symbols[i].shndx == elf64::shn_undef) imports[i] = import_page();
    std::string error;
    if (!modhost::place(&m, imports, &error)) {
        if (m.arena) __builtin_trap();  // a refusal leaves nothing mapped
        return;
    }
    for (auto* suite : m.suites) expect_in_arena(m, suite, sizeof *suite);
    if (const u32 ks = obj.find("__ksymtab")) {
        const u64 n = obj.sections[ks].size / sizeof(kernel_symbol);
        for (u64 k = 0; k < n; ++k) {
            const auto* e = reinterpret_cast<const kernel_symbol*>(m.section_address[ks]) + k;
            expect_string_in_arena(m, reinterpret_cast<const char*>(&e->name_offset) + e->name_offset);
        }
    }
    for (auto* p : m.params) {
        expect_string_in_arena(m, p->name);
        expect_in_arena(m, p->arg, sizeof(int));
        const int value = 1;
        std::memcpy(p->arg, &value, sizeof value);
    }
    modhost::release(&m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    modfile::bytes file(data, size);
    modfile::signed_parts parts;
    if (modfile::split_signed(file, &parts, nullptr)) {
        std::string why;
        modhost::check_signed_data_outline(parts.der, &why);
        file = parts.object;
    }
    modfile::object obj;
    if (!modfile::parse_object(file, &obj, nullptr)) return 0;
    modfile::error e;
    const bool form = modfile::check_form(obj, {}, &e);
    std::vector<modfile::modinfo_entry> info;
    modfile::parse_modinfo(obj, &info, nullptr);
    std::vector<std::string_view> names;
    modfile::export_names(obj, &names, nullptr);
    for (u32 i = 1; i < obj.sections.size(); ++i) obj.relocations(i);
    if (form) place_and_touch(file);
    return 0;
}
