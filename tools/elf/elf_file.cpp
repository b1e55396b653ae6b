/*
 * Turns the bytes of an ELF64 little-endian file into vectors of program headers, sections and
 * symbols, and answers lookups by name. File::load reads the file and hands its bytes to
 * File::parse, which checks each table against the byte count before reading it and gives up at
 * the first misfit. The File keeps the bytes, because relocs decodes its entries from them on
 * demand instead of during parsing. That decoding repeats no bounds check, so it depends on parse
 * having accepted the section. Failures come back as nullopt with a message in *error, which must
 * point to a string.
 */
#include "elf/elf_file.h"

#include <cstdio>

#include "io/read_file.h"

namespace elf {

std::string hex(uint64_t v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
    return buf;
}

namespace {

// Subtracts instead of adding so that huge values cannot wrap: off 0x10 with len
// 0xFFFFFFFFFFFFFFF8 would sum to 8 and seem to fit, whereas here len is compared with size -
// 0x10. An empty range right at the end of the file is accepted.
bool within(uint64_t off, uint64_t len, uint64_t size) { return off <= size && len <= size - off; }

// The caller has checked that the table lies inside the file.
std::string cstr_at(const std::vector<uint8_t>& b, uint64_t table_off, uint64_t table_size,
                    uint64_t idx) {
    // An index past the table gives an empty name, not an error, so a bad name index does not
    // reject the file.
    if (idx >= table_size) return {};
    std::string s;
    // The table end stops the copy too, so a last string without its NUL cannot run on into the
    // bytes behind the table.
    for (uint64_t i = table_off + idx; i < table_off + table_size && b[i]; i++) s += char(b[i]);
    return s;
}

}  // namespace

std::optional<File> File::load(const std::string& path, std::string* error) {
    std::vector<uint8_t> bytes;
    if (!tool_io::read_file(path, max_file_size, &bytes, error)) {
        *error = path + ": " + *error;
        return std::nullopt;
    }
    auto f = parse(std::move(bytes), error);
    // parse knows only offsets, so the path is put in front here, as for a read error above.
    if (!f) *error = path + ": " + *error;
    return f;
}

std::optional<File> File::parse(std::vector<uint8_t> bytes, std::string* error) {
    File f;
    f.bytes_ = std::move(bytes);
    const auto& b = f.bytes_;
    // Taken after the move, so that p points into the buffer the File now owns.
    const uint8_t* p = b.data();
    // The size test comes first because the header reads below reach up to offset 0x3F without
    // further checks. Byte 4 is the class (2 for 64-bit) and byte 5 the byte order (1 for
    // little-endian). The magic is split into two literals because E is a hex digit and would
    // otherwise join the \x7f escape.
    if (b.size() < 64 || std::memcmp(p, "\x7f" "ELF", 4) != 0 || p[4] != 2 || p[5] != 1) {
        *error = "offset 0: not an ELF64 little-endian file";
        return std::nullopt;
    }
    Header& h = f.header_;
    h.type = read_le<uint16_t>(p + 0x10);
    h.machine = read_le<uint16_t>(p + 0x12);
    h.entry = read_le<uint64_t>(p + 0x18);
    h.phoff = read_le<uint64_t>(p + 0x20);
    h.shoff = read_le<uint64_t>(p + 0x28);
    h.phentsize = read_le<uint16_t>(p + 0x36);
    h.phnum = read_le<uint16_t>(p + 0x38);
    h.shentsize = read_le<uint16_t>(p + 0x3A);
    h.shnum = read_le<uint16_t>(p + 0x3C);
    h.shstrndx = read_le<uint16_t>(p + 0x3E);

    if (h.phnum) {
        if (h.phentsize != 56 || !within(h.phoff, uint64_t(h.phnum) * 56, b.size())) {
            *error = "offset 0x20: program-header table outside the file";
            return std::nullopt;
        }
        for (unsigned i = 0; i < h.phnum; i++) {
            const uint8_t* q = p + h.phoff + i * 56;
            // The braces fill Phdr in declaration order, which matches the order in the file;
            // reordering its members would silently mix up the values.
            f.phdrs_.push_back({read_le<uint32_t>(q), read_le<uint32_t>(q + 4), read_le<uint64_t>(q + 8),
                                read_le<uint64_t>(q + 16), read_le<uint64_t>(q + 24),
                                read_le<uint64_t>(q + 32), read_le<uint64_t>(q + 40),
                                read_le<uint64_t>(q + 48)});
        }
    }
    if (h.shnum) {
        if (h.shentsize != 64 || !within(h.shoff, uint64_t(h.shnum) * 64, b.size())) {
            *error = "offset 0x28: section-header table outside the file";
            return std::nullopt;
        }
        // Names have to wait until all headers are read, since the string table that holds them
        // may itself come later in the table.
        std::vector<uint64_t> name_idx;
        for (unsigned i = 0; i < h.shnum; i++) {
            const uint8_t* q = p + h.shoff + i * 64;
            Section s;
            name_idx.push_back(read_le<uint32_t>(q));
            s.type = read_le<uint32_t>(q + 4);
            s.flags = read_le<uint64_t>(q + 8);
            s.addr = read_le<uint64_t>(q + 16);
            s.offset = read_le<uint64_t>(q + 24);
            s.size = read_le<uint64_t>(q + 32);
            s.link = read_le<uint32_t>(q + 40);
            s.info = read_le<uint32_t>(q + 44);
            s.addralign = read_le<uint64_t>(q + 48);
            s.entsize = read_le<uint64_t>(q + 56);
            // A NOBITS section occupies no file bytes, so its offset and size may legitimately
            // point past the end.
            if (s.type != SHT_NOBITS && !within(s.offset, s.size, b.size())) {
                *error = "section header " + std::to_string(i) + " at offset " + hex(h.shoff + uint64_t(i) * 64) +
                         ": section bytes " + hex(s.offset) + "+" + hex(s.size) + " lie outside the file";
                return std::nullopt;
            }
            f.sections_.push_back(s);
        }
        // String tables are read from the file: a table of type NOBITS has
        // a size but no bytes there.
        auto header_at = [&](unsigned i) {
            return "section header " + std::to_string(i) + " at offset " + hex(h.shoff + uint64_t(i) * 64);
        };
        // An index beyond the table is tolerated: the sections then keep empty names and lookups
        // by name do not find them.
        if (h.shstrndx < f.sections_.size()) {
            const Section& st = f.sections_[h.shstrndx];
            if (st.type == SHT_NOBITS) {
                *error = header_at(h.shstrndx) +
                         ": the section-name table (e_shstrndx) has type SHT_NOBITS, no bytes in the file";
                return std::nullopt;
            }
            for (unsigned i = 0; i < f.sections_.size(); i++)
                f.sections_[i].name = cstr_at(b, st.offset, st.size, name_idx[i]);
        }
        for (unsigned i = 0; i < f.sections_.size(); i++) {
            const Section& s = f.sections_[i];
            if (s.type != SHT_SYMTAB) continue;
            if (s.link >= f.sections_.size()) {
                *error = header_at(i) + ": symbol table " + s.name + " links to string table " +
                         std::to_string(s.link) + ", which does not exist";
                return std::nullopt;
            }
            const Section& strs = f.sections_[s.link];
            if (strs.type == SHT_NOBITS) {
                *error = header_at(s.link) + ": the string table of symbol table " + s.name +
                         " has type SHT_NOBITS, no bytes in the file";
                return std::nullopt;
            }
            // Steps through whole 24-byte entries and drops a partial one at the end: a size of 64
            // gives two symbols and leaves 16 bytes unread. The sums cannot wrap, because the
            // section was found to lie inside the file.
            for (uint64_t off = s.offset; off + 24 <= s.offset + s.size; off += 24) {
                Symbol sym;
                sym.name = cstr_at(b, strs.offset, strs.size, read_le<uint32_t>(p + off));
                sym.info = p[off + 4];
                sym.shndx = read_le<uint16_t>(p + off + 6);
                sym.value = read_le<uint64_t>(p + off + 8);
                sym.size = read_le<uint64_t>(p + off + 16);
                f.symbols_.push_back(sym);
            }
            break;
        }
    }
    return f;
}

// Returns the first match in table order, or null. The pointer refers into this File's own vector,
// so it must not outlive the File.
const Section* File::section(std::string_view name) const {
    for (const auto& s : sections_)
        if (s.name == name) return &s;
    return nullptr;
}

const Symbol* File::symbol(std::string_view name) const {
    for (const auto& s : symbols_)
        if (s.name == name) return &s;
    return nullptr;
}

// The section must come from this File, whose parse checked its range; a section of another File
// could send the reads outside bytes_. Types other than SHT_RELA, SHT_REL among them, give an
// empty list.
std::vector<Reloc> File::relocs(const Section& s) const {
    std::vector<Reloc> out;
    if (s.type != SHT_RELA) return out;
    const uint8_t* p = bytes_.data();
    for (uint64_t off = s.offset; off + 24 <= s.offset + s.size; off += 24) {
        // The low half of info is the type and the high half the symbol index: 0x0000000500000002
        // is an R_X86_64_PC32 against symbol 5.
        uint64_t info = read_le<uint64_t>(p + off + 8);
        out.push_back({read_le<uint64_t>(p + off), uint32_t(info), uint32_t(info >> 32),
                       read_le<int64_t>(p + off + 16)});
    }
    return out;
}

}  // namespace elf
