// UEFI firmware records as the boot image and the kernel proper read them.
// 64-bit and 32-bit firmware lay out the same tables with 8-byte and 4-byte
// pointers: each table is one template over the firmware's word W (u64 or
// u32), packed, with the padding that natural alignment adds in the 64-bit
// layout spelled out (an empty array in the 32-bit one).  Every offset that
// firmware or the kernel proper reads is asserted below.
#pragma once
#include "types.h"

// ---- Statuses ----
using efi_status_t = u64;
// Bit 63 marks an error for 64-bit firmware. 32-bit firmware uses bit 31 instead, so its not-found
// status 0x8000000E equals EFI_NOT_FOUND only after that bit has been moved up to 63.
constexpr u64 EFI_ERROR_BIT = 1ull << 63;
constexpr efi_status_t EFI_SUCCESS = 0;
constexpr efi_status_t EFI_LOAD_ERROR = EFI_ERROR_BIT | 1;
constexpr efi_status_t EFI_INVALID_PARAMETER = EFI_ERROR_BIT | 2;
constexpr efi_status_t EFI_UNSUPPORTED = EFI_ERROR_BIT | 3;
constexpr efi_status_t EFI_BAD_BUFFER_SIZE = EFI_ERROR_BIT | 4;
// Often an expected answer rather than a failure: calls such as GetMemoryMap return it together
// with the size they need, and the caller retries with a larger buffer.
constexpr efi_status_t EFI_BUFFER_TOO_SMALL = EFI_ERROR_BIT | 5;
constexpr efi_status_t EFI_NOT_READY = EFI_ERROR_BIT | 6;
constexpr efi_status_t EFI_DEVICE_ERROR = EFI_ERROR_BIT | 7;
constexpr efi_status_t EFI_OUT_OF_RESOURCES = EFI_ERROR_BIT | 9;
constexpr efi_status_t EFI_NOT_FOUND = EFI_ERROR_BIT | 14;
constexpr efi_status_t EFI_ACCESS_DENIED = EFI_ERROR_BIT | 15;
constexpr efi_status_t EFI_TIMEOUT = EFI_ERROR_BIT | 18;
constexpr efi_status_t EFI_SECURITY_VIOLATION = EFI_ERROR_BIT | 26;

// ---- GUIDs ----
struct efi_guid_t {
    // Plain bytes give the type an alignment of 1 and make comparison independent of the group
    // layout.
    u8 b[16];
};
static_assert(sizeof(efi_guid_t) == 16);

// The byte order of a GUID in memory: the first three groups little-endian,
// the last eight bytes as written.
constexpr efi_guid_t efi_guid(u32 a, u16 b, u16 c, u8 d0, u8 d1, u8 d2, u8 d3, u8 d4, u8 d5, u8 d6, u8 d7) {
    // The casts keep the low byte of each shift, so 0x5b1b31a1 becomes a1 31 1b 5b and 0x9562
    // becomes 62 95, while d0 to d7 go in unchanged.
    return {{u8(a), u8(a >> 8), u8(a >> 16), u8(a >> 24), u8(b), u8(b >> 8), u8(c), u8(c >> 8), d0, d1, d2, d3, d4,
             d5, d6, d7}};
}

// A plain loop rather than memcmp, so that the comparison can also be evaluated at compile time.
constexpr bool efi_guid_equal(const efi_guid_t& a, const efi_guid_t& b) {
    for (int i = 0; i < 16; i++)
        if (a.b[i] != b.b[i]) return false;
    return true;
}

constexpr efi_guid_t EFI_LOADED_IMAGE_PROTOCOL_GUID =
    efi_guid(0x5b1b31a1, 0x9562, 0x11d2, 0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b);
constexpr efi_guid_t EFI_RNG_PROTOCOL_GUID =
    efi_guid(0x3152bca5, 0xeade, 0x433d, 0x86, 0x2e, 0xc0, 0x1c, 0xdc, 0x29, 0x1f, 0x44);
