// Packs a kernel ELF as the image build does and unpacks it on the host with
// the extractor's own unpack routine, at a random 2 MiB-multiple virtual
// move, then reports what was placed and relocated.  Stands in for a boot
// until the image has an entry.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "extractor/unpack.h"
#include "host/hw_fake.h"
#include "payload/payload.h"

namespace {
packed_payload current;
void report_error(const char* m) { std::printf("unpack error: %s\n", m); }
}  // namespace

packed_payload image_payload() { return current; }

int main(int argc, char** argv) {
    if (argc != 2 || std::strcmp(argv[1], "--help") == 0) {
        std::fprintf(argc == 2 ? stdout : stderr, "usage: unpack_run KERNEL.elf\n");
        return argc == 2 ? 0 : 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::vector<uint8_t> elf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (elf.empty()) {
        std::fprintf(stderr, "unpack_run: %s: cannot read\n", argv[1]);
        return 2;
    }
    payload::Built b;
    std::string err;
    if (!payload::build(elf, payload::Breakage::none, 19, &b, &err)) {
        std::fprintf(stderr, "unpack_run: %s: %s\n", argv[1], err.c_str());
        return 1;
    }
    std::printf("packed:   %s -> %u bytes (unpacked %u, bss at 0x%x, footprint 0x%x)\n", argv[1],
                b.packed_kernel_size, b.unpacked_kernel_size, b.kernel_bss_offset, b.kernel_mem_size);
    std::printf("relocs:   %zu 32-bit, %zu inverse 32-bit, %zu 64-bit\n", b.relocs.r32.size(),
                b.relocs.inv32.size(), b.relocs.r64.size());
    current = {b.packed.data(), b.packed_kernel_size, b.unpacked_kernel_size, b.kernel_bss_offset,
               b.kernel_mem_size};
    constexpr size_t align = 1 << 21;
    size_t size = (std::max(b.unpacked_kernel_size, b.kernel_mem_size) + align - 1) & ~(align - 1);
    auto* out = static_cast<uint8_t*>(std::aligned_alloc(align, size));
    std::random_device rd;
    uint64_t delta = (rd() % 256 + 1) * align;
    u64 entry = unpack_kernel_image(reinterpret_cast<u64>(out), kernel_phys_base + delta, report_error);
    if (entry == UNPACK_FAILED) return 1;
    std::printf("unpacked: entry at offset 0x%llx, virtual base 0x%llx (moved by 0x%llx)\n",
                (unsigned long long)entry, (unsigned long long)(kernel_virt_base + delta),
                (unsigned long long)delta);
    std::free(out);
    return 0;
}
