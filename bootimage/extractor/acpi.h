// Two lookups in the firmware's ACPI tables, read in place through the
// identity mapping: the root pointer, which the main road records for the
// kernel proper, and the memory the SRAT marks as not hot-pluggable, to which
// the load-address choice confines the kernel.
//
// Tables are outside input.  Every table must lie in a range the paging
// structures can name and claim a bounded length before its entries are
// used, so that no table can send the walk across memory and exhaust the few
// dozen page-table pages of the identity mapping.  Only the BIOS scan tests
// signatures and checksums, to tell a root pointer from other bytes; a table
// that careless firmware left with a wrong checksum is still read.
#pragma once
#include <tavik/types.h>

#include "extractor/efi_tables.h"
#include "extractor/mem_range.h"

struct __attribute__((packed)) acpi_table_rsdp {
    char signature[8];              // "RSD PTR "
    u8 checksum;                    // the first 20 bytes sum to 0
    u8 oem_id[6];
    u8 revision;                    // 2 and up: the 36-byte form
    u32 rsdt_physical_address;
    u32 length;
    u64 xsdt_physical_address;
    u8 extended_checksum;           // the 36 bytes sum to 0
    u8 reserved[3];
};
static_assert(sizeof(acpi_table_rsdp) == 36);
static_assert(offsetof(acpi_table_rsdp, revision) == 15);
static_assert(offsetof(acpi_table_rsdp, rsdt_physical_address) == 16);
static_assert(offsetof(acpi_table_rsdp, xsdt_physical_address) == 24);

struct __attribute__((packed)) acpi_table_header {
    char signature[4];
    u32 length;                     // of the whole table, this header included
    u8 rest[28];                    // revision, checksum, OEM fields
};
static_assert(sizeof(acpi_table_header) == 36);

struct __attribute__((packed)) acpi_table_srat {
    acpi_table_header header;
    u8 reserved[12];
};
static_assert(sizeof(acpi_table_srat) == 48);

struct __attribute__((packed)) acpi_subtable_header {
    u8 type;
    u8 length;                      // of the whole subtable
};
static_assert(sizeof(acpi_subtable_header) == 2);

// The members of a memory affinity subtable that are read; a subtable too
// short to hold them is malformed.
struct __attribute__((packed)) acpi_srat_mem_affinity {
    acpi_subtable_header header;
    u32 proximity_domain;
    u16 reserved_6;
    u64 base_address;
    u64 length;
    u32 reserved_24;
    u32 flags;
};
static_assert(sizeof(acpi_srat_mem_affinity) == 32);
static_assert(offsetof(acpi_srat_mem_affinity, base_address) == 8);
static_assert(offsetof(acpi_srat_mem_affinity, length) == 16);
static_assert(offsetof(acpi_srat_mem_affinity, flags) == 28);

constexpr u8 ACPI_SRAT_TYPE_MEMORY_AFFINITY = 1;
constexpr u32 ACPI_SRAT_MEM_HOT_PLUGGABLE = 1u << 1;

constexpr efi_guid_t ACPI_20_TABLE_GUID =
    efi_guid(0x8868e871, 0xe4f1, 0x11d3, 0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81);
constexpr efi_guid_t ACPI_10_TABLE_GUID =
    efi_guid(0xeb9d2d30, 0x2d88, 0x11d3, 0x9a, 0x16, 0x00, 0x90, 0x27, 0x3c, 0xc1, 0x4d);

// BIOS areas searched for the root pointer.
constexpr u64 BIOS_EBDA_SEGMENT_PTR = 0x40E;
constexpr u64 BIOS_EBDA_MIN = 0x400;
constexpr u64 BIOS_EBDA_SEARCH_SIZE = 1024;
constexpr u64 BIOS_UPPER_AREA_START = 0xE0000;
constexpr u64 BIOS_UPPER_AREA_END = 0x100000;

constexpr u32 ACPI_MAX_IMMOVABLE_RANGES = 2048;

// Bounds on what a table may claim before it is summed or walked: the root
// table's entry count and the SRAT's length (a large machine's SRAT takes a
// few hundred KiB).  A table beyond them is not used.
constexpr u32 ACPI_ROOT_MAX_ENTRIES = 256;
constexpr u32 ACPI_SRAT_MAX_LENGTH = 0x100000;
// Tables must lie below the highest physical address the paging structures
// can name.
constexpr u64 ACPI_PHYS_LIMIT = 1ull << 52;

extern mem_range immovable_ranges[ACPI_MAX_IMMOVABLE_RANGES];

// The ACPI root pointer's physical address, 0 when none is found: the one a
// loader recorded in boot_params, else the one the EFI configuration table
// names, else the first valid one in the BIOS areas.  Halts when the record
// claims EFI but does not lead to the firmware's tables.
u64 acpi_find_rsdp();

// Fills immovable_ranges with the SRAT's memory that is not hot-pluggable
// and returns the count; 0 when there is no usable SRAT, when it lists 2048
// or more such ranges, or with "acpi=off" (0 means: no restriction).
s32 acpi_srat_immovable_ranges();

// Whether addr holds a valid root pointer: signature, the 20-byte sum and,
// from revision 2 on, the 36-byte sum.
bool acpi_rsdp_valid(u64 addr);
