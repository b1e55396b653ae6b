#include "extractor/load_address.h"

#include <tavik/boot_params.h>

#include "extractor/acpi.h"
#include "extractor/args.h"
#include "extractor/boot_heap.h"
#include "extractor/boot_params_ref.h"
#include "extractor/boot_random.h"
#include "extractor/cmdline.h"
#include "extractor/console.h"
#include "extractor/efi_soft_reserve.h"
#include "extractor/efi_tables.h"
#include "extractor/hw.h"
#include "extractor/ident_map.h"
#include "extractor/memory.h"
#include "extractor/setup_data_walk.h"
#include "extractor/text.h"

load_choice_state load_choice;

namespace {

constexpr u64 NO_ROUND_UP = ~0ull;

// Rounds up to a power of two; NO_ROUND_UP when the result would wrap.
u64 round_up(u64 v, u64 align) {
    if (v > ~0ull - (align - 1)) return NO_ROUND_UP;
    return (v + align - 1) & ~(align - 1);
}

u64 round_down(u64 v, u64 align) { return v & ~(align - 1); }

// The end of a range to avoid or to stay within; one that would wrap past the
// top of the address space ends there instead of at a low address.  Usable
// memory is never clipped this way: see scan_free_region.
u64 range_end(u64 start, u64 size) { return start + size < start ? ~0ull : start + size; }

mem_range& avoid(mem_avoid index) { return load_choice.avoid_ranges[static_cast<u32>(index)]; }

// ---- memory options ----

void parse_memmap_list(char* list) {
    auto& s = load_choice;
    char* item = list;
    while (item && s.memmap_count < static_cast<s32>(MEM_AVOID_MEMMAP_MAX)) {
        char* following = strchr(item, ',');
        if (following) *following++ = 0;

        if (strncmp(item, "exactmap", 8) == 0) return;
        char* end = item;
        u64 size = memparse(item, &end);
        if (end == item) return;

        bool limit = true;
        if (*end == '#' || *end == '$' || *end == '!') {
            u64 start = memparse(end + 1, nullptr);
            if (start != 0) {
                s.avoid_ranges[static_cast<u32>(mem_avoid::memmap_first) + s.memmap_count] = {start, size};
                s.memmap_count++;
                limit = false;
            }
        } else if (*end == '@') {
            limit = false;   // usable memory: nothing to keep
        }
        if (limit && size != 0 && size < s.mem_limit) s.mem_limit = size;

        if (!following) return;
        if (s.memmap_count >= static_cast<s32>(MEM_AVOID_MEMMAP_MAX)) {
            s.memmap_overflow = true;
            return;
        }
        item = following;
    }
}

void parse_huge_pages(const char* param, const char* value) {
    auto& s = load_choice;
    if (strcmp(param, "hugepagesz") == 0) {
        if (memparse(value, nullptr) == KASLR_GB_PAGE) {
            if (s.gb_page_size_set) boot_warn("Repeatedly set hugeTLB page size of 1G!\n");
            s.gb_page_size_set = true;
        } else {
            s.gb_page_size_set = false;
        }
    } else if (strcmp(param, "hugepages") == 0 && s.gb_page_size_set) {
        s.gb_huge_pages_left = parse_u64_prefixed(value, nullptr, 0);
    }
}

void read_memory_options(u64 cmdline) {
    const char* line = hw::phys<const char>(cmdline);
    size_t len = strnlen(line, KASLR_CMDLINE_MAX);
    char* copy = static_cast<char*>(heap_alloc(static_cast<s32>(len + 1)));
    if (!copy) boot_error("Failed to allocate space for tmp_cmdline");
    memcpy(copy, line, len);
    copy[len] = 0;

    char* args = skip_spaces(copy);
    while (*args) {
        char *param, *value;
        args = next_arg(args, &param, &value);
        if (!value && strcmp(param, "--") == 0) break;
        if (strcmp(param, "memmap") == 0) {
            if (value && load_choice.memmap_count < static_cast<s32>(MEM_AVOID_MEMMAP_MAX)) parse_memmap_list(value);
        } else if (strstr(param, "hugepages")) {
            if (value) parse_huge_pages(param, value);
        } else if (strcmp(param, "mem") == 0) {
            if (!value || strcmp(value, "nopentium") == 0) continue;
            u64 size = memparse(value, nullptr);
            if (size == 0) break;   // not a usable size: no further option is read
            if (size < load_choice.mem_limit) load_choice.mem_limit = size;
        }
    }
    heap_free(copy);
}

// ---- candidate runs ----

void store_slot_area(u64 start, u64 size, u64 image_size) {
    auto& s = load_choice;
    if (s.slot_table_count >= MAX_SLOT_AREA) return;
    u64 num = (size - image_size) / KASLR_ALIGN + 1;
    s.slot_table[s.slot_table_count++] = {start, num};
    s.slot_total += num;
}

// Leaves whole 1 GiB pages out of the run for the kernel's huge-page pool.
void record_region_slots(u64 start, u64 size, u64 image_size) {
    auto& s = load_choice;
    if (s.gb_huge_pages_left == 0) {
        store_slot_area(start, size, image_size);
        return;
    }
    u64 end = start + size;
    u64 gs = round_up(start, KASLR_GB_PAGE);
    u64 ge = round_down(end, KASLR_GB_PAGE);
    if (gs >= ge) {
        store_slot_area(start, size, image_size);
        return;
    }
    if (gs >= start + image_size) store_slot_area(start, gs - start, image_size);
    u64 n = (ge - gs) / KASLR_GB_PAGE;
    if (s.gb_huge_pages_left >= n) {
        s.gb_huge_pages_left -= n;
    } else {
        ge = gs + s.gb_huge_pages_left * KASLR_GB_PAGE;
        s.gb_huge_pages_left = 0;
    }
    if (end >= ge + image_size) store_slot_area(ge, end - ge, image_size);
}

struct overlap_search {
    u64 lo, hi;
    mem_range best;
    bool found;
};

void consider(overlap_search& o, u64 start, u64 size) {
    if (start < o.hi && o.lo < range_end(start, size) && start < (o.found ? o.best.start : o.hi)) {
        o.best = {start, size};
        o.found = true;
    }
}

// The avoided memory overlapping [lo, hi) that starts lowest; among equal
// starts the first one found.
bool lowest_overlap(u64 lo, u64 hi, mem_range* out) {
    overlap_search o{lo, hi, {0, 0}, false};
    for (const mem_range& r : load_choice.avoid_ranges) consider(o, r.start, r.size);
    setup_data_walk(boot_params_ref, [](u64 node, const setup_data& sd, void* context) {
        auto& search = *static_cast<overlap_search*>(context);
        consider(search, node, sizeof(setup_data) + u64(sd.len));
        if (sd.type == SETUP_KIND_INDIRECT) {
            const auto* ind = reinterpret_cast<const setup_indirect*>(sd.data);
            if (ind->type != SETUP_KIND_INDIRECT) consider(search, ind->addr, ind->len);
        }
        return true;
    }, &o);
    if (o.found) *out = o.best;
    return o.found;
}

// Cuts [start, start + size) around avoided memory into runs.
void scan_free_region_part(u64 start, u64 size, u64 minimum, u64 image_size) {
    auto& s = load_choice;
    u64 lo = start > minimum ? start : minimum;
    u64 end = range_end(start, size);
    u64 hi = end < s.mem_limit ? end : s.mem_limit;
    while (s.slot_table_count < MAX_SLOT_AREA) {
        lo = round_up(lo, KASLR_ALIGN);
        if (lo > hi || hi - lo < image_size) return;
        mem_range overlap;
        if (!lowest_overlap(lo, hi, &overlap)) {
            record_region_slots(lo, hi - lo, image_size);
            return;
        }
        if (overlap.start >= lo + image_size) record_region_slots(lo, overlap.start - lo, image_size);
        lo = range_end(overlap.start, overlap.size);
    }
}

// Scans a usable region, restricted to the immovable ranges when the SRAT
// listed any.  True when the slot table is full.
bool scan_free_region(u64 start, u64 size, u64 minimum, u64 image_size) {
    auto& s = load_choice;
    // A region that runs past the top of the address space describes memory
    // that does not exist; clipping it would offer all of it.
    if (size > ~start) return false;
    if (s.immovable_count == 0) {
        scan_free_region_part(start, size, minimum, image_size);
        return s.slot_table_count == MAX_SLOT_AREA;
    }
    u64 end = range_end(start, size);
    for (s32 i = 0; i < s.immovable_count; i++) {
        const mem_range& r = immovable_ranges[i];
        u64 r_end = range_end(r.start, r.size);
        if (!(r.start < end && start < r_end)) continue;
        u64 is = r.start > start ? r.start : start;
        u64 ie = r_end < end ? r_end : end;
        scan_free_region_part(is, ie - is, minimum, image_size);
        if (s.slot_table_count == MAX_SLOT_AREA) return true;
    }
    return false;
}

// Walks the EFI memory map when the record describes an EFI boot (and then
// never the e820 table, even when the map is empty).  False when it does not.
bool walk_efi_map(const boot_params* bp, u64 minimum, u64 image_size) {
    const efi_info& e = bp->efi_info;
    if (e.efi_loader_signature != EFI32_LOADER_SIGNATURE && e.efi_loader_signature != EFI64_LOADER_SIGNATURE)
        return false;
    u64 map = e.efi_memmap | (u64(e.efi_memmap_hi) << 32);
    u32 stride = e.efi_memdesc_size;
    // A stride shorter than a descriptor would read the last one past the map.
    u32 count = stride >= sizeof(efi_memory_desc_t) ? e.efi_memmap_size / stride : 0;
    auto desc = [&](u32 i) { return hw::phys<const efi_memory_desc_t>(map + u64(i) * stride); };

    bool mirror = false;
    for (u32 i = 0; i < count && !mirror; i++)
        if (desc(i)->attribute & EFI_MEMORY_MORE_RELIABLE) mirror = true;

    bool honour_soft_reserve = efi_honours_soft_reserve();
    for (u32 i = 0; i < count; i++) {
        const efi_memory_desc_t* d = desc(i);
        if (d->type != EFI_CONVENTIONAL_MEMORY && d->type != EFI_UNACCEPTED_MEMORY) continue;
        if (honour_soft_reserve && (d->attribute & EFI_MEMORY_SP)) continue;
        if (mirror && !(d->attribute & EFI_MEMORY_MORE_RELIABLE)) continue;
        // A page count whose byte size does not fit in 64 bits runs past the
        // top of the address space too.
        if (d->num_pages > (~0ull >> 12)) continue;
        if (scan_free_region(d->phys_addr, d->num_pages << 12, minimum, image_size)) break;
    }
    return true;
}

void walk_e820_table(const boot_params* bp, u64 minimum, u64 image_size) {
    u32 n = bp->e820_entries < E820_MAX_ENTRIES_BOOT_PARAMS ? bp->e820_entries : E820_MAX_ENTRIES_BOOT_PARAMS;
    for (u32 i = 0; i < n; i++) {
        const boot_e820_entry& e = bp->e820_table[i];
        if (e.type != E820_TYPE_RAM) continue;
        if (scan_free_region(e.addr, e.size, minimum, image_size)) break;
    }
}

// 0 when no position qualifies.
u64 pick_physical(u64 minimum, u64 image_size) {
    const boot_params* bp = boot_params_ref;
    if (!walk_efi_map(bp, minimum, image_size)) walk_e820_table(bp, minimum, image_size);

    auto& s = load_choice;
    if (s.slot_total == 0) return 0;
    u64 r = boot_random_u64("Physical") % s.slot_total;
    for (u32 i = 0; i < s.slot_table_count; i++) {
        if (r >= s.slot_table[i].num) {
            r -= s.slot_table[i].num;
            continue;
        }
        return s.slot_table[i].addr + r * KASLR_ALIGN;
    }
    return 0;
}

}  // namespace

