// Builds the packed kernel proper from a kernel ELF: its relocation list, the
// unpacked content (ELF image + list), the zstd frame with its size trailer,
// and the build values the boot image carries.  Shared by the mkpayload tool
// and the host tests.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "elf/elf_file.h"

namespace payload {

constexpr uint64_t kernel_phys_base = 0x1000000;
constexpr uint64_t kernel_virt_base = 0xFFFFFFFF81000000ull;
constexpr uint64_t align_2m = 1ull << 21;
constexpr int window_log = 27;

// The three runs of 32-bit entries, each the low half of a link-time
// virtual address that holds an absolute address:
//  r64   R_X86_64_64 against a symbol that moves with the kernel;
//  r32   R_X86_64_32 / R_X86_64_32S against such a symbol;
//  inv32 R_X86_64_PC32 / R_X86_64_PLT32 against an absolute (SHN_ABS)
//        symbol: the distance from the moving site to a fixed address
//        shrinks by the move, so the stored value is decreased.
// PC-relative references between kernel symbols need no entry; absolute
// references to absolute symbols neither.
struct RelocLists {
    std::vector<uint32_t> r32, inv32, r64;
};

struct Layout {
    uint32_t kernel_bss_offset;  // end of the file-backed bytes, from the first byte
    uint32_t kernel_mem_size;    // end of the last zero-initialised area, 4 KiB rounded
    uint32_t kernel_text_size;   // end of the last executable segment, 4 KiB rounded
};

enum class Breakage {
    none,
    bad_magic,           // first byte of the zstd magic changed
    flip_frame_byte,     // one byte inside the compressed block flipped
    oversize_content,    // content longer than unpacked_kernel_size
    short_content,       // content shorter than unpacked_kernel_size
    non_elf,             // content does not start with the ELF magic
    reloc32_out_of_range,
    reloc_inv32_out_of_range,
    reloc64_out_of_range,
    segment_align,       // a PT_LOAD with p_align 0x1000
    entry_outside,       // e_entry holds the entry's virtual address
};

bool parse_breakage(const std::string& name, Breakage* out);
const char* breakage_name(Breakage b);

struct Built {
    std::vector<uint8_t> content;  // ELF image + relocation list
    std::vector<uint8_t> packed;   // zstd frame + u32 trailer
    uint32_t packed_kernel_size;
    uint32_t unpacked_kernel_size;
    uint32_t kernel_bss_offset;
    uint32_t kernel_mem_size;
    uint32_t kernel_text_size;
    uint64_t entry_offset;         // e_entry - kernel_phys_base
    RelocLists relocs;
};

// Everything that is checked of a user's kernel before it is packed: the
// machine and type, the PT_LOAD layout and entry, the relocations.
bool check_kernel(const elf::File& f, Layout* layout, RelocLists* relocs, std::string* error);
bool extract_relocs(const elf::File& f, uint32_t bss_offset, RelocLists* out, std::string* error);
bool layout_of(const elf::File& f, Layout* out, std::string* error);
std::vector<uint8_t> relocation_list(const RelocLists& r);

// One frame with a 2^27 window, a content checksum and no content size.
std::vector<uint8_t> compress_frame(const std::vector<uint8_t>& content, int level);

bool build(const std::vector<uint8_t>& elf_bytes, Breakage breakage, int level, Built* out,
           std::string* error);

}  // namespace payload
