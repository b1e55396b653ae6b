/*
 * Turns the bytes of a relocatable x86-64 ELF module into a checked object that can be queried,
 * and splits off or builds the signature block behind it. parse_object proves bounds in stages,
 * later stages relying on earlier ones, and the accessors, resolve and parse_modinfo then index
 * its result on the strength of those checks. A signed file must go through split_signed first,
 * because parse_object accepts no bytes after the section table. Names and contents are views, so
 * the caller's buffer must stay alive and unmoved while they are used.
 */
#include "modfile.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace modfile {

// Text past 319 characters is cut, so a long name from the input shortens the message instead of
// overrunning the buffer. A null err drops the details and still answers false; cmd_sign uses that
// to probe for an existing signature.
bool fail(error* err, u64 offset, const char* fmt, ...)
{
    char text[320];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (err) {
        err->message = text;
        err->offset = offset;
    }
    return false;
}

namespace {

// Bounds the work a header can ask for: the search for a second RELA section compares pairs, so
// its cost grows with the square of the section count.
constexpr u32 max_sections = 4096;

// a + b <= limit without wrapping.
bool fits(u64 a, u64 b, u64 limit) { return a <= limit && b <= limit - a; }

// Succeeds if a NUL lies between offset and the end of b, and leaves *out alone otherwise. An
// empty string is a success: in "\0.text\0" offset 0 gives "" and offset 1 gives ".text".
bool c_string(bytes b, u64 offset, std::string_view* out)
{
    // Must come before the subtraction below, which would wrap for an offset past the end and let
    // memchr run out of the buffer.
    if (offset >= b.size()) return false;
    const void* end = std::memchr(b.data() + offset, 0, b.size() - offset);
    if (!end) return false;
    *out = std::string_view(reinterpret_cast<const char*>(b.data() + offset),
                            static_cast<const u8*>(end) - (b.data() + offset));
    return true;
}

// The last column is the number of bytes a relocation patches. parse_object checks it against the
// target's size, so a new kind needs its true width here.
constexpr reloc_kind reloc_kinds[] = {
    {elf64::reloc::r_64, "R_X86_64_64", 8},
    {elf64::reloc::pc32, "R_X86_64_PC32", 4},
    {elf64::reloc::plt32, "R_X86_64_PLT32", 4},
    {elf64::reloc::r_32s, "R_X86_64_32S", 4},
    {elf64::reloc::pc64, "R_X86_64_PC64", 8},
};

}  // namespace

const reloc_kind* find_reloc_kind(u32 type)
{
    // The table has static storage, so the returned pointer stays valid. A type outside it gives
    // null, which parse_object treats as a refusal.
    for (const auto& k : reloc_kinds)
        if (u32(k.type) == type) return &k;
    return nullptr;
}

bool forbidden_import(std::string_view name)
{
    // These match whole names, while the list below matches prefixes: "__memcpy_chk" is forbidden,
    // but "memcpy_toio" is not.
    constexpr std::string_view exact[] = {"memcpy", "memmove", "memset", "memcmp", "memchr",
                                          "__stack_chk_fail", "__stack_chk_guard"};
    for (auto e : exact)
        if (name == e) return true;
    return name.starts_with("__cxa_") || name.starts_with("__memcpy") ||
           name.starts_with("__memset") || name.starts_with("__memmove");
}

u32 object::find(std::string_view name) const
{
    // Starts at 1 because section 0 is the null section, which frees 0 to mean "not found". With
    // duplicate names the lowest index wins.
    for (u32 i = 1; i < sections.size(); ++i)
        if (section_names[i] == name) return i;
    return 0;
}

// The index must be below sections.size(), and the section's bounds must already be proven:
// subspan does not check them. parse_object calls this only after its bounds loop.
bytes object::data(u32 index) const
{
    const auto& s = sections[index];
    // The offset and size of a NOBITS section are not held to the file's length, so using them
    // here could form a view past the buffer.
    if (s.type == elf64::sht_nobits || s.type == elf64::sht_null) return {};
    return file.subspan(s.offset, s.size);
}

u32 object::rela_for(u32 target) const
{
    // The first match is the only one, since parse_object refuses a second RELA section for the
    // same target.
    for (u32 i = 1; i < sections.size(); ++i)
        if (sections[i].type == elf64::sht_rela && sections[i].info == target) return i;
    return 0;
}

