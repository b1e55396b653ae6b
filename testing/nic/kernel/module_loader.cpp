/*
 * Turns a module file into runnable code in a static arena. load_module cuts off the signature
 * block, checks the headers, places and copies the allocated sections, applies the relocations and
 * only then reads the init pointer and the export table. The result is also kept in `loaded`,
 * where lookup finds exports for later modules, so a module must be loaded after those it imports
 * from. Running init is left to the caller.
 */
#include "module_loader.h"

#include "extractor/text.h"
#include "machine.h"
#include "tavik/module/elf64.h"
#include "tavik/module/layout.h"
#include "tavik/module/module.h"

namespace {

using namespace elf64;

// The page alignment makes an offset aligned to up to 4096 an equally aligned address.
alignas(4096) u8 arena[1 << 20];
u64 arena_used;
loaded_kernel_module loaded[4];
int loaded_count;

// Subtracts instead of adding because at + len could wrap: 0xFFFFFFFFFFFFFFF0 plus 0x20 would look
// like 0x10.
bool fits(u64 at, u64 len, u64 size) { return at <= size && len <= size - at; }

// Answers null unless the terminating zero lies inside the table, so callers can use the result as
// a C string without running past the section.
const char* string_at(const u8* file, const shdr& table, u64 offset)
{
    if (offset >= table.size) return nullptr;
    const char* s = reinterpret_cast<const char*>(file + table.offset + offset);
    for (u64 i = offset; i < table.size; i++)
        if (file[table.offset + i] == 0) return s;
    return nullptr;
}

bool same(const char* a, const char* b) { return strcmp(a, b) == 0; }

const void* lookup(const char* name, const kernel_symbol_entry* services, u64 count)
{
    // The kernel's services come first, so they win over a module's export of the same name; among
    // modules the one loaded earliest wins.
    for (u64 i = 0; i < count; i++)
        if (same(services[i].name, name)) return services[i].address;
    for (int m = 0; m < loaded_count; m++)
        for (u64 k = 0; k < loaded[m].exports; k++) {
            const auto* e = reinterpret_cast<const kernel_symbol*>(loaded[m].ksymtab) + k;
            // Both offsets are relative to the field that holds them, not to the table's start,
            // and are right only once the exporting module has been relocated.
            const char* ename = reinterpret_cast<const char*>(&e->name_offset) + e->name_offset;
            if (same(ename, name)) return reinterpret_cast<const u8*>(&e->value_offset) + e->value_offset;
        }
    return nullptr;
}

// The object without its signature block, or 0.
u64 object_size(const u8* file, u64 size)
{
    // Works back from the end of the file: marker, descriptor, signature, then the object. The
    // length is stored big-endian, so the bytes 00 00 02 00 mean 512.
    const u64 tail = sizeof(module_signature) + module_sig_marker_len;
    if (size < tail || memcmp(file + size - module_sig_marker_len, module_sig_marker, module_sig_marker_len) != 0) return 0;
    module_signature d;
    memcpy(&d, file + size - tail, sizeof d);
    const u64 sig = __builtin_bswap32(d.sig_len);
    return sig < size - tail ? size - tail - sig : 0;
}

}  // namespace

