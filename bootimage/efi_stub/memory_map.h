// Firmware memory the stub's steps share: the memory map in a buffer that
// can also be handed to the kernel proper, pages below a limit, and the
// configuration table.
#pragma once
#include <tavik/efi.h>

constexpr u32 EFI_MEMMAP_SPARE_DESCRIPTORS = 32;

// One pool allocation: the header, then buffer_size bytes of descriptors.
struct efi_memmap_buffer {
    u64 map_size;       // bytes of descriptors the firmware returned
    u64 desc_size;      // their stride
    u32 desc_version;
    u32 pad;
    u64 map_key;        // for ExitBootServices
    u64 buffer_size;    // bytes reserved for descriptors
    u8 map[];
};
static_assert(offsetof(efi_memmap_buffer, desc_version) == 0x10);
static_assert(offsetof(efi_memmap_buffer, map_key) == 0x18);
static_assert(offsetof(efi_memmap_buffer, buffer_size) == 0x20);
static_assert(sizeof(efi_memmap_buffer) == 0x28);

// The descriptor at byte offset `offset` of the map.
inline efi_memory_desc_t* efi_memmap_desc(efi_memmap_buffer* m, u64 offset) {
    return reinterpret_cast<efi_memory_desc_t*>(m->map + offset);
}

// Reads the memory map into a new buffer with room for 32 more descriptors.
// With install, the buffer is ACPI-reclaim memory installed as the
// configuration table TAVIK_EFI_MEMMAP_TABLE_GUID before the map is read
// into it; otherwise loader data.
efi_status_t efi_fetch_memory_map(efi_memmap_buffer** out, bool install);

// Reads the map into the buffer's room again (no allocation): after a
// failed ExitBootServices.
efi_status_t efi_read_memory_map(efi_memmap_buffer* m);

// Loader-data pages for size bytes at or below highest (capped at 4 GiB - 1
// on 32-bit firmware).
efi_status_t efi_alloc_pages_under(u64 size, u64* address, u64 highest);

// Frees what efi_alloc_pages_under or an AllocatePages of the same size
// gave; size 0 does nothing.
void efi_release_pages(u64 size, u64 address);

// The vendor table registered under guid (the first of several), 0 when
// absent.
u64 efi_find_config_table(const efi_guid_t& guid);

inline u64 efi_pages_for(u64 size) { return (size + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE; }
