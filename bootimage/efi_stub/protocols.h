// The firmware protocols the stub's hand-over steps call: files and the
// initial RAM disk, graphics, PCI, measurement, SMBIOS and Apple's own.  As
// in <tavik/efi.h>, each table is one template over the firmware's word W
// (u64 or u32), members in table order; only what the stub reads or calls
// is asserted.
#pragma once
#include <tavik/efi.h>

// ---- GUIDs ----
constexpr efi_guid_t EFI_DEVICE_PATH_PROTOCOL_GUID =
    efi_guid(0x09576e91, 0x6d3f, 0x11d2, 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b);
constexpr efi_guid_t EFI_LOAD_FILE2_PROTOCOL_GUID =
    efi_guid(0x4006c0c1, 0xfcb3, 0x403e, 0x99, 0x6d, 0x4a, 0x6c, 0x87, 0x24, 0xe0, 0x6d);
constexpr efi_guid_t EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID =
    efi_guid(0x964e5b22, 0x6459, 0x11d2, 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b);
// Names a kind of information asked of get_info, not a protocol; it differs from the device path
// GUID only in the last digit of the first word.
constexpr efi_guid_t EFI_FILE_INFO_GUID =
    efi_guid(0x09576e92, 0x6d3f, 0x11d2, 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b);
constexpr efi_guid_t EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID =
    efi_guid(0x05c99a21, 0xc70f, 0x4ad2, 0x8a, 0x5f, 0x35, 0xdf, 0x33, 0x43, 0xf5, 0x1e);
constexpr efi_guid_t EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID =
    efi_guid(0x9042a9de, 0x23dc, 0x4a38, 0x96, 0xfb, 0x7a, 0xde, 0xd0, 0x80, 0x51, 0x6a);
// A tag on the handles of active console output devices; there is no function table behind it.
constexpr efi_guid_t EFI_CONSOLE_OUT_DEVICE_GUID =
    efi_guid(0xd3b36f2c, 0xd551, 0x11d4, 0x9a, 0x46, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d);
constexpr efi_guid_t EFI_UGA_DRAW_PROTOCOL_GUID =
    efi_guid(0x982c298b, 0xf4fa, 0x41cb, 0xb8, 0x38, 0x77, 0xaa, 0x68, 0x8f, 0xb8, 0x39);
constexpr efi_guid_t EFI_PCI_IO_PROTOCOL_GUID =
    efi_guid(0x4cf5b200, 0x68b8, 0x4ca5, 0x9e, 0xec, 0xb2, 0x3e, 0x3f, 0x50, 0x02, 0x9a);
// Names an algorithm passed to the RNG protocol's get_rng, not a protocol to locate.
constexpr efi_guid_t EFI_RNG_ALGORITHM_RAW =
    efi_guid(0xe43176d7, 0xb6e8, 0x4827, 0xb7, 0x84, 0x7f, 0xfd, 0xc4, 0xb6, 0x85, 0x61);
constexpr efi_guid_t EFI_TCG2_PROTOCOL_GUID =
    efi_guid(0x607f766c, 0x7455, 0x42be, 0x93, 0x0b, 0xe4, 0xd7, 0x6d, 0xb2, 0x72, 0x0f);
constexpr efi_guid_t EFI_CC_MEASUREMENT_PROTOCOL_GUID =
    efi_guid(0x96751a3d, 0x72f4, 0x41a6, 0xa7, 0x94, 0xed, 0x5d, 0x0e, 0x67, 0xae, 0x6b);
// This and the next GUID name configuration tables, which are looked up in the system table rather
// than located as protocols.
constexpr efi_guid_t EFI_TCG2_FINAL_EVENTS_TABLE_GUID =
    efi_guid(0x1e2ed096, 0x30e2, 0x4254, 0xbd, 0x89, 0x86, 0x3b, 0xbe, 0xf8, 0x23, 0x25);
