/* Build-time check that the library built into the image wants exactly the
   context size the extractor reserves in the boot heap. */
#define ZSTD_STATIC_LINKING_ONLY
#include "decompress/zstd_decompress_internal.h"
#include "extractor/zstd_dctx_size.h"

_Static_assert(sizeof(ZSTD_DCtx) == TAVIK_ZSTD_DCTX_SIZE,
               "the zstd library's decompression context changed size");
/* The context and a program-header table of 64 entries share the heap. */
_Static_assert(TAVIK_ZSTD_DCTX_SIZE + 64 * 56 + 16 < TAVIK_BOOT_HEAP_SIZE,
               "the boot heap cannot hold the decompression context");
