// Where the kernel proper goes on the boot-protocol road: a physical address
// chosen at random, with equal weight, among the 16 MiB-aligned positions of
// usable RAM where the whole image fits without touching memory that must be
// kept, and a virtual offset chosen at random below 1 GiB.
#pragma once
#include <tavik/types.h>

#include "extractor/mem_range.h"

constexpr u64 KASLR_ALIGN = 0x1000000;              // slot step, = kernel_alignment
constexpr u64 KASLR_LOWEST_MINIMUM = 0x20000000;    // 512 MiB
constexpr u64 KASLR_LIMIT_4LEVEL = 1ull << 46;
constexpr u64 KASLR_LIMIT_5LEVEL = 1ull << 52;
constexpr u64 KASLR_GB_PAGE = 0x40000000;
constexpr u32 KASLR_CMDLINE_MAX = 2047;
// Virtual offsets: from 16 MiB, with the image's end at most at 1 GiB.
constexpr u64 KASLR_VIRT_START = 0x1000000;
constexpr u64 KASLR_VIRT_WINDOW = 0x40000000 - KASLR_VIRT_START;

constexpr u32 MEM_AVOID_MAX = 8;
constexpr u32 MEM_AVOID_MEMMAP_MAX = 4;
constexpr u32 MAX_SLOT_AREA = 100;

// Indices of avoid_ranges.
enum class mem_avoid : u32 {
    input = 0,          // the packed kernel up to the end of the working area
    initrd = 1,
    cmdline = 2,
    boot_params = 3,
    memmap_first = 4,   // [4] .. [7]: "memmap" regions in the order given
};

// A run of num candidate positions addr, addr + 16 MiB, ...
struct slot_area {
    u64 addr;
    u64 num;
};

// The state of the one choice per boot; it lives in zero-initialised data.
struct load_choice_state {
    mem_range avoid_ranges[MEM_AVOID_MAX];
    s32 memmap_count;
    bool memmap_overflow;             // a "memmap" list went past the fourth region
    u64 mem_limit;                    // exclusive bound for the image's end
    bool gb_page_size_set;            // the last "hugepagesz" asked for 1 GiB
    u64 gb_huge_pages_left;           // 1 GiB pages still to leave whole
    s32 immovable_count;              // ranges in immovable_ranges; 0 = no restriction
    slot_area slot_table[MAX_SLOT_AREA];
    u32 slot_table_count;
    u64 slot_total;
};

extern load_choice_state load_choice;

// input: the packed kernel inside the running image; *output: in, the
// address used without randomisation, out, the chosen 16 MiB-aligned address
// (unchanged when none qualifies); image_size: bytes the unpacked kernel needs
// from its start; *virt: out, the virtual offset (unchanged with "nokaslr").
// Halts only when the command line cannot be copied.
void pick_load_addresses(const void* input, u64* output, u64 image_size, u64* virt);
