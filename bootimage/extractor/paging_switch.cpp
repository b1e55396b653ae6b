/*
 * Changes the paging depth when the one in use differs from the one wanted. The switch runs from a
 * borrowed 8 KiB of low memory, with a temporary top-level table in the first page and the
 * trampoline code in the second. Afterwards the table is copied to its final place and the
 * borrowed memory gets its old contents back.
 */
#include "extractor/paging_switch.h"

#include "confidential/sev.h"
#include "extractor/boot_data.h"
#include "extractor/boot_params_ref.h"
#include "extractor/cmdline.h"
#include "extractor/cpu_features.h"
#include "extractor/hw.h"
#include "extractor/hw_paging.h"
#include "extractor/ident_map.h"
#include "extractor/memory.h"

u64 paging_trampoline_base BOOT_DATA;

namespace {

constexpr u64 BDA_BASE_MEMORY_KB = 0x413;
constexpr u64 BDA_EBDA_SEGMENT = 0x40E;

u8 trampoline_save_area[TRAMPOLINE_AREA_SIZE];

u64 round_down_page(u64 v) { return v & ~0xFFFull; }

// Copied bytewise because the address may be odd, as 0x413 is.
u16 read_u16(u64 phys) {
    u16 v;
    __builtin_memcpy(&v, hw::phys_ptr(phys), sizeof v);
    return v;
}

}  // namespace

bool want_five_level_paging() {
    if (cmdline_option_present("no5lvl") != 0) return false;
    u32 eax, ebx, ecx, edx;
    cpuid_query(0, 0, &eax, &ebx, &ecx, &edx);
    // Leaf 7 may be queried only when the processor reports that it exists.
    if (eax < 7) return false;
    cpuid_query(7, 0, &eax, &ebx, &ecx, &edx);
    if (!(ecx & (1u << 16))) return false;
    five_level_paging = 1;
    pgdir_shift = 48;
    ptrs_per_p4d = 512;
    return true;
}

u64 low_memory_top(const boot_params* bp) {
    u32 sig = bp->efi_info.efi_loader_signature;
    if (sig == EFI32_LOADER_SIGNATURE || sig == EFI64_LOADER_SIGNATURE) return LOW_MEMORY_TOP;
    u64 top = u64(read_u16(BDA_BASE_MEMORY_KB)) * 1024;
    // An implausible size from the firmware falls back to the fixed top: 639 KiB is 0x9FC00, above
    // the limit, so 0x9F000 is used.
    if (top < 0x20000 || top > LOW_MEMORY_TOP) top = LOW_MEMORY_TOP;
    u64 ebda = u64(read_u16(BDA_EBDA_SEGMENT)) * 16;
    // An EBDA below the top lowers it: segment 0x9D80 gives 0x9D800, rounded down to 0x9D000 on
    // return.
    if (ebda > 0x20000 && ebda < top) top = ebda;
    return round_down_page(top);
}

u64 trampoline_area(const boot_params* bp) {
    u64 top = low_memory_top(bp);
    u32 n = bp->e820_entries < E820_MAX_ENTRIES_BOOT_PARAMS ? bp->e820_entries : E820_MAX_ENTRIES_BOOT_PARAMS;
    // Searches from the last entry down. A RAM entry from 0 to 0x9FC00 with top 0x9F000 yields
    // 0x9D000; if no entry can hold the area, the 8 KiB just below top are taken.
    for (u32 i = n; i-- > 0;) {
        const boot_e820_entry& e = bp->e820_table[i];
        if (e.type != E820_TYPE_RAM || e.addr >= top) continue;
        u64 end = e.addr + e.size < top ? e.addr + e.size : top;
        end = round_down_page(end);
        // An entry ending below the area's size must not wrap around.
        if (end < TRAMPOLINE_AREA_SIZE) continue;
        u64 candidate = end - TRAMPOLINE_AREA_SIZE;
        if (candidate >= e.addr) return candidate;
    }
    return top - TRAMPOLINE_AREA_SIZE;
}

extern "C" void paging_mode_switch(boot_params* bp, u64 new_top) {
    boot_params_clean(bp);
    boot_params_ref = bp;
    bool want5 = want_five_level_paging();
    bool have5 = hw::read_cr4() & CR4_LA57;
    if (have5 == want5) return;

    u64 area = trampoline_area(bp);
    paging_trampoline_base = area;
    u8* low = hw::phys<u8>(area);
    // Saved before the first write, since this memory may hold data that others still need.
    memcpy(trampoline_save_area, low, TRAMPOLINE_AREA_SIZE);
    memset(low, 0, 4096);
    memset(low + 4096, 0, TRAMPOLINE_TEMPLATE_BLOCK);
    // The jump field then has the copy's address added, because where the code runs is known only
    // now.
    memcpy(low + 4096, paging_trampoline32, paging_trampoline32_size);
    *reinterpret_cast<u32_unaligned*>(low + 4096 + paging_trampoline32_patch) += static_cast<u32>(area + 4096);

    u64* new_table = reinterpret_cast<u64*>(low);
    u64 current = hw::read_cr3() & phys_addr_mask & ~mem_encrypt_mask & ~0xFFFull;
    if (want5) {
        // The current 4-level table becomes the only entry of the new one.
        new_table[0] = current | 0x67;
    } else {
        // The 4-level table may lie above 4 GiB: copy it below.
        u64 level4 = *hw::phys<u64>(current) & phys_addr_mask & ~mem_encrypt_mask & ~0xFFFull;
        // Only the top level is copied; its entries still point to the same lower tables.
        memcpy(new_table, hw::phys<u8>(level4), 4096);
    }
    reinterpret_cast<void (*)(u64)>(area + 4096)(area);
    memcpy(hw::phys<u8>(new_top), low, 4096);
    // The processor must leave the low table before the restore below overwrites it.
    hw::write_cr3(new_top);
    memcpy(low, trampoline_save_area, TRAMPOLINE_AREA_SIZE);
}
