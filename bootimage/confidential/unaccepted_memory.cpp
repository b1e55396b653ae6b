/*
 * Keeps a bitmap of memory the guest has not yet accepted and accepts ranges through TDX or
 * SEV-SNP. One road runs efi_alloc_unaccepted_table first, then efi_record_unaccepted, which sets
 * bits for whole units and accepts the odd pieces at once. The other runs unaccepted_table_init
 * first, then accept_memory, which accepts the marked units under a range and clears their bits.
 * Both roads share unaccepted_table_ptr and end in platform_accept_memory, which picks the
 * platform once and remembers it.
 */
#include "confidential/unaccepted_memory.h"

#include "confidential/bitmap.h"
#include "confidential/page_state.h"
#include "confidential/sev.h"
#include "confidential/tdx.h"
#include "efi_stub/efi_call.h"
#include "efi_stub/memory_map.h"
#include "efi_stub/messages.h"
#include "extractor/boot_params_ref.h"
#include "extractor/console.h"
#include "extractor/efi_tables.h"
#include "extractor/hw.h"
#include "extractor/serial_setup.h"

efi_unaccepted_memory* unaccepted_table_ptr;
u8 tdx_guest, cc_platform_known;

namespace {

constexpr u32 TDX_CPUID_LEAF = 0x21;
constexpr u32 TDX_ID_EBX = 0x65746E49, TDX_ID_EDX = 0x5844546C, TDX_ID_ECX = 0x20202020;   // "IntelTDX    "

// Division rather than a mask, so a unit from an adopted table need not be a power of two. The
// unit must not be 0; callers rule that out first.
u64 round_down(u64 v, u64 unit) { return v / unit * unit; }

// The memory the table's bitmap describes: [phys_base, phys_base + cover),
// clipped where a hostile size would overflow.
u64 table_cover(const efi_unaccepted_memory* t) {
    // Comparing before multiplying keeps size * 8 from wrapping. A 64-byte bitmap gives 512 bits,
    // which at 2 MiB per unit cover 1 GiB.
    u64 bits = t->size > (~0ull >> 3) ? ~0ull : t->size * 8;
    if (bits > 0xFFFFFFFFull) bits = 0xFFFFFFFFull;   // the bitmap routines count in 32 bits
    u64 cover;
    // Limiting the cover to ~0 - phys_base means base + cover cannot wrap, and
    // efi_record_unaccepted relies on that sum.
    if (__builtin_mul_overflow(bits, u64(t->unit_size), &cover) || cover > ~0ull - t->phys_base)
        cover = ~0ull - t->phys_base;
    return cover;
}

}  // namespace

void platform_accept_memory(u64 start, u64 end) {
    // CPUID is asked only on the first acceptance. The flag is separate from tdx_guest because a 0
    // there could mean either "not TDX" or "not yet asked".
    if (!cc_platform_known) {
        hw::cpuid_regs r = hw::cpuid(TDX_CPUID_LEAF, 0);
        tdx_guest = r.ebx == TDX_ID_EBX && r.edx == TDX_ID_EDX && r.ecx == TDX_ID_ECX;
        cc_platform_known = 1;
    }
    if (tdx_guest) {
        if (!tdx_accept_memory(start, end)) boot_error_printf("TDX: Failed to accept memory\n");
    } else if (snp_detect_cached()) {
        snp_accept_memory(start, end);
    } else {
        boot_error("Cannot accept memory: unknown platform\n");
    }
}

// ---- UEFI road: the table built (or adopted) and filled ----

u64 efi_alloc_unaccepted_table(u32 descriptors, efi_memmap_buffer* map) {
    // A table that is already installed is adopted as it is, with its own unit and base, so later
    // code must read those fields and not assume EFI_UNACCEPTED_UNIT_SIZE.
    unaccepted_table_ptr = reinterpret_cast<efi_unaccepted_memory*>(efi_find_config_table(EFI_UNACCEPTED_MEMORY_GUID));
    if (unaccepted_table_ptr) {
        if (unaccepted_table_ptr->version == 1) return EFI_SUCCESS;
        efi_log_printf(EFI_ERROR "Unknown version of unaccepted memory table\n");
        return EFI_UNSUPPORTED;
    }
    u64 low = ~0ull, high = 0;
    for (u32 i = 0; i < descriptors; i++) {
        const efi_memory_desc_t* d = efi_memmap_desc(map, u64(i) * map->desc_size);
        if (d->type != EFI_UNACCEPTED_MEMORY) continue;
        u64 end = d->phys_addr + d->num_pages * EFI_PAGE_SIZE;
        if (d->phys_addr < low) low = d->phys_addr;
        if (end > high) high = end;
    }
    // With no unaccepted descriptor, low stays at its maximum and high at 0. That counts as
    // success, and the table pointer stays null.
    if (low >= high) return EFI_SUCCESS;
    // Rounding outward to whole units makes the bitmap span every unaccepted byte found. A 1 GiB
    // span is then 512 units, or 64 bytes of bitmap.
    low = round_down(low, EFI_UNACCEPTED_UNIT_SIZE);
    high = round_down(high + EFI_UNACCEPTED_UNIT_SIZE - 1, EFI_UNACCEPTED_UNIT_SIZE);
    // Eight 2 MiB units per byte.
    u64 bitmap_size = (high - low + 8ull * EFI_UNACCEPTED_UNIT_SIZE - 1) / (8ull * EFI_UNACCEPTED_UNIT_SIZE);

    u64 table = 0;
    efi_status_t status = efi_bs_call(EFI_MEMBER(allocate_pool), efi_arg(EFI_ACPI_RECLAIM_MEMORY),
                                      efi_arg(sizeof(efi_unaccepted_memory) + bitmap_size), efi_out(&table));
    if (status != EFI_SUCCESS) {
        unaccepted_table_ptr = nullptr;
        efi_log_printf(EFI_ERROR "Failed to allocate unaccepted memory config table\n");
        return status;
    }
    auto* t = reinterpret_cast<efi_unaccepted_memory*>(table);
    t->version = 1;
    t->unit_size = EFI_UNACCEPTED_UNIT_SIZE;
    t->phys_base = low;
    t->size = bitmap_size;
    // Pool memory arrives with arbitrary contents, and a stray set bit would claim that its unit
    // is unaccepted.
    for (u64 i = 0; i < bitmap_size; i++) t->bitmap[i] = 0;
    // Installed only once it is filled in. If this fails the pool is freed and
    // unaccepted_table_ptr is still null, so nothing points at the freed table.
    status = efi_bs_call(EFI_MEMBER(install_configuration_table), efi_arg(&EFI_UNACCEPTED_MEMORY_GUID), efi_arg(table));
    if (status != EFI_SUCCESS) {
        efi_bs_call(EFI_MEMBER(free_pool), efi_arg(table));
        efi_log_printf(EFI_ERROR "Failed to install unaccepted memory config table!\n");
        return status;
    }
    unaccepted_table_ptr = t;
    return EFI_SUCCESS;
}

