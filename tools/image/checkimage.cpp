// checkimage: checks a built boot image against the file format: the fixed
// header fields, the relations between the build values, the sections, the
// records inside, the memory init_size promises and the CRC residue.  Every
// fault names its offset.
#include <algorithm>
#include <cstdio>
#include <string>

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include "elf/elf_file.h"
#include "image/image_format.h"
#include "io/read_file.h"

namespace {

// Counts the faults reported so far. Checks carry on after a fault, so one run can list several,
// and main turns a nonzero count into exit status 1.
int faults = 0;
std::string image_path;

void fault(uint32_t offset, const std::string& what) {
    std::fprintf(stderr, "checkimage: %s: offset 0x%x: %s\n", image_path.c_str(), offset, what.c_str());
    faults++;
}

// Builds the value byte by byte, lowest first, so the bytes EB 6A read as 0x6AEB. The caller must
// make sure that at + size lies inside f and that size is at most 8.
uint64_t get_le(const std::vector<uint8_t>& f, uint32_t at, unsigned size) {
    uint64_t v = 0;
    for (unsigned i = 0; i < size; i++) v |= uint64_t(f[at + i]) << (8 * i);
    return v;
}

void expect(const std::vector<uint8_t>& f, uint32_t at, unsigned size, uint64_t want, const std::string& what) {
    uint64_t got = get_le(f, at, size);
    if (got != want) {
        char buf[160];
        std::snprintf(buf, sizeof buf, " is 0x%llx, expected 0x%llx", (unsigned long long)got,
                      (unsigned long long)want);
        fault(at, what + buf);
    }
}

// Fields whose value the file format fixes, at their file offsets.  A field
// of the setup header that the format does not name is 0.
struct Fixed {
    // at is an offset from the start of the file, and size is the field's width in bytes, which
    // get_le takes as its byte count.
    uint32_t at;
    uint8_t size;
    uint64_t value;
    const char* field;
};
constexpr uint32_t O = image::OPT_HEADER;
// All offsets here lie below SETUP_SIZE, which lets main read them after a single length check; an
// entry further out would need its own. The values agree with each other: setup_sects 39 plus the
// boot sector makes 40 * 0x200 = 0x5000, and six directories of 8 bytes after the first 112 make
// SizeOfOptionalHeader 0xA0. Fields that vary with the build, such as syssize and init_size, are
// left out and checked in main.
constexpr Fixed fixed_fields[] = {
    // DOS header and COFF file header.
    {0x00, 2, 0x5A4D, "MZ signature"},
    {0x38, 4, image::BOOT_PE_MAGIC, "boot PE magic"},
    {0x3C, 4, image::PE_OFFSET, "e_lfanew"},
    {0x40, 4, 0x00004550, "PE signature"},
    {0x44, 2, 0x8664, "Machine"},
    {0x46, 2, 4, "NumberOfSections"},
    {0x48, 4, 0, "TimeDateStamp"},
    {0x4C, 4, 0, "PointerToSymbolTable"},
    {0x50, 4, 1, "NumberOfSymbols"},
    {0x54, 2, 0xA0, "SizeOfOptionalHeader"},
    {0x56, 2, 0x0206, "Characteristics"},
    // PE32+ optional header.
    {O + 0, 2, 0x020B, "PE32+ magic"},
    {O + 2, 1, 2, "MajorLinkerVersion"},
    {O + 3, 1, 20, "MinorLinkerVersion"},
    {O + 12, 4, 0, "SizeOfUninitializedData"},
    {O + 20, 4, image::SETUP_SIZE, "BaseOfCode"},
    {O + 24, 8, 0, "ImageBase"},
    {O + 32, 4, image::SECTION_ALIGNMENT, "SectionAlignment"},
    {O + 36, 4, image::FILE_ALIGNMENT, "FileAlignment"},
    {O + 40, 2, 0, "MajorOperatingSystemVersion"},
    {O + 42, 2, 0, "MinorOperatingSystemVersion"},
    {O + 44, 2, 3, "MajorImageVersion"},
    {O + 46, 2, 0, "MinorImageVersion"},
    {O + 48, 2, 0, "MajorSubsystemVersion"},
    {O + 50, 2, 0, "MinorSubsystemVersion"},
    {O + 52, 4, 0, "Win32VersionValue"},
    {O + 60, 4, 0x1000, "SizeOfHeaders"},
    {O + 64, 4, 0, "CheckSum"},
    {O + 68, 2, 10, "Subsystem"},
    {O + 70, 2, 0x0100, "DllCharacteristics"},
    {O + 72, 8, 0, "SizeOfStackReserve"},
    {O + 80, 8, 0, "SizeOfStackCommit"},
    {O + 88, 8, 0, "SizeOfHeapReserve"},
    {O + 96, 8, 0, "SizeOfHeapCommit"},
    {O + 104, 4, 0, "LoaderFlags"},
    {O + 108, 4, 6, "NumberOfRvaAndSizes"},
    {O + 112, 8, 0, "export directory"},
    {O + 120, 8, 0, "import directory"},
    {O + 128, 8, 0, "resource directory"},
    {O + 136, 8, 0, "exception directory"},
    {O + 144, 8, 0, "certificate directory"},
    {O + 152, 8, 0, "base relocation directory"},
    // Setup header.
    {0x1F1, 1, image::SETUP_SECTS, "setup_sects"},
    {0x1F2, 2, 1, "root_flags"},
    {0x1F8, 2, 0, "ram_size"},
    {0x1FA, 2, 0xFFFF, "vid_mode"},
    {0x1FC, 2, 0, "root_dev"},
    {0x1FE, 2, 0xAA55, "boot_flag"},
    {0x200, 2, 0x6AEB, "jump"},
    {0x202, 4, 0x53726448, "header (HdrS)"},
    {0x206, 2, 0x020F, "version"},
    {0x208, 4, 0, "realmode_swtch"},
    {0x20C, 2, 0x1000, "start_sys_seg"},
    {0x20E, 2, 0x4300, "kernel_version"},
    {0x210, 1, 0, "type_of_loader"},
    {0x211, 1, 0x01, "loadflags"},
    {0x212, 2, 0x8000, "setup_move_size"},
    {0x214, 4, 0x100000, "code32_start"},
    {0x218, 4, 0, "ramdisk_image"},
    {0x21C, 4, 0, "ramdisk_size"},
    {0x220, 4, 0, "bootsect_kludge"},
    {0x224, 2, 0x5C00, "heap_end_ptr"},
    {0x226, 1, 0, "ext_loader_ver"},
    {0x227, 1, 0, "ext_loader_type"},
    {0x228, 4, 0, "cmd_line_ptr"},
    {0x22C, 4, 0x7FFFFFFF, "initrd_addr_max"},
    {0x230, 4, 0x1000000, "kernel_alignment"},
    {0x234, 1, 1, "relocatable_kernel"},
    {0x235, 1, 21, "min_alignment"},
    {0x236, 2, 0x7F, "xloadflags"},
    {0x238, 4, 0x7FF, "cmdline_size"},
    {0x23C, 4, 0, "hardware_subarch"},
    {0x240, 8, 0, "hardware_subarch_data"},
    {0x250, 8, 0, "setup_data"},
    {0x258, 8, 0x1000000, "pref_address"},
    // .compat record.
    {image::COMPAT_RECORD + 0, 1, 1, ".compat type"},
    {image::COMPAT_RECORD + 1, 1, 8, ".compat size"},
    {image::COMPAT_RECORD + 2, 2, 0x014C, ".compat machine"},
    {image::COMPAT_RECORD + 8, 1, 0, ".compat list end"},
};

// Byte ranges the format fills with one value.
struct Fill {
    // The range is half-open: to is the first byte no longer checked.
    uint32_t from, to;
    uint8_t byte;
    const char* what;
};
// The first range stops at 0x38, where the boot PE magic sits. The second begins where the section
// table ends: 0xF8 + 4 * 40 = 0x198.
constexpr Fill fills[] = {
    {0x02, 0x38, 0x00, "DOS header"},
    {image::HEADER_FILLER, image::SETUP_HEADER, 0xFF, "filler between the section table and the setup header"},
};

// The sections: the two in the setup area are fixed; .text and .data follow
// the build.  0 stands for a value the relations below check.
struct SectionRule {
    const char* name;
    uint32_t vsize, vaddr, raw_size, raw_offset, characteristics;
};
// The order is the one main expects in the file, and main also picks out .text and .data by their
// indexes 2 and 3. The fixed rows join up: 0x1000 + 0x3000 = 0x4000 for .compat, and 0x4000 +
// 0x1000 = 0x5000, which is SETUP_SIZE, for .text.
constexpr SectionRule section_rules[4] = {
    {".setup", 0x3000, 0x1000, 0x3000, 0x1000, 0x42000040},
    {".compat", 0x1000, 0x4000, 0x1000, 0x4000, 0x42000040},
    {".text", 0, image::SETUP_SIZE, 0, image::SETUP_SIZE, 0x60000020},
    {".data", 0, 0, 0, 0, 0xC0000040},
};

// Unpacks the packed kernel as the extractor will: one frame, which must
// yield exactly the length its trailer gives.  Empty on failure, after a
// fault unless the payload is broken on purpose.
std::vector<uint8_t> unpack(const uint8_t* packed, uint32_t length, uint32_t at, bool quiet) {
    // The trailer is the last four bytes, little-endian, and is kept out of the decoder's input
    // below. length must therefore be at least 4; main calls this only with 8 or more.
    const uint32_t trailer = uint32_t(packed[length - 4]) | uint32_t(packed[length - 3]) << 8 |
                             uint32_t(packed[length - 2]) << 16 | uint32_t(packed[length - 1]) << 24;
    std::vector<uint8_t> out;
    ZSTD_DStream* ds = ZSTD_createDStream();
    ZSTD_inBuffer in{packed, length - 4u, 0};
    std::vector<uint8_t> chunk(ZSTD_DStreamOutSize());
    // ZSTD_decompressStream returns 0 once a frame is complete and flushed, so the loop ends after
    // the first frame. Starting at 1 gets it going.
    size_t r = 1;
    std::string why;
    while (r != 0) {
        ZSTD_outBuffer o{chunk.data(), chunk.size(), 0};
        r = ZSTD_decompressStream(ds, &o, &in);
        if (ZSTD_isError(r)) {
            why = std::string("the packed kernel does not unpack: ") + ZSTD_getErrorName(r);
            break;
        }
        // The trailer bounds what is kept: a small frame can expand a lot.
        if (out.size() + o.pos > trailer) {
            why = "the packed kernel unpacks to more than its trailer's " + elf::hex(trailer) + " bytes";
            break;
        }
        out.insert(out.end(), chunk.begin(), chunk.begin() + o.pos);
        // With all input taken and nothing written, another call could make no progress, and the
        // loop would not end. Output still coming out after the input is used up is allowed.
        if (r != 0 && in.pos == in.size && o.pos == 0) {
            why = "the packed kernel's frame is cut short";
            break;
        }
    }
    ZSTD_freeDStream(ds);
    // Only too little output is left to catch here, since the loop already stops on too much. An
    // earlier reason is kept.
    if (why.empty() && out.size() != trailer)
        why = "the packed kernel unpacks to " + elf::hex(out.size()) + " bytes, its trailer says " + elf::hex(trailer);
    if (!why.empty()) {
        if (!quiet) fault(at, why);
        // Partial output is dropped, so the caller sees an empty vector and skips the checks that
        // need the unpacked kernel.
        return {};
    }
    return out;
}

// The kernel's footprint from its first byte to the end of its last
// zero-initialised area, in whole pages, from the program headers of the
// unpacked ELF; its entry must lie in bytes a segment places.
bool check_unpacked_kernel(std::vector<uint8_t> content, uint64_t* out, std::string* error) {
    auto f = elf::File::parse(std::move(content), error);
    if (!f) return false;
    // The same 16 MiB that the fixed fields require as pref_address. Segment addresses are
    // measured from here, so one that starts lower is refused before the subtraction below could
    // wrap.
    constexpr uint64_t phys_base = 0x1000000;
    const uint64_t entry = f->header().entry;
    uint64_t end = 0;
    bool entry_placed = false;
    for (const auto& ph : f->phdrs()) {
        if (ph.type != elf::PT_LOAD) continue;
        // The second test keeps paddr + memsz from wrapping, which would make a huge segment look
        // small.
        if (ph.paddr < phys_base || ph.memsz > ~uint64_t(0) - ph.paddr) {
            *error = "a PT_LOAD lies outside the kernel's physical range";
            return false;
        }
        // Uses memsz, not filesz, so zero-initialised memory counts. A segment at 0x1200000 with
        // memsz 0x34567 ends at 0x234567 from the base, which becomes 0x235000 in whole pages.
        end = std::max(end, ph.paddr + ph.memsz - phys_base);
        // The entry is compared with physical addresses, and with filesz: one in the
        // zero-initialised tail of a segment does not count. Without any PT_LOAD the flag stays
        // false and the kernel is refused.
        if (entry >= ph.paddr && entry - ph.paddr < ph.filesz) entry_placed = true;
    }
    if (!entry_placed) {
        *error = "e_entry " + elf::hex(entry) + " lies outside the bytes its segments place";
        return false;
    }
    *out = (end + 0xFFF) & ~uint64_t(0xFFF);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // The option is recognised only as the second argument, after the image path.
    bool broken_payload = argc == 3 && std::string(argv[2]) == "--broken-payload";
    if ((argc != 2 && !broken_payload) || std::string(argv[1]) == "--help") {
        std::fprintf(argc == 2 ? stdout : stderr,
                     "usage: checkimage IMAGE [--broken-payload]\n"
                     "  --broken-payload  do not require a packed kernel that unpacks (test images)\n"
                     "exit status: 0 well-formed, 1 a check failed or the image cannot be read,\n"
                     "2 usage error\n");
        // Two arguments get here only as a request for --help, which counts as success; other
        // counts are usage errors.
        return argc == 2 ? 0 : 2;
    }
    image_path = argv[1];
    std::vector<uint8_t> f;
    std::string err;
    if (!tool_io::read_file(image_path, elf::max_file_size, &f, &err)) {
        std::fprintf(stderr, "checkimage: %s: %s\n", image_path.c_str(), err.c_str());
        return 1;
    }
    // Makes sure that the whole setup area and 0x400 bytes more exist. The fixed fields, fills and
    // section table are then indexed without further checks, and size - SETUP_SIZE below cannot
    // wrap.
    if (f.size() < image::SETUP_SIZE + 0x400) {
        std::fprintf(stderr, "checkimage: %s: too short for a boot image (%zu bytes)\n", image_path.c_str(),
                     f.size());
        return 1;
    }
    // Relies on the limit given to read_file, which is the largest value a uint32_t can hold.
    const uint32_t size = uint32_t(f.size());

    for (const auto& x : fixed_fields) expect(f, x.at, x.size, x.value, x.field);
    for (const auto& fill : fills)
        for (uint32_t at = fill.from; at < fill.to; at++)
            if (f[at] != fill.byte) {
                fault(at, std::string(fill.what) + ": byte " + elf::hex(f[at]) + ", expected " + elf::hex(fill.byte));
                // One report per range is enough; otherwise an overwritten filler would print a
                // line for each byte.
                break;
            }

    // Sections: address equals file offset, each inside the image, in order.
    uint32_t prev_end = 0x1000, image_end = 0;
    for (int i = 0; i < 4; i++) {
        const SectionRule& rule = section_rules[i];
        const std::string name = rule.name;
        uint32_t at = image::SECTION_TABLE + 40 * i;
        // A name of eight characters has no NUL in the file, so the ninth byte ends the string for
        // the message.
        char raw_name[9] = {};
        std::memcpy(raw_name, &f[at], 8);
        // Compares all eight bytes, padding included, so stray bytes after a shorter name are a
        // fault. The rule names must not exceed eight characters, or the padding length would
        // wrap.
        if (std::memcmp(&f[at], (name + std::string(8 - name.size(), '\0')).data(), 8) != 0)
            fault(at, "section " + std::to_string(i) + " is \"" + raw_name + "\", expected " + name);
        uint32_t vsize = image::get<uint32_t>(f, at + 8), va = image::get<uint32_t>(f, at + 12);
        uint32_t raw = image::get<uint32_t>(f, at + 16), off = image::get<uint32_t>(f, at + 20);
        const struct {
            uint32_t offset, want;
            const char* field;
        } values[] = {{8, rule.vsize, "VirtualSize"},        {12, rule.vaddr, "VirtualAddress"},
                      {16, rule.raw_size, "SizeOfRawData"},  {20, rule.raw_offset, "PointerToRawData"},
                      {36, rule.characteristics, "Characteristics"}};
        // A 0 in the rule skips the comparison, so for .text and .data the sizes that vary with
        // the build are left to the relations below.
        for (const auto& v : values)
            if (v.want) expect(f, at + v.offset, 4, v.want, name + " " + v.field);
        expect(f, at + 24, 4, 0, name + " PointerToRelocations");
        expect(f, at + 28, 4, 0, name + " PointerToLinenumbers");
        expect(f, at + 32, 2, 0, name + " NumberOfRelocations");
        expect(f, at + 34, 2, 0, name + " NumberOfLinenumbers");
        if (va != off) fault(at + 12, name + ": address differs from file offset");
        // Together with the alignment test this forces each section before .data to span whole
        // 0x1000 units, because the next one must start exactly at its end.
        if (va != prev_end) fault(at + 12, name + ": not right after the previous section");
        if (va % image::SECTION_ALIGNMENT) fault(at + 12, name + ": misaligned");
        // The sum is taken in 64 bits, so that a large offset and size cannot wrap round to a
        // value inside the file.
        if (raw % image::FILE_ALIGNMENT || uint64_t(off) + raw > size)
            fault(at + 16, name + ": raw data misaligned or past the end of the file");
        if (raw > vsize && i != 3) fault(at + 8, name + ": raw data larger than the section");
        prev_end = va + vsize;
        // After the loop this holds the end of .data, the value SizeOfImage must have.
        image_end = va + vsize;
        if (i == 3 && uint64_t(off) + raw != size) fault(at + 16, ".data raw data does not end at the end of the file");
        if (i == 2) expect(f, O + 4, 4, vsize, "SizeOfCode");
        if (i == 3) expect(f, O + 8, 4, vsize, "SizeOfInitializedData");
    }
    expect(f, O + 56, 4, image_end, "SizeOfImage");
    uint32_t pe_entry = image::get<uint32_t>(f, O + 16);
    if (pe_entry < image::SETUP_SIZE || pe_entry >= size) fault(O + 16, "PE entry outside .text");

    // Build values of the setup header.
    expect(f, image::HDR_SYSSIZE, 4, (size - image::SETUP_SIZE) / 16, "syssize");
    if ((size - image::SETUP_SIZE) % 16) fault(image::HDR_SYSSIZE, "protected-mode size not in 16-byte units");

    const uint32_t pm = image::SETUP_SIZE;
    // The image's memory size without the setup area. A damaged section table can put image_end
    // below pm, and 0 then avoids a wrapped difference.
    const uint32_t image_mem = image_end > pm ? image_end - pm : 0;
    uint32_t payload_offset = image::get<uint32_t>(f, image::HDR_PAYLOAD_OFFSET);
    uint32_t payload_length = image::get<uint32_t>(f, image::HDR_PAYLOAD_LENGTH);
    uint32_t init_size = image::get<uint32_t>(f, image::HDR_INIT_SIZE);
    if (init_size < image_mem) fault(image::HDR_INIT_SIZE, "init_size below the image's memory size");
    if (init_size % 0x1000) fault(image::HDR_INIT_SIZE, "init_size not in whole pages");
    // Eight bytes are the least that hold the zstd magic and the length trailer. Both tests must
    // pass before f is indexed at the payload, and the 64-bit sum keeps large fields from
    // wrapping.
    if (uint64_t(pm) + payload_offset + payload_length > size || payload_length < 8) {
        fault(image::HDR_PAYLOAD_OFFSET, "packed kernel outside the file");
    } else {
        const uint32_t at = pm + payload_offset;
        if (!broken_payload) expect(f, at, 4, 0xFD2FB528, "zstd magic of the packed kernel");
        // The image moves to the end of init_size and the kernel unpacks at
        // its start, so init_size must hold the unpacked kernel (behind the
        // packed data by zstd's in-place margin) and its footprint, up to
        // the code and data that follow the packed kernel.
        auto content = unpack(&f[at], payload_length, at, broken_payload);
        // Taken before content is moved away below, after which its size could no longer be relied
        // on.
        const uint64_t unpacked = content.size();
        uint64_t mem = 0;
        if (unpacked && !check_unpacked_kernel(std::move(content), &mem, &err)) {
            if (!broken_payload) fault(at, "the unpacked kernel: " + err);
        } else if (unpacked) {
            // This branch also runs under --broken-payload when the payload does unpack into an
            // acceptable kernel, so init_size is still checked then.
            const uint64_t margin = ZSTD_DECOMPRESSION_MARGIN(unpacked, ZSTD_BLOCKSIZE_MAX);
            const uint64_t payload_end = uint64_t(payload_offset) + payload_length;
            // The larger of the two needs, plus what follows the packed kernel in memory, rounded
            // up to a page. With a larger need of 0x2000000, image_mem 0x900000 and payload_end
            // 0x8F0123, the remainder is 0xFEDD and the result 0x2010000.
            const uint64_t need =
                (std::max(unpacked + margin, mem) + image_mem - payload_end + 0xFFF) & ~uint64_t(0xFFF);
            if (init_size < need)
                fault(image::HDR_INIT_SIZE, "init_size " + elf::hex(init_size) + " is below the " + elf::hex(need) +
                                                " that unpacking needs (unpacked size " + elf::hex(unpacked) +
                                                " + margin " + elf::hex(margin) + ", kernel memory size " +
                                                elf::hex(mem) + ")");
        }
    }

    uint32_t ki = image::get<uint32_t>(f, image::HDR_KERNEL_INFO_OFFSET);
    // The offset counts from the end of the setup area. The bounds test comes first, so the magic
    // is compared only when all 16 bytes of the record are inside the file.
    if (uint64_t(pm) + ki + 16 > size || std::memcmp(&f[pm + ki], "KnfO", 4) != 0) {
        fault(image::HDR_KERNEL_INFO_OFFSET, "no kernel_info record at kernel_info_offset");
    } else {
        expect(f, pm + ki + 4, 4, 16, "kernel_info header_len");
        expect(f, pm + ki + 8, 4, 16, "kernel_info total_len");
        expect(f, pm + ki + 12, 4, 0x80000009, "kernel_info max_setup_kind");
    }
    uint32_t handover = image::get<uint32_t>(f, image::HDR_HANDOVER_OFFSET);
    // By the boot protocol the 64-bit entry lies 0x200 past the 32-bit one, so testing the farther
    // one covers both.
    if (uint64_t(pm) + handover + 0x200 >= size) fault(image::HDR_HANDOVER_OFFSET, "handover entries outside the file");

    // The field counts from 0x200: the required 0x4300 leads to 0x4500, which is VERSION_STRING.
    // The field is still read from the file, since a wrong value was only reported above and must
    // not steer the search out of bounds.
    uint32_t version = 0x200 + image::get<uint16_t>(f, image::HDR_KERNEL_VERSION);
    if (version >= image::SETUP_SIZE || std::memchr(&f[version], 0, image::SETUP_SIZE - version) == nullptr)
        fault(image::HDR_KERNEL_VERSION, "version string missing or unterminated");
    else if (f[version] == 0)
        fault(version, "version string empty");

    uint32_t compat_entry = image::get<uint32_t>(f, image::COMPAT_RECORD + 4);
    if (compat_entry < pm || compat_entry >= size) fault(image::COMPAT_RECORD + 4, ".compat entry outside .text");

    // The register has no final inversion, so running it over data followed by its own value in
    // little-endian order gives 0: each stored byte cancels the low byte of the register. The
    // fault names size - 4, where that value is stored.
    if (image::crc32_register(f.data(), f.size()) != 0) fault(size - 4, "CRC residue is not zero");

    if (faults) return 1;
    std::printf("checkimage: %s: well-formed (%u bytes, init_size 0x%x)\n", image_path.c_str(), size, init_size);
    return 0;
}