// Copies the entries out, so a call costs a pass over the whole table. A section without a RELA
// section gives an empty vector, the same as one whose table is empty.
std::vector<elf64::rela> object::relocations(u32 target) const
{
    std::vector<elf64::rela> out;
    u32 r = rela_for(target);
    if (!r) return out;
    bytes b = data(r);
    for (u64 off = 0; off + sizeof(elf64::rela) <= b.size(); off += sizeof(elf64::rela))
        out.push_back(load<elf64::rela>(b, off));
    return out;
}

bool parse_object(bytes file, object* out, error* err)
{
    // Filled locally and moved to *out at the very end, so a failed parse leaves the caller's
    // object as it was. The move keeps the views valid because they point into file, not into obj.
    object obj;
    obj.file = file;
    // load checks no bounds, so the size must be known before the header is read. The plain
    // numbers passed to fail below are the byte positions of the fields within the header.
    if (file.size() < sizeof(elf64::ehdr)) return fail(err, 0, "ELF header: file of %zu bytes is too short", file.size());
    const auto eh = load<elf64::ehdr>(file, 0);
    obj.header = eh;
    if (std::memcmp(eh.ident, elf64::ident_magic, 4) != 0) return fail(err, 0, "ELF header: no ELF magic");
    if (eh.ident[4] != elf64::class64) return fail(err, 4, "ELF header: not ELF64");
    if (eh.ident[5] != elf64::data_lsb) return fail(err, 5, "ELF header: not little-endian");
    if (eh.ident[6] != elf64::version_current) return fail(err, 6, "ELF header: ELF version %u, want 1", eh.ident[6]);
    if (eh.ident[7] != elf64::osabi_none) return fail(err, 7, "ELF header: OS ABI %u, want 0", eh.ident[7]);
    for (unsigned i = 8; i < 16; ++i)
        if (eh.ident[i] != 0) return fail(err, i, "ELF header: identification padding not zero");
    if (eh.type != elf64::type_rel) return fail(err, 16, "ELF header: type %u, want ET_REL", eh.type);
    if (eh.machine != elf64::machine_x86_64) return fail(err, 18, "ELF header: machine %u, want x86-64", eh.machine);
    if (eh.version != 1) return fail(err, 20, "ELF header: version %u, want 1", eh.version);
    if (eh.entry != 0) return fail(err, 24, "ELF header: entry point set");
    if (eh.phoff != 0 || eh.phnum != 0) return fail(err, 32, "ELF header: program headers present");
    if (eh.flags != 0) return fail(err, 48, "ELF header: flags 0x%x, want 0", eh.flags);
    if (eh.ehsize != sizeof(elf64::ehdr)) return fail(err, 52, "ELF header: header size %u", eh.ehsize);
    if (eh.shentsize != sizeof(elf64::shdr)) return fail(err, 58, "ELF header: section header size %u", eh.shentsize);
    if (eh.shnum == 0 || eh.shnum > max_sections) return fail(err, 60, "ELF header: %u sections", eh.shnum);
    // Index 0 is refused because it means there is no name table, and the sections could then not
    // be found by name.
    if (eh.shstrndx == 0 || eh.shstrndx >= eh.shnum) return fail(err, 62, "ELF header: section name table index %u", eh.shstrndx);
    const u64 table_size = u64(eh.shnum) * sizeof(elf64::shdr);
    if (eh.shoff % 8 != 0 || !fits(eh.shoff, table_size, file.size()))
        return fail(err, 40, "ELF header: section table at 0x%llx does not fit", (unsigned long long)eh.shoff);
    // The table must be the last thing in the object, so appended bytes such as a signature
    // trailer are refused here. The sum cannot wrap, as fits has just bounded it by the file size.
    if (eh.shoff + table_size != file.size())
        return fail(err, 40, "ELF header: section table does not end the object");
    if (eh.shoff < sizeof(elf64::ehdr)) return fail(err, 40, "ELF header: section table overlaps the header");

    for (u32 i = 0; i < eh.shnum; ++i) obj.sections.push_back(load<elf64::shdr>(file, eh.shoff + u64(i) * sizeof(elf64::shdr)));
    // File offset of section header i; callers add the field's position within the header. With
    // shoff 0x1000, header 3 is at 0x1000 + 3 * 64 = 0x10c0, and its offset field at 0x10d8.
    auto shdr_at = [&](u32 i) { return eh.shoff + u64(i) * sizeof(elf64::shdr); };

    const auto& null = obj.sections[0];
    if (null.type != 0 || null.size != 0 || null.offset != 0 || null.name != 0 || null.flags != 0 || null.link != 0)
        return fail(err, shdr_at(0), "section 0: not the null section");

    for (u32 i = 1; i < eh.shnum; ++i) {
        const auto& s = obj.sections[i];
        if (s.type != elf64::sht_nobits) {
            // The limit is the start of the section table, not the file size, so contents cannot
            // share bytes with the headers. With the table at 0x1000, offset 0xff0 with size 0x10
            // fits and size 0x11 does not.
            if (!fits(s.offset, s.size, eh.shoff))
                return fail(err, shdr_at(i) + 24, "section %u: contents at 0x%llx+0x%llx overlap the section table or pass the end",
                            i, (unsigned long long)s.offset, (unsigned long long)s.size);
        }
        // A power of two shares no bit with the number below it: 16 & 15 is 0, while 24 & 23 is 16
        // and is refused. Alignments 0 and 1 both mean no constraint and skip the test.
        if (s.addralign > 1 && (s.addralign & (s.addralign - 1)))
            return fail(err, shdr_at(i) + 48, "section %u: alignment %llu not a power of two", i, (unsigned long long)s.addralign);
        if (s.addralign > 4096) return fail(err, shdr_at(i) + 48, "section %u: alignment %llu above a page", i, (unsigned long long)s.addralign);
        if (s.addr != 0) return fail(err, shdr_at(i) + 16, "section %u: address set in a relocatable object", i);
        if (s.flags & elf64::shf_tls) return fail(err, shdr_at(i) + 8, "section %u: thread-local storage", i);
        if (s.flags & elf64::shf_group) return fail(err, shdr_at(i) + 8, "section %u: section group member", i);
    }
    // The index was range-checked with the header and the contents were bounded by the loop above,
    // so data can be used from here on.
    const auto& strsec = obj.sections[eh.shstrndx];
    if (strsec.type != elf64::sht_strtab) return fail(err, shdr_at(eh.shstrndx), "section name table: not a string table");
    bytes names = obj.data(eh.shstrndx);
    // Keeps names and sections parallel by index; entry 0 stays an empty view.
    obj.section_names.resize(eh.shnum);
    for (u32 i = 1; i < eh.shnum; ++i) {
        if (!c_string(names, obj.sections[i].name, &obj.section_names[i]))
            return fail(err, shdr_at(i), "section %u: name offset 0x%x outside the name table", i, obj.sections[i].name);
    }

    // Sizes of sections without contents are not bounded by the file: a
    // loader would place them in an arena the sum of the sizes decides.
    u64 used = 0;
    for (u32 i = 1; i < eh.shnum; ++i) {
        const auto& s = obj.sections[i];
        const auto nm = obj.section_names[i];
        // Applies to sections that are not allocated as well, and keeps a single huge size away
        // from the running sum below.
        if (s.size > module_layout::size_limit)
            return fail(err, shdr_at(i) + 32, "section %.*s: size 0x%llx passes the module limit of 0x%llx bytes", int(nm.size()),
                        nm.data(), (unsigned long long)s.size, (unsigned long long)module_layout::size_limit);
        u64 at = 0;
        // Only allocated sections count towards the sum, so debug data does not use up the
        // module's space. The resulting position is dropped; what matters is whether the section
        // still fits after those before it in header order.
        if ((s.flags & elf64::shf_alloc) && !module_layout::place(&used, s.size, s.addralign, module_layout::size_limit, &at))
            return fail(err, shdr_at(i) + 32,
                        "section %.*s: size 0x%llx after 0x%llx bytes of allocated sections (aligned to %llu) passes the module limit of 0x%llx bytes",
                        int(nm.size()), nm.data(), (unsigned long long)s.size, (unsigned long long)used,
                        (unsigned long long)s.addralign, (unsigned long long)module_layout::size_limit);
    }

    // One symbol table, linked to a string table.
    for (u32 i = 1; i < eh.shnum; ++i) {
        const auto& s = obj.sections[i];
        if (s.type == elf64::sht_symtab) {
            // Section 0 is outside the loop, so a zero symtab reliably means that none has been
            // seen yet.
            if (obj.symtab) return fail(err, shdr_at(i), "section %u: second symbol table", i);
            obj.symtab = i;
        }
        // relocations and relocation_at read only RELA entries, so REL entries would go unnoticed
        // if they were let through.
        if (s.type == elf64::sht_rel) return fail(err, shdr_at(i), "section %u: REL relocations, want RELA", i);
        // Without extended indices, a symbol's shndx can be used directly as a section index
        // below.
        if (s.type == elf64::sht_symtab_shndx) return fail(err, shdr_at(i), "section %u: extended section indices", i);
    }
    if (!obj.symtab) return fail(err, eh.shoff, "no symbol table");
    {
        const auto& st = obj.sections[obj.symtab];
        const u64 at = shdr_at(obj.symtab);
        if (st.entsize != sizeof(elf64::sym) || st.size % sizeof(elf64::sym) != 0 || st.size == 0)
            return fail(err, at + 32, "symbol table: size 0x%llx, entry size %llu", (unsigned long long)st.size, (unsigned long long)st.entsize);
        if (st.link == 0 || st.link >= eh.shnum || obj.sections[st.link].type != elf64::sht_strtab)
            return fail(err, at + 40, "symbol table: link %u is not a string table", st.link);
        // A first global equal to the count is legal and means that the symbols are all local: 240
        // bytes hold 10 entries, so 10 passes and 11 fails.
        if (st.info > st.size / sizeof(elf64::sym))
            return fail(err, at + 44, "symbol table: first global %u past the end", st.info);
        bytes strs = obj.data(st.link);
        bytes syms = obj.data(obj.symtab);
        const u64 count = st.size / sizeof(elf64::sym);
        // Symbol 0 is stored too, so the symbol number in a relocation indexes symbols and
        // symbol_names without adjustment.
        for (u64 i = 0; i < count; ++i) {
            const auto sy = load<elf64::sym>(syms, i * sizeof(elf64::sym));
            const u64 sat = st.offset + i * sizeof(elf64::sym);
            std::string_view nm;
            if (!c_string(strs, sy.name, &nm)) return fail(err, sat, "symbol %llu: name offset 0x%x outside the string table", (unsigned long long)i, sy.name);
            // Tested before the range check, which would otherwise report this reserved index as a
            // section out of range.
            if (sy.shndx == elf64::shn_common) return fail(err, sat + 6, "symbol %llu (%.*s): common symbol", (unsigned long long)i, int(nm.size()), nm.data());
            if (elf64::sym_type(sy.info) == elf64::stt_tls) return fail(err, sat + 4, "symbol %llu (%.*s): thread-local", (unsigned long long)i, int(nm.size()), nm.data());
            if (sy.shndx != elf64::shn_undef && sy.shndx != elf64::shn_abs) {
                if (sy.shndx >= eh.shnum) return fail(err, sat + 6, "symbol %llu (%.*s): section %u out of range", (unsigned long long)i, int(nm.size()), nm.data(), sy.shndx);
                // A value equal to the size is allowed, since a symbol may mark the end of its
                // section: for size 0x40, 0x40 passes and 0x41 fails.
                if (sy.value > obj.sections[sy.shndx].size)
                    return fail(err, sat + 8, "symbol %llu (%.*s): value 0x%llx past its section", (unsigned long long)i, int(nm.size()), nm.data(), (unsigned long long)sy.value);
            }
            obj.symbols.push_back(sy);
            obj.symbol_names.push_back(nm);
        }
    }

    // Relocation sections: well formed, and every entry inside its target.
    for (u32 i = 1; i < eh.shnum; ++i) {
        const auto& s = obj.sections[i];
        if (s.type != elf64::sht_rela) continue;
        const u64 at = shdr_at(i);
        if (s.entsize != sizeof(elf64::rela) || s.size % sizeof(elf64::rela) != 0)
            return fail(err, at + 32, "section %u: RELA size 0x%llx, entry size %llu", i, (unsigned long long)s.size, (unsigned long long)s.entsize);
        // With a single symbol table behind the relocations, resolve can look up any of them in
        // obj.symbols.
        if (s.link != obj.symtab) return fail(err, at + 40, "section %u: RELA link %u is not the symbol table", i, s.link);
        if (s.info == 0 || s.info >= eh.shnum) return fail(err, at + 44, "section %u: RELA target %u out of range", i, s.info);
        const auto& tgt = obj.sections[s.info];
        if (tgt.type == elf64::sht_rela || tgt.type == elf64::sht_symtab || tgt.type == elf64::sht_strtab)
            return fail(err, at + 44, "section %u: RELA target %u is not a data section", i, s.info);
        // Ties the name to the target index, so that ".rela.text" cannot in fact patch another
        // section.
        std::string want = std::string(".rela") + std::string(obj.section_names[s.info]);
        if (obj.section_names[i] != want)
            return fail(err, at, "section %u: RELA section for %.*s named %.*s", i, int(obj.section_names[s.info].size()),
                        obj.section_names[s.info].data(), int(obj.section_names[i].size()), obj.section_names[i].data());
        // rela_for stops at the first match, so the entries of a second table would be silently
        // ignored.
        for (u32 j = 1; j < i; ++j)
            if (obj.sections[j].type == elf64::sht_rela && obj.sections[j].info == s.info)
                return fail(err, at + 44, "section %u: second RELA section for section %u", i, s.info);
        bytes b = obj.data(i);
        // The size is a multiple of the entry size, so the last load ends exactly at the end of b.
        for (u64 off = 0; off < b.size(); off += sizeof(elf64::rela)) {
            const auto r = load<elf64::rela>(b, off);
            const u64 rat = s.offset + off;
            // The info field packs two numbers, the type in the low 32 bits and the symbol in the
            // high 32: 0x0000000500000002 is symbol 5 with type 2, a PC32.
            const u32 type = elf64::rela_type(r.info);
            const u32 symi = elf64::rela_sym(r.info);
            const reloc_kind* k = find_reloc_kind(type);
            if (!k) return fail(err, rat + 8, "relocation for %.*s at 0x%llx: type %u not allowed in a module",
                                int(obj.section_names[s.info].size()), obj.section_names[s.info].data(), (unsigned long long)r.offset, type);
            if (symi == 0 || symi >= obj.symbols.size())
                return fail(err, rat + 8, "relocation for %.*s at 0x%llx: symbol %u out of range",
                            int(obj.section_names[s.info].size()), obj.section_names[s.info].data(), (unsigned long long)r.offset, symi);
            // The whole field must fit, not just its first byte. In a section of 0x20 bytes, a
            // 4-byte field at 0x1c passes, while an 8-byte field there fails.
            if (!fits(r.offset, k->width, tgt.size))
                return fail(err, rat, "relocation for %.*s at 0x%llx: %u-byte field past the section's 0x%llx bytes",
                            int(obj.section_names[s.info].size()), obj.section_names[s.info].data(), (unsigned long long)r.offset, k->width,
                            (unsigned long long)tgt.size);
            if (tgt.type == elf64::sht_nobits)
                return fail(err, rat, "relocation for %.*s at 0x%llx: target section has no contents",
                            int(obj.section_names[s.info].size()), obj.section_names[s.info].data(), (unsigned long long)r.offset);
        }
    }
    *out = std::move(obj);
    return true;
}