void efi_record_unaccepted(u64 start, u64 end) {
    efi_unaccepted_memory* t = unaccepted_table_ptr;
    // The table was sized from an earlier map: memory the final map first
    // shows unaccepted has no bits, and is accepted now instead.  So is all
    // of it under a table whose unit is 0.
    if (!t || !t->unit_size) {
        platform_accept_memory(start, end);
        return;
    }
    u64 unit = t->unit_size, base = t->phys_base, cover = table_cover(t);
    // A range of at least two units keeps one whole unit after both ends are trimmed. A shorter
    // one may not: with 2 MiB units, 1 MiB to 1.5 MiB would round its start up to 2 MiB, past its
    // end.
    if (end - start < 2 * unit) {
        platform_accept_memory(start, end);
        return;
    }
    // A bit stands for a whole unit, so the partial units at both ends are accepted now. With base
    // 0 and 2 MiB units, 3 MiB to 9 MiB accepts 3-4 and 8-9 and sets bits 2 and 3.
    if (start % unit) {
        u64 next = round_down(start, unit) + unit;
        platform_accept_memory(start, next);
        start = next;
    }
    if (end % unit) {
        u64 previous = round_down(end, unit);
        platform_accept_memory(previous, end);
        end = previous;
    }
    if (start < base) {
        platform_accept_memory(start, end < base ? end : base);
        start = base;
        if (end < base) return;
    }
    if (start >= base + cover) {
        platform_accept_memory(start, end);
        return;
    }
    if (end > base + cover) {
        platform_accept_memory(base + cover, end);
        end = base + cover;
    }
    // Nothing left between the pieces accepted above: no bits to set.
    if (start >= end) return;
    u64 first = (start - base) / unit, last = (end - base) / unit;
    bitmap_set_range(t->bitmap, static_cast<u32>(first), static_cast<u32>(last - first));
}

// ---- Boot-protocol road: the table found and the output accepted ----

extern "C" bool unaccepted_table_init() {
    const boot_params* bp = boot_params_ref;
    if (efi_kind(bp) == efi_firmware_kind::none) return false;
    u64 table;
    u32 count;
    if (efi_config_table_locate(bp, &table, &count)) {
        boot_warn("EFI config table not found.");
        return false;
    }
    u64 found = efi_vendor_table_find(bp, table, count, EFI_UNACCEPTED_MEMORY_GUID);
    if (!found) return false;
    auto* t = hw::phys<efi_unaccepted_memory>(found);
    // The layout is known only for version 1, so the pointer is published after this check.
    if (t->version != 1) boot_error("Unknown version of unaccepted memory table\n");
    unaccepted_table_ptr = t;
    return true;
}

// Works in whole units, so it may accept more than was asked. With base 0 and 2 MiB units, 3 MiB
// plus 2 MiB looks at bits 1 and 2, which is 2 MiB to 6 MiB.
extern "C" void accept_memory(u64 start, u64 size) {
    efi_unaccepted_memory* t = unaccepted_table_ptr;
    u64 end = start + size;
    if (!t || end < t->phys_base) return;
    // A table without a unit covers no memory: nothing in it is unaccepted.
    u64 unit = t->unit_size, base = t->phys_base;
    if (!unit) return;
    u64 cover = table_cover(t);
    u64 from = ((start > base ? start : base) - base) / unit;
    u64 span = end - base < cover ? end - base : cover;
    // Rounded up so that a unit the range only partly reaches is included.
    u32 limit = static_cast<u32>((span + unit - 1) / unit);
    while (from < limit) {
        u32 r = find_next_set_bit(t->bitmap, limit, static_cast<u32>(from));
        if (r >= limit) break;
        u32 e = find_next_zero_bit(t->bitmap, limit, r + 1);
        platform_accept_memory(base + u64(r) * unit, base + u64(e) * unit);
        // Cleared only after the acceptance returned, so a clear bit means the unit is usable and
        // a later call skips it.
        bitmap_clear_range(t->bitmap, r, e - r);
        // Bit e is either clear or the limit, so the search can resume one past it.
        from = u64(e) + 1;
    }
}
