// ELF64 records as a module file carries them.  The module host and the
// finishing tool read these through byte views, never by casting file bytes.
#pragma once
#include "tavik/types.h"

namespace elf64 {

inline constexpr u8 ident_magic[4] = {0x7F, 'E', 'L', 'F'};
inline constexpr u8 class64 = 2;
inline constexpr u8 data_lsb = 1;
inline constexpr u8 version_current = 1;
inline constexpr u8 osabi_none = 0;
inline constexpr u16 type_rel = 1;
inline constexpr u16 machine_x86_64 = 62;

// A sht_nobits section takes no bytes in the file, so its size counts only towards memory and must
// not be checked against the file's length.
enum : u32 {
    sht_null = 0,
    sht_progbits = 1,
    sht_symtab = 2,
    sht_strtab = 3,
    sht_rela = 4,
    sht_note = 7,
    sht_nobits = 8,
    sht_rel = 9,
    sht_init_array = 14,
    sht_fini_array = 15,
    sht_preinit_array = 16,
    sht_group = 17,
    sht_symtab_shndx = 18,
};

enum : u64 {
    shf_write = 0x1,
    shf_alloc = 0x2,
    shf_execinstr = 0x4,
    shf_merge = 0x10,
    shf_strings = 0x20,
    shf_info_link = 0x40,
    shf_group = 0x200,
    shf_tls = 0x400,
};

// Values from shn_loreserve up are markers, not positions in the section header table, so a
// symbol's shndx must be tested against them before it is used as an index.
enum : u16 {
    shn_undef = 0,
    shn_loreserve = 0xFF00,
    shn_abs = 0xFFF1,
    shn_common = 0xFFF2,
    shn_xindex = 0xFFFF,
};

// Two separate number spaces share this enum: compare stb_ values with sym_bind() and stt_ values
// with sym_type(). The number 1 is both stb_global and stt_object.
enum : u8 {
    stb_local = 0,
    stb_global = 1,
    stb_weak = 2,
    stt_notype = 0,
    stt_object = 1,
    stt_func = 2,
    stt_section = 3,
    stt_file = 4,
    stt_common = 5,
    stt_tls = 6,
};

// Relocation kinds a module may carry; anything else is refused.
enum class reloc : u32 {
    r_64 = 1,
    pc32 = 2,
    plt32 = 4,
    // The result is stored in 32 bits and sign-extended when used, so it must fit a signed 32-bit
    // value.
    r_32s = 11,
    pc64 = 24,
};

// The record isn't packed: its fields fall on their natural alignment without padding, and the
// asserts below stop the build if an edit shifts them.
struct ehdr {
    u8 ident[16];
    u16 type;
    u16 machine;
    u32 version;
    u64 entry;
    u64 phoff;
    u64 shoff;
    u32 flags;
    u16 ehsize;
    u16 phentsize;
    u16 phnum;
    u16 shentsize;
    u16 shnum;
    u16 shstrndx;
};
static_assert(sizeof(ehdr) == 64);
static_assert(offsetof(ehdr, shoff) == 40);
static_assert(offsetof(ehdr, flags) == 48);
static_assert(offsetof(ehdr, shentsize) == 58);
static_assert(offsetof(ehdr, shstrndx) == 62);

struct shdr {
    u32 name;
    u32 type;
    u64 flags;
    u64 addr;
    u64 offset;
    u64 size;
    u32 link;
    u32 info;
    u64 addralign;
    u64 entsize;
};
static_assert(sizeof(shdr) == 64);
static_assert(offsetof(shdr, offset) == 24);
static_assert(offsetof(shdr, link) == 40);
static_assert(offsetof(shdr, entsize) == 56);

struct sym {
    u32 name;
    u8 info;
    u8 other;
    u16 shndx;
    u64 value;
    u64 size;
};
static_assert(sizeof(sym) == 24);
static_assert(offsetof(sym, shndx) == 6);
static_assert(offsetof(sym, value) == 8);

struct rela {
    u64 offset;
    u64 info;  // symbol index << 32 | type
    s64 addend;
};
static_assert(sizeof(rela) == 24);
static_assert(offsetof(rela, addend) == 16);

inline constexpr u32 rela_sym(u64 info) { return u32(info >> 32); }
inline constexpr u32 rela_type(u64 info) { return u32(info); }
// The symbol index is widened before the shift, as shifting a u32 by 32 is undefined. Symbol 5
// with pc32 gives 0x500000002, which rela_sym() and rela_type() split back into 5 and 2.
inline constexpr u64 rela_info(u32 sym, u32 type) { return (u64(sym) << 32) | type; }
// An info byte of 0x12 gives binding 1 (stb_global) here and type 2 (stt_func) from sym_type().
inline constexpr u8 sym_bind(u8 info) { return info >> 4; }
inline constexpr u8 sym_type(u8 info) { return info & 0xF; }

// Both sizes leave out the padding after the name and the descriptor, so a reader must round them
// up to step to the next note.
struct nhdr {
    u32 namesz;
    u32 descsz;
    u32 type;
};
static_assert(sizeof(nhdr) == 12);

}  // namespace elf64
