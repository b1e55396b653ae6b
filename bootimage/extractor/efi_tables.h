// Firmware tables read directly in memory, without firmware services: the
// EFI system table and its configuration table, for 64-bit and 32-bit
// firmware, as the efi_info block of boot_params leads to them.  Nothing here
// prints; callers decide what a failure means.
#pragma once
#include <tavik/boot_params.h>

struct efi_guid_t {
    u8 b[16];
};
static_assert(sizeof(efi_guid_t) == 16);

// The byte order of a GUID in memory: the first three groups little-endian,
// the last eight bytes as written.
constexpr efi_guid_t efi_guid(u32 a, u16 b, u16 c, u8 d0, u8 d1, u8 d2, u8 d3, u8 d4, u8 d5, u8 d6, u8 d7) {
    return {{u8(a), u8(a >> 8), u8(a >> 16), u8(a >> 24), u8(b), u8(b >> 8), u8(c), u8(c >> 8), d0, d1, d2, d3, d4,
             d5, d6, d7}};
}

// Only the members read here are named; the rest is padding.
struct __attribute__((packed)) efi_system_table_64_t {
    u8 hdr_and_services[0x68];
    u32 nr_tables;     // read as 32 bits
    u32 pad_6c;
    u64 tables;
};
static_assert(offsetof(efi_system_table_64_t, nr_tables) == 0x68);
static_assert(offsetof(efi_system_table_64_t, tables) == 0x70);

struct __attribute__((packed)) efi_system_table_32_t {
    u8 hdr_and_services[0x40];
    u32 nr_tables;
    u32 tables;
};
static_assert(offsetof(efi_system_table_32_t, nr_tables) == 0x40);
static_assert(offsetof(efi_system_table_32_t, tables) == 0x44);

struct __attribute__((packed)) efi_config_table_64_t {
    efi_guid_t guid;
    u64 table;
};
static_assert(sizeof(efi_config_table_64_t) == 24);

struct __attribute__((packed)) efi_config_table_32_t {
    efi_guid_t guid;
    u32 table;
};
static_assert(sizeof(efi_config_table_32_t) == 20);

// The firmware's memory-map entry; consecutive entries lie the reported
// descriptor size apart, which may exceed this record.
struct __attribute__((packed)) efi_memory_desc_t {
    u32 type;
    u32 pad;
    u64 phys_addr;
    u64 virt_addr;
    u64 num_pages;     // 4 KiB pages
    u64 attribute;
};
static_assert(sizeof(efi_memory_desc_t) == 40);
static_assert(offsetof(efi_memory_desc_t, phys_addr) == 8);
static_assert(offsetof(efi_memory_desc_t, num_pages) == 24);
static_assert(offsetof(efi_memory_desc_t, attribute) == 32);

constexpr u32 EFI_CONVENTIONAL_MEMORY = 7;
constexpr u32 EFI_UNACCEPTED_MEMORY = 15;
constexpr u64 EFI_MEMORY_MORE_RELIABLE = 0x10000;
constexpr u64 EFI_MEMORY_SP = 0x40000;

enum class efi_firmware_kind : int {
    efi64 = 0,
    efi32 = 1,
    none = 2,
};

constexpr int EFI_TABLES_EINVAL = -22;

efi_firmware_kind efi_kind(const boot_params* bp);

// efi_systab + 2^32 * efi_systab_hi; 0 when unset.
u64 efi_systab_address(const boot_params* bp);

// The configuration table's address and entry count.  On 64-bit firmware the
// first setup_data node of kind SETUP_KIND_EFI may substitute the address
// (not the count).  0, or -22 with the outputs untouched.
int efi_config_table_locate(const boot_params* bp, u64* table, u32* count);

// The vendor table registered under guid, the first when it appears twice;
// 0 when absent.
u64 efi_vendor_table_find(const boot_params* bp, u64 table, u32 count, efi_guid_t guid);