// Works backwards from the end of the file: marker, descriptor, DER structure, and what remains is
// the object. *out is written only after the last check, and its views point into file.
bool split_signed(bytes file, signed_parts* out, error* err)
{
    const u64 tail = sizeof(module_signature) + module_sig_marker_len;
    // Guarantees that the two subtractions leading to desc_at cannot wrap.
    if (file.size() < tail) return fail(err, 0, "signature: file of %zu bytes has no room for a marker", file.size());
    const u64 marker_at = file.size() - module_sig_marker_len;
    for (u64 i = 0; i < module_sig_marker_len; ++i)
        if (file[marker_at + i] != u8(module_sig_marker[i]))
            return fail(err, marker_at + i, "signature: marker \"~Module signature appended~\\n\" missing");
    const u64 desc_at = marker_at - sizeof(module_signature);
    const auto d = load<module_signature>(file, desc_at);
    if (d.algo != 0) return fail(err, desc_at + 0, "signature descriptor: algo %u, want 0", d.algo);
    if (d.hash != 0) return fail(err, desc_at + 1, "signature descriptor: hash %u, want 0", d.hash);
    if (d.id_type != module_sig_id_pkcs7) return fail(err, desc_at + 2, "signature descriptor: id_type %u, want 2 (PKCS#7)", d.id_type);
    if (d.signer_len != 0) return fail(err, desc_at + 3, "signature descriptor: signer_len %u, want 0", d.signer_len);
    if (d.key_id_len != 0) return fail(err, desc_at + 4, "signature descriptor: key_id_len %u, want 0", d.key_id_len);
    for (unsigned i = 0; i < 3; ++i)
        if (d.__pad[i] != 0) return fail(err, desc_at + 5 + i, "signature descriptor: padding not zero");
    // The length is stored big-endian, unlike the ELF fields: the bytes 00 00 01 f8 give 504.
    const u32 sig_len = __builtin_bswap32(d.sig_len);
    // Must precede the subtraction below, which would wrap if the length were larger than what
    // lies before the descriptor.
    if (sig_len == 0 || sig_len > desc_at) return fail(err, desc_at + 8, "signature descriptor: sig_len %u does not fit the file", sig_len);
    const u64 der_at = desc_at - sig_len;
    // The DER structure must be exactly one SEQUENCE of sig_len bytes: a
    // wrong sig_len moves the split and is caught here or by the signature.
    bytes der = file.subspan(der_at, sig_len);
    if (der.size() < 2 || der[0] != 0x30) return fail(err, der_at, "signature: no DER SEQUENCE at the start of the signature block");
    // A length byte below 0x80 is the length itself; otherwise its low seven bits count the length
    // bytes that follow. For 30 82 01 f4, n is 2, len is 500 and hdr is 4, so sig_len must be 504.
    u64 len = 0, hdr = 2;
    if (der[1] < 0x80) {
        len = der[1];
    } else {
        const unsigned n = der[1] & 0x7F;
        // A count of 0 is the indefinite form, which states no length to compare. At most four
        // bytes keep len within 32 bits, and the size test keeps the loop inside der.
        if (n == 0 || n > 4 || der.size() < 2 + n) return fail(err, der_at + 1, "signature: bad DER length form");
        for (unsigned i = 0; i < n; ++i) len = (len << 8) | der[2 + i];
        hdr = 2 + n;
    }
    if (hdr + len != sig_len) return fail(err, desc_at + 8, "signature descriptor: sig_len %u, DER structure is %llu bytes", sig_len, (unsigned long long)(hdr + len));
    out->object = file.subspan(0, der_at);
    out->der = der;
    out->descriptor = d;
    return true;
}