constexpr efi_guid_t EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID =
    efi_guid(0xf4560cf6, 0x40ec, 0x4b4a, 0xa1, 0x92, 0xbf, 0x1d, 0x57, 0xd0, 0xb1, 0x89);
constexpr efi_guid_t EFI_DXE_SERVICES_TABLE_GUID =
    efi_guid(0x05ad34ba, 0x6f02, 0x4214, 0x95, 0x2e, 0x4d, 0xa0, 0x39, 0x8e, 0x2b, 0xb9);
constexpr efi_guid_t EFI_MEMORY_ACCEPT_PROTOCOL_GUID =
    efi_guid(0xc5a010fe, 0x38a7, 0x4531, 0x8a, 0x4a, 0x05, 0x00, 0xd2, 0xfd, 0x16, 0x49);
// The final memory map the boot image hands to the kernel proper.
constexpr efi_guid_t TAVIK_EFI_MEMMAP_TABLE_GUID =
    efi_guid(0x800f683f, 0xd08b, 0x423a, 0xa2, 0x93, 0x96, 0x5c, 0x3c, 0x6f, 0xe2, 0xb4);

// ---- Table headers and the system table ----
struct __attribute__((packed)) efi_table_header_t {
    // Contains no firmware word, so the header is 24 bytes on both widths and the first member
    // after it is at 0x18 in either layout.
    u64 signature;
    u32 revision;
    u32 headersize;
    u32 crc32;
    u32 reserved;
};
static_assert(sizeof(efi_table_header_t) == 24);

// The text appears in memory order: the lowest byte, 0x49, is the first letter.
constexpr u64 EFI_SYSTEM_TABLE_SIGNATURE = 0x5453595320494249ull;   // "IBI SYST"
constexpr u64 EFI_DXE_SERVICES_SIGNATURE = 0x565245535F455844ull;   // "DXE_SERV"

template <typename W>
struct __attribute__((packed)) efi_system_table_t {
    efi_table_header_t hdr;
    W fw_vendor;                       // UTF-16 text
    u32 fw_revision;
    // Four bytes for W = u64 and none for u32. This brings con_in_handle to 0x28 in the 64-bit
    // table and to 0x20 in the 32-bit one.
    u8 pad_fw_revision[sizeof(W) - 4];
    W con_in_handle;
    W con_in;
    W con_out_handle;
    W con_out;
    W std_err_handle;
    W std_err;
    W runtime;
    W boottime;
    // Number of entries in the array at tables. The array elements are efi_config_table_t of the
    // same W, so the walk has to use the firmware's width, not the kernel's.
    W nr_tables;
    W tables;
};
using efi_system_table_64_t = efi_system_table_t<u64>;
using efi_system_table_32_t = efi_system_table_t<u32>;
static_assert(offsetof(efi_system_table_64_t, fw_vendor) == 0x18);
static_assert(offsetof(efi_system_table_64_t, con_out) == 0x40);
static_assert(offsetof(efi_system_table_64_t, runtime) == 0x58);
static_assert(offsetof(efi_system_table_64_t, boottime) == 0x60);
static_assert(offsetof(efi_system_table_64_t, nr_tables) == 0x68);
static_assert(offsetof(efi_system_table_64_t, tables) == 0x70);
static_assert(offsetof(efi_system_table_32_t, fw_vendor) == 0x18);
static_assert(offsetof(efi_system_table_32_t, con_out) == 0x2C);
static_assert(offsetof(efi_system_table_32_t, runtime) == 0x38);
static_assert(offsetof(efi_system_table_32_t, boottime) == 0x3C);
static_assert(offsetof(efi_system_table_32_t, nr_tables) == 0x40);
static_assert(offsetof(efi_system_table_32_t, tables) == 0x44);

template <typename W>
struct __attribute__((packed)) efi_config_table_t {
    efi_guid_t guid;
    W table;
};
using efi_config_table_64_t = efi_config_table_t<u64>;
using efi_config_table_32_t = efi_config_table_t<u32>;
// This size is the step from one entry to the next: 24 bytes on 64-bit firmware and 20 on 32-bit,
// where a GUID is followed by a 4-byte pointer.
static_assert(sizeof(efi_config_table_64_t) == 24);
static_assert(sizeof(efi_config_table_32_t) == 20);

