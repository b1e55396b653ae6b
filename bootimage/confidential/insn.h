// Decoder of one x86 instruction from a byte buffer, for the #VC handler:
// prefixes (legacy, REX, REX2, VEX, EVEX, the hypervisors' emulation
// prefixes), opcode, ModRM, SIB, displacement and immediates, with operand
// and address sizes and the opcode's attribute word.  It decodes only; it
// never validates operands.  The buffer is outside input: no step reads
// before kaddr or at or past end_kaddr.
#pragma once
#include <tavik/types.h>

#include "confidential/inat.h"

struct insn_field {
    union {
        s32 value;
        u8 bytes[4];
    };
    u8 got;     // this part has been decoded (also when it is absent)
    u8 nbytes;
};

struct insn {
    insn_field prefixes;      // legacy prefixes; slot 3 holds the last one seen
    insn_field rex_prefix;    // REX, or REX2 and its payload
    insn_field vex_prefix;    // VEX2 (slot 2 synthesised), VEX3 or EVEX bytes
    insn_field opcode;        // 1 to 3 bytes, escapes included
    insn_field modrm;
    insn_field sib;
    insn_field displacement;  // sign-extended
    insn_field immediate;     // first immediate, or the (low part of a) memory offset
    insn_field immediate2;    // second immediate, or the high part of a 64-bit value
    int emulate_prefix_size;  // 5 when an emulation prefix was skipped
    insn_attr_t attr;
    u8 opnd_bytes;
    u8 addr_bytes;
    u8 length;
    u8 x86_64;
    const u8* kaddr;
    const u8* end_kaddr;      // kaddr + min(buffer length, 15)
    const u8* next_byte;
};

enum insn_mode { INSN_MODE_32 = 0, INSN_MODE_64 = 1, INSN_MODE_KERN = 2 };

constexpr int INSN_MAX_LENGTH = 15;
constexpr int INSN_ENODATA = -61;  // the buffer ended before the part was complete
constexpr int INSN_EINVAL = -22;   // the bytes are not a valid instruction

void insn_init(insn* in, const void* buf, size_t buf_len, int x86_64);
int insn_decode(insn* in, const void* buf, size_t buf_len, int mode);

// Each step first runs the steps before it and returns 0 at once when its
// part is decoded already.
int insn_get_prefixes(insn* in);
int insn_get_opcode(insn* in);
int insn_get_modrm(insn* in);
int insn_get_sib(insn* in);
int insn_get_displacement(insn* in);
int insn_get_immediate(insn* in);
int insn_get_length(insn* in);

int insn_rip_relative(insn* in);

// The opcode bytes as one little-endian number (0F A2 gives 0xA20F).
inline u32 insn_opcode_value(const insn* in) { return static_cast<u32>(in->opcode.value); }
