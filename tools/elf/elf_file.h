// A small reader of ELF64 little-endian files for the host tools.  Every
// offset and count it hands out has been checked against the file's size.
#pragma once
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace elf {

constexpr uint32_t PT_LOAD = 1;
constexpr uint32_t PF_X = 1;
constexpr uint32_t SHT_SYMTAB = 2;
constexpr uint32_t SHT_RELA = 4;
constexpr uint32_t SHT_NOBITS = 8;
constexpr uint32_t SHT_REL = 9;
constexpr uint64_t SHF_ALLOC = 2;
constexpr uint16_t SHN_UNDEF = 0;
constexpr uint16_t SHN_ABS = 0xFFF1;

enum reloc_type : uint32_t {
    R_X86_64_NONE = 0,
    R_X86_64_64 = 1,
    R_X86_64_PC32 = 2,
    R_X86_64_GOT32 = 3,
    R_X86_64_PLT32 = 4,
    R_X86_64_GOTPCREL = 9,
    R_X86_64_32 = 10,
    R_X86_64_32S = 11,
    R_X86_64_16 = 12,
    R_X86_64_PC16 = 13,
    R_X86_64_8 = 14,
    R_X86_64_PC8 = 15,
    R_X86_64_PC64 = 24,
    R_X86_64_GOTPCRELX = 41,
    R_X86_64_REX_GOTPCRELX = 42,
};

struct Header {
    uint16_t type, machine;
    uint64_t entry, phoff, shoff;
    uint16_t phentsize, phnum, shentsize, shnum, shstrndx;
};

struct Phdr {
    uint32_t type, flags;
    uint64_t offset, vaddr, paddr, filesz, memsz, align;
};

struct Section {
    std::string name;
    uint32_t type;
    uint64_t flags, addr, offset, size;
    uint32_t link, info;
    uint64_t addralign, entsize;
};

struct Symbol {
    std::string name;
    uint8_t info;
    uint16_t shndx;
    uint64_t value, size;
};

struct Reloc {
    uint64_t offset;
    uint32_t type;
    uint32_t sym;
    int64_t addend;
};

// The largest file the tools read: offsets and sizes in the boot image are
// 32-bit.
constexpr uint64_t max_file_size = 0xFFFFFFFFull;

class File {
public:
    // Parses the whole file; on failure error() says what and where.
    static std::optional<File> parse(std::vector<uint8_t> bytes, std::string* error);
    static std::optional<File> load(const std::string& path, std::string* error);

    const std::vector<uint8_t>& bytes() const { return bytes_; }
    const Header& header() const { return header_; }
    const std::vector<Phdr>& phdrs() const { return phdrs_; }
    const std::vector<Section>& sections() const { return sections_; }
    const Section* section(std::string_view name) const;
    // Symbols of the (first) SHT_SYMTAB, index 0 included.
    const std::vector<Symbol>& symbols() const { return symbols_; }
    const Symbol* symbol(std::string_view name) const;
    // Relocations of a SHT_RELA section.
    std::vector<Reloc> relocs(const Section& s) const;

private:
    std::vector<uint8_t> bytes_;
    Header header_{};
    std::vector<Phdr> phdrs_;
    std::vector<Section> sections_;
    std::vector<Symbol> symbols_;
};

template <typename T>
T read_le(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}

std::string hex(uint64_t v);

}  // namespace elf
