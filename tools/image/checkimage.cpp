// checkimage: checks a built boot image against the file format: the fixed
// header fields, the relations between the build values, the sections, the
// records inside, and the CRC residue.  Every fault names its offset.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "image/image_format.h"

namespace {

int faults = 0;
std::string image_path;

void fault(uint32_t offset, const std::string& what) {
    std::fprintf(stderr, "checkimage: %s: offset 0x%x: %s\n", image_path.c_str(), offset, what.c_str());
    faults++;
}

template <typename T>
void expect(const std::vector<uint8_t>& f, uint32_t at, T want, const char* what) {
    T got = image::get<T>(f, at);
    if (got != want) {
        char buf[160];
        std::snprintf(buf, sizeof buf, "%s is 0x%llx, expected 0x%llx", what, (unsigned long long)got,
                      (unsigned long long)want);
        fault(at, buf);
    }
}

}  // namespace

int main(int argc, char** argv) {
    bool broken_payload = argc == 3 && std::string(argv[2]) == "--broken-payload";
    if ((argc != 2 && !broken_payload) || std::string(argv[1]) == "--help") {
        std::fprintf(argc == 2 ? stdout : stderr,
                     "usage: checkimage IMAGE [--broken-payload]\n"
                     "  --broken-payload  do not require the zstd magic (test images)\n"
                     "exit status: 0 well-formed, 1 a check failed, 2 usage or I/O error\n");
        return argc == 2 ? 0 : 2;
    }
    image_path = argv[1];
    std::ifstream in(image_path, std::ios::binary);
    std::vector<uint8_t> f((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (f.size() < image::SETUP_SIZE + 0x400) {
        std::fprintf(stderr, "checkimage: %s: too short (%zu bytes)\n", image_path.c_str(), f.size());
        return f.empty() ? 2 : 1;
    }
    const uint32_t size = uint32_t(f.size());

    // DOS, PE and COFF headers.
    if (f[0] != 'M' || f[1] != 'Z') fault(0, "no MZ signature");
    expect<uint32_t>(f, 0x38, image::BOOT_PE_MAGIC, "boot PE magic");
    expect<uint32_t>(f, 0x3C, image::PE_OFFSET, "e_lfanew");
    if (std::memcmp(&f[0x40], "PE\0\0", 4) != 0) fault(0x40, "no PE signature");
    expect<uint16_t>(f, 0x44, 0x8664, "machine");
    expect<uint16_t>(f, 0x46, 4, "number of sections");
    expect<uint16_t>(f, 0x54, 0xA0, "optional header size");
    expect<uint16_t>(f, 0x56, 0x0206, "characteristics");
    const uint32_t o = image::OPT_HEADER;
    expect<uint16_t>(f, o, 0x020B, "PE32+ magic");
    expect<uint64_t>(f, o + 24, 0, "image base");
    expect<uint32_t>(f, o + 32, image::SECTION_ALIGNMENT, "section alignment");
    expect<uint32_t>(f, o + 36, image::FILE_ALIGNMENT, "file alignment");
    expect<uint32_t>(f, o + 60, 0x1000, "size of headers");
    expect<uint16_t>(f, o + 68, 10, "subsystem");
    expect<uint16_t>(f, o + 70, 0x0100, "DLL characteristics");
    expect<uint32_t>(f, o + 108, 6, "number of data directories");
    for (int d = 0; d < 6; d++) expect<uint64_t>(f, o + 112 + 8 * d, 0, "data directory");
    expect<uint32_t>(f, o + 20, image::SETUP_SIZE, "base of code");

    // Sections: address equals file offset, each inside the image, in order.
    const char* names[4] = {".setup", ".compat", ".text", ".data"};
    uint32_t prev_end = 0x1000, image_end = 0;
    for (int i = 0; i < 4; i++) {
        uint32_t at = image::SECTION_TABLE + 40 * i;
        if (std::strncmp(reinterpret_cast<const char*>(&f[at]), names[i], 8) != 0)
            fault(at, std::string("section ") + std::to_string(i) + " is not " + names[i]);
        uint32_t vsize = image::get<uint32_t>(f, at + 8), va = image::get<uint32_t>(f, at + 12);
        uint32_t raw = image::get<uint32_t>(f, at + 16), off = image::get<uint32_t>(f, at + 20);
        if (va != off) fault(at + 12, std::string(names[i]) + ": address differs from file offset");
        if (va != prev_end) fault(at + 12, std::string(names[i]) + ": not right after the previous section");
        if (va % image::SECTION_ALIGNMENT) fault(at + 12, std::string(names[i]) + ": misaligned");
        if (raw % image::FILE_ALIGNMENT || uint64_t(off) + raw > size)
            fault(at + 16, std::string(names[i]) + ": raw data misaligned or past the end of the file");
        if (raw > vsize && i != 3) fault(at + 8, std::string(names[i]) + ": raw data larger than the section");
        prev_end = va + vsize;
        image_end = va + vsize;
        if (i == 3 && off + raw != size) fault(at + 16, ".data raw data does not end at the end of the file");
        if (i == 2) {
            expect<uint32_t>(f, o + 4, vsize, "size of code");
        }
        if (i == 3) expect<uint32_t>(f, o + 8, vsize, "size of initialised data");
    }
    expect<uint32_t>(f, o + 56, image_end, "size of image");
    uint32_t pe_entry = image::get<uint32_t>(f, o + 16);
    if (pe_entry < image::SETUP_SIZE || pe_entry >= size) fault(o + 16, "PE entry outside .text");

    // Setup header.
    expect<uint8_t>(f, image::HDR_SETUP_SECTS, image::SETUP_SECTS, "setup_sects");
    expect<uint16_t>(f, image::HDR_BOOT_FLAG, 0xAA55, "boot_flag");
    expect<uint16_t>(f, image::HDR_JUMP, 0x6AEB, "jump");
    if (std::memcmp(&f[image::HDR_MAGIC], "HdrS", 4) != 0) fault(image::HDR_MAGIC, "no HdrS");
    expect<uint16_t>(f, image::HDR_VERSION, 0x020F, "protocol version");
    expect<uint32_t>(f, image::HDR_SYSSIZE, (size - image::SETUP_SIZE) / 16, "syssize");
    if ((size - image::SETUP_SIZE) % 16) fault(image::HDR_SYSSIZE, "protected-mode size not in 16-byte units");
    expect<uint8_t>(f, image::HDR_LOADFLAGS, 0x01, "loadflags");
    expect<uint32_t>(f, image::HDR_CODE32_START, 0x100000, "code32_start");
    expect<uint32_t>(f, image::HDR_KERNEL_ALIGNMENT, 0x1000000, "kernel_alignment");
    expect<uint8_t>(f, image::HDR_RELOCATABLE, 1, "relocatable_kernel");
    expect<uint8_t>(f, image::HDR_MIN_ALIGNMENT, 21, "min_alignment");
    expect<uint16_t>(f, image::HDR_XLOADFLAGS, 0x7F, "xloadflags");
    expect<uint32_t>(f, image::HDR_CMDLINE_SIZE, 0x7FF, "cmdline_size");
    expect<uint64_t>(f, image::HDR_PREF_ADDRESS, 0x1000000, "pref_address");

    const uint32_t pm = image::SETUP_SIZE;
    uint32_t payload_offset = image::get<uint32_t>(f, image::HDR_PAYLOAD_OFFSET);
    uint32_t payload_length = image::get<uint32_t>(f, image::HDR_PAYLOAD_LENGTH);
    if (uint64_t(pm) + payload_offset + payload_length > size || payload_length < 8) {
        fault(image::HDR_PAYLOAD_OFFSET, "packed kernel outside the file");
    } else if (!broken_payload) {
        expect<uint32_t>(f, pm + payload_offset, 0xFD2FB528, "zstd magic of the packed kernel");
    }
    uint32_t image_mem = image_end - pm;
    uint32_t init_size = image::get<uint32_t>(f, image::HDR_INIT_SIZE);
    if (init_size < image_mem) fault(image::HDR_INIT_SIZE, "init_size below the image's memory size");
    if (init_size % 0x1000) fault(image::HDR_INIT_SIZE, "init_size not in whole pages");

    uint32_t ki = image::get<uint32_t>(f, image::HDR_KERNEL_INFO_OFFSET);
    if (uint64_t(pm) + ki + 16 > size || std::memcmp(&f[pm + ki], "KnfO", 4) != 0) {
        fault(image::HDR_KERNEL_INFO_OFFSET, "no kernel_info record at kernel_info_offset");
    } else {
        expect<uint32_t>(f, pm + ki + 4, 16, "kernel_info header_len");
        expect<uint32_t>(f, pm + ki + 8, 16, "kernel_info total_len");
        expect<uint32_t>(f, pm + ki + 12, 0x80000009, "kernel_info max_setup_kind");
    }
    uint32_t handover = image::get<uint32_t>(f, image::HDR_HANDOVER_OFFSET);
    if (uint64_t(pm) + handover + 0x200 >= size) fault(image::HDR_HANDOVER_OFFSET, "handover entries outside the file");

    uint32_t version = 0x200 + image::get<uint16_t>(f, image::HDR_KERNEL_VERSION);
    if (version >= image::SETUP_SIZE || std::memchr(&f[version], 0, image::SETUP_SIZE - version) == nullptr)
        fault(image::HDR_KERNEL_VERSION, "version string missing or unterminated");

    // .compat record.
    expect<uint8_t>(f, image::COMPAT_RECORD, 1, ".compat type");
    expect<uint8_t>(f, image::COMPAT_RECORD + 1, 8, ".compat size");
    expect<uint16_t>(f, image::COMPAT_RECORD + 2, 0x014C, ".compat machine");
    uint32_t compat_entry = image::get<uint32_t>(f, image::COMPAT_RECORD + 4);
    if (compat_entry < pm || compat_entry >= size) fault(image::COMPAT_RECORD + 4, ".compat entry outside .text");
    expect<uint8_t>(f, image::COMPAT_RECORD + 8, 0, ".compat list end");

    if (image::crc32_register(f.data(), f.size()) != 0) fault(size - 4, "CRC residue is not zero");

    if (faults) return 1;
    std::printf("checkimage: %s: well-formed (%u bytes, init_size 0x%x)\n", image_path.c_str(), size, init_size);
    return 0;
}
