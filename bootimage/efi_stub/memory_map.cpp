/*
 * Wraps the firmware's memory services: reading the memory map, allocating pages below a limit,
 * releasing them, and searching the configuration tables. efi_fetch_memory_map sizes and allocates
 * a buffer, then fills it through efi_read_memory_map, which can be repeated on the same buffer.
 * Page sizes are given in bytes, so a release must name a size that rounds to the same page count
 * as the allocation.
 */
#include "efi_stub/memory_map.h"

#include "efi_stub/efi_call.h"

namespace {

efi_status_t free_pool(u64 address) { return efi_bs_call(EFI_MEMBER(free_pool), efi_arg(address)); }

efi_status_t install_table(const efi_guid_t& guid, u64 table) {
    return efi_bs_call(EFI_MEMBER(install_configuration_table), efi_arg(&guid), efi_arg(table));
}

}  // namespace

efi_status_t efi_fetch_memory_map(efi_memmap_buffer** out, bool install) {
    // An installed map has to outlast the stub, so it goes into memory the operating system
    // preserves until it reclaims it.
    const u32 type = install ? EFI_ACPI_RECLAIM_MEMORY : EFI_LOADER_DATA;
    u64 size = 0, key = 0, desc_size = 0;
    u32 desc_version = 0;
    efi_status_t status = efi_bs_call(EFI_MEMBER(get_memory_map), efi_arg(&size), efi_arg(0), efi_out(&key),
                                      efi_out(&desc_size), efi_arg(&desc_version));
    if (status != EFI_BUFFER_TOO_SMALL) return EFI_LOAD_ERROR;

    // The allocation below can itself add descriptors to the map, so the probed size alone might
    // be too small.
    size += EFI_MEMMAP_SPARE_DESCRIPTORS * desc_size;
    u64 address = 0;
    status = efi_bs_call(EFI_MEMBER(allocate_pool), efi_arg(type), efi_arg(sizeof(efi_memmap_buffer) + size),
                         efi_out(&address));
    if (status != EFI_SUCCESS) return status;
    auto* m = hw::phys<efi_memmap_buffer>(address);

    // Installing may change the map as well, so it comes before the read that fills the buffer.
    if (install) {
        status = install_table(TAVIK_EFI_MEMMAP_TABLE_GUID, address);
        if (status != EFI_SUCCESS) {
            free_pool(address);
            return status;
        }
    }
    m->buffer_size = size;
    status = efi_read_memory_map(m);
    if (status != EFI_SUCCESS) {
        // Installing a null table removes the entry, which must not outlive the pool block freed
        // next.
        if (install) install_table(TAVIK_EFI_MEMMAP_TABLE_GUID, 0);
        free_pool(address);
        return status;
    }
    *out = m;
    return EFI_SUCCESS;
}

efi_status_t efi_read_memory_map(efi_memmap_buffer* m) {
    // The call overwrites map_size, so each read first offers the full capacity again.
    m->map_size = m->buffer_size;
    return efi_bs_call(EFI_MEMBER(get_memory_map), efi_arg(&m->map_size), efi_arg(m->map), efi_out(&m->map_key),
                       efi_out(&m->desc_size), efi_arg(&m->desc_version));
}

efi_status_t efi_alloc_pages_under(u64 size, u64* address, u64 highest) {
    u64 limit = highest;
    if (!efi_is_64bit() && limit > 0xFFFFFFFF) limit = 0xFFFFFFFF;
    // The last byte of the last whole page at or below the limit.  A limit
    // inside the first page leaves no page at all; it must not wrap into
    // "no limit".
    u64 top = ~0ull;
    if (limit != ~0ull) {
        // A limit of 0x12345 gives end 0x12000 and top 0x11FFF. The limit ~0 is kept out because
        // adding 1 would wrap to 0.
        u64 end = (limit + 1) & ~(EFI_PAGE_SIZE - 1);
        if (end == 0) return EFI_NOT_FOUND;
        top = end - 1;
    }
    efi_status_t status = efi_bs_call(EFI_MEMBER(allocate_pages), efi_arg(EFI_ALLOCATE_MAX_ADDRESS),
                                      efi_arg(EFI_LOADER_DATA), efi_arg(efi_pages_for(size)), efi_arg(&top));
    // The firmware has replaced the limit in top with the start of the pages.
    if (status == EFI_SUCCESS) *address = top;
    return status;
}

void efi_release_pages(u64 size, u64 address) {
    // A size of 0 stands for no allocation, so callers may release unconditionally.
    if (size == 0) return;
    efi_bs_call(EFI_MEMBER(free_pages), efi_arg64(address), efi_arg(efi_pages_for(size)));
}

u64 efi_find_config_table(const efi_guid_t& guid) {
    u64 tables = efi_systab_read(EFI_MEMBER(tables));
    u32 count = static_cast<u32>(efi_systab_read(EFI_MEMBER(nr_tables)));
    // The entry size depends on the firmware's word size, so entries are stepped by bytes.
    u64 stride = efi_table_size<efi_config_table_t>();
    for (u32 i = 0; i < count; i++) {
        u64 entry = tables + i * stride;
        // The GUID leads the entry in both layouts.
        if (efi_guid_equal(*hw::phys<const efi_guid_t>(entry), guid))
            return efi_table_read<efi_config_table_t>(entry, EFI_MEMBER(table));
    }
    return 0;
}
