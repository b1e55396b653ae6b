#include "extractor/payload.h"

// Emitted by the image build from the packing tool's output.
extern "C" const u8 packed_kernel[];
extern "C" const u32 packed_kernel_size;
extern "C" const u32 unpacked_kernel_size;
extern "C" const u32 kernel_bss_offset;
extern "C" const u32 kernel_mem_size;
extern "C" const u32 kernel_text_size;

packed_payload image_payload() {
    return {packed_kernel, packed_kernel_size, unpacked_kernel_size, kernel_bss_offset, kernel_mem_size,
            kernel_text_size};
}
