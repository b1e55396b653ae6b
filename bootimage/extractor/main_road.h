#pragma once
#include <tavik/boot_params.h>

// Where the kernel may live: the virtual base plus the buffer must stay
// inside the kernel mapping area.
constexpr u64 KERNEL_IMAGE_SIZE = 0x40000000;
constexpr u64 MAX_PHYSICAL_BOOT_ADDRESS = 1ull << 46;

// The boot-protocol road from the console to the unpacked kernel; returns
// the address to jump to.
extern "C" u64 decompressor_main(boot_params* bp, u64 output);

// Halts unless the chosen addresses are 2 MiB-aligned, the boot heap (which
// lies in the running image, at the end of the chosen buffer) is below the
// highest boot address and the virtual end stays inside the mapping area.
void validate_destination(u64 output, u64 virt, u64 needed, u64 heap);

// Bytes of the kernel buffer: the larger of the unpacked size and the
// footprint, in whole 2 MiB.
u64 kernel_buffer_size();