constexpr efi_guid_t EFI_CC_FINAL_EVENTS_TABLE_GUID =
    efi_guid(0xdd4a4648, 0x2de7, 0x4665, 0x96, 0x4d, 0x21, 0xd9, 0xef, 0x5f, 0xb4, 0x46);
constexpr efi_guid_t EFI_SMBIOS_PROTOCOL_GUID =
    efi_guid(0x03583ff6, 0xcb36, 0x4940, 0x94, 0x7e, 0xb9, 0xb3, 0x9f, 0x4a, 0xfa, 0xf7);
constexpr efi_guid_t APPLE_PROPERTIES_PROTOCOL_GUID =
    efi_guid(0x91bd12fe, 0xf6c3, 0x44fb, 0xa5, 0xb7, 0x51, 0x22, 0xab, 0x30, 0x3a, 0xe0);
constexpr efi_guid_t APPLE_SET_OS_PROTOCOL_GUID =
    efi_guid(0xc5c5da95, 0x7d5c, 0x45e6, 0xb2, 0xf1, 0x3f, 0xd5, 0x2b, 0xb1, 0x00, 0x77);
// The namespace of the firmware's own variables, such as SecureBoot and SetupMode; a variable is
// identified by its name and GUID together.
constexpr efi_guid_t EFI_GLOBAL_VARIABLE_GUID =
    efi_guid(0x8be4df61, 0x93ca, 0x11d2, 0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c);
constexpr efi_guid_t MOK_VARIABLE_VENDOR_GUID =
    efi_guid(0x605dab50, 0xe046, 0x4300, 0xab, 0xb6, 0x3d, 0xd8, 0x10, 0xdd, 0x8b, 0x23);

// LocateHandle's search kind.
constexpr u32 EFI_LOCATE_BY_PROTOCOL = 2;

// ---- Device paths ----
constexpr u8 EFI_DEV_MEDIA = 4;
// Subtypes have meaning only beside their type: the 4 of a file path node and the 4 of the media
// type sit in different bytes of the node header.
constexpr u8 EFI_DEV_MEDIA_VENDOR = 3;
constexpr u8 EFI_DEV_MEDIA_FILE_PATH = 4;
constexpr u8 EFI_DEV_END_PATH = 0x7F;
// Ends the whole path; a walk over the nodes must stop here, as nothing valid need follow.
constexpr u8 EFI_DEV_END_ENTIRE = 0xFF;

// ---- Files ----
template <typename W>
struct __attribute__((packed)) efi_load_file2_protocol_t {
    // Called without a buffer, it answers EFI_BUFFER_TOO_SMALL and gives the size needed, so a
    // load usually takes two calls.
    W load_file;
};

template <typename W>
struct __attribute__((packed)) efi_simple_file_system_protocol_t {
    // The revision is 64 bits wide on 32-bit firmware too, which puts the first function at offset
    // 8 in both layouts.
    u64 revision;
    W open_volume;
};
static_assert(offsetof(efi_simple_file_system_protocol_t<u32>, open_volume) == 8);

// Member order is the interface: a call finds its function by offset, so adding, dropping or
// moving a member would call the wrong one.
template <typename W>
struct __attribute__((packed)) efi_file_protocol_t {
    u64 revision;
    W open;
    W close;
    W delete_file;
    W read;
    W write;
    W get_position;
    W set_position;
    W get_info;
    W set_info;
    W flush;
};
static_assert(offsetof(efi_file_protocol_t<u64>, read) == 0x20);
// Seven words lie between the revision and get_info: 8 + 7 * 8 = 0x40 for 64-bit firmware, 8 + 7 *
// 4 = 0x24 for 32-bit.
static_assert(offsetof(efi_file_protocol_t<u64>, get_info) == 0x40);
static_assert(offsetof(efi_file_protocol_t<u32>, get_info) == 0x24);

constexpr u64 EFI_FILE_MODE_READ = 1;

