/*
 * Splits one x86 instruction into its fields and finds its length. Each insn_get step first runs
 * the step before it, so asking for the length pulls in prefixes, opcode, ModRM, SIB, displacement
 * and immediate in that order, and a got flag makes a repeated request return at once. The steps
 * share the cursor next_byte, which is checked against end_kaddr before bytes are read. The
 * attribute word in attr decides what follows the opcode, and the prefixes set the operand and
 * address sizes that later widths depend on.
 */
#include "confidential/insn.h"

#include "extractor/memory.h"
#include "extractor/text.h"

namespace {

// Hypervisors put one of these in front of an instruction they want the
// guest to emulate: UD2 followed by their name.
constexpr u8 emulate_prefix_xen[5] = {0x0F, 0x0B, 'x', 'e', 'n'};
constexpr u8 emulate_prefix_kvm[5] = {0x0F, 0x0B, 'k', 'v', 'm'};

// A byte at next_byte + n may be read only when it lies before end_kaddr.
bool available(const insn* in, size_t n) {
    // The pointer comparison comes first, so the difference is positive when it is cast to an
    // unsigned size. With 3 bytes left, n = 2 passes and n = 3 does not.
    return in->next_byte < in->end_kaddr && static_cast<size_t>(in->end_kaddr - in->next_byte) > n;
}

u8 peek(const insn* in, size_t n) { return in->next_byte[n]; }

u8 take_u8(insn* in) { return *in->next_byte++; }

// Little-endian read of n (2 or 4) bytes; the caller has checked them.
u32 take_le(insn* in, int n) {
    u32 v = 0;
    for (int i = 0; i < n; i++) v |= u32(in->next_byte[i]) << (8 * i);
    in->next_byte += n;
    return v;
}

// Reads a sign-extended value of n bytes into the field.
int take_signed(insn* in, insn_field* f, int n) {
    if (!available(in, n - 1)) return INSN_ENODATA;
    u32 raw = n == 1 ? take_u8(in) : take_le(in, n);
    // The cast to the width read does the sign extension: the single byte FE becomes -2, not 254.
    if (n == 1) f->value = static_cast<s8>(raw);
    else if (n == 2) f->value = static_cast<s16>(raw);
    else f->value = static_cast<s32>(raw);
    f->nbytes = static_cast<u8>(n);
    return 0;
}

// Like take_signed but zero-extended for 1 and 2 bytes. It serves ModRM, SIB, selectors and the
// upper half of 64-bit values, where a copied sign would be wrong.
int take_unsigned(insn* in, insn_field* f, int n) {
    if (!available(in, n - 1)) return INSN_ENODATA;
    f->value = static_cast<s32>(n == 1 ? take_u8(in) : take_le(in, n));
    f->nbytes = static_cast<u8>(n);
    return 0;
}

bool has_vex(const insn* in) { return in->vex_prefix.nbytes != 0; }
bool has_evex(const insn* in) { return in->vex_prefix.nbytes == 4; }
bool has_rex2(const insn* in) { return in->rex_prefix.nbytes == 2; }

// VEX.W / EVEX.W: bit 7 of the third prefix byte (0 for VEX2, synthesised).
bool vex_w(const insn* in) { return in->vex_prefix.bytes[2] & 0x80; }

u32 vex_map(const insn* in) {
    // Two-byte VEX has no map field and implies the 0F map, number 1.
    if (in->vex_prefix.nbytes == 2) return 1;
    if (has_evex(in)) return in->vex_prefix.bytes[1] & 0x07;
    return in->vex_prefix.bytes[1] & 0x1F;
}

u32 vex_pp(const insn* in) {
    if (in->vex_prefix.nbytes == 2) return in->vex_prefix.bytes[1] & 3;
    return in->vex_prefix.bytes[2] & 3;
}

// The prefix that selects table variants: VEX/EVEX pp, else the last legacy
// prefix when it is 66, F3 or F2.
u32 last_prefix_id(const insn* in) {
    // The pp values 1, 2 and 3 stand for 66, F3 and F2, the same numbers as the prefix ids, so
    // both sources can index the same variant tables.
    if (has_vex(in)) return vex_pp(in);
    return inat_get_last_prefix_id(in->prefixes.bytes[3]);
}

void mark_prefixes_got(insn* in) {
    in->rex_prefix.got = 1;
    in->vex_prefix.got = 1;
    in->prefixes.got = 1;
}

}  // namespace

