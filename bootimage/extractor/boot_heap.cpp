#include "extractor/boot_heap.h"

struct boot_heap_state boot_heap_state;
alignas(64) u8 boot_heap[BOOT_HEAP_SIZE];

void boot_heap_setup() {
    boot_heap_state.heap_start = reinterpret_cast<uptr>(boot_heap);
    boot_heap_state.heap_end = boot_heap_state.heap_start + BOOT_HEAP_SIZE;
}

void* heap_alloc(s32 size) {
    if (size < 0) return nullptr;
    auto& h = boot_heap_state;
    uptr base = h.heap_next ? h.heap_next : h.heap_start;
    base = (base + 7) & ~uptr(7);
    // The advanced pointer stays even when the request fails, so that later
    // requests fail too until the next rewind.
    h.heap_next = base + static_cast<uptr>(size);
    if (h.heap_end != 0 && h.heap_next >= h.heap_end) return nullptr;
    h.heap_live_count++;
    return reinterpret_cast<void*>(base);
}

void heap_free(void*) {
    auto& h = boot_heap_state;
    if (--h.heap_live_count == 0) h.heap_next = h.heap_start;
}
