// Instruction attributes: one 32-bit word per opcode, looked up in tables
// that tools/insn/gen_insn_tables builds from tools/insn/opcode_map.txt.
// The tables are read-only data; the pointer arrays that reach the escape,
// group and VEX/EVEX map tables are filled at run time by
// inat_tables_install(), so the image carries no pointer in its data.
#pragma once
#include <tavik/types.h>

using insn_attr_t = u32;

// Bits 0-4: prefix id of a prefix byte.
constexpr u32 INAT_PFX_MASK = 0x1F;
constexpr u32 INAT_PFX_OPNDSZ = 1;   // 66
constexpr u32 INAT_PFX_REPE = 2;     // F3
constexpr u32 INAT_PFX_REPNE = 3;    // F2
constexpr u32 INAT_PFX_LOCK = 4;     // F0
constexpr u32 INAT_PFX_CS = 5;
constexpr u32 INAT_PFX_DS = 6;
constexpr u32 INAT_PFX_ES = 7;
constexpr u32 INAT_PFX_FS = 8;
constexpr u32 INAT_PFX_GS = 9;
constexpr u32 INAT_PFX_SS = 10;
constexpr u32 INAT_PFX_ADDRSZ = 11;  // 67
constexpr u32 INAT_PFX_REX = 12;     // 40-4F
constexpr u32 INAT_PFX_VEX2 = 13;    // C5
constexpr u32 INAT_PFX_VEX3 = 14;    // C4
constexpr u32 INAT_PFX_EVEX = 15;    // 62
constexpr u32 INAT_PFX_REX2 = 16;    // D5
constexpr u32 INAT_LAST_LEGACY_PFX = INAT_PFX_ADDRSZ;
constexpr u32 INAT_LAST_VARIANT_PFX = INAT_PFX_REPNE;

// Bits 5-6: escape id (1 = 0F, 2 = 0F 38, 3 = 0F 3A).
constexpr u32 INAT_ESC_SHIFT = 5;
constexpr u32 INAT_ESC_MASK = 3u << INAT_ESC_SHIFT;
constexpr u32 INAT_ESC_MAX = 3;
// Bits 7-11: group id.
constexpr u32 INAT_GRP_SHIFT = 7;
constexpr u32 INAT_GRP_MASK = 0x1Fu << INAT_GRP_SHIFT;
constexpr u32 INAT_GRP_MAX = 31;
// Bits 12-14: immediate kind.
constexpr u32 INAT_IMM_SHIFT = 12;
constexpr u32 INAT_IMM_MASK = 7u << INAT_IMM_SHIFT;
constexpr u32 INAT_IMM_BYTE = 1;
constexpr u32 INAT_IMM_WORD = 2;
constexpr u32 INAT_IMM_DWORD = 3;
constexpr u32 INAT_IMM_QWORD = 4;
constexpr u32 INAT_IMM_PTR = 5;      // far pointer: offset by operand size, then a selector
constexpr u32 INAT_IMM_VWORD32 = 6;  // operand-sized, at most 32 bits
constexpr u32 INAT_IMM_VWORD = 7;    // operand-sized

constexpr u32 INAT_MODRM = 1u << 15;
constexpr u32 INAT_FORCE64 = 1u << 16;       // 64-bit operand size in 64-bit mode
constexpr u32 INAT_SCNDIMM = 1u << 17;       // a second one-byte immediate follows
constexpr u32 INAT_MOFFSET = 1u << 18;       // memory offset of address size, no ModRM
constexpr u32 INAT_VARIANT = 1u << 19;       // look again in the last prefix's table
constexpr u32 INAT_VEXOK = 1u << 20;         // may be VEX/EVEX encoded
constexpr u32 INAT_VEXONLY = 1u << 21;       // must be VEX encoded
constexpr u32 INAT_EVEXONLY = 1u << 22;      // must be EVEX encoded
constexpr u32 INAT_NO_REX2 = 1u << 23;       // not encodable with REX2 (carried, not consulted)
constexpr u32 INAT_REX2_ALT = 1u << 24;      // another instruction under REX2 (carried, not consulted)
constexpr u32 INAT_EVEX_SCALABLE = 1u << 25; // EVEX pp = 66 with W = 0: 16-bit operands

constexpr u32 inat_prefix_id(insn_attr_t a) { return a & INAT_PFX_MASK; }
constexpr u32 inat_escape_id(insn_attr_t a) { return (a & INAT_ESC_MASK) >> INAT_ESC_SHIFT; }
constexpr u32 inat_group_id(insn_attr_t a) { return (a & INAT_GRP_MASK) >> INAT_GRP_SHIFT; }
constexpr u32 inat_immediate_kind(insn_attr_t a) { return (a & INAT_IMM_MASK) >> INAT_IMM_SHIFT; }

// The generated tables (insn_attr_tables.cpp).
extern const insn_attr_t primary_attr_table[256];
// Points the arrays below at the escape, group and map tables.  Runs once,
// before the first decode; until then every lookup through them yields 0.
void inat_tables_install();

// [escape id][last prefix id], [group id][last prefix id], [map][pp].
extern const insn_attr_t* escape_table_ptrs[INAT_ESC_MAX + 1][4];
extern const insn_attr_t* group_table_ptrs[INAT_GRP_MAX + 1][4];
extern const insn_attr_t* vex_map_table_ptrs[32][4];

insn_attr_t inat_get_opcode_attribute(u8 opcode);
u32 inat_get_last_prefix_id(u8 prefix);
insn_attr_t inat_get_escape_attribute(u8 opcode, u32 last_prefix_id, insn_attr_t escape_attr);
insn_attr_t inat_get_group_attribute(u8 modrm, u32 last_prefix_id, insn_attr_t group_attr);
insn_attr_t inat_get_avx_attribute(u8 opcode, u32 map, u32 pp);
