/*
 * Turns a kernel ELF into the compressed blob that a boot-time extractor unpacks. Control runs
 * through build(): it parses the ELF, has check_kernel() validate the headers, derive the Layout
 * and gather the relocation sites, then appends the serialised sites to the image, compresses the
 * result and adds a size trailer. The layout step has to come before the relocation step, because
 * the end of the file-backed bytes bounds the permitted sites. Failures return false with a
 * message in `error`, and outputs may then be partly filled. A Breakage value damages one chosen
 * stage so that tests can provoke the matching boot-time check.
 */
#include "payload/payload.h"

#include <algorithm>
#include <cstring>

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

namespace payload {

namespace {

struct BreakageName {
    Breakage b;
    const char* name;
};
// Serves both directions of the name mapping. A Breakage missing from this table cannot be parsed
// and prints as "?".
constexpr BreakageName breakage_names[] = {
    {Breakage::none, "none"},
    {Breakage::bad_magic, "bad-magic"},
    {Breakage::flip_frame_byte, "flip-frame-byte"},
    {Breakage::oversize_content, "oversize-content"},
    {Breakage::short_content, "short-content"},
    {Breakage::non_elf, "non-elf"},
    {Breakage::reloc32_out_of_range, "reloc32-out-of-range"},
    {Breakage::reloc_inv32_out_of_range, "reloc-inv32-out-of-range"},
    {Breakage::reloc64_out_of_range, "reloc64-out-of-range"},
    {Breakage::segment_align, "segment-align"},
    {Breakage::entry_outside, "entry-outside"},
};

// Appends x in little-endian order whatever the host: 0x81000010 becomes 10 00 00 81.
void put_u32(std::vector<uint8_t>& v, uint32_t x) {
    for (int i = 0; i < 4; i++) v.push_back(uint8_t(x >> (8 * i)));
}

// 56 is the size of an ELF64 program header, so with phoff 0x40 entry 2 is reported at 0x40 + 112
// = 0xb0.
std::string phdr_at(const elf::File& f, size_t i) {
    return "program header " + std::to_string(i) + " at offset " + elf::hex(f.header().phoff + i * 56);
}

}  // namespace

// An unknown name returns false and leaves *out untouched.
bool parse_breakage(const std::string& name, Breakage* out) {
    for (const auto& n : breakage_names)
        if (name == n.name) {
            *out = n.b;
            return true;
        }
    return false;
}

const char* breakage_name(Breakage b) {
    for (const auto& n : breakage_names)
        if (n.b == b) return n.name;
    return "?";
}

// Measures the PT_LOAD segments as offsets from kernel_virt_base. *out is written only once every
// check has passed.
bool layout_of(const elf::File& f, Layout* out, std::string* error) {
    const uint64_t file_size = f.bytes().size();
    uint64_t file_end = 0, mem_end = 0, text_end = 0, entry_start = 0, entry_end = 0;
    bool first = true;
    for (size_t i = 0; i < f.phdrs().size(); i++) {
        const auto& ph = f.phdrs()[i];
        if (ph.type != elf::PT_LOAD) continue;
        // Compares against the remaining space instead of adding offset and size, since a huge
        // p_filesz could wrap the sum and slip through.
        if (ph.offset > file_size || ph.filesz > file_size - ph.offset) {
            *error = phdr_at(f, i) + ": p_offset " + elf::hex(ph.offset) + " + p_filesz " + elf::hex(ph.filesz) +
                     " lies outside the file (" + elf::hex(file_size) + " bytes)";
            return false;
        }
        if (ph.filesz > ph.memsz) {
            *error = phdr_at(f, i) + ": p_filesz " + elf::hex(ph.filesz) + " exceeds p_memsz " + elf::hex(ph.memsz);
            return false;
        }
        // The subtractions of kernel_virt_base below rely on this; a lower address would wrap to
        // an enormous offset.
        if (ph.vaddr < kernel_virt_base) {
            *error = phdr_at(f, i) + ": p_vaddr " + elf::hex(ph.vaddr) + " lies below the kernel's base " +
                     elf::hex(kernel_virt_base);
            return false;
        }
        // With p_filesz already limited to p_memsz, this also keeps p_vaddr + p_filesz from
        // wrapping.
        if (ph.memsz > ~uint64_t(0) - ph.vaddr) {
            *error = phdr_at(f, i) + ": p_vaddr " + elf::hex(ph.vaddr) + " + p_memsz " + elf::hex(ph.memsz) +
                     " wraps past the top of the address space";
            return false;
        }
        if (first && (ph.paddr != kernel_phys_base || ph.vaddr != kernel_virt_base)) {
            *error = phdr_at(f, i) + ": first PT_LOAD at physical " + elf::hex(ph.paddr) + " / virtual " +
                     elf::hex(ph.vaddr) + ", expected " + elf::hex(kernel_phys_base) + " / " +
                     elf::hex(kernel_virt_base);
            return false;
        }
        // All segments must share one virtual-to-physical distance, 0xffffffff80000000, so that a
        // single displacement describes the whole kernel.
        if (ph.vaddr - ph.paddr != kernel_virt_base - kernel_phys_base) {
            *error = phdr_at(f, i) + ": p_vaddr " + elf::hex(ph.vaddr) + " does not match p_paddr " +
                     elf::hex(ph.paddr);
            return false;
        }
        if (first) {
            entry_start = ph.paddr;
            // Uses p_filesz, not p_memsz, so an entry point in the zero-filled tail is refused,
            // and a first segment without file bytes accepts no entry at all.
            entry_end = ph.paddr + ph.filesz;
        }
        first = false;
        // Maxima are taken because segments after the first may come in any order. A segment at
        // base + 0x200000 with p_filesz 0x1234 and p_memsz 0x5000 gives file_end 0x201234 and
        // mem_end 0x205000.
        file_end = std::max(file_end, ph.vaddr + ph.filesz - kernel_virt_base);
        mem_end = std::max(mem_end, ph.vaddr + ph.memsz - kernel_virt_base);
        if (ph.flags & elf::PF_X) text_end = std::max(text_end, ph.vaddr + ph.memsz - kernel_virt_base);
    }
    if (first) {
        *error = "offset 0x20: no PT_LOAD program header";
        return false;
    }
    // The extractor jumps to the entry as a physical address inside the
    // placed kernel; the kernel's code comes first.
    const uint64_t entry = f.header().entry;
    if (entry < entry_start || entry >= entry_end) {
        *error = "offset 0x18: e_entry " + elf::hex(entry) + " lies outside the first PT_LOAD's physical range [" +
                 elf::hex(entry_start) + ", " + elf::hex(entry_end) + ")";
        return false;
    }
    // The limit is 0xfffff000, the largest page-aligned 32-bit value, so the rounding below cannot
    // carry past 32 bits.
    if (mem_end > 0xFFFFFFFFu - 0xFFF) {
        *error = "kernel footprint " + elf::hex(mem_end) + " exceeds 4 GiB";
        return false;
    }
    mem_end = (mem_end + 0xFFF) & ~uint64_t(0xFFF);
    // Left unrounded, unlike the other two sizes: extract_relocs() uses it as the exact bound for
    // relocation sites.
    out->kernel_bss_offset = uint32_t(file_end);
    out->kernel_mem_size = uint32_t(mem_end);
    out->kernel_text_size = uint32_t((text_end + 0xFFF) & ~uint64_t(0xFFF));
    return true;
}

// Sorts the linker's kept relocations into the three runs by type and by whether the symbol moves.
// Entries are appended, so *out should arrive empty; on failure it may hold a partial result.
bool extract_relocs(const elf::File& f, uint32_t bss_offset, RelocLists* out, std::string* error) {
    const auto& secs = f.sections();
    const auto& syms = f.symbols();
    bool any = false;
    for (const auto& s : secs) {
        // Relocations kept by --emit-relocs sit in non-allocated RELA sections. Allocated ones are
        // meant for a dynamic loader and are passed over.
        if (s.type != elf::SHT_RELA || (s.flags & elf::SHF_ALLOC)) continue;
        // sh_info names the section being patched. Sections that are not loaded, such as debug
        // info, need no fixing at boot.
        if (s.info >= secs.size() || !(secs[s.info].flags & elf::SHF_ALLOC)) continue;
        any = true;
        for (const auto& r : f.relocs(s)) {
            if (r.sym >= syms.size()) {
                *error = s.name + ": relocation at " + elf::hex(r.offset) + " names symbol " +
                         std::to_string(r.sym) + " outside the symbol table";
                return false;
            }
            // An absolute symbol keeps its value when the kernel moves, which reverses the cases:
            // absolute fields then need no fix, while PC-relative ones do.
            bool abs = syms[r.sym].shndx == elf::SHN_ABS;
            std::vector<uint32_t>* run = nullptr;
            switch (r.type) {
            case elf::R_X86_64_64:
                if (!abs) run = &out->r64;
                break;
            case elf::R_X86_64_32:
            case elf::R_X86_64_32S:
                if (!abs) run = &out->r32;
                break;
            case elf::R_X86_64_PC32:
            case elf::R_X86_64_PLT32:
                if (abs) run = &out->inv32;
                break;
            case elf::R_X86_64_NONE:
            // No entry whatever the symbol: a GOT-relative displacement spans two places inside
            // the kernel, which move together.
            case elf::R_X86_64_GOTPCREL:
            case elf::R_X86_64_GOTPCRELX:
            case elf::R_X86_64_REX_GOTPCRELX:
                break;
            case elf::R_X86_64_PC64:
            case elf::R_X86_64_PC16:
            case elf::R_X86_64_PC8:
                // Against a moving symbol the distance is constant. Against an absolute one it
                // changes, and no run exists for fields of these widths.
                if (abs) {
                    *error = s.name + ": relocation type " + std::to_string(r.type) + " at " +
                             elf::hex(r.offset) + " against an absolute symbol cannot follow a move";
                    return false;
                }
                break;
            default:
                // An unknown type against a moving symbol is refused, because skipping it could
                // leave a stale address in the running kernel.
                if (abs) break;
                *error = s.name + ": unsupported relocation type " + std::to_string(r.type) + " at " +
                         elf::hex(r.offset);
                return false;
            }
            if (!run) continue;
            // The bound is inclusive: a site exactly at bss_offset passes, which is why build()
            // adds 1 to get a rejected one.
            if (r.offset < kernel_virt_base || r.offset - kernel_virt_base > bss_offset) {
                *error = s.name + ": relocation site " + elf::hex(r.offset) +
                         " outside the kernel's initialised image";
                return false;
            }
            // The low half is enough, since sign extension restores the address: 0x81000010 stands
            // for 0xffffffff81000010.
            run->push_back(uint32_t(r.offset));
        }
    }
    // Tests for a matching section, not for entries, so a kernel whose sections yield no sites
    // still passes.
    if (!any) {
        *error = "no static relocations: link the kernel with --emit-relocs";
        return false;
    }
    // std::unique drops only adjacent equals, hence the sort first. A site left twice in a run
    // would have the move applied twice.
    for (auto* run : {&out->r32, &out->inv32, &out->r64}) {
        std::sort(run->begin(), run->end());
        run->erase(std::unique(run->begin(), run->end()), run->end());
    }
    return true;
}

std::vector<uint8_t> relocation_list(const RelocLists& r) {
    // Read backwards by the extractor: the 32-bit run comes last.
    std::vector<uint8_t> v;
    // Each zero ends the run that follows it when reading backwards. No site has a zero low half,
    // so the marker is unambiguous. With r32 = {0x81000010} and the other runs empty, the list is
    // three zero words, then 10 00 00 81.
    put_u32(v, 0);
    for (uint32_t x : r.r64) put_u32(v, x);
    put_u32(v, 0);
    for (uint32_t x : r.inv32) put_u32(v, x);
    put_u32(v, 0);
    for (uint32_t x : r.r32) put_u32(v, x);
    return v;
}

std::vector<uint8_t> compress_frame(const std::vector<uint8_t>& content, int level) {
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, window_log);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
    // Neither loop below enlarges this buffer, so it must hold the whole frame from the start.
    std::vector<uint8_t> out(ZSTD_compressBound(content.size()) + 1024);
    ZSTD_outBuffer ob{out.data(), out.size(), 0};
    // Fed as a stream of unknown length, so that the frame declares the full
    // window rather than one shrunk to the content.
    ZSTD_inBuffer ib{content.data(), content.size(), 0};
    while (ib.pos < ib.size) ZSTD_compressStream2(cctx, &ob, &ib, ZSTD_e_continue);
    ZSTD_inBuffer empty{nullptr, 0, 0};
    // The return value is the amount still to be flushed; zero means the frame, checksum included,
    // is complete. Ending in a separate call matters: if the first call were ZSTD_e_end, zstd
    // would take its input size as the content size.
    while (ZSTD_compressStream2(cctx, &ob, &empty, ZSTD_e_end) != 0) {
    }
    ZSTD_freeCCtx(cctx);
    out.resize(ob.pos);
    return out;
}

