// A bump allocator over a fixed area of the image's zero-initialised data.
// It counts live blocks and rewinds to its start when the count drops to 0.
#pragma once
#include <tavik/types.h>

#include "extractor/zstd_dctx_size.h"
constexpr u32 BOOT_HEAP_SIZE = TAVIK_BOOT_HEAP_SIZE;

struct boot_heap_state {
    uptr heap_start;      // 0 = not set up yet
    uptr heap_end;        // 0 = no limit
    uptr heap_next;       // 0 = nothing allocated since the last rewind
    s32 heap_live_count;
};

extern boot_heap_state boot_heap_state;
extern u8 boot_heap[BOOT_HEAP_SIZE];

// Points the heap at boot_heap: done by the main road, or by the unpack
// routine when nobody did it before.
void boot_heap_setup();
void* heap_alloc(s32 size);
void heap_free(void* block);
