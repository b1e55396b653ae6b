// Identity mapping: a small library that builds identity maps into a
// top-level page table with caller-supplied table pages, and the extractor's
// instance of it.
#pragma once
#include <tavik/boot_params.h>

struct x86_mapping_info {
    void* (*alloc_pgt_page)(void* context);    // zeroed 4 KiB page or NULL
    void (*free_pgt_page)(void* page, void* context);
    void* context;
    u64 page_flag;        // flags of every leaf
    u64 offset;           // mapped address = physical + offset
    bool direct_gbpages;  // 1 GiB leaves allowed
    u64 kernpg_flag;      // flags of entries that point to a lower table; 0 = default
};

struct pgt_pool {
    u64 buf;
    u64 size;
    u64 offset;
};

constexpr u64 PTE_PRESENT = 1ull << 0;
constexpr u64 PTE_RW = 1ull << 1;
constexpr u64 PTE_USER = 1ull << 2;
constexpr u64 PTE_ACCESSED = 1ull << 5;
constexpr u64 PTE_DIRTY = 1ull << 6;
constexpr u64 PTE_PSE = 1ull << 7;
constexpr u64 PTE_GLOBAL = 1ull << 8;
constexpr u64 PTE_TOP_LEVEL_MARK = 1ull << 58;  // ignored by the processor
constexpr u64 LARGE_PAGE_FLAGS = 0x1E3;          // P RW A D PSE G
constexpr u64 TABLE_FLAGS = 0x63;                // P RW A D
constexpr u64 PMD_SIZE = 1ull << 21;
constexpr u64 PUD_SIZE = 1ull << 30;
constexpr u64 BOOT_PAGE_TABLES_SIZE = 0x20000;
constexpr u64 BOOT_PGTABLE_SIZE = 0x6000;  // built by the 32-bit entry

// Paging depth, settled before the move.
extern u32 five_level_paging;
extern u32 pgdir_shift;
extern u32 ptrs_per_p4d;
extern u64 phys_addr_mask;

extern x86_mapping_info ident_map_params;
extern pgt_pool pgt_pool;
extern u64 active_top_table;

// The 32 pages of table space near the end of the image (linker-placed in
// the boot image; a host buffer in tests).
u8* boot_page_tables_area();

extern "C" void identity_maps_init(boot_params* bp);
void identity_map_add(u64 start, u64 end);
int kernel_ident_mapping_init(x86_mapping_info* info, u64* top, u64 pstart, u64 pend);
int ident_p4d_init(x86_mapping_info* info, u64* p4d, u64 address, u64 end);
int ident_pud_init(x86_mapping_info* info, u64* pud, u64 address, u64 end);
void ident_pmd_init(x86_mapping_info* info, u64* pmd, u64 address, u64 end);
void kernel_ident_mapping_free(x86_mapping_info* info, u64* top);
void* pgt_pool_alloc(void* pool);
int page_flags_update(u64 address, u64 set, u64 clear);
int ident_page_clear_cbit(u64 address);
int ident_page_set_cbit(u64 address);
int ident_page_unmap(u64 address);

// The address of the table an entry points to.
inline u64 entry_table(u64 entry) { return entry & phys_addr_mask & ~0xFFFull; }