void insn_init(insn* in, const void* buf, size_t buf_len, int x86_64) {
    // Zeroing clears every got flag and byte count, which the steps rely on to tell what has been
    // decoded and what is present.
    memset(in, 0, sizeof(*in));
    in->kaddr = static_cast<const u8*>(buf);
    in->next_byte = in->kaddr;
    // Bytes past INSN_MAX_LENGTH are out of reach even in a longer buffer, so an instruction that
    // would need them ends in INSN_ENODATA.
    in->end_kaddr = in->kaddr + (buf_len < INSN_MAX_LENGTH ? buf_len : INSN_MAX_LENGTH);
    in->x86_64 = x86_64 ? 1 : 0;
    in->opnd_bytes = 4;
    in->addr_bytes = x86_64 ? 8 : 4;
}

int insn_get_prefixes(insn* in) {
    if (in->prefixes.got) return 0;

    // The marker is compared only when all five of its bytes are available. It is skipped here,
    // and the instruction to emulate starts right behind it.
    if (available(in, 4) && (!memcmp(in->next_byte, emulate_prefix_xen, 5) ||
                             !memcmp(in->next_byte, emulate_prefix_kvm, 5))) {
        in->next_byte += 5;
        in->emulate_prefix_size = 5;
    }

    insn_field* p = &in->prefixes;
    int stored = 0;
    u8 last = 0;
    for (;;) {
        if (!available(in, 0)) return INSN_ENODATA;
        u8 b = peek(in, 0);
        u32 id = inat_prefix_id(inat_get_opcode_attribute(b));
        if (id < 1 || id > INAT_LAST_LEGACY_PFX) break;
        bool seen = false;
        for (int i = 0; i < stored; i++)
            if (p->bytes[i] == b) seen = true;
        if (!seen) {
            // A fifth distinct prefix is left for the opcode step.
            if (stored == 4) break;
            p->bytes[stored++] = b;
            // The exclusive or switches between two sizes: 12 turns 8 into 4, and 6 turns 4 into
            // 2. Only the first sight of a prefix gets here, so a repeated 66 or 67 does not
            // switch the size back.
            if (id == INAT_PFX_ADDRSZ) in->addr_bytes ^= in->x86_64 ? 12 : 6;
            else if (id == INAT_PFX_OPNDSZ) in->opnd_bytes ^= 6;
        }
        // Repeats are counted too, so nbytes may exceed the four slots and is no index into them.
        p->nbytes++;
        in->next_byte++;
        last = b;
    }

    // Slot 3 holds the last prefix seen; what it held moves to the slots of
    // that prefix.
    if (last && p->bytes[3] != last) {
        // For 66 F3 2E F0 66 the slots hold 66 F3 2E F0 and the last prefix is 66, so F0 moves to
        // slot 0 and 66 to slot 3. With fewer than four distinct prefixes slot 3 is empty, and the
        // last one is copied there while also keeping its own slot.
        u8 other = p->bytes[3];
        if (other)
            for (int i = 0; i < 3; i++)
                if (p->bytes[i] == last) p->bytes[i] = other;
        p->bytes[3] = last;
    }

    if (in->x86_64) {
        if (!available(in, 0)) return INSN_ENODATA;
        u8 b = peek(in, 0);
        u32 id = inat_prefix_id(inat_get_opcode_attribute(b));
        if (id == INAT_PFX_REX) {
            in->rex_prefix.bytes[0] = b;
            in->rex_prefix.nbytes = 1;
            in->next_byte++;
            // REX.W is applied after the legacy prefixes and so overrides the 2 that a 66 prefix
            // has set.
            if (b & 8) in->opnd_bytes = 8;
        } else if (id == INAT_PFX_REX2) {
            if (!available(in, 1)) return INSN_ENODATA;
            u8 payload = peek(in, 1);
            in->rex_prefix.bytes[0] = b;
            in->rex_prefix.bytes[1] = payload;
            in->rex_prefix.nbytes = 2;
            in->next_byte += 2;
            if (payload & 8) in->opnd_bytes = 8;
            // REX2 is the last prefix: the next byte is the opcode, and no VEX or EVEX test is
            // made on it.
            mark_prefixes_got(in);
            return 0;
        }
    }

    if (!available(in, 0)) return INSN_ENODATA;
    u8 b = peek(in, 0);
    u32 id = inat_prefix_id(inat_get_opcode_attribute(b));
    if (id == INAT_PFX_VEX2 || id == INAT_PFX_VEX3 || id == INAT_PFX_EVEX) {
        if (!available(in, 1)) return INSN_ENODATA;
        u8 b1 = peek(in, 1);
        // Outside 64-bit mode C4, C5 and 62 are LES, LDS and BOUND unless
        // the next byte could not be their ModRM (a register form).
        if (in->x86_64 || (b1 & 0xC0) == 0xC0) {
            insn_field* v = &in->vex_prefix;
            v->bytes[0] = b;
            v->bytes[1] = b1;
            if (id == INAT_PFX_EVEX) {
                if (!available(in, 3)) return INSN_ENODATA;
                v->bytes[2] = peek(in, 2);
                v->bytes[3] = peek(in, 3);
                v->nbytes = 4;
                if (in->x86_64 && (v->bytes[2] & 0x80)) in->opnd_bytes = 8;
            } else if (id == INAT_PFX_VEX3) {
                if (!available(in, 2)) return INSN_ENODATA;
                v->bytes[2] = peek(in, 2);
                v->nbytes = 3;
                if (in->x86_64 && (v->bytes[2] & 0x80)) in->opnd_bytes = 8;
            } else {
                // Keeps pp in the low two bits, where the longer forms have it, and drops bit 7,
                // which vex_w would otherwise read as W.
                v->bytes[2] = b1 & 0x7F;
                v->nbytes = 2;
            }
            in->next_byte += v->nbytes;
        }
    }

    mark_prefixes_got(in);
    return 0;
}