// Holds no firmware word, so one layout serves both widths. The name follows the 80 fixed bytes,
// and a buffer for get_info needs room for it as well.
struct __attribute__((packed)) efi_file_info_t {
    // Bytes of this record including the name; the length of the file's contents is file_size.
    u64 size;
    u64 file_size;
    u64 physical_size;
    u8 create_time[16];
    u8 last_access_time[16];
    u8 modification_time[16];
    u64 attribute;
    u16 file_name[];
};
static_assert(sizeof(efi_file_info_t) == 80);
static_assert(offsetof(efi_file_info_t, file_size) == 8);

// Both functions return a pointer instead of a status, so failure shows as 0.
template <typename W>
struct __attribute__((packed)) efi_device_path_from_text_protocol_t {
    W convert_text_to_device_node;
    W convert_text_to_device_path;   // (text) -> path; no instance argument
};

// ---- Console input ----
template <typename W>
struct __attribute__((packed)) efi_simple_text_input_t {
    W reset;
    W read_key_stroke;
    W wait_for_key;   // an event
};
static_assert(offsetof(efi_simple_text_input_t<u64>, wait_for_key) == 0x10);

// Needs no packing, as two u16 members leave no gap. A key without a character has unicode_char 0
// and is told by its scan code.
struct efi_input_key_t {
    u16 scan_code;
    u16 unicode_char;
};
static_assert(sizeof(efi_input_key_t) == 4);

// An event type for CreateEvent, while the next constant is a kind of delay for SetTimer: the
// timer fires once, counted from the moment it is set.
constexpr u32 EFI_EVT_TIMER = 0x80000000;
constexpr u32 EFI_TIMER_RELATIVE = 2;

// ---- Graphics ----
struct __attribute__((packed)) efi_pixel_bitmask_t {
    u32 red_mask;
    u32 green_mask;
    u32 blue_mask;
    u32 reserved_mask;
};

struct __attribute__((packed)) efi_graphics_output_mode_info_t {
    u32 version;
    u32 horizontal_resolution;
    u32 vertical_resolution;
    s32 pixel_format;
    // Meaningful only when pixel_format is PIXEL_BIT_MASK; the other formats fix the colour
    // positions themselves.
    efi_pixel_bitmask_t pixel_information;
    // May exceed horizontal_resolution when lines are padded, so the distance between lines must
    // be computed from this value.
    u32 pixels_per_scan_line;
};
static_assert(sizeof(efi_graphics_output_mode_info_t) == 36);
static_assert(offsetof(efi_graphics_output_mode_info_t, pixels_per_scan_line) == 32);

// Colours are named from the lowest byte up: here red is byte 0, in the next format blue is.
constexpr s32 PIXEL_RGB_RESERVED_8BIT = 0;
constexpr s32 PIXEL_BGR_RESERVED_8BIT = 1;
constexpr s32 PIXEL_BIT_MASK = 2;
// Offers no linear frame buffer, so frame_buffer_base cannot be drawn to in this format.
constexpr s32 PIXEL_BLT_ONLY = 3;

template <typename W>
struct __attribute__((packed)) efi_graphics_output_mode_t {
    u32 max_mode;
    u32 mode;
    W info;
    W size_of_info;
    // An address of 64 bits in both layouts, behind two u32 and two words: 8 + 2 * 8 = 24, or 8 +
    // 2 * 4 = 16.
    u64 frame_buffer_base;
    W frame_buffer_size;
};
static_assert(offsetof(efi_graphics_output_mode_t<u64>, frame_buffer_base) == 24);
static_assert(offsetof(efi_graphics_output_mode_t<u32>, frame_buffer_base) == 16);

template <typename W>
struct __attribute__((packed)) efi_graphics_output_protocol_t {
    W query_mode;
    W set_mode;
    W blt;
    // A pointer to an efi_graphics_output_mode_t, not a function, so it is read rather than
    // called.
    W mode;
};
static_assert(offsetof(efi_graphics_output_protocol_t<u64>, mode) == 0x18);

// The older graphics interface. It has no mode pointer, so unlike the one above it gives no frame
// buffer address.
template <typename W>
struct __attribute__((packed)) efi_uga_draw_protocol_t {
    W get_mode;
    W set_mode;
    W blt;
};

