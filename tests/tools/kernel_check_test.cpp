// What mkpayload refuses in a user's kernel ELF: each case damages one field
// of the probe kernel and expects a refusal that names the field and where it
// lies in the file, with nothing packed.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "payload/payload.h"

namespace {

// Reads the whole probe kernel as raw bytes. A file that cannot be opened gives an empty vector,
// which the size check at the start of the test stops before get or put index into it.
std::vector<uint8_t> probe_elf() {
    std::ifstream in(TAVIK_PROBE_ELF, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Copies the value out with memcpy because a field may sit at an unaligned address. The caller
// must keep at + sizeof(T) within b, as nothing here checks it.
template <typename T>
T get(const std::vector<uint8_t>& b, size_t at) {
    T v;
    std::memcpy(&v, &b[at], sizeof v);
    return v;
}
// T sets how many bytes are overwritten, so it must be the field's own width: a 32-bit write to
// E_TYPE at 0x10 would also destroy E_MACHINE at 0x12.
template <typename T>
void put(std::vector<uint8_t>& b, size_t at, T v) {
    std::memcpy(&b[at], &v, sizeof v);
}

// Lower-case digits without leading zeros, and 0 as "0x0". The expected texts are compared
// literally, so this has to stay the same form as in the refusals.
std::string hex(uint64_t v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
    return buf;
}

// Field offsets of the ELF64 format.
constexpr size_t E_TYPE = 0x10, E_MACHINE = 0x12, E_ENTRY = 0x18, E_PHOFF = 0x20, E_SHOFF = 0x28,
                 E_SHSTRNDX = 0x3E;
// These offsets count from the start of one program header, so they are added to phdr(); the SH_
// offsets below go with shdr() in the same way.
constexpr size_t P_OFFSET = 8, P_VADDR = 16, P_PADDR = 24, P_FILESZ = 32, P_MEMSZ = 40;
constexpr size_t SH_TYPE = 4, SH_OFFSET = 24, SH_SIZE = 32, SH_LINK = 40;

// A program header of ELF64 takes 56 bytes. With the table right behind the 64-byte ELF header,
// entry 1 lies at 0x40 + 0x38 = 0x78, the offset that the cases below spell out.
size_t phdr(const std::vector<uint8_t>& b, int i) { return get<uint64_t>(b, E_PHOFF) + 56 * i; }
size_t shdr(const std::vector<uint8_t>& b, int i) { return get<uint64_t>(b, E_SHOFF) + 64 * i; }
// Finds the first section of type 2, SHT_SYMTAB. A match is the sole way out of the loop, so the
// file must have a symbol table.
int symtab_index(const std::vector<uint8_t>& b) {
    for (int i = 0;; i++)
        if (get<uint32_t>(b, shdr(b, i) + SH_TYPE) == 2) return i;
}

// The returned text need not be the whole message: it is looked for as a substring, so a case may
// stop before the parts that do not matter to it.
struct Case {
    const char* name;
    // Damages the file and returns the text the refusal must hold.
    std::function<std::string(std::vector<uint8_t>&)> damage;
};

// The literal numbers follow the probe kernel's layout: segments at physical 0x1000000 and
// 0x1200000, the second with 0x98 file bytes. If that layout changes, the texts here must change
// too.
const Case cases[] = {
    {"entry given as its virtual address",
     [](auto& b) {
         put<uint64_t>(b, E_ENTRY, 0xFFFFFFFF81000000ull);
         return "offset 0x18: e_entry 0xffffffff81000000 lies outside the first PT_LOAD's physical range "
                "[0x1000000, " + hex(0x1000000 + get<uint64_t>(b, phdr(b, 0) + P_FILESZ)) + ")";
     }},
    {"entry 0",
     [](auto& b) {
         put<uint64_t>(b, E_ENTRY, 0);
         return std::string("offset 0x18: e_entry 0x0 lies outside the first PT_LOAD");
     }},
    // The extractor places only the first p_filesz bytes: the byte after
    // them is no code of the kernel.
    {"entry at the end of the first segment's file bytes",
     [](auto& b) {
         // The range is half-open, so its end is the lowest address that must be refused, and the
         // same number appears twice in the message.
         const uint64_t end = get<uint64_t>(b, phdr(b, 0) + P_PADDR) + get<uint64_t>(b, phdr(b, 0) + P_FILESZ);
         put<uint64_t>(b, E_ENTRY, end);
         return "offset 0x18: e_entry " + hex(end) + " lies outside the first PT_LOAD's physical range [0x1000000, " +
                hex(end) + ")";
     }},
    {"entry in the second segment",
     [](auto& b) {
         // This address is inside a loaded segment, yet still refused, because the entry has to
         // lie in the first one.
         put<uint64_t>(b, E_ENTRY, get<uint64_t>(b, phdr(b, 1) + P_PADDR));
         return std::string("offset 0x18: e_entry 0x1200000 lies outside the first PT_LOAD");
     }},
    {"segment bytes past the end of the file",
     [](auto& b) {
         // Leaves 0x10 bytes of file for a segment that claims 0x98, so it runs 0x88 bytes past
         // the end.
         put<uint64_t>(b, phdr(b, 1) + P_OFFSET, b.size() - 0x10);
         return "program header 1 at offset 0x78: p_offset " + hex(b.size() - 0x10) + " + p_filesz 0x98 lies "
                "outside the file (" + hex(b.size()) + " bytes)";
     }},
    {"segment offset that wraps",
     [](auto& b) {
         // The sum is 2^64 - 0x11 + 0x98, which wraps to 0x87. A plain comparison of that sum with
         // the file size would let the segment through.
         put<uint64_t>(b, phdr(b, 1) + P_OFFSET, ~uint64_t(0) - 0x10);
         return std::string("program header 1 at offset 0x78: p_offset 0xffffffffffffffef + p_filesz 0x98 lies "
                            "outside the file");
     }},
    {"file size above memory size",
     [](auto& b) {
         put<uint64_t>(b, phdr(b, 1) + P_MEMSZ, 0x10);
         return std::string("program header 1 at offset 0x78: p_filesz 0x98 exceeds p_memsz 0x10");
     }},
    {"memory size whose end wraps",
     [](auto& b) {
         // A 2 MiB footprint that would come out as 0x1000 when wrapped.
         put<uint64_t>(b, phdr(b, 1) + P_MEMSZ, 0x7F000000ull + 0x1000);
         // From 0xffffffff81200000 there are 0x7ee00000 bytes left below 2^64, so this size ends
         // at 0x201000 after wrapping.
         return std::string("program header 1 at offset 0x78: p_vaddr 0xffffffff81200000 + p_memsz 0x7f001000 "
                            "wraps past the top of the address space");
     }},
    {"memory footprint that rounds up to 4 GiB",
     [](auto& b) {
         // End of the segment 0xfffff001 bytes above the kernel's first
         // byte, modulo 2^64: in whole pages 2^32, which 32 bits keep as 0.
         const uint64_t vaddr = get<uint64_t>(b, phdr(b, 1) + P_VADDR);
         // The second segment starts 0x200000 above the base, which makes memsz 0xffdff001. Its
         // end also passes 2^64, hence the wrap message expected below.
         const uint64_t memsz = 0xFFFFF001ull - (vaddr - 0xFFFFFFFF81000000ull);
         put<uint64_t>(b, phdr(b, 1) + P_MEMSZ, memsz);
         return "program header 1 at offset 0x78: p_vaddr " + hex(vaddr) + " + p_memsz " + hex(memsz) +
                " wraps past the top of the address space";
     }},
    {"segment below the base",
     [](auto& b) {
         // Both addresses move down by 0x400000, so their difference stays as it was and the
         // refusal can come from the base check alone.
         put<uint64_t>(b, phdr(b, 1) + P_VADDR, 0xFFFFFFFF80E00000ull);
         put<uint64_t>(b, phdr(b, 1) + P_PADDR, 0xE00000);
         return std::string("program header 1 at offset 0x78: p_vaddr 0xffffffff80e00000 lies below the "
                            "kernel's base 0xffffffff81000000");
     }},
    {"virtual and physical addresses apart",
     [](auto& b) {
         // Moves the physical address by 0x200000 and leaves the virtual one, so the two no longer
         // differ by the kernel's fixed distance.
         put<uint64_t>(b, phdr(b, 1) + P_PADDR, 0x1400000);
         return std::string("program header 1 at offset 0x78: p_vaddr 0xffffffff81200000 does not match "
                            "p_paddr 0x1400000");
     }},
    {"position-independent executable",
     [](auto& b) {
         put<uint16_t>(b, E_TYPE, 3);
         return std::string("offset 0x10: a position-independent executable (ET_DYN)");
     }},
    {"relocatable object",
     [](auto& b) {
         put<uint16_t>(b, E_TYPE, 1);
         return std::string("offset 0x10: e_type 1, not an executable (ET_EXEC)");
     }},
    {"another machine",
     [](auto& b) {
         put<uint16_t>(b, E_MACHINE, 3);
         return std::string("offset 0x12: e_machine 3, not x86-64");
     }},
    {"symbol string table of type NOBITS, larger than the file",
     [](auto& b) {
         // sh_link of a symbol table holds the section index of its string table.
         int strtab = int(get<uint32_t>(b, shdr(b, symtab_index(b)) + SH_LINK));
         put<uint32_t>(b, shdr(b, strtab) + SH_TYPE, 8);
         // A NOBITS section occupies no file bytes, whatever its size says, so the refusal has to
         // rest on the type and not on the size.
         put<uint64_t>(b, shdr(b, strtab) + SH_SIZE, 0x7FFFFFFF);
         return "section header " + std::to_string(strtab) + " at offset " + hex(shdr(b, strtab)) +
                ": the string table of symbol table .symtab has type SHT_NOBITS, no bytes in the file";
     }},
    {"section-name table of type NOBITS, past the end of the file",
     [](auto& b) {
         int names = get<uint16_t>(b, E_SHSTRNDX);
         put<uint32_t>(b, shdr(b, names) + SH_TYPE, 8);
         put<uint64_t>(b, shdr(b, names) + SH_OFFSET, b.size() + 0x100000);
         return "section header " + std::to_string(names) + " at offset " + hex(shdr(b, names)) +
                ": the section-name table (e_shstrndx) has type SHT_NOBITS, no bytes in the file";
     }},
    {"section bytes outside the file",
     [](auto& b) {
         // An offset equal to the file size puts even the first byte outside. Section 1 is used
         // because entry 0 of the table is the reserved null section.
         put<uint64_t>(b, shdr(b, 1) + SH_OFFSET, b.size());
         return "section header 1 at offset " + hex(shdr(b, 1)) + ": section bytes " + hex(b.size()) + "+" +
                hex(get<uint64_t>(b, shdr(b, 1) + SH_SIZE)) + " lie outside the file";
     }},
};

TEST(KernelCheck, EachDamagedFieldIsRefusedByName) {
    const auto good = probe_elf();
    ASSERT_GT(good.size(), 0x1000u);
    payload::Built built;
    std::string err;
    // The undamaged kernel must build first; otherwise a refusal below could have a cause other
    // than the damage.
    ASSERT_TRUE(payload::build(good, payload::Breakage::none, 1, &built, &err)) << err;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto bytes = good;
        // Damages the copy and yields the expected text in one call, so good stays intact for the
        // next case.
        const std::string want = c.damage(bytes);
        payload::Built out;
        out.packed.clear();
        std::string error;
        EXPECT_FALSE(payload::build(bytes, payload::Breakage::none, 1, &out, &error));
        EXPECT_NE(error.find(want), std::string::npos) << "got: " << error << "\nwant: " << want;
        EXPECT_TRUE(out.packed.empty());
    }
}

}  // namespace