// ---- Boot and runtime services: function pointers in table order ----
template <typename W>
struct __attribute__((packed)) efi_boot_services_t {
    // Order is the contract: slot n, counted from 0, lies at 24 + n * sizeof(W). allocate_pages is
    // slot 2, so 24 + 2 * 8 = 0x28 in the 64-bit table and 24 + 2 * 4 = 0x20 in the 32-bit one.
    efi_table_header_t hdr;
    W raise_tpl;
    W restore_tpl;
    W allocate_pages;
    W free_pages;
    W get_memory_map;
    W allocate_pool;
    W free_pool;
    W create_event;
    W set_timer;
    W wait_for_event;
    W signal_event;
    W close_event;
    W check_event;
    W install_protocol_interface;
    W reinstall_protocol_interface;
    W uninstall_protocol_interface;
    W handle_protocol;
    // Keeps its slot although nothing is called through it; removing it would shift each later
    // function by one word.
    W reserved;
    W register_protocol_notify;
    W locate_handle;
    W locate_device_path;
    W install_configuration_table;
    W load_image;
    W start_image;
    W exit;
    W unload_image;
    // Takes the key of the latest memory map and fails if the map has changed since. After it
    // succeeds, the boot services may no longer be called.
    W exit_boot_services;
    W get_next_monotonic_count;
    W stall;
    W set_watchdog_timer;
    W connect_controller;
    W disconnect_controller;
    W open_protocol;
    W close_protocol;
    W open_protocol_information;
    W protocols_per_handle;
    W locate_handle_buffer;
    W locate_protocol;
    W install_multiple_protocol_interfaces;
    W uninstall_multiple_protocol_interfaces;
    W calculate_crc32;
    W copy_mem;
    W set_mem;
    W create_event_ex;
};
static_assert(offsetof(efi_boot_services_t<u64>, allocate_pages) == 0x28);
static_assert(offsetof(efi_boot_services_t<u64>, handle_protocol) == 0x98);
static_assert(offsetof(efi_boot_services_t<u64>, install_configuration_table) == 0xC0);
static_assert(offsetof(efi_boot_services_t<u64>, exit) == 0xD8);
static_assert(offsetof(efi_boot_services_t<u64>, exit_boot_services) == 0xE8);
static_assert(offsetof(efi_boot_services_t<u64>, locate_protocol) == 0x140);
static_assert(offsetof(efi_boot_services_t<u32>, allocate_pages) == 0x20);
static_assert(offsetof(efi_boot_services_t<u32>, exit_boot_services) == 0x80);
static_assert(offsetof(efi_boot_services_t<u32>, locate_protocol) == 0xAC);

template <typename W>
struct __attribute__((packed)) efi_runtime_services_t {
    // Same slot rule as the boot services: get_variable is slot 6, so 24 + 6 * 8 = 0x48, and
    // set_variable is slot 8, so 24 + 8 * 4 = 0x38 on 32-bit firmware.
    efi_table_header_t hdr;
    W get_time;
    W set_time;
    W get_wakeup_time;
    W set_wakeup_time;
    W set_virtual_address_map;
    W convert_pointer;
    W get_variable;
    W get_next_variable;
    W set_variable;
    W get_next_high_mono_count;
    W reset_system;
    W update_capsule;
    W query_capsule_caps;
    W query_variable_info;
};
static_assert(offsetof(efi_runtime_services_t<u64>, get_variable) == 0x48);
static_assert(offsetof(efi_runtime_services_t<u32>, set_variable) == 0x38);

