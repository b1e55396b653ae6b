// The packed kernel proper that the image carries, and the build values that
// come with it (they change with every build of the kernel proper).
#pragma once
#include <tavik/types.h>

constexpr u64 kernel_phys_base = 0x1000000;
constexpr u64 kernel_virt_base = 0xFFFFFFFF81000000ull;

struct packed_payload {
    const u8* packed_kernel;     // zstd frame followed by the u32 size trailer
    u32 packed_kernel_size;      // frame plus trailer
    u32 unpacked_kernel_size;    // ELF image plus relocation list
    u32 kernel_bss_offset;       // relocation targets lie at or below this
    u32 kernel_mem_size;         // footprint up to the end of the last bss
    u32 kernel_text_size;        // from the first byte to the end of the last executable segment
};

// The payload of this image.  The boot build reads the image's own symbols;
// host builds supply their own.
packed_payload image_payload();
