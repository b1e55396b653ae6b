// mkimage: assembles the boot image from the setup area and the linked
// protected-mode image: PE headers, setup-header build values, the .compat
// record, the padding and the CRC trailer.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include "elf/elf_file.h"
#include "image/image_format.h"
#include "io/read_file.h"

namespace {

void usage(FILE* to) {
    std::fprintf(to,
                 "usage: mkimage --setup SETUP.bin --pm PM.bin --pm-elf PM.elf --payload-values VALUES\n"
                 "               --out IMAGE [--kernel-name NAME] [--broken-payload]\n"
                 "  SETUP.bin   the 0x5000-byte setup area (boot sector, header, setup program)\n"
                 "  PM.bin      the protected-mode image as loaded (code and initialised data)\n"
                 "  PM.elf      the same, linked, for its symbols\n"
                 "  VALUES      the packed kernel's build values (mkpayload --constants)\n"
                 "  NAME        the carried kernel's name in the version string (default \"kernel\"):\n"
                 "              letters, digits and . _ + -, at most 64\n"
                 "  --broken-payload  accept a payload without the zstd magic (test images)\n"
                 "exit status: 0 written, 1 an input cannot be read or the inputs do not fit\n"
                 "together (nothing is written), 2 usage error or the image cannot be written\n");
}

// Reports a problem with the inputs and ends with status 1. Every call comes before the output
// file is opened, so an existing image at that path stays as it was.
[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "mkimage: %s\n", what.c_str());
    std::exit(1);
}

std::vector<uint8_t> read_file(const std::string& path, uint64_t limit) {
    std::vector<uint8_t> bytes;
    std::string err;
    if (!tool_io::read_file(path, limit, &bytes, &err)) fail(path + ": " + err);
    return bytes;
}

uint64_t value_of(const std::string& text, const std::string& key) {
    auto at = text.find(key + "=");
    if (at == std::string::npos) fail("build values lack " + key);
    return std::strtoull(text.c_str() + at + key.size() + 1, nullptr, 0);
}

// The values serve as offsets from the start of the protected-mode image; code that needs a
// position in the whole file adds SETUP_SIZE.
uint64_t symbol(const elf::File& f, const char* name) {
    const elf::Symbol* s = f.symbol(name);
    if (!s) fail(std::string("protected-mode image lacks symbol ") + name);
    return s->value;
}

// Rounds up to a multiple of a, which must not be zero: 0x1001 with 0x1000 gives 0x2000, while
// 0x1000 stays. The sum is done in 64 bits and the result is cut to 32.
uint32_t align_up(uint64_t v, uint64_t a) { return uint32_t((v + a - 1) / a * a); }

bool valid_kernel_name(const std::string& name) {
    if (name.empty() || name.size() > 64) return false;
    // The unsigned type matters: isalnum is undefined for a negative value, which a plain char may
    // hold for bytes above 0x7F.
    for (unsigned char c : name)
        if (!std::isalnum(c) && c != '.' && c != '_' && c != '+' && c != '-') return false;
    return true;
}

// The version string names the carried kernel and shares the builder, build
// number and build date of the image's identification text
// "... (USER@HOST) (...) #N SMP DATE", so that the two never disagree.
std::string version_string(const std::string& ident, const std::string& kernel_name) {
    const auto open = ident.find('(');
    const auto close = ident.find(')', open);
    const auto number = ident.rfind('#');
    const auto smp = ident.find(" SMP ", number == std::string::npos ? 0 : number);
    if (open == std::string::npos || close == std::string::npos || number == std::string::npos ||
        number < close || smp == std::string::npos)
        fail("boot_build_ident \"" + ident + "\" is not \"... (USER@HOST) ... #N SMP DATE\"");
    // For the name "kernel" and the text "X (u@h) (cc) #7 SMP DATE" this gives "kernel-quarolx7
    // x86_64 (u@h) #7 SMP PREEMPT_DYNAMIC DATE". Only the first parenthesised part is kept, and
    // smp + 5 skips the five characters of " SMP ".
    return kernel_name + "-quarolx7 x86_64 " + ident.substr(open, close - open + 1) + " " +
           ident.substr(number, smp - number) + " SMP PREEMPT_DYNAMIC " + ident.substr(smp + 5);
}

}  // namespace