// AllocatePages kinds and the memory types the boot image asks for.
constexpr u32 EFI_ALLOCATE_ANY_PAGES = 0;
// With this kind the address passed in is an upper limit for the allocation; with
// EFI_ALLOCATE_ADDRESS it is the exact place, and the call fails if those pages are not free.
constexpr u32 EFI_ALLOCATE_MAX_ADDRESS = 1;
constexpr u32 EFI_ALLOCATE_ADDRESS = 2;

// ---- Memory map ----
enum efi_memory_type : u32 {
    EFI_RESERVED_TYPE = 0,
    EFI_LOADER_CODE = 1,
    EFI_LOADER_DATA = 2,
    // Boot services code and data belong to the firmware until ExitBootServices succeeds and can
    // be reused as ordinary memory afterwards; the runtime services types must stay reserved.
    EFI_BOOT_SERVICES_CODE = 3,
    EFI_BOOT_SERVICES_DATA = 4,
    EFI_RUNTIME_SERVICES_CODE = 5,
    EFI_RUNTIME_SERVICES_DATA = 6,
    EFI_CONVENTIONAL_MEMORY = 7,
    EFI_UNUSABLE_MEMORY = 8,
    EFI_ACPI_RECLAIM_MEMORY = 9,
    EFI_ACPI_MEMORY_NVS = 10,
    EFI_MEMORY_MAPPED_IO = 11,
    EFI_MEMORY_MAPPED_IO_PORT_SPACE = 12,
    EFI_PAL_CODE = 13,
    EFI_PERSISTENT_MEMORY = 14,
    // Memory that a confidential guest has to accept before its first access.
    EFI_UNACCEPTED_MEMORY = 15,
};

constexpr u64 EFI_MEMORY_WB = 0x8;
// XP and RO forbid something when set: XP execution, RO writing. Making a range executable
// therefore means clearing XP, not setting a bit.
constexpr u64 EFI_MEMORY_XP = 0x4000;
constexpr u64 EFI_MEMORY_MORE_RELIABLE = 0x10000;
constexpr u64 EFI_MEMORY_RO = 0x20000;
constexpr u64 EFI_MEMORY_SP = 0x40000;
constexpr u64 EFI_MEMORY_HOT_PLUGGABLE = 0x100000;
constexpr u64 EFI_PAGE_SIZE = 4096;

// One memory-map entry, the same on both firmware widths; consecutive
// entries lie the reported descriptor size apart, which may exceed this.
struct __attribute__((packed)) efi_memory_desc_t {
    u32 type;
    // Spells out the gap that aligns phys_addr to 8, which packing would otherwise remove.
    u32 pad;
    u64 phys_addr;
    u64 virt_addr;
    // A count, not bytes: a range at 0x100000 with 0x100 pages ends at 0x100000 + 0x100 * 4096 =
    // 0x200000.
    u64 num_pages;     // 4 KiB pages
    u64 attribute;
};
// Size of the known part only, not the step between entries. If the firmware reports 48, the third
// entry lies at byte 96, not 80.
static_assert(sizeof(efi_memory_desc_t) == 40);
static_assert(offsetof(efi_memory_desc_t, phys_addr) == 8);
static_assert(offsetof(efi_memory_desc_t, num_pages) == 24);
static_assert(offsetof(efi_memory_desc_t, attribute) == 32);

// ---- Protocols: member functions take the instance first ----
template <typename W>
struct __attribute__((packed)) efi_simple_text_output_t {
    W reset;
    W output_string;
    W test_string;
    W query_mode;
    W set_mode;
    W set_attribute;
    W clear_screen;
    W set_cursor_position;
    W enable_cursor;
    // Points to the console's mode data; unlike the members above, it is not a function.
    W mode;
};
static_assert(offsetof(efi_simple_text_output_t<u64>, output_string) == 8);
static_assert(offsetof(efi_simple_text_output_t<u32>, output_string) == 4);

