// The boot-protocol records shared by loaders, the boot image and the kernel
// proper.  Every offset below is read by a peer: the static_asserts are the
// contract.
#pragma once
#include "types.h"

// Packed because some fields sit where natural alignment would not put them: capabilities is a u32
// at 0x36, which the compiler would otherwise move to 0x38, breaking the 64-byte size that
// boot_params relies on.
struct __attribute__((packed)) screen_info {
    u8 orig_x;              // cursor column
    u8 orig_y;              // cursor line
    u16 ext_mem_k;
    u16 orig_video_page;
    u8 orig_video_mode;     // 7 = monochrome text
    u8 orig_video_cols;
    u8 flags;
    u8 reserved_09;
    u16 orig_video_ega_bx;
    u16 reserved_0c;
    u8 orig_video_lines;
    u8 orig_video_isVGA;
    u16 orig_video_points;
    u16 lfb_width;
    u16 lfb_height;
    u16 lfb_depth;
    u32 lfb_base;
    u32 lfb_size;
    u16 cl_magic;
    u16 cl_offset;
    u16 lfb_linelength;
    u8 red_size;
    u8 red_pos;
    u8 green_size;
    u8 green_pos;
    u8 blue_size;
    u8 blue_pos;
    u8 rsvd_size;
    u8 rsvd_pos;
    u16 vesapm_seg;
    u16 vesapm_off;
    u16 pages;
    u16 vesa_attributes;
    u32 capabilities;
    u32 ext_lfb_base;
    u16 reserved_3e;
};
static_assert(sizeof(screen_info) == 64);
static_assert(offsetof(screen_info, orig_video_mode) == 0x06);
static_assert(offsetof(screen_info, orig_video_lines) == 0x0E);
static_assert(offsetof(screen_info, orig_video_isVGA) == 0x0F);
static_assert(offsetof(screen_info, lfb_base) == 0x18);
static_assert(offsetof(screen_info, cl_magic) == 0x20);
static_assert(offsetof(screen_info, lfb_linelength) == 0x24);
static_assert(offsetof(screen_info, rsvd_pos) == 0x2D);
static_assert(offsetof(screen_info, vesapm_seg) == 0x2E);
static_assert(offsetof(screen_info, capabilities) == 0x36);
static_assert(offsetof(screen_info, ext_lfb_base) == 0x3A);

// Each 64-bit address is split, with the high halves at the end of the record. A memory map at
// 0x123456000 is stored as efi_memmap 0x23456000 and efi_memmap_hi 1.
struct __attribute__((packed)) efi_info {
    u32 efi_loader_signature;   // "EL64" or "EL32"
    u32 efi_systab;
    u32 efi_memdesc_size;
    u32 efi_memdesc_version;
    u32 efi_memmap;
    u32 efi_memmap_size;
    u32 efi_systab_hi;
    u32 efi_memmap_hi;
};
static_assert(sizeof(efi_info) == 32);
static_assert(offsetof(efi_info, efi_memmap_size) == 0x14);
static_assert(offsetof(efi_info, efi_memmap_hi) == 0x1C);

// Stored little-endian, this value lies in memory as the bytes 45 4C 36 34, which spell the text
// in reading order.
constexpr u32 EFI64_LOADER_SIGNATURE = 0x34364c45;  // "EL64"
constexpr u32 EFI32_LOADER_SIGNATURE = 0x32334c45;  // "EL32"

// Without packing, the u64 members would round the size up to 24, and 128 entries would no longer
// fit the 2560 bytes between 0x2D0 and 0xCD0 of boot_params.
struct __attribute__((packed)) boot_e820_entry {
    u64 addr;
    u64 size;
    u32 type;
};
static_assert(sizeof(boot_e820_entry) == 20);
static_assert(offsetof(boot_e820_entry, type) == 16);

// The u32 base matches boot_e820_entry::type. The numbers have gaps (6, and 8 to 11), and the raw
// field can hold a value not listed here, so code that switches on it needs a default.
enum e820_type : u32 {
    E820_TYPE_RAM = 1,
    E820_TYPE_RESERVED = 2,
    E820_TYPE_ACPI = 3,
    E820_TYPE_NVS = 4,
    E820_TYPE_UNUSABLE = 5,
    E820_TYPE_PMEM = 7,
    E820_TYPE_PRAM = 12,
    E820_TYPE_SOFT_RESERVED = 0xEFFFFFFF,
};

