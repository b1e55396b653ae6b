// Turns the packed kernel proper into a runnable kernel inside a buffer the
// caller chose: decompress, place the ELF segments, apply the relocations.
#pragma once
#include <tavik/types.h>

#include "extractor/payload.h"

using unpack_error_fn = void (*)(const char* message);

constexpr u64 UNPACK_FAILED = ~0ull;

#include "extractor/zstd_dctx_size.h"
constexpr u32 ZSTD_DCTX_SIZE = TAVIK_ZSTD_DCTX_SIZE;

// output: identity-mapped, 2 MiB aligned, at least
// max(unpacked_kernel_size, kernel_mem_size) rounded up to 2 MiB.
// virt_addr: the chosen virtual offset, expressed like a physical load address.
// Returns the entry offset within output, or UNPACK_FAILED when allocation or
// decompression failed and the callback returned.
u64 unpack_kernel_image(u64 output, u64 virt_addr, unpack_error_fn error);

int report_zstd_error(size_t result, unpack_error_fn error);

// The same with an explicit payload: the boot roads pass image_payload().
u64 unpack_payload(const packed_payload& payload, u64 output, u64 virt_addr,
                   unpack_error_fn error);
