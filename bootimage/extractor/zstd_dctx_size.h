/* The decompression context's size in the zstd library the image is built
   with (ZSTD_estimateDCtxSize); zstd_check.c fails the build when the library
   disagrees. */
#define TAVIK_ZSTD_DCTX_SIZE 0x176E0
#define TAVIK_BOOT_HEAP_SIZE 0x30000
