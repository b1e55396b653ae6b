// Placing a checked module object in memory: the allocated sections in one
// arena below 2 GiB, every symbol given its address, the relocations
// applied with their overflow checks, and the module record, suites and
// parameters found in the relocated sections.  Runs nothing of the module.
#include <sys/mman.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "host.h"
#include "tavik/module/layout.h"

namespace modhost {

// Prefixes a message with the file offset it concerns: 0x40 and "bad" give "offset 0x40: bad".
std::string at_offset(u64 offset, const std::string& what)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "offset 0x%llx: ", (unsigned long long)offset);
    return buf + what;
}

namespace {

// Whether [a, a + len) lies inside the arena.  `a` comes from a relocated
// field, any 64-bit value: no sum may wrap.
bool in_arena(const loaded_module& m, u64 a, u64 len)
{
    // The order of the tests matters: the first keeps `a - base` from wrapping, the second keeps
    // the last subtraction from wrapping. With an arena of 0x1000 bytes and `a` at base + 0xff0,
    // 0x10 bytes remain, so a `len` of 0x20 is refused.
    const u64 base = reinterpret_cast<u64>(m.arena);
    return a >= base && a - base <= m.arena_size && len <= m.arena_size - (a - base);
}

}  // namespace

// Harmless on a module without an arena, and so on a second call. Pointers into the arena that the
// module holds, such as `init`, `suites` and `params`, are not cleared and must not be used
// afterwards.
void release(loaded_module* m)
{
    if (m->arena) munmap(m->arena, m->arena_size);
    m->arena = nullptr;
    m->arena_size = 0;
}