// ---- PCI ----
template <typename W>
struct __attribute__((packed)) efi_pci_io_protocol_t {
    W poll_mem;
    W poll_io;
    // The read and write pairs are nested structures in the specification; flattened here, they
    // keep the same offsets.
    W mem_read;
    W mem_write;
    W io_read;
    W io_write;
    W pci_read;
    W pci_write;
    W copy_mem;
    W map;
    W unmap;
    W allocate_buffer;
    W free_buffer;
    W flush;
    W get_location;
    W attributes;
    W get_bar_attributes;
    W set_bar_attributes;
    // Eighteen words come before this u64: 18 * 8 = 0x90, or 18 * 4 = 0x48.
    u64 rom_size;
    W rom_image;
};
static_assert(offsetof(efi_pci_io_protocol_t<u64>, pci_read) == 0x30);
static_assert(offsetof(efi_pci_io_protocol_t<u64>, get_location) == 0x70);
static_assert(offsetof(efi_pci_io_protocol_t<u64>, rom_size) == 0x90);
static_assert(offsetof(efi_pci_io_protocol_t<u64>, rom_image) == 0x98);
static_assert(offsetof(efi_pci_io_protocol_t<u32>, rom_size) == 0x48);
static_assert(offsetof(efi_pci_io_protocol_t<u32>, rom_image) == 0x50);

// An enumerator, not a byte count; the count passed with it is in 16-bit units, so reading four
// bytes takes a count of 2.
constexpr u32 EFI_PCI_IO_WIDTH_UINT16 = 1;

// ---- Measurement ----
template <typename W>
struct __attribute__((packed)) efi_tcg2_protocol_t {
    W get_capability;
    W get_event_log;
    W hash_log_extend_event;
    W submit_command;
    W get_active_pcr_banks;
    W set_active_pcr_banks;
    W get_result_of_set_active_pcr_banks;
};
static_assert(offsetof(efi_tcg2_protocol_t<u64>, hash_log_extend_event) == 0x10);

// The first three slots match those of efi_tcg2_protocol_t, so hash_log_extend_event has the same
// offset in both tables.
template <typename W>
struct __attribute__((packed)) efi_cc_measurement_protocol_t {
    W get_capability;
    W get_event_log;
    W hash_log_extend_event;
    W map_pcr_to_mr_index;
};
static_assert(offsetof(efi_cc_measurement_protocol_t<u32>, map_pcr_to_mr_index) == 0xC);

// Events in this format carry one fixed 20-byte digest and are measured by tcg_event_size; those
// of the next format need tcg_agile_event_size.
constexpr u32 EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 = 1;
constexpr u32 EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 = 2;

// ---- SMBIOS ----
template <typename W>
struct __attribute__((packed)) efi_smbios_protocol_t {
    W add;
    W update_string;
    W remove;
    W get_next;
    // The version bytes follow the four function words directly and are read as data.
    u8 major_version;
    u8 minor_version;
};
static_assert(offsetof(efi_smbios_protocol_t<u64>, get_next) == 0x18);

// Begins a GetNext search at the first record.
constexpr u16 SMBIOS_HANDLE_PI_RESERVED = 0xFFFE;

// ---- Apple ----
template <typename W>
struct __attribute__((packed)) apple_properties_protocol_t {
    W version;
    W get;
    W set;
    W del;
    W get_all;   // (instance, buffer, &size u32)
};
static_assert(offsetof(apple_properties_protocol_t<u64>, get_all) == 0x20);

constexpr u64 APPLE_PROPERTIES_PROTOCOL_VERSION = 0x10000;

template <typename W>
struct __attribute__((packed)) apple_set_os_protocol_t {
    // Always 64 bits wide, unlike the version word of the properties protocol; hence set_os_vendor
    // at 8 + 8 = 0x10.
    u64 version;
    W set_os_version;   // (text); no instance argument
    W set_os_vendor;
};
static_assert(offsetof(apple_set_os_protocol_t<u64>, set_os_vendor) == 0x10);
