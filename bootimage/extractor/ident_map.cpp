/*
 * Builds page tables that map memory onto itself in 2 MiB pages (1 GiB where allowed) and changes
 * the flags of single 4 KiB pages. A range passes from kernel_ident_mapping_init down through the
 * P4D, PUD and PMD steps, which keep existing entries and take new tables from the caller's
 * allocator. identity_maps_init must run first: it fills ident_map_params, the page pool and
 * active_top_table, which identity_map_add and page_flags_update share. Pool pages are not
 * returned, so new tables and splits use up space for good.
 */
#include "extractor/ident_map.h"

#include "confidential/sev.h"
#include "extractor/boot_data.h"
#include "extractor/boot_params_ref.h"
#include "extractor/cmdline.h"
#include "extractor/console.h"
#include "extractor/hw.h"
#include "extractor/hw_paging.h"
#include "extractor/image_layout.h"
#include "extractor/memory.h"
#include "extractor/setup_data_walk.h"

u32 five_level_paging BOOT_DATA;
// The initial values describe four-level paging: a top-level entry covers 512 GiB and doubles as a
// P4D of one entry.
u32 pgdir_shift BOOT_DATA = 39;
u32 ptrs_per_p4d BOOT_DATA = 1;
u64 phys_addr_mask BOOT_DATA = 0x000FFFFFFFFFFFFFull;

x86_mapping_info ident_map_params;
struct pgt_pool pgt_pool;
u64 active_top_table;

namespace {

const char* const MAPPING_FAILED = "Error: kernel_ident_mapping_init() failed\n";

u64* table_at(u64 phys) { return hw::phys<u64>(phys); }

// Example for shift 30: from 0x3FE00000 with end 0x40200000 the first step stops at 0x40000000,
// the second at end, because 0x80000000 lies beyond it.
u64 next_boundary(u64 address, u32 shift, u64 end) {
    u64 next = (address & ~((1ull << shift) - 1)) + (1ull << shift);
    // A boundary that wraps past the top of the address space ends the range.
    return (next == 0 || next > end) ? end : next;
}

// One of the three bits is enough, so a large entry whose present bit was cleared still counts as
// taken and is not overwritten.
bool pmd_entry_mapped(u64 e) { return e & (PTE_PRESENT | PTE_PSE | PTE_GLOBAL); }

// Maps [start, end) of the image in memory, the boot-parameters record, the
// command line and every setup_data node.
void map_boot_records(boot_params* bp) {
    boot_params_ref = bp;
    u64 bpa = reinterpret_cast<u64>(bp);
    identity_map_add(bpa, bpa + sizeof(boot_params));
    u64 cmdline = cmdline_address();
    identity_map_add(cmdline, cmdline + 0x800);
    setup_data_walk(bp, [](u64 node, const setup_data& sd, void*) {
        identity_map_add(node, node + sizeof(setup_data) + sd.len);
        return true;
    }, nullptr);
}

}  // namespace

// Bumps an offset and returns the page as it is; the zeroed page the mapping code relies on comes
// from the memset in identity_maps_init.
void* pgt_pool_alloc(void* context) {
    auto* pool = static_cast<struct pgt_pool*>(context);
    if (pool->offset >= pool->size) return nullptr;
    u64 page = pool->buf + pool->offset;
    pool->offset += 4096;
    return reinterpret_cast<void*>(page);
}

void ident_pmd_init(x86_mapping_info* info, u64* pmd, u64 address, u64 end) {
    address &= ~(PMD_SIZE - 1);
    for (; address < end; address += PMD_SIZE) {
        u64& e = pmd[(address >> 21) & 511];
        if (!pmd_entry_mapped(e)) e = (address - info->offset) | info->page_flag;
        // Here the next address would wrap to 0 and the loop would go on from the bottom of
        // memory.
        if (address + PMD_SIZE < address) break;  // the last 2 MiB of the address space
    }
}

int ident_pud_init(x86_mapping_info* info, u64* pud, u64 address, u64 end) {
    while (address < end) {
        u64 next = next_boundary(address, 30, end);
        u64& e = pud[(address >> 30) & 511];
        // This test comes first: following a large leaf as if it pointed to a table would write
        // into the mapped memory itself.
        if (e & PTE_PSE) {
            // a 1 GiB leaf: already mapped
        } else if (info->direct_gbpages && (address & (PUD_SIZE - 1)) == 0 && (next & (PUD_SIZE - 1)) == 0 &&
                   !(e & PTE_PRESENT)) {
            e = (address - info->offset) | info->page_flag;
        } else if (e & PTE_PRESENT) {
            ident_pmd_init(info, table_at(entry_table(e)), address, next);
        } else {
            auto* page = static_cast<u64*>(info->alloc_pgt_page(info->context));
            if (!page) return -12;
            ident_pmd_init(info, page, address, next);
            // The new table is linked only after it is filled, so a table in use by the processor
            // does not point to a half-built one.
            e = reinterpret_cast<u64>(page) | info->kernpg_flag;
        }
        address = next;
    }
    return 0;
}