// The inverse of split_signed, in file order: DER structure, descriptor, marker. A change to one
// must be matched in the other.
std::vector<u8> signature_trailer(bytes der)
{
    std::vector<u8> out(der.begin(), der.end());
    // Value initialisation zeroes the fields not set below, and split_signed requires those to be
    // zero.
    module_signature d{};
    d.id_type = module_sig_id_pkcs7;
    d.sig_len = __builtin_bswap32(u32(der.size()));
    const u8* p = reinterpret_cast<const u8*>(&d);
    out.insert(out.end(), p, p + sizeof d);
    out.insert(out.end(), module_sig_marker, module_sig_marker + module_sig_marker_len);
    return out;
}

// Entries keep their file order, duplicates included. After a failure *out holds the entries
// before the faulty one, so use it only on success.
bool parse_modinfo(const object& obj, std::vector<modinfo_entry>* out, error* err)
{
    out->clear();
    const u32 idx = obj.find(".modinfo");
    // There is no section to point at, so the error carries the offset of the section table.
    if (!idx) return fail(err, obj.header.shoff, ".modinfo: section missing");
    const auto& s = obj.sections[idx];
    if (s.type != elf64::sht_progbits) return fail(err, s.offset, ".modinfo: not a PROGBITS section");
    bytes b = obj.data(idx);
    u64 pos = 0;
    while (pos < b.size()) {
        std::string_view entry;
        if (!c_string(b, pos, &entry)) return fail(err, s.offset + pos, ".modinfo: unterminated string");
        // Splits at the first '=', so a value may contain more of them: "parm=a=b" has the key
        // "parm" and the value "a=b". An empty value is accepted, an empty key is not.
        const auto eq = entry.find('=');
        if (entry.empty() || eq == std::string_view::npos || eq == 0)
            return fail(err, s.offset + pos, ".modinfo: entry \"%.*s\" is not key=value", int(entry.size()), entry.data());
        out->push_back({entry.substr(0, eq), entry.substr(eq + 1), s.offset + pos});
        // Skips the string and its NUL: "name=foo" at 0 has 8 characters, so the next entry starts
        // at 9. As the NUL was found inside b, pos cannot pass the end.
        pos += entry.size() + 1;
    }
    return true;
}