void pick_load_addresses(const void* input_ptr, u64* output, u64 image_size, u64* virt) {
    u64 input = reinterpret_cast<u64>(input_ptr);
    if (cmdline_option_present("nokaslr") > 0) {
        boot_warn("KASLR disabled: 'nokaslr' on cmdline.");
        return;
    }
    boot_params* bp = boot_params_ref;
    auto& s = load_choice;
    bp->hdr.loadflags |= BOOT_LF_RANDOMIZED;
    s.mem_limit = five_level_paging ? KASLR_LIMIT_5LEVEL : KASLR_LIMIT_4LEVEL;

    avoid(mem_avoid::input) = {input, (*output + bp->hdr.init_size) - input};
    avoid(mem_avoid::initrd) = {bp->hdr.ramdisk_image | (u64(bp->ext_ramdisk_image) << 32),
                                bp->hdr.ramdisk_size | (u64(bp->ext_ramdisk_size) << 32)};
    u64 cmdline = cmdline_address();
    if (cmdline) avoid(mem_avoid::cmdline) = {cmdline, strnlen(hw::phys<const char>(cmdline), KASLR_CMDLINE_MAX) + 1};
    avoid(mem_avoid::boot_params) = {reinterpret_cast<u64>(bp), sizeof(boot_params)};

    if (cmdline) read_memory_options(cmdline);
    s.immovable_count = acpi_srat_immovable_ranges();

    u64 minimum = round_up(*output < KASLR_LOWEST_MINIMUM ? *output : KASLR_LOWEST_MINIMUM, KASLR_ALIGN);

    // Nodes past the walk's bound would not be avoided: rather the default
    // address than one over the loader's data.
    if (!setup_data_walk(bp, [](u64, const setup_data&, void*) { return true; }, nullptr)) {
        boot_warn("Physical KASLR disabled: setup_data list too long!");
    } else {
        bool chosen = false;
        if (minimum + image_size <= s.mem_limit && !s.memmap_overflow) {
            u64 pick = pick_physical(minimum, image_size);
            if (pick < minimum || pick + image_size > s.mem_limit) {
                boot_warn("Invalid physical address chosen!\n");
            } else if (pick != 0) {
                *output = pick;
                chosen = true;
            }
        }
        if (!chosen) boot_warn("Physical KASLR disabled: no suitable memory region!");
    }

    // An image too large for the window keeps the default offset, which the
    // caller's range check then refuses; the formula would wrap instead.
    if (image_size > KASLR_VIRT_WINDOW) return;
    u64 n = (KASLR_VIRT_WINDOW - image_size) / KASLR_ALIGN + 1;
    *virt = (boot_random_u64("Virtual") % n) * KASLR_ALIGN + KASLR_VIRT_START;
}