int ident_p4d_init(x86_mapping_info* info, u64* p4d, u64 address, u64 end) {
    while (address < end) {
        u64 next = next_boundary(address, 39, end);
        // With four levels ptrs_per_p4d is 1, the index is always 0, and p4d is the top-level
        // entry handed in by the caller.
        u64& e = p4d[(address >> 39) & (ptrs_per_p4d - 1)];
        if (e & PTE_PRESENT) {
            if (ident_pud_init(info, table_at(entry_table(e)), address, next)) return -12;
        } else {
            auto* page = static_cast<u64*>(info->alloc_pgt_page(info->context));
            if (!page) return -12;
            if (ident_pud_init(info, page, address, next)) return -12;
            e = reinterpret_cast<u64>(page) | info->kernpg_flag | PTE_TOP_LEVEL_MARK;
        }
        address = next;
    }
    return 0;
}

int kernel_ident_mapping_init(x86_mapping_info* info, u64* top, u64 pstart, u64 pend) {
    u64 address = pstart + info->offset;
    u64 end = pend + info->offset;
    if (info->kernpg_flag == 0) info->kernpg_flag = TABLE_FLAGS | mem_encrypt_mask;
    while (address < end) {
        u64 next = next_boundary(address, pgdir_shift, end);
        u64& e = top[(address >> pgdir_shift) & 511];
        if (!five_level_paging) {
            // The top-level table is the P4D level: its entry is the one P4D entry.
            if (ident_p4d_init(info, &e, address, next)) return -12;
        } else if (e & PTE_PRESENT) {
            if (ident_p4d_init(info, table_at(entry_table(e)), address, next)) return -12;
        } else {
            auto* page = static_cast<u64*>(info->alloc_pgt_page(info->context));
            if (!page) return -12;
            if (ident_p4d_init(info, page, address, next)) return -12;
            e = reinterpret_cast<u64>(page) | info->kernpg_flag | PTE_TOP_LEVEL_MARK;
        }
        address = next;
    }
    return 0;
}

// Frees children before their parents, since an entry must be read before its table goes. Large
// leaves own no table and are skipped. Not usable with ident_map_params, whose free_pgt_page is
// null.
void kernel_ident_mapping_free(x86_mapping_info* info, u64* top) {
    auto free_page = [&](u64* page) { info->free_pgt_page(page, info->context); };
    for (unsigned i = 0; i < 512; i++) {
        if (!(top[i] & PTE_PRESENT)) continue;
        // With four levels the P4D entry lies inside top, so it is not freed on its own.
        u64* p4d = five_level_paging ? table_at(entry_table(top[i])) : &top[i];
        unsigned p4d_entries = five_level_paging ? ptrs_per_p4d : 1;
        for (unsigned j = 0; j < p4d_entries; j++) {
            if (!(p4d[j] & PTE_PRESENT)) continue;
            u64* pud = table_at(entry_table(p4d[j]));
            for (unsigned k = 0; k < 512; k++) {
                if (!(pud[k] & PTE_PRESENT) || (pud[k] & PTE_PSE)) continue;
                u64* pmd = table_at(entry_table(pud[k]));
                for (unsigned l = 0; l < 512; l++)
                    if (pmd_entry_mapped(pmd[l]) && !(pmd[l] & PTE_PSE)) free_page(table_at(entry_table(pmd[l])));
                free_page(pmd);
            }
            free_page(pud);
        }
        if (five_level_paging) free_page(p4d);
    }
    free_page(top);
}

// Widens the range to whole 2 MiB pages: 0x1234000 to 0x1235000 becomes 0x1200000 to 0x1400000. An
// end that rounds up past the top of the address space wraps to 0, and nothing is mapped. Running
// out of table pages ends in boot_error.
void identity_map_add(u64 start, u64 end) {
    start &= ~(PMD_SIZE - 1);
    end = ((end - 1) | (PMD_SIZE - 1)) + 1;
    if (start >= end) return;
    if (kernel_ident_mapping_init(&ident_map_params, table_at(active_top_table), start, end))
        boot_error(MAPPING_FAILED);
}