// The result is a view into vermagic and shares its lifetime. cmd_stub appends the fixed words to
// its --release value so that the same check covers it.
bool vermagic_release(std::string_view vermagic, std::string_view* release)
{
    constexpr std::string_view words = module_vermagic_words;
    if (!vermagic.ends_with(words)) return false;
    std::string_view rel = vermagic.substr(0, vermagic.size() - words.size());
    // Three dot-separated numbers, "-", a build number, ".quarolx7.x86_64".
    std::string_view rest = rel;
    // Consumes one run of digits and its stop character from the front of rest.
    // "6.1.0-12.quarolx7.x86_64" shrinks to "1.0-12.quarolx7.x86_64" and after four calls to
    // "quarolx7.x86_64". The digits are not converted, so their number cannot overflow anything.
    auto number = [&](char stop) {
        size_t n = 0;
        while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
        // The size test comes before rest[n] is read, as the digits may run to the end of the
        // string.
        if (n == 0 || n >= rest.size() || rest[n] != stop) return false;
        rest.remove_prefix(n + 1);
        return true;
    };
    if (!number('.') || !number('.') || !number('-') || !number('.')) return false;
    // The dot before this suffix was consumed as the stop of the build number. Comparing the whole
    // rest refuses trailing text.
    if (rest != "quarolx7.x86_64") return false;
    *release = rel;
    return true;
}