int insn_get_opcode(insn* in) {
    if (in->opcode.got) return 0;
    int r = insn_get_prefixes(in);
    if (r) return r;
    if (!available(in, 0)) return INSN_ENODATA;

    insn_field* op = &in->opcode;
    u8 b = take_u8(in);
    op->bytes[0] = b;
    op->nbytes = 1;
    u32 lpid = last_prefix_id(in);

    if (has_vex(in)) {
        u32 pp = vex_pp(in);
        in->attr = inat_get_avx_attribute(b, vex_map(in), pp);
        if ((in->attr & INAT_EVEX_SCALABLE) && !vex_w(in) && pp == INAT_PFX_OPNDSZ) in->opnd_bytes = 2;
        // A group opcode passes without INAT_VEXOK, because its real attributes are known only
        // after ModRM; insn_get_modrm makes the test then.
        if (((in->attr & INAT_EVEXONLY) && !has_evex(in)) ||
            (!(in->attr & INAT_VEXOK) && !inat_group_id(in->attr))) {
            in->attr = 0;
            return INSN_EINVAL;
        }
    } else if (has_rex2(in)) {
        // REX2.M0 selects the 0F map; no further escapes follow.
        if (in->rex_prefix.bytes[1] & 0x80)
            in->attr = inat_get_escape_attribute(b, lpid, inat_get_opcode_attribute(0x0F));
        else
            in->attr = inat_get_opcode_attribute(b);
    } else {
        in->attr = inat_get_opcode_attribute(b);
        // The tables escape at most twice (0F, then 38 or 3A).
        while (inat_escape_id(in->attr) && op->nbytes < 3) {
            if (!available(in, 0)) return INSN_ENODATA;
            b = take_u8(in);
            op->bytes[op->nbytes++] = b;
            in->attr = inat_get_escape_attribute(b, lpid, in->attr);
        }
        if (in->attr & (INAT_VEXONLY | INAT_EVEXONLY)) {
            in->attr = 0;
            return INSN_EINVAL;
        }
    }
    op->got = 1;
    return 0;
}