// Starts at the odd offset 0x1F1 of boot_params, so its fields look misaligned when counted from
// here: syssize is at 3 in this struct but at 0x1F4 in the record. The 123 bytes end at 0x26C.
struct __attribute__((packed)) setup_header {
    u8 setup_sects;
    u16 root_flags;
    u32 syssize;
    u16 ram_size;
    u16 vid_mode;
    u16 root_dev;
    u16 boot_flag;
    u16 jump;
    u32 header;
    u16 version;
    u32 realmode_swtch;
    u16 start_sys_seg;
    u16 kernel_version;
    u8 type_of_loader;
    u8 loadflags;
    u16 setup_move_size;
    u32 code32_start;
    u32 ramdisk_image;
    u32 ramdisk_size;
    u32 bootsect_kludge;
    u16 heap_end_ptr;
    u8 ext_loader_ver;
    u8 ext_loader_type;
    // Low 32 bits of the address; ext_cmd_line_ptr in boot_params holds the upper 32.
    // ramdisk_image and ramdisk_size are split the same way.
    u32 cmd_line_ptr;
    u32 initrd_addr_max;
    u32 kernel_alignment;
    u8 relocatable_kernel;
    u8 min_alignment;
    u16 xloadflags;
    u32 cmdline_size;
    u32 hardware_subarch;
    u64 hardware_subarch_data;
    u32 payload_offset;
    u32 payload_length;
    // Physical address of the first setup_data node; 0 means there is no list.
    u64 setup_data;
    u64 pref_address;
    u32 init_size;
    u32 handover_offset;
    u32 kernel_info_offset;
};
static_assert(sizeof(setup_header) == 123);
// Offsets within setup_header are those of boot_params less 0x1F1.
#define TAVIK_HDR_AT(field, off) static_assert(offsetof(setup_header, field) + 0x1F1 == (off))
// The single byte setup_sects comes first, so root_flags has offset 1, and 1 + 0x1F1 gives 0x1F2.
TAVIK_HDR_AT(root_flags, 0x1F2);
TAVIK_HDR_AT(syssize, 0x1F4);
TAVIK_HDR_AT(vid_mode, 0x1FA);
TAVIK_HDR_AT(boot_flag, 0x1FE);
TAVIK_HDR_AT(jump, 0x200);
TAVIK_HDR_AT(header, 0x202);
TAVIK_HDR_AT(version, 0x206);
TAVIK_HDR_AT(realmode_swtch, 0x208);
TAVIK_HDR_AT(kernel_version, 0x20E);
TAVIK_HDR_AT(type_of_loader, 0x210);
TAVIK_HDR_AT(loadflags, 0x211);
TAVIK_HDR_AT(code32_start, 0x214);
TAVIK_HDR_AT(ramdisk_image, 0x218);
TAVIK_HDR_AT(ramdisk_size, 0x21C);
TAVIK_HDR_AT(heap_end_ptr, 0x224);
TAVIK_HDR_AT(ext_loader_type, 0x227);
TAVIK_HDR_AT(cmd_line_ptr, 0x228);
TAVIK_HDR_AT(initrd_addr_max, 0x22C);
TAVIK_HDR_AT(kernel_alignment, 0x230);
TAVIK_HDR_AT(relocatable_kernel, 0x234);
TAVIK_HDR_AT(min_alignment, 0x235);
TAVIK_HDR_AT(xloadflags, 0x236);
TAVIK_HDR_AT(cmdline_size, 0x238);
TAVIK_HDR_AT(hardware_subarch, 0x23C);
TAVIK_HDR_AT(hardware_subarch_data, 0x240);
TAVIK_HDR_AT(payload_offset, 0x248);
TAVIK_HDR_AT(payload_length, 0x24C);
TAVIK_HDR_AT(setup_data, 0x250);
TAVIK_HDR_AT(pref_address, 0x258);
TAVIK_HDR_AT(init_size, 0x260);
TAVIK_HDR_AT(handover_offset, 0x264);
TAVIK_HDR_AT(kernel_info_offset, 0x268);
#undef TAVIK_HDR_AT

constexpr u32 SETUP_HEADER_MAGIC = 0x53726448;  // "HdrS"
// The major number is in the high byte and the minor in the low one, so 0x020F is 2.15 and
// versions compare as plain integers.
constexpr u16 BOOT_PROTOCOL_VERSION = 0x020F;

// loadflags
constexpr u8 BOOT_LF_LOADED_HIGH = 0x01;
constexpr u8 BOOT_LF_RANDOMIZED = 0x02;
constexpr u8 BOOT_LF_CAN_USE_HEAP = 0x80;