bool relocation_at(const object& obj, u32 target_section, u64 offset, elf64::rela* out)
{
    // Scans the full list instead of stopping at a match, so that two relocations at one offset
    // count as ambiguous. *out may have been written even when the answer is false.
    int found = 0;
    for (const auto& r : obj.relocations(target_section)) {
        if (r.offset == offset) {
            *out = r;
            ++found;
        }
    }
    return found == 1;
}

// Section 0 in the result means that no section defines the symbol: an import keeps its name, an
// absolute symbol looks the same, and a symbol number out of range leaves the name empty.
target resolve(const object& obj, const elf64::rela& r)
{
    target t;
    t.symbol = elf64::rela_sym(r.info);
    if (t.symbol >= obj.symbols.size()) return t;
    const auto& sy = obj.symbols[t.symbol];
    t.name = obj.symbol_names[t.symbol];
    if (sy.shndx != elf64::shn_undef && sy.shndx != elf64::shn_abs && sy.shndx < obj.sections.size()) {
        t.section = sy.shndx;
        // The signed addend is added modulo 2^64: value 0x10 with addend -4 gives 0xc. The sum is
        // not checked against the section, so a reader must do that, as section_string does.
        t.offset = sy.value + u64(r.addend);
        // Section symbols usually have no name of their own, so the section's name stands in.
        if (elf64::sym_type(sy.info) == elf64::stt_section) t.name = obj.section_names[sy.shndx];
    }
    return t;
}

bool section_string(const object& obj, u32 section, u64 offset, std::string_view* out)
{
    // Section 0 is what resolve gives for an undefined symbol, so its result can be passed on
    // directly. A NOBITS section has empty data and fails in c_string.
    if (section == 0 || section >= obj.sections.size()) return false;
    return c_string(obj.data(section), offset, out);
}

}  // namespace modfile