// `import_address` is indexed by symbol number and read only for undefined symbols. On failure the
// result is false, `*error` says why, and no arena stays mapped.
bool place(loaded_module* out, const std::vector<u64>& import_address, std::string* error)
{
    loaded_module& m = *out;
    const auto& obj = m.object;

    // Every allocated section in one arena mapped below 2 GiB, so that
    // 32-bit relative and sign-extended references reach the host.
    std::vector<u64> offset(obj.sections.size(), 0);
    u64 size = 0;
    // Entry 0 of an ELF section table is the reserved null section, so indices start at 1 and 0
    // can stand for "none".
    for (u32 i = 1; i < obj.sections.size(); ++i) {
        const auto& sh = obj.sections[i];
        if (!(sh.flags & elf64::shf_alloc)) continue;
        // Nothing is mapped yet, so a plain return is enough here. The 32 in the reported offset
        // leads to the size field within the section header.
        if (!module_layout::place(&size, sh.size, sh.addralign, module_layout::size_limit, &offset[i])) {
            char buf[160];
            std::snprintf(buf, sizeof buf, "section %.*s: size 0x%llx does not fit the module arena of 0x%llx bytes",
                          int(obj.section_names[i].size()), obj.section_names[i].data(), (unsigned long long)sh.size,
                          (unsigned long long)module_layout::size_limit);
            *error = at_offset(obj.header.shoff + u64(i) * sizeof(elf64::shdr) + 32, buf);
            return false;
        }
    }
    const u64 page = 4096;
    // Rounded up to whole pages: 4097 bytes become 8192. A module with nothing to load still gets
    // one page, because mmap refuses a length of zero.
    m.arena_size = size == 0 ? page : (size + page - 1) / page * page;
    // Code and data share this one mapping, and the relocations are written into it afterwards,
    // hence all three permissions.
    void* arena = mmap(nullptr, m.arena_size, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    if (arena == MAP_FAILED) {
        m.arena_size = 0;
        *error = std::string("cannot map the module below 2 GiB: ") + std::strerror(errno);
        return false;
    }
    m.arena = static_cast<u8*>(arena);
    // An address of 0 marks a section that is not loaded; the symbol and relocation steps below
    // test for it.
    m.section_address.assign(obj.sections.size(), 0);
    for (u32 i = 1; i < obj.sections.size(); ++i) {
        const auto& sh = obj.sections[i];
        if (!(sh.flags & elf64::shf_alloc)) continue;
        m.section_address[i] = reinterpret_cast<u64>(m.arena + offset[i]);
        // Sections without contents stay as the fresh mapping left them: zero.
        if (sh.type != elf64::sht_nobits) std::memcpy(m.arena + offset[i], m.file.data() + sh.offset, sh.size);
    }
    // From here on the arena exists, so each failure has to go through this to unmap it.
    auto undo = [&](const std::string& why) {
        *error = why;
        release(&m);
        return false;
    };
    std::vector<u64> symbol_address(obj.symbols.size(), 0);
    for (u32 i = 1; i < obj.symbols.size(); ++i) {
        const auto& sy = obj.symbols[i];
        if (sy.shndx == elf64::shn_undef) {
            symbol_address[i] = i < import_address.size() ? import_address[i] : 0;
        } else if (sy.shndx == elf64::shn_abs) {
            // An absolute symbol is a plain number and does not move with the arena.
            symbol_address[i] = sy.value;
        } else {
            // The value is an offset into the section: 0x20 in a section placed at 0x40001000
            // gives 0x40001020.
            symbol_address[i] = m.section_address[sy.shndx] ? m.section_address[sy.shndx] + sy.value : 0;
        }
    }

    // Relocations of the placed sections, each checked for overflow.
    for (u32 t = 1; t < obj.sections.size(); ++t) {
        // Relocations of sections left out of the arena have no place to be written to.
        if (!m.section_address[t]) continue;
        const u32 rsec = obj.rela_for(t);
        if (!rsec) continue;
        const u64 rbase = obj.sections[rsec].offset;
        const auto relocs = obj.relocations(t);
        for (size_t k = 0; k < relocs.size(); ++k) {
            const auto& r = relocs[k];
            // File offset of the entry itself, for messages. An entry takes 24 bytes, so the one
            // with `k` = 2 starts 48 bytes into its section.
            const u64 roff = rbase + k * sizeof(elf64::rela);
            const u32 symi = elf64::rela_sym(r.info);
            const auto& sy = obj.symbols[symi];
            // Without this test the symbol's address of 0 would be patched in silently.
            if (sy.shndx != elf64::shn_undef && sy.shndx != elf64::shn_abs && !m.section_address[sy.shndx])
                return undo(at_offset(roff, "relocation against " + std::string(obj.symbol_names[symi]) + " in a section that is not loaded"));
            const u64 S = symbol_address[symi];
            const u64 P = m.section_address[t] + r.offset;
            // The addend is signed; as u64 a negative one still works, since the sums wrap modulo
            // 2^64.
            const u64 A = u64(r.addend);
            u8* where = reinterpret_cast<u8*>(P);
            const u32 type = elf64::rela_type(r.info);
            switch (static_cast<elf64::reloc>(type)) {
            case elf64::reloc::r_64: {
                const u64 v = S + A;
                // Copied bytewise because the place need not be aligned.
                std::memcpy(where, &v, 8);
                break;
            }
            case elf64::reloc::pc64: {
                const u64 v = S + A - P;
                std::memcpy(where, &v, 8);
                break;
            }
            case elf64::reloc::pc32:
            // Handled like pc32: no jump table is built, so the target itself must be within
            // reach.
            case elf64::reloc::plt32: {
                // With S = 0x40002000, A = -4 and P = 0x40001000 the stored value is 0xffc. A call
                // counts from the end of its 4-byte field, which the -4 makes up for.
                const s64 v = s64(S + A - P);
                if (v < INT32_MIN || v > INT32_MAX)
                    return undo(at_offset(roff, "relocation overflow: 32-bit relative reference to " + std::string(obj.symbol_names[symi]) + " out of reach"));
                const s32 w = s32(v);
                std::memcpy(where, &w, 4);
                break;
            }
            case elf64::reloc::r_32s: {
                const s64 v = s64(S + A);
                // The processor widens the field with its sign, so the address must survive that:
                // 0x7fffffff is accepted, 0x80000000 is not.
                if (v < INT32_MIN || v > INT32_MAX)
                    return undo(at_offset(roff, "relocation overflow: sign-extended 32-bit address of " + std::string(obj.symbol_names[symi]) + " out of range"));
                const s32 w = s32(v);
                std::memcpy(where, &w, 4);
                break;
            }
            default:
                return undo(at_offset(roff, "relocation type " + std::to_string(type) + " not supported"));
            }
        }
    }

    // The module record, its suites and its parameters, now relocated.
    const u32 rec = obj.find(module_record_section);
    const auto* record = reinterpret_cast<const module*>(m.section_address[rec]);
    m.init = record->init;
    m.exit = record->exit;
    if (const u32 su = obj.find(module_suites_section)) {
        // The section is an array of 8-byte pointers to suite records.
        const u64 n = obj.sections[su].size / 8;
        for (u64 k = 0; k < n; ++k) {
            u64 a;
            std::memcpy(&a, reinterpret_cast<const u8*>(m.section_address[su]) + k * 8, 8);
            // The pointer is checked before anything is read through it. A null entry is refused
            // too, as it lies below the arena.
            if (!in_arena(m, a, sizeof(kunit_suite)))
                return undo(at_offset(obj.sections[su].offset + k * 8, ".kunit_test_suites: suite record outside the module"));
            // The framework reads and writes the record in place.
            if (a % alignof(kunit_suite) != 0)
                return undo(at_offset(obj.sections[su].offset + k * 8, ".kunit_test_suites: suite record not aligned"));
            auto* suite = reinterpret_cast<kunit_suite*>(a);
            // Later readers may treat the name as a C string, so its end must lie within the
            // array.
            if (!memchr(suite->name, 0, sizeof suite->name))
                return undo(at_offset(obj.sections[su].offset + k * 8, ".kunit_test_suites: suite name not terminated"));
            m.suites.push_back(suite);
        }
    }
    if (const u32 pa = obj.find("__param")) {
        const u64 n = obj.sections[pa].size / sizeof(kernel_param);
        // These records are used where they lie, so the pointers last only as long as the arena.
        for (u64 k = 0; k < n; ++k) m.params.push_back(reinterpret_cast<kernel_param*>(m.section_address[pa]) + k);
    }
    return true;
}

}  // namespace modhost