extern "C" void identity_maps_init(boot_params* bp) {
    ident_map_params.alloc_pgt_page = pgt_pool_alloc;
    ident_map_params.free_pgt_page = nullptr;
    ident_map_params.context = &pgt_pool;
    ident_map_params.page_flag = LARGE_PAGE_FLAGS | mem_encrypt_mask;
    ident_map_params.offset = 0;
    ident_map_params.direct_gbpages = false;
    ident_map_params.kernpg_flag = TABLE_FLAGS | mem_encrypt_mask;
    pgt_pool.offset = 0;

    // Must precede the first entry_table call, or the encryption bit would be taken for part of a
    // table's address.
    phys_addr_mask &= ~mem_encrypt_mask;
    active_top_table = entry_table(hw::read_cr3());
    u64 root = active_top_table;
    // With five levels the comparison below looks at the table behind the first top-level entry;
    // active_top_table keeps the real top.
    if (five_level_paging) root = entry_table(*table_at(active_top_table));

    u8* tables = boot_page_tables_area();
    const u64 image_start = image_first_byte(), image_end = image_last_byte() + 1;
    if (root == reinterpret_cast<u64>(tables)) {
        // The 32-bit entry's tables are in use: keep their 4 GiB and add to them.
        pgt_pool.buf = reinterpret_cast<u64>(tables) + BOOT_PGTABLE_SIZE;
        // Leaves 0x1A000 bytes, 26 table pages; the other branch has all 32 but spends one on the
        // top-level table.
        pgt_pool.size = BOOT_PAGE_TABLES_SIZE - BOOT_PGTABLE_SIZE;
        memset(reinterpret_cast<void*>(pgt_pool.buf), 0, pgt_pool.size);
        identity_map_add(image_start, image_end);
        map_boot_records(bp);
    } else {
        // A loader's tables: start from an empty top-level table.  Once the
        // image is mapped into it, switch to it at once, so that a fault on
        // anything mapped afterwards is cured in the table the processor
        // uses (faults in between would otherwise repeat forever).
        pgt_pool.buf = reinterpret_cast<u64>(tables);
        pgt_pool.size = BOOT_PAGE_TABLES_SIZE;
        memset(tables, 0, BOOT_PAGE_TABLES_SIZE);
        active_top_table = reinterpret_cast<u64>(pgt_pool_alloc(&pgt_pool));
        identity_map_add(image_start, image_end);
        hw::write_cr3(active_top_table);
        map_boot_records(bp);
    }
    sev_map_cc_tables_and_verify(active_top_table);
    hw::write_cr3(active_top_table);
    snp_report_unsupported_and_stop();
}

int page_flags_update(u64 address, u64 set, u64 clear) {
    // A real read: an unmapped address gets its 2 MiB mapping from the
    // page-fault handler before the walk below.
    (void)*static_cast<volatile u64_unaligned*>(hw::phys_ptr(address));
    u64* top = table_at(active_top_table);
    u64* pud;
    if (five_level_paging) {
        u64* p4d = table_at(entry_table(top[(address >> 48) & 511]));
        pud = table_at(entry_table(p4d[(address >> 39) & 511]));
    } else {
        pud = table_at(entry_table(top[(address >> 39) & 511]));
    }
    u64* pmd = table_at(entry_table(pud[(address >> 30) & 511]));
    u64& pmd_entry = pmd[(address >> 21) & 511];
    u64* pte;
    // Flags belong to one 4 KiB page, so a 2 MiB leaf is first split into 512 entries with the
    // same addresses. For 0x1234567 the base is 0x1200000 and the entry changed later is number
    // 52, page 0x1234000. PSE is dropped because bit 7 means something else in a 4 KiB entry. The
    // table is complete before it replaces the leaf, as the running code may lie in that range.
    if (pmd_entry & PTE_PSE) {
        pte = static_cast<u64*>(ident_map_params.alloc_pgt_page(ident_map_params.context));
        if (!pte) return -12;
        u64 base = address & ~(PMD_SIZE - 1);
        for (u64 i = 0; i < 512; i++) pte[i] = (base + i * 4096) | (ident_map_params.page_flag & ~PTE_PSE);
        pmd_entry = reinterpret_cast<u64>(pte) | ident_map_params.kernpg_flag;
        hw::write_cr3(active_top_table);
    } else {
        pte = table_at(entry_table(pmd_entry));
    }
    u64& entry = pte[(address >> 12) & 511];
    u64 page = address & ~0xFFFull;
    // The lines are flushed through the old mapping, before the encryption bit changes. The change
    // to shared also comes before the entry is rewritten, the change to private after it.
    if ((set | clear) & mem_encrypt_mask) {
        hw::mfence();
        for (u64 line = 0; line < 4096; line += 64) hw::clflush(hw::phys_ptr(page + line));
        if (clear) snp_page_to_shared(page);
    }
    // A bit in both set and clear ends up cleared.
    entry = (entry | set) & ~clear;
    if (set & mem_encrypt_mask) snp_page_to_private(page);
    hw::write_cr3(active_top_table);
    return 0;
}

// Without memory encryption the mask is 0: no flag changes, but a 2 MiB page is still split.
int ident_page_clear_cbit(u64 address) { return page_flags_update(address, 0, mem_encrypt_mask); }
int ident_page_set_cbit(u64 address) { return page_flags_update(address, mem_encrypt_mask, 0); }
// identity_map_add does not bring the page back, because the 2 MiB entry above it already counts
// as mapped.
int ident_page_unmap(u64 address) { return page_flags_update(address, 0, PTE_PRESENT); }