template <typename W>
struct __attribute__((packed)) efi_loaded_image_t {
    u32 revision;
    u8 pad_revision[sizeof(W) - 4];
    W parent_handle;
    W system_table;
    W device_handle;
    W file_path;
    W reserved;
    // When the options are UTF-16 text, this is twice the number of units: 20 bytes hold 10 units.
    // The length, not a terminator, has to bound the read.
    u32 load_options_size;              // bytes
    u8 pad_load_options_size[sizeof(W) - 4];
    W load_options;
    W image_base;
    u64 image_size;
    u32 image_code_type;
    u32 image_data_type;
    W unload;
};
static_assert(offsetof(efi_loaded_image_t<u64>, load_options_size) == 0x30);
static_assert(offsetof(efi_loaded_image_t<u64>, load_options) == 0x38);
static_assert(offsetof(efi_loaded_image_t<u64>, image_base) == 0x40);
static_assert(offsetof(efi_loaded_image_t<u32>, load_options_size) == 0x18);
static_assert(offsetof(efi_loaded_image_t<u32>, load_options) == 0x1C);

template <typename W>
struct __attribute__((packed)) efi_rng_protocol_t {
    W get_info;
    W get_rng;
};

template <typename W>
struct __attribute__((packed)) efi_memory_attribute_protocol_t {
    // Set adds the given restrictions to a range and clear removes them, each leaving the other
    // attributes as they were.
    W get_memory_attributes;
    W set_memory_attributes;
    W clear_memory_attributes;
};
static_assert(offsetof(efi_memory_attribute_protocol_t<u64>, clear_memory_attributes) == 0x10);

// Only the first member is called: it accepts what the firmware left
// unaccepted.
template <typename W>
struct __attribute__((packed)) efi_memory_accept_protocol_t {
    W accept_memory;
};

// ---- The DXE services table of platform-initialisation firmware ----
template <typename W>
struct __attribute__((packed)) efi_dxe_services_t {
    // The slot rule of the boot services holds here too: get_memory_space_descriptor is slot 4, so
    // 24 + 4 * 8 = 0x38 in the 64-bit table.
    efi_table_header_t hdr;
    W add_memory_space;
    W allocate_memory_space;
    W free_memory_space;
    W remove_memory_space;
    W get_memory_space_descriptor;
    W set_memory_space_attributes;
    W get_memory_space_map;
    W add_io_space;
    W allocate_io_space;
    W free_io_space;
    W remove_io_space;
    W get_io_space_descriptor;
    W get_io_space_map;
    W dispatch;
    W schedule;
    W trust;
    W process_firmware_volume;
    W set_memory_space_capabilities;
};
static_assert(offsetof(efi_dxe_services_t<u64>, get_memory_space_descriptor) == 0x38);
static_assert(offsetof(efi_dxe_services_t<u32>, set_memory_space_attributes) == 0x2C);

// A separate numbering from efi_memory_type, where 2 is EFI_LOADER_DATA; compare it only with
// gcd_memory_type.
constexpr u32 EFI_GCD_MEMORY_TYPE_SYSTEM_MEMORY = 2;

// One descriptor of the global coherency domain's memory space.
template <typename W>
struct __attribute__((packed)) efi_gcd_memory_space_desc_t {
    u64 base_address;
    u64 length;
    u64 capabilities;
    u64 attributes;
    u32 gcd_memory_type;
    u8 pad_gcd_memory_type[sizeof(W) - 4];
    W image_handle;
    W device_handle;
};
static_assert(offsetof(efi_gcd_memory_space_desc_t<u64>, gcd_memory_type) == 0x20);
// Four u64 members make 32 bytes, the type and its padding 8, and the two handles 16, which gives
// 56.
static_assert(sizeof(efi_gcd_memory_space_desc_t<u64>) == 0x38);
static_assert(sizeof(efi_gcd_memory_space_desc_t<u32>) == 0x2C);

// ---- Device paths (the header of every node) ----
struct __attribute__((packed)) efi_generic_dev_path {
    u8 type;
    u8 sub_type;
    // Counts the whole node, these 4 bytes included, so the next node starts length bytes after
    // this one. A walk has to reject values below 4, since a length of 0 would never advance.
    u16 length;
};
static_assert(sizeof(efi_generic_dev_path) == 4);