int insn_get_modrm(insn* in) {
    if (in->modrm.got) return 0;
    int r = insn_get_opcode(in);
    if (r) return r;

    if (in->attr & INAT_MODRM) {
        r = take_unsigned(in, &in->modrm, 1);
        if (r) return r;
        // The ModRM reg field picks the member of the group, whose attributes replace attr before
        // any immediate is sized.
        if (inat_group_id(in->attr)) {
            in->attr = inat_get_group_attribute(in->modrm.bytes[0], last_prefix_id(in), in->attr);
            if (has_vex(in) && !(in->attr & INAT_VEXOK)) {
                in->attr = 0;
                return INSN_EINVAL;
            }
        }
    }
    // This waits for the group lookup, since a group member may carry the flag itself. It
    // overrides a 66 prefix.
    if (in->x86_64 && (in->attr & INAT_FORCE64)) in->opnd_bytes = 8;
    in->modrm.got = 1;
    return 0;
}

// Decodes up to ModRM if needed and answers 0 on failure too. The mask drops the reg field,
// leaving mod 0 with rm 5: 0D gives 05 and matches, 4D gives 45 and does not.
int insn_rip_relative(insn* in) {
    if (!in->x86_64) return 0;
    if (insn_get_modrm(in)) return 0;
    if (!in->modrm.nbytes) return 0;
    return (in->modrm.bytes[0] & 0xC7) == 0x05;
}

int insn_get_sib(insn* in) {
    if (in->sib.got) return 0;
    int r = insn_get_modrm(in);
    if (r) return r;
    if (in->modrm.nbytes && in->addr_bytes != 2) {
        u8 modrm = in->modrm.bytes[0];
        // 44 has mod 1 and rm 4, so a SIB byte follows; C4 has mod 3, a register operand, and
        // takes none.
        if ((modrm >> 6) != 3 && (modrm & 7) == 4) {
            r = take_unsigned(in, &in->sib, 1);
            if (r) return r;
        }
    }
    in->sib.got = 1;
    return 0;
}

int insn_get_displacement(insn* in) {
    if (in->displacement.got) return 0;
    int r = insn_get_sib(in);
    if (r) return r;
    if (in->modrm.nbytes) {
        u8 modrm = in->modrm.bytes[0];
        u32 mod = modrm >> 6, rm = modrm & 7;
        int size = 0;
        // Once mod 1 and 3 are settled, the rm and SIB base tests matter only for mod 0, where
        // they mean a displacement without a base register. ModRM 04 with SIB 25 has base 5 and
        // takes 4 bytes.
        if (mod == 1) size = 1;
        else if (mod == 3) size = 0;
        else if (in->addr_bytes == 2) size = (mod == 2 || rm == 6) ? 2 : 0;
        else if (mod == 2 || rm == 5 || (in->sib.nbytes && (in->sib.bytes[0] & 7) == 5)) size = 4;
        if (size) {
            r = take_signed(in, &in->displacement, size);
            if (r) return r;
        }
    }
    in->displacement.got = 1;
    return 0;
}