bool load_module(const char* name, const u8* file, u64 size, const kernel_symbol_entry* services, u64 service_count,
                 loaded_kernel_module* out)
{
    const u64 osize = object_size(file, size);
    ehdr eh;
    if (osize < sizeof eh) {
        print("NICTEST: %s: no signed module object\n", name);
        return false;
    }
    memcpy(&eh, file, sizeof eh);
    // The limit of 256 sections matches the fixed arrays below, and shstrndx is checked here
    // because it later indexes them.
    if (memcmp(eh.ident, ident_magic, 4) != 0 || eh.type != type_rel || eh.shentsize != sizeof(shdr) || eh.shnum == 0 ||
        eh.shnum > 256 || !fits(eh.shoff, u64(eh.shnum) * sizeof(shdr), osize) || eh.shstrndx >= eh.shnum) {
        print("NICTEST: %s: not a relocatable x86-64 object\n", name);
        return false;
    }
    shdr sh[256];
    for (u32 i = 0; i < eh.shnum; i++) memcpy(&sh[i], file + eh.shoff + u64(i) * sizeof(shdr), sizeof(shdr));
    // The same layout rule as the module host's, in what is left of the
    // arena; nothing is written until every section has its place.
    u64 address[256] = {};
    // A working copy: a module that does not fit leaves arena_used as it was.
    u64 used = arena_used;
    u32 symtab = 0;
    for (u32 i = 1; i < eh.shnum; i++) {
        // A nobits section takes no bytes in the file, so its offset and size are not held against
        // the file's length.
        if (sh[i].type != sht_nobits && !fits(sh[i].offset, sh[i].size, osize)) {
            print("NICTEST: %s: section %u outside the file\n", name, i);
            return false;
        }
        if (sh[i].type == sht_symtab) symtab = i;
        if (!(sh[i].flags & shf_alloc)) continue;
        u64 at = 0;
        if (!module_layout::place(&used, sh[i].size, sh[i].addralign, sizeof arena, &at)) {
            print("NICTEST: %s: section %u of 0x%llx bytes aligned to %llu does not fit the arena\n", name, i,
                  (unsigned long long)sh[i].size, (unsigned long long)sh[i].addralign);
            return false;
        }
        // A nonzero address marks a section as placed; the later loops rely on zero meaning it is
        // not in memory.
        address[i] = reinterpret_cast<u64>(arena + at);
    }
    for (u32 i = 1; i < eh.shnum; i++) {
        if (!address[i]) continue;
        u8* to = reinterpret_cast<u8*>(address[i]);
        if (sh[i].type == sht_nobits)
            memset(to, 0, sh[i].size);
        else
            memcpy(to, file + sh[i].offset, sh[i].size);
    }
    arena_used = used;
    if (!symtab || sh[symtab].link >= eh.shnum) {
        print("NICTEST: %s: no symbol table\n", name);
        return false;
    }
    const shdr& strtab = sh[sh[symtab].link];
    const u64 nsyms = sh[symtab].size / sizeof(sym);

    // Relocations of the placed sections.
    for (u32 r = 1; r < eh.shnum; r++) {
        // The info field names the section to be patched. Relocations for sections that were not
        // placed, such as debug data, are skipped.
        if (sh[r].type != sht_rela || sh[r].info >= eh.shnum || !address[sh[r].info]) continue;
        const shdr& target = sh[sh[r].info];
        for (u64 k = 0; k + sizeof(rela) <= sh[r].size; k += sizeof(rela)) {
            rela rl;
            memcpy(&rl, file + sh[r].offset + k, sizeof rl);
            const u32 si = rela_sym(rl.info);
            const u32 type = rela_type(rl.info);
            // Types not handled below count as 4 bytes here and are refused in the switch, before
            // anything is written.
            const u64 width = type == u32(reloc::r_64) || type == u32(reloc::pc64) ? 8 : 4;
            if (si >= nsyms || !fits(rl.offset, width, target.size)) {
                print("NICTEST: %s: relocation %llu out of range\n", name, (unsigned long long)k);
                return false;
            }
            sym s;
            memcpy(&s, file + sh[symtab].offset + si * sizeof(sym), sizeof s);
            u64 S;
            if (s.shndx == shn_undef) {
                const char* sname = string_at(file, strtab, s.name);
                const void* a = sname ? lookup(sname, services, service_count) : nullptr;
                if (!a) {
                    print("NICTEST: %s: import %s not provided\n", name, sname ? sname : "(bad name)");
                    return false;
                }
                S = reinterpret_cast<u64>(a);
            } else if (s.shndx == shn_abs) {
                S = s.value;
            } else if (s.shndx < eh.shnum && address[s.shndx]) {
                // In a relocatable object a symbol's value is an offset into its section, so the
                // section's address is added.
                S = address[s.shndx] + s.value;
            } else {
                print("NICTEST: %s: relocation against a section not placed\n", name);
                return false;
            }
            // The section runs where it was copied, so P is both the address to write to and the
            // base for relative distances.
            const u64 P = address[sh[r].info] + rl.offset;
            const u64 v = S + u64(rl.addend);
            u8* where = reinterpret_cast<u8*>(P);
            switch (reloc(type)) {
            case reloc::r_64: memcpy(where, &v, 8); break;
            case reloc::pc64: {
                const u64 d = v - P;
                memcpy(where, &d, 8);
                break;
            }
            case reloc::pc32:
            case reloc::plt32:
            case reloc::r_32s: {
                // The two relative types store the distance from P, r_32s the value itself. With S
                // 0x101000, addend -4 and P 0x100010 the distance is 0xFEC. plt32 is treated as
                // pc32, since calls go straight to the target without a linkage table.
                const s64 d = type == u32(reloc::r_32s) ? s64(v) : s64(v - P);
                if (d < -0x80000000ll || d > 0x7FFFFFFFll) {
                    print("NICTEST: %s: relocation at 0x%llx out of reach\n", name, (unsigned long long)P);
                    return false;
                }
                const s32 w = s32(d);
                memcpy(where, &w, 4);
                break;
            }
            default:
                print("NICTEST: %s: relocation type %u\n", name, type);
                return false;
            }
        }
    }

    loaded_kernel_module m{name, nullptr, nullptr, 0};
    for (u32 i = 1; i < eh.shnum; i++) {
        const char* sname = string_at(file, sh[eh.shstrndx], sh[i].name);
        if (!sname || !address[i]) continue;
        // The record's init pointer is itself filled in by a relocation, so it can be read only
        // after the loop above.
        if (same(sname, module_record_section)) m.init = reinterpret_cast<const module*>(address[i])->init;
        if (same(sname, "__ksymtab")) {
            m.ksymtab = reinterpret_cast<const u8*>(address[i]);
            m.exports = sh[i].size / sizeof(kernel_symbol);
        }
    }
    // Recorded last, so lookup never sees a module whose relocations failed. A module beyond the
    // fourth is still returned to the caller, but its exports cannot be found by others.
    if (loaded_count < 4) loaded[loaded_count++] = m;
    *out = m;
    return true;
}