bool check_kernel(const elf::File& f, Layout* layout, RelocLists* relocs, std::string* error) {
    if (f.header().machine != 62) {
        *error = "offset 0x12: e_machine " + std::to_string(f.header().machine) + ", not x86-64";
        return false;
    }
    // Tested apart from other wrong types so that the message can name the link option to drop.
    if (f.header().type == 3) {
        *error = "offset 0x10: a position-independent executable (ET_DYN): link the kernel at its fixed "
                 "address, without -pie";
        return false;
    }
    if (f.header().type != 2) {
        *error = "offset 0x10: e_type " + std::to_string(f.header().type) + ", not an executable (ET_EXEC)";
        return false;
    }
    if (!layout_of(f, layout, error)) return false;
    for (size_t i = 0; i < f.phdrs().size(); i++) {
        const auto& ph = f.phdrs()[i];
        // 0x200000 and 0x400000 pass, and so does 0; 0x1000 is refused.
        if (ph.type == elf::PT_LOAD && (ph.align % align_2m) != 0) {
            *error = phdr_at(f, i) + ": p_align " + elf::hex(ph.align) + " is not a multiple of 2 MiB";
            return false;
        }
    }
    return extract_relocs(f, layout->kernel_bss_offset, relocs, error);
}

bool build(const std::vector<uint8_t>& elf_bytes, Breakage breakage, int level, Built* out,
           std::string* error) {
    auto f = elf::File::parse(elf_bytes, error);
    if (!f) return false;
    Layout lay;
    RelocLists relocs;
    if (!check_kernel(*f, &lay, &relocs, error)) return false;

    // Breakages for the tests of the boot-time checks change the copy that
    // is packed, after the checks.
    std::vector<uint8_t> image = elf_bytes;
    // With kernel_bss_offset 0x201234 the bad entry is 0x81201235. It exceeds every valid site, so
    // the run it joins stays sorted.
    const uint32_t beyond = lay.kernel_bss_offset + 1;  // one byte past the last allowed target
    switch (breakage) {
    case Breakage::reloc32_out_of_range:
        relocs.r32.push_back(uint32_t(kernel_virt_base + beyond));
        break;
    case Breakage::reloc_inv32_out_of_range:
        relocs.inv32.push_back(uint32_t(kernel_virt_base + beyond));
        break;
    case Breakage::reloc64_out_of_range:
        relocs.r64.push_back(uint32_t(kernel_virt_base + beyond));
        break;
    case Breakage::segment_align:
        for (size_t i = 0; i < f->phdrs().size(); i++)
            if (f->phdrs()[i].type == elf::PT_LOAD) {
                uint64_t v = 0x1000;
                // p_align lies 48 bytes into a program header. Only the first PT_LOAD is altered.
                std::memcpy(&image[f->header().phoff + i * 56 + 48], &v, 8);
                break;
            }
        break;
    case Breakage::entry_outside: {
        // Moves the entry from physical to virtual, for example 0x1000100 to 0xffffffff81000100.
        // Only the image changes: entry_offset below still comes from the parsed header.
        uint64_t v = f->header().entry - kernel_phys_base + kernel_virt_base;
        std::memcpy(&image[0x18], &v, 8);
        break;
    }
    case Breakage::non_elf:
        image[0] = 'X';
        break;
    default:
        break;
    }

    out->content = image;
    auto list = relocation_list(relocs);
    out->content.insert(out->content.end(), list.begin(), list.end());
    if (out->content.size() > 0xFFFFFFFFu - 4) {
        *error = "the file and its relocation list (" + elf::hex(out->content.size()) +
                 " bytes) exceed the 32-bit unpacked size";
        return false;
    }
    // Fixed before the next two breakages resize the data, so that the recorded size disagrees
    // with what the frame unpacks to.
    out->unpacked_kernel_size = uint32_t(out->content.size());

    // A separate copy keeps out->content at its recorded size. Shortening cuts from the tail,
    // where the relocation list lies.
    std::vector<uint8_t> to_compress = out->content;
    if (breakage == Breakage::oversize_content) to_compress.resize(to_compress.size() + 4096, 0xCC);
    if (breakage == Breakage::short_content) to_compress.resize(to_compress.size() - 4096);
    out->packed = compress_frame(to_compress, level);
    // Both frame breakages come before the trailer is appended, so the stored size stays intact
    // and the damage falls within the frame.
    if (breakage == Breakage::bad_magic) out->packed[0] ^= 0xFF;
    if (breakage == Breakage::flip_frame_byte) out->packed[out->packed.size() / 2] ^= 0x55;
    put_u32(out->packed, out->unpacked_kernel_size);
    if (out->packed.size() > 0xFFFFFFFFu) {
        *error = "the packed kernel (" + elf::hex(out->packed.size()) + " bytes) exceeds the 32-bit packed size";
        return false;
    }

    // Counts the 4-byte trailer as well as the frame.
    out->packed_kernel_size = uint32_t(out->packed.size());
    out->kernel_bss_offset = lay.kernel_bss_offset;
    out->kernel_mem_size = lay.kernel_mem_size;
    out->kernel_text_size = lay.kernel_text_size;
    out->entry_offset = f->header().entry - kernel_phys_base;
    // Includes the out-of-range entry if a relocation breakage added one, matching the list in
    // out->content.
    out->relocs = relocs;
    return true;
}

}  // namespace payload
