// Switching between 4- and 5-level paging before the kernel is unpacked,
// through a trampoline copied below 640 KiB.
#pragma once
#include <tavik/boot_params.h>

constexpr u64 TRAMPOLINE_AREA_SIZE = 0x2000;
constexpr u64 TRAMPOLINE_TEMPLATE_BLOCK = 160;
constexpr u64 LOW_MEMORY_TOP = 0x9F000;
constexpr u64 CR4_LA57 = 1ull << 12;

extern u64 paging_trampoline_base;

extern "C" {
// The code template and the offset of its far-jump target field.
extern const u8 paging_trampoline32[];
extern const u16 paging_trampoline32_patch;
extern const u16 paging_trampoline32_size;

void paging_mode_switch(boot_params* bp, u64 new_top);
}

// Decides the paging depth; sets the paging-depth variables when 5-level
// paging is chosen.  Returns whether it is.
bool want_five_level_paging();

// The top of usable low memory and the 8 KiB area the trampoline borrows.
u64 low_memory_top(const boot_params* bp);
u64 trampoline_area(const boot_params* bp);