int main(int argc, char** argv) {
    std::map<std::string, std::string> args;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--help") {
            usage(stdout);
            return 0;
        }
        if (a == "--broken-payload") {
            args["broken-payload"] = "1";
            continue;
        }
        if (a.rfind("--", 0) != 0 || i + 1 >= argc) {
            usage(stderr);
            return 2;
        }
        args[a.substr(2)] = argv[++i];
    }
    for (const char* k : {"setup", "pm", "pm-elf", "payload-values", "out"})
        if (!args.count(k)) {
            usage(stderr);
            return 2;
        }
    const std::string kernel_name = args.count("kernel-name") ? args["kernel-name"] : "kernel";
    if (!valid_kernel_name(kernel_name)) {
        std::fprintf(stderr, "mkimage: --kernel-name \"%s\": letters, digits and . _ + - only, 1 to 64 of them\n",
                     kernel_name.c_str());
        return 2;
    }
    std::vector<uint8_t> file = read_file(args["setup"], image::SETUP_SIZE);
    std::vector<uint8_t> pm = read_file(args["pm"], elf::max_file_size - image::SETUP_SIZE);
    std::vector<uint8_t> values_bytes = read_file(args["payload-values"], 1 << 20);
    std::string values(values_bytes.begin(), values_bytes.end());
    std::string err;
    auto elf = elf::File::load(args["pm-elf"], &err);
    if (!elf) fail(err);
    if (file.size() != image::SETUP_SIZE) fail(args["setup"] + ": setup area is not 0x5000 bytes");
    if (pm.empty()) fail(args["pm"] + ": empty");

    const uint32_t payload_offset = uint32_t(symbol(*elf, "packed_kernel"));
    const uint32_t payload_length = uint32_t(value_of(values, "packed_kernel_size"));
    const uint64_t unpacked = value_of(values, "unpacked_kernel_size");
    const uint64_t kernel_mem = value_of(values, "kernel_mem_size");
    const uint32_t image_mem_size = uint32_t(symbol(*elf, "image_mem_size"));
    const uint32_t data_rva = uint32_t(symbol(*elf, "_data"));
    // The x86 boot protocol has 64-bit loaders jump to the load address plus 0x200, so the entry
    // cannot sit elsewhere.
    if (symbol(*elf, "boot_entry64") != 0x200) fail("boot_entry64 is not at 0x200");
    // The sum is made in 64 bits so that it cannot wrap past the test. The minimum of 8 bytes also
    // keeps the four-byte magic read below inside pm.
    if (payload_offset + uint64_t(payload_length) > pm.size() || payload_length < 8)
        fail("the packed kernel lies outside the image");
    if (data_rva > pm.size()) fail("the initialised data lie outside the image");
    if (image::get<uint32_t>(pm, payload_offset) != 0xFD2FB528 && !args.count("broken-payload"))
        fail("no zstd frame at the payload offset");

    // Memory the loader reserves from the load address.  The image moves to
    // the end of it and the kernel is unpacked at its start, in place: the
    // output may run into the packed data as long as zstd's in-place margin
    // keeps it behind the input, and neither the output nor the placed
    // kernel may reach the code, data, heap, stack or tables that follow
    // the payload (E = its end in the image):
    //   init_size = align4K(max(unpacked + margin, kernel_mem) + image_mem_size - E)
    // and never less than image_mem_size.
    const uint64_t margin = ZSTD_DECOMPRESSION_MARGIN(unpacked, ZSTD_BLOCKSIZE_MAX);
    const uint64_t payload_end = uint64_t(payload_offset) + payload_length;
    // With unpacked + margin = 0x3000100, a smaller kernel_mem, image_mem_size = 0x900000 and
    // payload_end = 0x800000, the 0x100000 bytes after the payload are added: need is 0x3100100
    // and init_size becomes 0x3101000.
    uint64_t need = std::max<uint64_t>(unpacked + margin, kernel_mem) + image_mem_size - payload_end;
    // The floor counts when the kernel is small: a maximum of 0x100000 with the same image sizes
    // gives 0x200000, less than the image itself takes, so image_mem_size is used, unrounded.
    uint32_t init_size = std::max<uint32_t>(align_up(need, 0x1000), image_mem_size);

    // The file: setup, the protected-mode image, padding so that the raw
    // .data ends on the file alignment, then the CRC.
    const uint32_t data_start = image::SETUP_SIZE + data_rva;
    file.insert(file.end(), pm.begin(), pm.end());
    // Four bytes are added before rounding so that the CRC has room even when the data already end
    // on the alignment. The vector stops four bytes short until the checksum is known, while
    // file_size already counts them for the header fields.
    uint32_t end = align_up(file.size() + 4, image::FILE_ALIGNMENT);
    file.resize(end - 4, 0);
    const uint32_t file_size = end;

    const uint32_t text_size = data_start - image::SETUP_SIZE;
    // The virtual size runs to the end of image_mem_size, which may lie past the raw data; a PE
    // loader fills that difference with zeros.
    const uint32_t data_vsize = align_up(uint64_t(image::SETUP_SIZE) + image_mem_size - data_start, 0x1000);
    // Each section has its virtual address equal to its file offset, so the two are
    // interchangeable below. The flags make .text executable but not writable, .data writable but
    // not executable, and the first two read-only and discardable.
    const image::Section sections[4] = {
        {".setup", 0x3000, 0x1000, 0x3000, 0x1000, 0x42000040},
        {".compat", 0x1000, 0x4000, 0x1000, 0x4000, 0x42000040},
        {".text", text_size, image::SETUP_SIZE, text_size, image::SETUP_SIZE, 0x60000020},
        {".data", data_vsize, data_start, file_size - data_start, data_start, 0xC0000040},
    };

    // DOS header.
    std::fill(file.begin() + 2, file.begin() + 0x40, 0);
    image::put<uint32_t>(file, 0x38, image::BOOT_PE_MAGIC);
    // The DOS header gives the position of the PE signature at 0x3C. The literal offsets that
    // follow put the signature at 0x40, so PE_OFFSET has to equal that.
    image::put<uint32_t>(file, 0x3C, image::PE_OFFSET);
    // PE signature and COFF header.
    std::fill(file.begin() + 0x40, file.begin() + image::HEADER_FILLER, 0);
    std::memcpy(&file[0x40], "PE\0\0", 4);
    image::put<uint16_t>(file, 0x44, 0x8664);
    image::put<uint16_t>(file, 0x46, 4);
    image::put<uint32_t>(file, 0x50, 1);
    // The optional header size is the 112 fixed bytes of PE32+ plus six 8-byte data directories,
    // 0xA0 in all; it has to change along with the directory count at o + 108.
    image::put<uint16_t>(file, 0x54, 0xA0);
    image::put<uint16_t>(file, 0x56, 0x0206);
    // PE32+ optional header.
    const uint32_t o = image::OPT_HEADER;
    image::put<uint16_t>(file, o + 0, 0x020B);
    file[o + 2] = 0x02;
    file[o + 3] = 0x14;
    image::put<uint32_t>(file, o + 4, text_size);
    image::put<uint32_t>(file, o + 8, data_vsize);
    image::put<uint32_t>(file, o + 16, image::SETUP_SIZE + uint32_t(symbol(*elf, "efi_image_entry")));
    image::put<uint32_t>(file, o + 20, image::SETUP_SIZE);
    image::put<uint32_t>(file, o + 32, image::SECTION_ALIGNMENT);
    image::put<uint32_t>(file, o + 36, image::FILE_ALIGNMENT);
    image::put<uint16_t>(file, o + 44, 3);
    image::put<uint32_t>(file, o + 56, data_start + data_vsize);
    image::put<uint32_t>(file, o + 60, 0x1000);
    image::put<uint16_t>(file, o + 68, 10);
    image::put<uint16_t>(file, o + 70, 0x0100);
    image::put<uint32_t>(file, o + 108, 6);
    for (int i = 0; i < 4; i++) {
        const uint32_t at = image::SECTION_TABLE + 40 * i;
        // The name is copied without a terminator and relies on the earlier fill for zeros in the
        // rest of its 8-byte field. A longer name would run into the size field.
        std::memcpy(&file[at], sections[i].name, std::strlen(sections[i].name));
        image::put<uint32_t>(file, at + 8, sections[i].vsize);
        image::put<uint32_t>(file, at + 12, sections[i].vaddr);
        image::put<uint32_t>(file, at + 16, sections[i].raw_size);
        image::put<uint32_t>(file, at + 20, sections[i].raw_offset);
        image::put<uint32_t>(file, at + 36, sections[i].characteristics);
    }
    // This runs after the headers are written, so the section table must end at or below
    // HEADER_FILLER or it would be overwritten.
    std::fill(file.begin() + image::HEADER_FILLER, file.begin() + image::SETUP_HEADER, 0xFF);

    // Setup-header build values and the .compat entry.
    image::put<uint32_t>(file, image::HDR_SYSSIZE, (file_size - image::SETUP_SIZE) / 16);
    image::put<uint32_t>(file, image::HDR_PAYLOAD_OFFSET, payload_offset);
    image::put<uint32_t>(file, image::HDR_PAYLOAD_LENGTH, payload_length);
    image::put<uint32_t>(file, image::HDR_INIT_SIZE, init_size);
    image::put<uint32_t>(file, image::HDR_HANDOVER_OFFSET, uint32_t(symbol(*elf, "efi_loader_entry32")));
    image::put<uint32_t>(file, image::HDR_KERNEL_INFO_OFFSET, uint32_t(symbol(*elf, "kernel_info")));
    // This entry is an RVA and so includes SETUP_SIZE, unlike the offsets just above, which count
    // from the start of the protected-mode image.
    image::put<uint32_t>(file, image::COMPAT_RECORD + 4, image::SETUP_SIZE + uint32_t(symbol(*elf, "efi_image_entry32")));

    // The version string, where kernel_version points.
    const uint64_t ident_at = symbol(*elf, "boot_build_ident");
    if (ident_at >= pm.size()) fail("boot_build_ident lies outside the image");
    const auto ident_end = std::find(pm.begin() + long(ident_at), pm.end(), 0);
    if (ident_end == pm.end()) fail("boot_build_ident is not NUL-terminated");
    const std::string version =
        version_string(std::string(pm.begin() + long(ident_at), ident_end), kernel_name);
    // The header field holds the string's offset less 0x200: a value of 0x3000 means file offset
    // 0x3200.
    const uint32_t version_at = 0x200 + image::get<uint16_t>(file, image::HDR_KERNEL_VERSION);
    if (version_at < image::VERSION_STRING || version_at + version.size() + 1 > image::SETUP_SIZE)
        fail("the version string does not fit in the setup area");
    std::fill(file.begin() + image::VERSION_STRING, file.begin() + image::SETUP_SIZE, 0);
    std::memcpy(&file[version_at], version.c_str(), version.size() + 1);

    // The vector still lacks the trailer, so the sum covers everything before it. No byte may
    // change after this step, or the stored CRC would no longer match.
    uint32_t crc = image::crc32_register(file.data(), file.size());
    file.resize(file_size);
    image::put<uint32_t>(file, file_size - 4, crc);

    std::ofstream out(args["out"], std::ios::binary);
    out.write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
    // A failed open also leaves the stream in a failed state and the write then does nothing, so
    // one test covers both.
    if (!out) {
        std::fprintf(stderr, "mkimage: %s: cannot write\n", args["out"].c_str());
        return 2;
    }
    std::printf("mkimage: %s: %u bytes, init_size 0x%x, payload at 0x%x (0x%x bytes), zstd margin 0x%llx\n",
                args["out"].c_str(), file_size, init_size, payload_offset, payload_length,
                (unsigned long long)margin);
    return 0;
}