// xloadflags
constexpr u16 BOOT_XLF_ENTRY64 = 0x01;
constexpr u16 BOOT_XLF_LOAD_ABOVE_4G = 0x02;
constexpr u16 BOOT_XLF_HANDOVER32 = 0x04;
constexpr u16 BOOT_XLF_HANDOVER64 = 0x08;
constexpr u16 BOOT_XLF_EFI_RELOAD = 0x10;
constexpr u16 BOOT_XLF_5LEVEL = 0x20;
constexpr u16 BOOT_XLF_5LEVEL_ENABLED = 0x40;
constexpr u16 BOOT_XLF_MEM_ENCRYPT = 0x80;

constexpr unsigned E820_MAX_ENTRIES_BOOT_PARAMS = 128;
constexpr unsigned EDD_MBR_SIG_MAX = 16;
constexpr unsigned EDDMAXNR = 6;
// 6 records of 82 bytes make the 492 bytes of eddbuf, from 0xD00 to 0xEEC; the last preserve span
// repeats that length as a literal.
constexpr unsigned EDD_RECORD_SIZE = 82;

// Exactly one 4 KiB page. The reserved arrays hold the gaps open, so a new field has to take its
// bytes from one of them: reserved_26c, for example, covers the 36 bytes from the header's end at
// 0x26C to 0x290.
struct __attribute__((packed)) boot_params {
    struct screen_info screen_info;            // 0x000
    u8 apm_bios_info[20];                      // 0x040
    u8 reserved_054[4];
    u64 tboot_addr;                            // 0x058
    u8 ist_info[16];                           // 0x060
    u64 acpi_rsdp_addr;                        // 0x070
    u8 reserved_078[8];
    u8 hd0_info[16];                           // 0x080
    u8 hd1_info[16];                           // 0x090
    u8 sys_desc_table[16];                     // 0x0A0
    u8 olpc_ofw_header[16];                    // 0x0B0
    u32 ext_ramdisk_image;                     // 0x0C0
    u32 ext_ramdisk_size;                      // 0x0C4
    u32 ext_cmd_line_ptr;                      // 0x0C8
    u8 reserved_0cc[112];
    u32 cc_blob_address;                       // 0x13C
    u8 edid_info[128];                         // 0x140
    struct efi_info efi_info;                  // 0x1C0
    u32 alt_mem_k;                             // 0x1E0
    u32 scratch;                               // 0x1E4
    // A u8 can count to 255 while e820_table holds 128 entries, so a reader has to bound it by
    // E820_MAX_ENTRIES_BOOT_PARAMS before indexing.
    u8 e820_entries;                           // 0x1E8
    u8 eddbuf_entries;                         // 0x1E9
    u8 edd_mbr_sig_buf_entries;                // 0x1EA
    u8 kbd_status;                             // 0x1EB
    u8 secure_boot;                            // 0x1EC
    u8 reserved_1ed[2];
    // In the boot protocol a nonzero value here marks a record that the loader did not clear. It
    // lies in no span of bootparam_preserve_table.
    u8 sentinel;                               // 0x1EF
    u8 reserved_1f0[1];
    struct setup_header hdr;                   // 0x1F1
    u8 reserved_26c[36];
    u32 edd_mbr_sig_buffer[EDD_MBR_SIG_MAX];   // 0x290
    struct boot_e820_entry e820_table[E820_MAX_ENTRIES_BOOT_PARAMS];  // 0x2D0
    u8 reserved_cd0[48];
    u8 eddbuf[EDDMAXNR * EDD_RECORD_SIZE];     // 0xD00
    u8 reserved_eec[276];
};
static_assert(sizeof(boot_params) == 4096);
static_assert(offsetof(boot_params, apm_bios_info) == 0x040);
static_assert(offsetof(boot_params, tboot_addr) == 0x058);
static_assert(offsetof(boot_params, ist_info) == 0x060);
static_assert(offsetof(boot_params, acpi_rsdp_addr) == 0x070);
static_assert(offsetof(boot_params, hd0_info) == 0x080);
static_assert(offsetof(boot_params, sys_desc_table) == 0x0A0);
static_assert(offsetof(boot_params, olpc_ofw_header) == 0x0B0);
static_assert(offsetof(boot_params, ext_ramdisk_image) == 0x0C0);
static_assert(offsetof(boot_params, ext_cmd_line_ptr) == 0x0C8);
static_assert(offsetof(boot_params, cc_blob_address) == 0x13C);
static_assert(offsetof(boot_params, edid_info) == 0x140);
static_assert(offsetof(boot_params, efi_info) == 0x1C0);
static_assert(offsetof(boot_params, alt_mem_k) == 0x1E0);
static_assert(offsetof(boot_params, scratch) == 0x1E4);
static_assert(offsetof(boot_params, e820_entries) == 0x1E8);
static_assert(offsetof(boot_params, kbd_status) == 0x1EB);
static_assert(offsetof(boot_params, secure_boot) == 0x1EC);
static_assert(offsetof(boot_params, sentinel) == 0x1EF);
static_assert(offsetof(boot_params, hdr) == 0x1F1);
static_assert(offsetof(boot_params, edd_mbr_sig_buffer) == 0x290);
static_assert(offsetof(boot_params, e820_table) == 0x2D0);
static_assert(offsetof(boot_params, eddbuf) == 0xD00);
static_assert(offsetof(boot_params, reserved_eec) == 0xEEC);

