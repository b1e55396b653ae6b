/*
 * Turns opcode bytes into attribute words. Primary opcodes index a table directly; escaped,
 * grouped and VEX/EVEX ones go through the pointer arrays that inat_tables_install() fills. The
 * decoder feeds the word from one lookup into the next. A null slot yields 0, except that a group
 * falls back to the attributes of the opcode itself.
 */
#include "confidential/inat.h"

const insn_attr_t* escape_table_ptrs[INAT_ESC_MAX + 1][4];
const insn_attr_t* group_table_ptrs[INAT_GRP_MAX + 1][4];
const insn_attr_t* vex_map_table_ptrs[32][4];

insn_attr_t inat_get_opcode_attribute(u8 opcode) { return primary_attr_table[opcode]; }

u32 inat_get_last_prefix_id(u8 prefix) {
    u32 id = inat_prefix_id(primary_attr_table[prefix]);
    return id <= INAT_LAST_VARIANT_PFX ? id : 0;
}

insn_attr_t inat_get_escape_attribute(u8 opcode, u32 last_prefix_id, insn_attr_t escape_attr) {
    u32 e = inat_escape_id(escape_attr);
    const insn_attr_t* table = escape_table_ptrs[e][0];
    if (!table) return 0;
    insn_attr_t attr = table[opcode];
    if ((attr & INAT_VARIANT) && last_prefix_id) {
        table = escape_table_ptrs[e][last_prefix_id & 3];
        if (!table) return 0;
        attr = table[opcode];
    }
    return attr;
}

insn_attr_t inat_get_group_attribute(u8 modrm, u32 last_prefix_id, insn_attr_t group_attr) {
    u32 g = inat_group_id(group_attr);
    insn_attr_t common = group_attr & ~INAT_GRP_MASK;
    const insn_attr_t* table = group_table_ptrs[g][0];
    if (!table) return common;
    u32 reg = (modrm >> 3) & 7;
    if ((table[reg] & INAT_VARIANT) && last_prefix_id) {
        table = group_table_ptrs[g][last_prefix_id & 3];
        if (!table) return common;
    }
    return table[reg] | common;
}

insn_attr_t inat_get_avx_attribute(u8 opcode, u32 map, u32 pp) {
    if (map > 31 || pp > 3) return 0;
    const insn_attr_t* table = vex_map_table_ptrs[map][0];
    if (!table) return 0;
    // A group entry stays with the pp = 0 table even when pp is set, because the variant is chosen
    // later, from ModRM, by inat_get_group_attribute.
    if (!inat_group_id(table[opcode]) && pp) {
        table = vex_map_table_ptrs[map][pp];
        if (!table) return 0;
    }
    return table[opcode];
}