namespace {

int get_memory_offset(insn* in) {
    int r;
    switch (in->addr_bytes) {
    case 2: r = take_signed(in, &in->immediate, 2); break;
    case 4: r = take_signed(in, &in->immediate, 4); break;
    case 8:
        // A 64-bit offset is split: the low half goes to immediate, the high half to immediate2.
        r = take_signed(in, &in->immediate, 4);
        if (!r) r = take_unsigned(in, &in->immediate2, 4);
        break;
    default: r = INSN_ENODATA;
    }
    if (r) return r;
    in->immediate.got = 1;
    in->immediate2.got = 1;
    return 0;
}

// Operand-sized immediate: 2 or 4 bytes, or 4 + 4 when 64-bit values exist.
int get_sized_immediate(insn* in, bool allow64) {
    switch (in->opnd_bytes) {
    case 2: return take_signed(in, &in->immediate, 2);
    case 4: return take_signed(in, &in->immediate, 4);
    case 8: {
        int r = take_signed(in, &in->immediate, 4);
        // Without allow64 an 8-byte operand still has a 4-byte immediate, which take_signed has
        // sign-extended.
        if (r || !allow64) return r;
        r = take_unsigned(in, &in->immediate2, 4);
        if (!r) in->immediate2.got = 1;
        return r;
    }
    default: return INSN_ENODATA;
    }
}

int get_far_pointer(insn* in) {
    int r;
    if (in->opnd_bytes == 2) r = take_signed(in, &in->immediate, 2);
    else if (in->opnd_bytes == 4) r = take_signed(in, &in->immediate, 4);
    else return INSN_ENODATA;
    if (!r) r = take_unsigned(in, &in->immediate2, 2);
    if (!r) in->immediate2.got = 1;
    return r;
}

}  // namespace

int insn_get_immediate(insn* in) {
    if (in->immediate.got) return 0;
    int r = insn_get_displacement(in);
    if (r) return r;

    // The address-sized offset takes the place of an immediate, so the kinds below are not looked
    // at.
    if (in->attr & INAT_MOFFSET) return get_memory_offset(in);

    switch (inat_immediate_kind(in->attr)) {
    case 0: r = 0; break;
    case INAT_IMM_BYTE: r = take_signed(in, &in->immediate, 1); break;
    case INAT_IMM_WORD: r = take_signed(in, &in->immediate, 2); break;
    case INAT_IMM_DWORD: r = take_signed(in, &in->immediate, 4); break;
    case INAT_IMM_QWORD:
        r = take_signed(in, &in->immediate, 4);
        if (!r) r = take_unsigned(in, &in->immediate2, 4);
        if (!r) in->immediate2.got = 1;
        break;
    case INAT_IMM_PTR: r = get_far_pointer(in); break;
    case INAT_IMM_VWORD32: r = get_sized_immediate(in, false); break;
    // immediate2 counts as done even for 2- and 4-byte operands; its nbytes stays 0 when there is
    // no upper half.
    default: r = get_sized_immediate(in, true); in->immediate2.got = !r; break;
    }
    if (r) return r;
    if (in->attr & INAT_SCNDIMM) {
        r = take_signed(in, &in->immediate2, 1);
        if (r) return r;
        in->immediate2.got = 1;
    }
    in->immediate.got = 1;
    return 0;
}

int insn_get_length(insn* in) {
    if (in->length) return 0;
    int r = insn_get_immediate(in);
    if (r) return r;
    // Counted from kaddr, so an emulation marker is included: the marker followed by 0F A2 gives 5
    // + 2 = 7. A finished length is at least 1, which lets 0 mean not yet known.
    in->length = static_cast<u8>(in->next_byte - in->kaddr);
    return 0;
}

int insn_decode(insn* in, const void* buf, size_t buf_len, int mode) {
    insn_init(in, buf, buf_len, mode == INSN_MODE_64 || mode == INSN_MODE_KERN);
    int r = insn_get_length(in);
    if (r) return r;
    bool complete = in->opcode.got && in->modrm.got && in->sib.got && in->displacement.got && in->immediate.got;
    return complete ? 0 : INSN_EINVAL;
}