// The 16-byte head of a setup_data node, for records that embed it.
struct __attribute__((packed)) setup_data_header {
    u64 next;
    u32 type;
    u32 len;
};
// Same layout as the fixed part of setup_data, but without the open-ended data[], so that other
// members can follow it in pci_setup_rom and cc_setup_data.
static_assert(sizeof(setup_data_header) == 16);

// One node of the loader's linked list of extra records.
struct __attribute__((packed)) setup_data {
    u64 next;   // physical address of the next node, 0 ends the list
    u32 type;
    u32 len;    // bytes of data[] that follow
    // Adds nothing to sizeof, so a node takes 16 + len bytes: with len 20 it spans 36.
    u8 data[];
};
static_assert(sizeof(setup_data) == 16);
static_assert(offsetof(setup_data, len) == 12);

enum setup_data_kind : u32 {
    SETUP_KIND_E820_EXTENSION = 1,
    SETUP_KIND_PCI_ROM = 3,
    SETUP_KIND_EFI = 4,
    SETUP_KIND_APPLE_PROPERTIES = 5,
    SETUP_KIND_CC_BLOB = 7,
    // The top bit, clear of the small kinds above, so both fit in one u32: 0x80000001 combines it
    // with SETUP_KIND_E820_EXTENSION.
    SETUP_KIND_INDIRECT = 0x80000000,
};

// Describes data that lies outside the node: len bytes at addr, instead of bytes following the
// head.
struct __attribute__((packed)) setup_indirect {
    u32 type;
    u32 reserved;
    u64 len;
    u64 addr;
};
static_assert(sizeof(setup_indirect) == 24);

struct __attribute__((packed)) pci_setup_rom {
    struct setup_data_header data;
    u16 vendor;
    u16 devid;
    // Fills bytes 20 to 23 so that pcilen starts at 24; with packing the compiler would not add
    // this gap itself.
    u8 padding[4];
    u64 pcilen;
    u64 segment;
    u64 bus;
    u64 device;
    u64 function;
    u8 romdata[];
};
static_assert(offsetof(pci_setup_rom, vendor) == 16);
static_assert(offsetof(pci_setup_rom, pcilen) == 24);
static_assert(offsetof(pci_setup_rom, function) == 56);
static_assert(sizeof(pci_setup_rom) == 64);

// Payload only, with no embedded head, unlike pci_setup_rom and cc_setup_data. Placed in a node's
// data[], it starts 16 bytes in, which puts tables at byte 32 of the node.
struct __attribute__((packed)) efi_setup_data {
    u64 fw_vendor;
    u64 unused;
    u64 tables;
    u64 smbios;
    u64 reserved[8];
};
static_assert(sizeof(efi_setup_data) == 96);
static_assert(offsetof(efi_setup_data, tables) == 16);

struct __attribute__((packed)) cc_setup_data {
    struct setup_data_header header;
    u32 cc_blob_address;
};
static_assert(sizeof(cc_setup_data) == 20);

// Spans of boot_params that survive cleaning of a record a loader did not clear.
struct bootparam_field_span {
    u32 offset;
    u32 length;
};

// The spans do not overlap and are not sorted by offset, so a search must not assume order. Fields
// that no span covers are not kept, among them acpi_rsdp_addr, the ext_ramdisk pair,
// ext_cmd_line_ptr, edid_info and kbd_status. Lengths are literals: if setup_header grows, its 123
// here has to change too.
constexpr bootparam_field_span bootparam_preserve_table[] = {
    {0x000, 64},   {0x040, 20},  {0x058, 8},    {0x060, 16},  {0x080, 16},
    {0x090, 16},   {0x0A0, 16},  {0x0B0, 16},   {0x1C0, 32},  {0x1E0, 4},
    {0x1E4, 4},    {0x1E8, 1},   {0x1E9, 1},    {0x1EA, 1},   {0x290, 64},
    {0x1EC, 1},    {0x1F1, 123}, {0x2D0, 2560}, {0xD00, 492}, {0x13C, 4},
};
static_assert(sizeof(bootparam_preserve_table) / sizeof(bootparam_preserve_table[0]) == 20);
