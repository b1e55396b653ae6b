// The instruction decoder on hand-picked encodings: the cases it is
// built to handle, the classes where it deliberately differs from the
// hardware (and from Zydis), encodings Zydis does not know (REX2, EVEX maps
// 4 and 7), truncation at every byte and the step-by-step interface.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "confidential/insn.h"
#include "objdump_oracle.h"
#include "zydis_sweep.h"

namespace {

using Bytes = std::vector<uint8_t>;

class Decoder : public ::testing::Test {
protected:
    void SetUp() override { inat_tables_install(); }

    // Decodes from a buffer of exactly the given bytes.
    static int decode(const Bytes& b, bool x86_64, insn* in) {
        return insn_decode(in, b.data(), b.size(), x86_64 ? INSN_MODE_64 : INSN_MODE_32);
    }
};

// Expected layout of one decoded instruction; -1 leaves a field unchecked.
struct Case {
    const char* what;
    Bytes bytes;
    bool x86_64;
    int status;
    int length;
    int modrm;       // ModRM bytes
    int imm;         // immediate bytes
    int imm2;        // immediate2 bytes
    int opnd;        // operand size
    int emulate = 0; // emulate_prefix_size
};

// Checks the hand-written expectations.  Where Zydis decodes the bytes too,
// both decoders must see the same layout; where Zydis refuses them and
// objdump decodes them, the same length (the expectations of the cases
// either knows are then not ours alone).
template <size_t N>
void check_all(const Case (&cases)[N]) {
    std::vector<decoder_testing::Encoding> ask[2];   // for objdump, by mode
    std::vector<const Case*> asked[2];
    std::vector<int> lengths[2];
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        insn in;
        int r = insn_decode(&in, c.bytes.data(), c.bytes.size(), c.x86_64 ? INSN_MODE_64 : INSN_MODE_32);
        EXPECT_EQ(r, c.status);
        if (r != c.status) continue;
        if (!r) {
            EXPECT_EQ(in.length, c.length);
            if (c.modrm >= 0) EXPECT_EQ(in.modrm.nbytes, c.modrm);
            if (c.imm >= 0) EXPECT_EQ(in.immediate.nbytes, c.imm);
            if (c.imm2 >= 0) EXPECT_EQ(in.immediate2.nbytes, c.imm2);
            if (c.opnd >= 0) EXPECT_EQ(in.opnd_bytes, c.opnd);
            EXPECT_EQ(in.emulate_prefix_size, c.emulate);
        }
        const uint8_t* b = c.bytes.data();
        const int n = static_cast<int>(c.bytes.size());
        if (decoder_testing::deliberate_difference(b, n, c.x86_64)) continue;
        decoder_testing::Layout z, o;
        if (decoder_testing::zydis(b, n, c.x86_64, &z)) {
            if (r) continue;
            ASSERT_TRUE(decoder_testing::ours(b, n, c.x86_64, &o));
            EXPECT_EQ(decoder_testing::describe(o), decoder_testing::describe(z));
        } else if (r != INSN_ENODATA && !decoder_testing::objdump_departure(b, n, c.x86_64) && n <= 15) {
            decoder_testing::Encoding e;
            e.fill(0x66);
            std::memcpy(e.data(), b, n);
            ask[c.x86_64].push_back(e);
            asked[c.x86_64].push_back(&c);
            lengths[c.x86_64].push_back(r ? 0 : in.length);
        }
    }
    for (int mode = 0; mode < 2; mode++) {
        if (ask[mode].empty()) continue;
        std::vector<decoder_testing::ObjdumpAnswer> answers;
        std::string error;
        ASSERT_TRUE(decoder_testing::objdump_decode(ask[mode], mode, &answers, &error)) << error;
        for (size_t i = 0; i < answers.size(); i++)
            if (answers[i].length)
                EXPECT_EQ(lengths[mode][i], answers[i].length)
                    << asked[mode][i]->what << ": objdump decodes \"" << answers[i].text << "\"";
    }
}

const Bytes imm8x8 = {1, 2, 3, 4, 5, 6, 7, 8};

Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST_F(Decoder, SpecifiedCases) {
    const Case cases[] = {
        {"IN AL,DX", {0xEC}, true, 0, 1, 0, 0, 0, 4},
        {"IN AL,imm8", {0xE4, 0x70}, true, 0, 2, 0, 1, 0, 4},
        {"66 IN eAX,imm8", {0x66, 0xE5, 0x70}, true, 0, 3, 0, 1, 0, 2},
        {"CPUID", {0x0F, 0xA2}, true, 0, 2, 0, 0, 0, 4},
        {"VMMCALL through group 7", {0x0F, 0x01, 0xD9}, true, 0, 3, 1, 0, 0, 4},
        {"MOV RAX,imm64", cat({0x48, 0xB8}, imm8x8), true, 0, 10, 0, 4, 4, 8},
        {"MOV AL,moffs64", cat({0xA0}, imm8x8), true, 0, 9, 0, 4, 4, -1},
        {"67 MOV AL,moffs32", {0x67, 0xA0, 1, 2, 3, 4}, true, 0, 6, 0, 4, 0, -1},
        {"LES in 32-bit mode", {0xC4, 0x06}, false, 0, 2, 1, 0, 0, 4},
        {"VEX3 in 32-bit mode", {0xC4, 0xE2, 0x79, 0x00, 0xC0}, false, 0, 5, 1, 0, 0, 4},
        {"kvm emulation prefix before CPUID", {0x0F, 0x0B, 'k', 'v', 'm', 0x0F, 0xA2}, true, 0, 7, 0, 0, 0, 4, 5},
        {"xen emulation prefix before IN", {0x0F, 0x0B, 'x', 'e', 'n', 0xEC}, true, 0, 6, 0, 0, 0, 4, 5},
        {"0F alone", {0x0F}, true, INSN_ENODATA, 0, 0, 0, 0, 0},
        {"VEX-only opcode without VEX", {0x66, 0x0F, 0x38, 0x0C, 0xC0}, true, INSN_EINVAL, 0, 0, 0, 0, 0},
        {"BMI1 group without VEX", {0x0F, 0x38, 0xF3, 0xC8}, true, INSN_EINVAL, 0, 0, 0, 0, 0},
        {"VEX with an EVEX-only opcode", {0xC4, 0xE2, 0x7D, 0x64, 0xC0}, true, INSN_EINVAL, 0, 0, 0, 0, 0},
        {"VEX group member without a VEX form", {0xC5, 0xF9, 0x71, 0xC0, 0x01}, true, INSN_EINVAL, 0, 0, 0, 0, 0},
        {"VEX group member with a VEX form", {0xC5, 0xF9, 0x71, 0xD0, 0x01}, true, 0, 5, 1, 1, 0, 4},
        // Far pointers: offset by operand size, then a selector.
        {"CALLF ptr16:32", {0x9A, 1, 2, 3, 4, 5, 6}, false, 0, 7, 0, 4, 2, 4},
        {"66 CALLF ptr16:16", {0x66, 0x9A, 1, 2, 3, 4}, false, 0, 6, 0, 2, 2, 2},
        {"REX.W CALLF: no 64-bit offset", cat({0x48, 0x9A}, imm8x8), true, INSN_ENODATA, 0, 0, 0, 0, 0},
        // 16-bit addressing: disp16 for r/m 6, no SIB for r/m 4.
        {"67 MOV disp16", {0x67, 0x8B, 0x06, 0x34, 0x12}, false, 0, 5, 1, 0, 0, 4},
        {"67 MOV [si]", {0x67, 0x8B, 0x04}, false, 0, 3, 1, 0, 0, 4},
        {"SIB base 5 with mod 0: disp32", {0x8B, 0x04, 0x25, 1, 2, 3, 4}, true, 0, 7, 1, 0, 0, 4},
        {"ENTER: word and byte", {0xC8, 0x10, 0x00, 0x01}, true, 0, 4, 0, 2, 1, 4},
        // 3DNow!: the operation byte is read as an immediate.
        {"3DNow! PFADD", {0x0F, 0x0F, 0xC0, 0x9E}, true, 0, 4, 1, 1, 0, 4},
    };
    check_all(cases);
}

TEST_F(Decoder, LegacyPrefixSlots) {
    insn in;
    // F3 6C: one prefix byte, slot 3 = F3.
    ASSERT_EQ(decode({0xF3, 0x6C}, true, &in), 0);
    EXPECT_EQ(in.prefixes.nbytes, 1);
    EXPECT_EQ(in.prefixes.bytes[3], 0xF3);
    EXPECT_EQ(in.length, 2);

    // 66 66 90: both bytes count, 66 is stored once (and once more in slot 3).
    ASSERT_EQ(decode({0x66, 0x66, 0x90}, true, &in), 0);
    EXPECT_EQ(in.prefixes.nbytes, 2);
    EXPECT_EQ(in.prefixes.bytes[0], 0x66);
    EXPECT_EQ(in.prefixes.bytes[1], 0);
    EXPECT_EQ(in.prefixes.bytes[3], 0x66);
    EXPECT_EQ(in.opnd_bytes, 2);

    // Four distinct prefixes and a repeat of the second: what slot 3 held
    // moves to the slot of the repeated prefix.
    ASSERT_EQ(decode({0xF3, 0x66, 0x2E, 0x3E, 0x66, 0x6D}, false, &in), 0);
    EXPECT_EQ(in.prefixes.nbytes, 5);
    EXPECT_EQ(in.prefixes.bytes[0], 0xF3);
    EXPECT_EQ(in.prefixes.bytes[1], 0x3E);
    EXPECT_EQ(in.prefixes.bytes[2], 0x2E);
    EXPECT_EQ(in.prefixes.bytes[3], 0x66);
    EXPECT_EQ(in.opnd_bytes, 2);

    // Five distinct prefixes: the fifth is the opcode.
    ASSERT_EQ(decode({0x66, 0x67, 0xF2, 0x2E, 0x3E, 0x90}, true, &in), 0);
    EXPECT_EQ(in.prefixes.nbytes, 4);
    EXPECT_EQ(in.opcode.bytes[0], 0x3E);
    EXPECT_EQ(in.length, 5);

    // 67 flips the address size: 8 <-> 4 in 64-bit mode, 4 <-> 2 in 32-bit.
    ASSERT_EQ(decode({0x67, 0x90}, true, &in), 0);
    EXPECT_EQ(in.addr_bytes, 4);
    ASSERT_EQ(decode({0x67, 0x90}, false, &in), 0);
    EXPECT_EQ(in.addr_bytes, 2);
}

TEST_F(Decoder, VexPrefixBytes) {
    insn in;
    ASSERT_EQ(decode({0xC5, 0xF8, 0x77}, true, &in), 0);  // VZEROUPPER
    EXPECT_EQ(in.vex_prefix.nbytes, 2);
    EXPECT_EQ(in.vex_prefix.bytes[2], 0x78);               // b1 & 0x7F, W = 0
    EXPECT_EQ(in.length, 3);
    EXPECT_EQ(in.modrm.nbytes, 0);

    // VEX.W and EVEX.W select 64-bit operands in 64-bit mode only.
    const Bytes vex3w = {0xC4, 0xE2, 0xF9, 0x45, 0xC0};
    ASSERT_EQ(decode(vex3w, true, &in), 0);
    EXPECT_EQ(in.opnd_bytes, 8);
    ASSERT_EQ(decode(vex3w, false, &in), 0);
    EXPECT_EQ(in.opnd_bytes, 4);
    const Bytes evexw = {0x62, 0xF1, 0xFD, 0x48, 0x58, 0xC0};
    ASSERT_EQ(decode(evexw, true, &in), 0);
    EXPECT_EQ(in.vex_prefix.nbytes, 4);
    EXPECT_EQ(in.opnd_bytes, 8);
    EXPECT_EQ(in.length, 6);
    ASSERT_EQ(decode(evexw, false, &in), 0);
    EXPECT_EQ(in.vex_prefix.nbytes, 4);
    EXPECT_EQ(in.opnd_bytes, 4);
    EXPECT_EQ(in.length, 6);
}

// The hypervisors' emulation prefix (UD2 and "xen" or "kvm") counts only
// whole, and only at the start of the buffer.
TEST_F(Decoder, EmulationPrefix) {
    const Case cases[] = {
        {"kvm prefix in 32-bit mode", {0x0F, 0x0B, 'k', 'v', 'm', 0xEC}, false, 0, 6, 0, 0, 0, 4, 5},
        {"xen prefix, legacy prefix, REX.W", {0x0F, 0x0B, 'x', 'e', 'n', 0x66, 0x48, 0x90}, true, 0, 8, 0, 0, 0, 8, 5},
        {"UD2 alone", {0x0F, 0x0B}, true, 0, 2, 0, 0, 0, 4, 0},
        {"UD2 and another name", {0x0F, 0x0B, 'k', 'v', 'n'}, true, 0, 2, 0, 0, 0, 4, 0},
        {"prefix cut by the buffer", {0x0F, 0x0B, 'x', 'e'}, true, 0, 2, 0, 0, 0, 4, 0},
        {"prefix after a legacy prefix is UD2", {0x66, 0x0F, 0x0B, 'k', 'v', 'm', 0x90}, true, 0, 3, 0, 0, 0, 2, 0},
    };
    check_all(cases);
}

// The decision on default-64 opcodes: only forced-64 ones (near branches)
// carry the forcing bit, so 66 68 iw stays PUSH imm16 as on the hardware.
TEST_F(Decoder, DefaultAndForced64) {
    const Case cases[] = {
        {"66 PUSH imm16", {0x66, 0x68, 0x34, 0x12}, true, 0, 4, 0, 2, 0, 2},
        {"PUSH imm32", {0x68, 1, 2, 3, 4}, true, 0, 5, 0, 4, 0, 4},
        {"66 CALL rel32 (66 ignored)", {0x66, 0xE8, 1, 2, 3, 4}, true, 0, 6, 0, 4, 0, 8},
        {"66 JNZ rel32", {0x66, 0x0F, 0x85, 1, 2, 3, 4}, true, 0, 7, 0, 4, 0, 8},
        {"66 CALL rel16 in 32-bit mode", {0x66, 0xE8, 1, 2}, false, 0, 4, 0, 2, 0, 2},
        {"CALL r/m in 64-bit mode", {0xFF, 0xD0}, true, 0, 2, 1, 0, 0, 8},
        {"PUSH r/m keeps its size", {0xFF, 0xF0}, true, 0, 2, 1, 0, 0, 4},
    };
    check_all(cases);
}

// Encodings Zydis does not decode: REX2, EVEX maps 4 and 7, VEX map 7.
TEST_F(Decoder, Rex2AndNewMaps) {
    const Bytes imm32 = {1, 2, 3, 4};
    const Case cases[] = {
        {"REX2 ADD", {0xD5, 0x11, 0x01, 0xC0}, true, 0, 4, 1, 0, 0, 4},
        {"REX2.W MOV r64,imm64", cat({0xD5, 0x08, 0xB8}, imm8x8), true, 0, 11, 0, 4, 4, 8},
        {"REX2.M0 IMUL (0F AF)", {0xD5, 0x80, 0xAF, 0xC0}, true, 0, 4, 1, 0, 0, 4},
        {"REX2.M0 CPUID", {0xD5, 0x80, 0xA2}, true, 0, 3, 0, 0, 0, 4},
        {"D5 is AAD in 32-bit mode", {0xD5, 0x0A}, false, 0, 2, 0, 1, 0, 4},
        {"REX2 without payload", {0xD5}, true, INSN_ENODATA, 0, 0, 0, 0, 0},
        {"EVEX map 4 ADD (new destination)", {0x62, 0xF4, 0x7C, 0x18, 0x01, 0xC0}, true, 0, 6, 1, 0, 0, 4},
        {"EVEX map 4 ADD imm, pp 66: imm16", {0x62, 0xF4, 0x7D, 0x18, 0x81, 0xC0, 0x34, 0x12}, true, 0, 8, 1, 2, 0, 2},
        {"EVEX map 4 ADD imm, W1: imm32", cat({0x62, 0xF4, 0xFD, 0x18, 0x81, 0xC0}, imm32), true, 0, 10, 1, 4, 0, 8},
        {"EVEX map 4 CTEST imm32", cat({0x62, 0xF4, 0x7C, 0x08, 0xF7, 0xC0}, imm32), true, 0, 10, 1, 4, 0, 4},
        {"EVEX map 4 CTEST imm8", {0x62, 0xF4, 0x7C, 0x08, 0xF6, 0xC0, 0x01}, true, 0, 7, 1, 1, 0, 4},
        {"EVEX map 4 F6 /1 has no EVEX form", {0x62, 0xF4, 0x7C, 0x08, 0xF6, 0xC8, 0x01}, true, INSN_EINVAL, 0, 0, 0, 0, 0},
        {"EVEX map 4 IMUL imm8", {0x62, 0xF4, 0x7C, 0x08, 0x6B, 0xC0, 0x01}, true, 0, 7, 1, 1, 0, 4},
        {"EVEX map 4 PUSH2", {0x62, 0xF4, 0x7C, 0x18, 0xFF, 0xF0}, true, 0, 6, 1, 0, 0, 4},
        {"EVEX map 4 unused opcode", {0x62, 0xF4, 0x7C, 0x08, 0x04, 0x00}, true, INSN_EINVAL, 0, 0, 0, 0, 0},
        {"VEX map 7 URDMSR", cat({0xC4, 0xE7, 0x7B, 0xF8, 0xC0}, imm32), true, 0, 9, 1, 4, 0, 4},
        {"VEX map 7 UWRMSR", cat({0xC4, 0xE7, 0x7A, 0xF8, 0xC0}, imm32), true, 0, 9, 1, 4, 0, 4},
        {"VEX map 7 has no 66 table", cat({0xC4, 0xE7, 0x79, 0xF8, 0xC0}, imm32), true, INSN_EINVAL, 0, 0, 0, 0, 0},
        {"EVEX map 7 URDMSR", cat({0x62, 0xF7, 0x7F, 0x08, 0xF8, 0xC0}, imm32), true, 0, 10, 1, 4, 0, 4},
        {"VEX map 0 has no table", {0xC4, 0xE0, 0x78, 0x74, 0x00}, true, INSN_EINVAL, 0, 0, 0, 0, 0},
    };
    check_all(cases);
    insn in;
    ASSERT_EQ(decode({0xD5, 0x11, 0x01, 0xC0}, true, &in), 0);
    EXPECT_EQ(in.rex_prefix.nbytes, 2);
    EXPECT_EQ(in.rex_prefix.bytes[1], 0x11);
    EXPECT_EQ(in.vex_prefix.nbytes, 0);
}

// VEX encodings newer than Zydis, encoded by hand from the manuals' opcode
// tables: compare-exchange-and-add (VEX.66.0F38 E0-EF, memory destination,
// vvvv the third operand) and the half-precision/bfloat16 conversions
// (VEX.0F38 B0 with every pp, B1 with 66 and F3, VEX.F3.0F38 72).
TEST_F(Decoder, RecentVexInstructions) {
    const Bytes disp32 = {1, 2, 3, 4};
    const Case cases[] = {
        // C4, R X B set (inverted) and map 2, then W vvvv L pp.
        {"CMPBEXADD [rax],ecx,edx", {0xC4, 0xE2, 0x69, 0xE6, 0x08}, true, 0, 5, 1, 0, 0, 4},
        {"CMPOXADD [rip+d32],rax,rbx (W1)", cat({0xC4, 0xE2, 0xE1, 0xE0, 0x05}, disp32), true, 0, 9, 1, 0, 0, 8},
        {"CMPNLEXADD [rsp+d8],eax,eax", {0xC4, 0xE2, 0x79, 0xEF, 0x44, 0x24, 0x10}, true, 0, 7, 1, 0, 0, 4},
        {"CMPccXADD needs pp 66", {0xC4, 0xE2, 0x68, 0xE6, 0x08}, true, INSN_EINVAL, 0, 0, 0, 0, 0},
        {"CMPccXADD has no legacy form", {0x66, 0x0F, 0x38, 0xE6, 0x08}, true, INSN_EINVAL, 0, 0, 0, 0, 0},
        {"VCVTNEOPH2PS xmm,[rax]", {0xC4, 0xE2, 0x78, 0xB0, 0x08}, true, 0, 5, 1, 0, 0, 4},
        {"VCVTNEEPH2PS ymm,[rax+d8]", {0xC4, 0xE2, 0x7D, 0xB0, 0x48, 0x10}, true, 0, 6, 1, 0, 0, 4},
        {"VCVTNEEBF162PS xmm,[rax]", {0xC4, 0xE2, 0x7A, 0xB0, 0x08}, true, 0, 5, 1, 0, 0, 4},
        {"VCVTNEOBF162PS xmm,[eax] (32-bit)", {0xC4, 0xE2, 0x7B, 0xB0, 0x08}, false, 0, 5, 1, 0, 0, 4},
        {"VBCSTNESH2PS xmm,[rax]", {0xC4, 0xE2, 0x79, 0xB1, 0x08}, true, 0, 5, 1, 0, 0, 4},
        {"VBCSTNEBF162PS ymm,[rax+d32]", cat({0xC4, 0xE2, 0x7E, 0xB1, 0x88}, disp32), true, 0, 9, 1, 0, 0, 4},
        {"VEX.0F38 B1 has no NP form", {0xC4, 0xE2, 0x78, 0xB1, 0x08}, true, INSN_EINVAL, 0, 0, 0, 0, 0},
        {"VEX.0F38 B1 has no F2 form", {0xC4, 0xE2, 0x7B, 0xB1, 0x08}, true, INSN_EINVAL, 0, 0, 0, 0, 0},
        {"VEX.0F38 B0 has no legacy form", {0x0F, 0x38, 0xB0, 0x08}, true, INSN_EINVAL, 0, 0, 0, 0, 0},
        {"VCVTNEPS2BF16 VEX form", {0xC4, 0xE2, 0x7A, 0x72, 0xC1}, true, 0, 5, 1, 0, 0, 4},
        {"VCVTNEPS2BF16 VEX form (32-bit)", {0xC4, 0xE2, 0x7E, 0x72, 0xC1}, false, 0, 5, 1, 0, 0, 4},
        {"VCVTNEPS2BF16 EVEX form", {0x62, 0xF2, 0x7E, 0x08, 0x72, 0xC1}, true, 0, 6, 1, 0, 0, 4},
    };
    check_all(cases);
}

// VEX encodings that neither Zydis nor objdump knows, encoded by hand from
// the manuals' opcode tables: SHA-512 (VEX.256.F2.0F38 CB-CD, register
// forms), SM3 (VEX.0F38 DA NP/66, VEX.66.0F3A DE ib), SM4 (VEX.0F38 DA
// F3/F2), word dot products (VEX.0F38 D2/D3 NP/66/F3) and complex tile
// multiplies (VEX.0F38 6C NP/66).
TEST_F(Decoder, VexInstructionsNoOracleKnows) {
    const Bytes disp32 = {1, 2, 3, 4};
    const Case cases[] = {
        // C4, R X B set (inverted) and the map, then W vvvv L pp.
        {"VSHA512RNDS2 ymm1,ymm2,xmm3", {0xC4, 0xE2, 0x6F, 0xCB, 0xCB}, true, 0, 5, 1, 0, 0, 4},
        {"VSHA512MSG1 ymm1,xmm2", {0xC4, 0xE2, 0x7F, 0xCC, 0xCA}, true, 0, 5, 1, 0, 0, 4},
        {"VSHA512MSG2 ymm1,ymm2 (32-bit)", {0xC4, 0xE2, 0x7F, 0xCD, 0xCA}, false, 0, 5, 1, 0, 0, 4},
        {"VSM3MSG1 xmm1,xmm2,[rax+d8]", {0xC4, 0xE2, 0x68, 0xDA, 0x48, 0x10}, true, 0, 6, 1, 0, 0, 4},
        {"VSM3MSG2 xmm1,xmm2,xmm3", {0xC4, 0xE2, 0x69, 0xDA, 0xCB}, true, 0, 5, 1, 0, 0, 4},
        {"VSM3RNDS2 xmm1,xmm2,xmm3,imm8", {0xC4, 0xE3, 0x69, 0xDE, 0xCB, 0x05}, true, 0, 6, 1, 1, 0, 4},
        {"VSM4KEY4 ymm1,ymm2,[rax]", {0xC4, 0xE2, 0x6E, 0xDA, 0x08}, true, 0, 5, 1, 0, 0, 4},
        {"VSM4RNDS4 xmm1,xmm2,xmm3", {0xC4, 0xE2, 0x6B, 0xDA, 0xCB}, true, 0, 5, 1, 0, 0, 4},
        {"VPDPWSUD xmm1,xmm2,xmm3", {0xC4, 0xE2, 0x6A, 0xD2, 0xCB}, true, 0, 5, 1, 0, 0, 4},
        {"VPDPWUSDS ymm1,ymm2,ymm3", {0xC4, 0xE2, 0x6D, 0xD3, 0xCB}, true, 0, 5, 1, 0, 0, 4},
        {"VPDPWUUD xmm1,xmm2,[rax+d32]", cat({0xC4, 0xE2, 0x68, 0xD2, 0x88}, disp32), true, 0, 9, 1, 0, 0, 4},
        {"TCMMIMFP16PS tmm1,tmm2,tmm3", {0xC4, 0xE2, 0x61, 0x6C, 0xCA}, true, 0, 5, 1, 0, 0, 4},
        {"TCMMRLFP16PS tmm1,tmm2,tmm3", {0xC4, 0xE2, 0x60, 0x6C, 0xCA}, true, 0, 5, 1, 0, 0, 4},
        {"0F38 DA has no legacy form", {0x0F, 0x38, 0xDA, 0xCB}, true, INSN_EINVAL, 0, 0, 0, 0, 0},
        {"0F3A DE has no legacy form", {0x66, 0x0F, 0x3A, 0xDE, 0xCB, 0x05}, true, INSN_EINVAL, 0, 0, 0, 0, 0},
    };
    check_all(cases);
}

// One encoding of a class where the decoder and an oracle part ways, with
// what the decoder makes of it.
struct ClassCase {
    const char* klass;
    Bytes bytes;
    bool x86_64;
    int status;
    int length;   // ours
};

// Where the decoder follows its own rules instead of the hardware's: the
// classes the Zydis sweep leaves out, pinned here.
TEST_F(Decoder, DeliberateDifferences) {
    const ClassCase diffs[] = {
        // The REX byte taken is the first after the legacy prefixes; a
        // legacy prefix after it becomes the opcode (hardware: 3 bytes).
        {"REX before a legacy prefix", {0x48, 0x66, 0x90}, true, 0, 2},
        {"REX before a legacy prefix", {0x41, 0x48, 0x90}, true, 0, 2},
        {"more than four prefixes", {0x66, 0x67, 0xF2, 0x2E, 0x3E, 0x90}, true, 0, 5},
        // Hardware runs UD2 (2 bytes).
        {"emulation prefix", {0x0F, 0x0B, 'x', 'e', 'n', 0x90}, true, 0, 6},
        // XOP is not among the prefixes: 8F is POP with the next byte as ModRM.
        {"XOP prefix", {0x8F, 0xE8, 0x78, 0xA2, 0xC0, 0x00}, true, 0, 2},
        // The variant is chosen by the last legacy prefix (hardware: BLENDPS
        // with ModRM and imm8, 7 bytes).
        {"variant prefix not last", {0x66, 0x67, 0x0F, 0x3A, 0x0C, 0xC0, 0x00}, true, 0, 5},
        // Hardware ignores mod for MOV CR/DR (3 bytes).
        {"MOV CR/DR with mod != 3", {0x0F, 0x20, 0x05, 1, 2, 3, 4}, true, 0, 7},
        // The slot carries the EVEX conversion's layout.
        {"SSE4a EXTRQ/INSERTQ imm", {0x66, 0x0F, 0x78, 0xC0, 0x01, 0x02}, true, INSN_EINVAL, 0},
        {"Knights Corner encodings", {0xC5, 0xF8, 0x18, 0x08}, true, INSN_EINVAL, 0},
    };
    for (const ClassCase& d : diffs) {
        SCOPED_TRACE(d.klass);
        insn in;
        int r = decode(d.bytes, d.x86_64, &in);
        ASSERT_EQ(r, d.status);
        if (!r) EXPECT_EQ(in.length, d.length);
        // The sweep's classifier recognises the class (Knights Corner
        // encodings are recognised from Zydis's own description).
        if (std::strcmp(d.klass, "Knights Corner encodings")) {
            const char* why = decoder_testing::deliberate_difference(d.bytes.data(), static_cast<int>(d.bytes.size()), d.x86_64);
            ASSERT_NE(why, nullptr);
            EXPECT_STREQ(why, d.klass);
        }
    }
}

// Where objdump departs from the manuals (and Zydis), the sweep does not take
// its length as evidence: each class, with what the decoder and objdump make
// of it.
TEST_F(Decoder, ObjdumpDepartures) {
    const ClassCase departures[] = {
        // LOCK FWAIT (2 bytes, then #UD); objdump joins FWAIT to FSUBS.
        {"FWAIT joined to the next instruction", {0xF0, 0x9B, 0xD8, 0x00}, true, 0, 2},
        // 0F 24 is undefined: no ModRM in our map; objdump reads MOV from TR0.
        {"test-register moves", {0x0F, 0x24, 0xC0}, false, 0, 2},
        {"test-register moves", {0x66, 0x0F, 0x26, 0xC0}, false, 0, 3},
        {"VLDMXCSR/VSTMXCSR with F3", {0xC5, 0xFA, 0xAE, 0x10}, true, INSN_EINVAL, 0},
        {"VLDMXCSR/VSTMXCSR with F3", {0xC4, 0xE1, 0xFA, 0xAE, 0x18}, false, INSN_EINVAL, 0},
        {"EVEX without its mandatory 66", {0x62, 0xF2, 0x7C, 0x08, 0x4E, 0x00}, true, INSN_EINVAL, 0},
        {"EVEX without its mandatory 66", {0x62, 0xF3, 0xFE, 0x08, 0x70, 0x00, 0x01}, false, INSN_EINVAL, 0},
        {"EVEX without its mandatory 66", {0x62, 0xF3, 0x7F, 0x48, 0x42, 0x00, 0x01}, true, INSN_EINVAL, 0},
    };
    for (const ClassCase& d : departures) {
        SCOPED_TRACE(d.klass + (" " + decoder_testing::hex(d.bytes.data(), static_cast<int>(d.bytes.size()))));
        insn in;
        int r = decode(d.bytes, d.x86_64, &in);
        ASSERT_EQ(r, d.status);
        if (!r) EXPECT_EQ(in.length, d.length);
        const int n = static_cast<int>(d.bytes.size());
        const char* why = decoder_testing::objdump_departure(d.bytes.data(), n, d.x86_64);
        ASSERT_NE(why, nullptr);
        EXPECT_STREQ(why, d.klass);
        // Zydis refuses the bytes and objdump decodes them otherwise.
        decoder_testing::Layout z;
        EXPECT_FALSE(decoder_testing::zydis(d.bytes.data(), n, d.x86_64, &z));
        decoder_testing::Encoding e;
        e.fill(0x66);
        std::memcpy(e.data(), d.bytes.data(), d.bytes.size());
        std::vector<decoder_testing::ObjdumpAnswer> answers;
        std::string error;
        ASSERT_TRUE(decoder_testing::objdump_decode({e}, d.x86_64, &answers, &error)) << error;
        EXPECT_EQ(answers[0].length, n) << answers[0].text;
        EXPECT_NE(answers[0].length, r ? 0 : d.length);
    }
    // Near neighbours that objdump reads as the manuals do are no departure.
    const Bytes plain[] = {
        {0x9C},                                   // PUSHF
        {0x0F, 0x20, 0xC0},                       // MOV from CR0
        {0xC5, 0xF8, 0xAE, 0x10},                 // VLDMXCSR without a prefix
        {0xC5, 0xFA, 0xAE, 0x20},                 // F3 with reg 4
        {0x62, 0xF2, 0x7D, 0x08, 0x4E, 0x00},     // VRSQRT14PS with 66
        {0x62, 0xF2, 0x7C, 0x08, 0x4F, 0x00},     // the next opcode
        {0x62, 0xF1, 0x7C, 0x08, 0x42, 0x00},     // map 1
    };
    for (const Bytes& b : plain)
        EXPECT_EQ(decoder_testing::objdump_departure(b.data(), static_cast<int>(b.size()), true), nullptr)
            << decoder_testing::hex(b.data(), static_cast<int>(b.size()));
}

// A buffer cut anywhere inside a valid instruction runs out (-61), except
// where the shorter bytes are themselves an instruction.
TEST_F(Decoder, TruncationAtEveryByte) {
    struct Trunc {
        Bytes bytes;
        bool x86_64;
        std::vector<int> short_ok;   // cut lengths that decode as another instruction
    };
    const Trunc cases[] = {
        {{0x66, 0x2E, 0x48, 0x81, 0x84, 0x88, 1, 2, 3, 4, 5, 6, 7, 8}, true, {}},
        {cat({0x48, 0xB8}, imm8x8), true, {}},
        {cat({0xA1}, imm8x8), true, {}},
        {{0x62, 0xF1, 0x7C, 0x48, 0xC2, 0x44, 0x88, 0x01, 0x05}, true, {}},
        {{0xC4, 0xE3, 0x79, 0x0F, 0x80, 1, 2, 3, 4, 0x05}, true, {}},
        {{0xC5, 0xF8, 0x77}, false, {}},
        {{0x0F, 0x3A, 0x0F, 0x05, 1, 2, 3, 4, 0x10}, true, {}},
        {{0x9A, 1, 2, 3, 4, 5, 6}, false, {}},
        {{0xD5, 0x88, 0xAF, 0x04, 0x25, 1, 2, 3, 4}, true, {}},
        {{0x62, 0xF4, 0x7D, 0x18, 0x81, 0xC0, 0x34, 0x12}, true, {}},
        // UD2 with a cut emulation prefix is UD2.
        {{0x0F, 0x0B, 'k', 'v', 'm', 0x0F, 0xA2}, true, {2, 3, 4}},
    };
    for (const Trunc& t : cases) {
        insn full;
        ASSERT_EQ(decode(t.bytes, t.x86_64, &full), 0) << decoder_testing::hex(t.bytes.data(), (int)t.bytes.size());
        ASSERT_EQ(full.length, t.bytes.size());
        for (size_t k = 0; k < t.bytes.size(); k++) {
            Bytes cut(t.bytes.begin(), t.bytes.begin() + k);
            insn in;
            int r = decode(cut, t.x86_64, &in);
            bool ok = false;
            for (int s : t.short_ok) ok |= s == static_cast<int>(k);
            SCOPED_TRACE(decoder_testing::hex(t.bytes.data(), (int)t.bytes.size()) + " cut at " + std::to_string(k));
            if (ok) {
                EXPECT_EQ(r, 0);
                EXPECT_LE(in.length, k);
            } else {
                EXPECT_EQ(r, INSN_ENODATA);
            }
        }
    }
}

TEST_F(Decoder, BufferLimitedToFifteenBytes) {
    Bytes b(20, 0x66);
    b[14] = 0x90;   // fourteen prefixes and NOP: 15 bytes
    insn in;
    ASSERT_EQ(insn_decode(&in, b.data(), b.size(), INSN_MODE_64), 0);
    EXPECT_EQ(in.end_kaddr - in.kaddr, 15);
    EXPECT_EQ(in.length, 15);
    b[14] = 0x66;
    b[15] = 0x90;   // sixteen bytes: the NOP lies past the limit
    EXPECT_EQ(insn_decode(&in, b.data(), b.size(), INSN_MODE_64), INSN_ENODATA);
}

TEST_F(Decoder, ModesAndRipRelative) {
    const Bytes mov_rip = {0x8B, 0x05, 1, 2, 3, 4};
    insn in;
    insn_init(&in, mov_rip.data(), mov_rip.size(), 1);
    EXPECT_EQ(insn_rip_relative(&in), 1);
    insn_init(&in, mov_rip.data(), mov_rip.size(), 0);
    EXPECT_EQ(insn_rip_relative(&in), 0);
    const Bytes sib = {0x8B, 0x04, 0x25, 1, 2, 3, 4};
    insn_init(&in, sib.data(), sib.size(), 1);
    EXPECT_EQ(insn_rip_relative(&in), 0);
    const Bytes nop = {0x90};
    insn_init(&in, nop.data(), nop.size(), 1);
    EXPECT_EQ(insn_rip_relative(&in), 0);
    insn_init(&in, mov_rip.data(), 1, 1);   // ModRM cut off
    EXPECT_EQ(insn_rip_relative(&in), 0);

    // INSN_MODE_KERN decodes as 64-bit; any other value as 32-bit.
    const Bytes rex_nop = {0x48, 0x90};
    ASSERT_EQ(insn_decode(&in, rex_nop.data(), rex_nop.size(), INSN_MODE_KERN), 0);
    EXPECT_EQ(in.length, 2);
    ASSERT_EQ(insn_decode(&in, rex_nop.data(), rex_nop.size(), 7), 0);
    EXPECT_EQ(in.length, 1);   // DEC eAX
}

TEST_F(Decoder, StepsRunOnceInOrder) {
    const Bytes b = {0x66, 0x81, 0x44, 0x24, 0x08, 0x34, 0x12};
    insn in;
    insn_init(&in, b.data(), b.size(), 1);
    ASSERT_EQ(insn_get_sib(&in), 0);
    EXPECT_TRUE(in.prefixes.got && in.opcode.got && in.modrm.got && in.sib.got);
    EXPECT_FALSE(in.displacement.got);
    EXPECT_FALSE(in.immediate.got);
    const u8* after_sib = in.next_byte;
    ASSERT_EQ(insn_get_modrm(&in), 0);   // already decoded: nothing moves
    EXPECT_EQ(in.next_byte, after_sib);
    ASSERT_EQ(insn_get_length(&in), 0);
    EXPECT_EQ(in.length, 7);
    EXPECT_EQ(in.displacement.value, 8);
    EXPECT_EQ(in.immediate.value, 0x1234);
    ASSERT_EQ(insn_get_length(&in), 0);
    EXPECT_EQ(in.length, 7);

    // Values are sign-extended; a failed step leaves its field not got.
    const Bytes neg = {0x83, 0x40, 0xF0, 0x80};
    ASSERT_EQ(insn_decode(&in, neg.data(), neg.size(), INSN_MODE_64), 0);
    EXPECT_EQ(in.displacement.value, -16);
    EXPECT_EQ(in.immediate.value, -128);
    ASSERT_EQ(insn_decode(&in, neg.data(), 3, INSN_MODE_64), INSN_ENODATA);
    EXPECT_TRUE(in.displacement.got);
    EXPECT_FALSE(in.immediate.got);
    EXPECT_EQ(in.length, 0);
}

// Before the tables are installed every escape, group and map lookup
// yields 0; the one-byte table needs no installation.
TEST_F(Decoder, LookupsBeforeInstallYieldZero) {
    const insn_attr_t* esc[INAT_ESC_MAX + 1][4];
    const insn_attr_t* grp[INAT_GRP_MAX + 1][4];
    const insn_attr_t* vex[32][4];
    std::memcpy(esc, escape_table_ptrs, sizeof esc);
    std::memcpy(grp, group_table_ptrs, sizeof grp);
    std::memcpy(vex, vex_map_table_ptrs, sizeof vex);
    std::memset(escape_table_ptrs, 0, sizeof escape_table_ptrs);
    std::memset(group_table_ptrs, 0, sizeof group_table_ptrs);
    std::memset(vex_map_table_ptrs, 0, sizeof vex_map_table_ptrs);

    insn_attr_t grp1 = inat_get_opcode_attribute(0x81);
    EXPECT_NE(inat_group_id(grp1), 0u);
    EXPECT_EQ(inat_get_escape_attribute(0xA2, 0, inat_get_opcode_attribute(0x0F)), 0u);
    EXPECT_EQ(inat_get_group_attribute(0xC0, 0, grp1), grp1 & ~INAT_GRP_MASK);
    EXPECT_EQ(inat_get_avx_attribute(0x58, 1, 0), 0u);
    insn in;
    const Bytes vmmcall = {0x0F, 0x01, 0xD9};
    ASSERT_EQ(insn_decode(&in, vmmcall.data(), vmmcall.size(), INSN_MODE_64), 0);
    EXPECT_EQ(in.length, 2);   // no ModRM known yet

    inat_tables_install();
    EXPECT_NE(inat_get_escape_attribute(0xA2, 0, inat_get_opcode_attribute(0x0F)), 1u << 31);
    ASSERT_EQ(insn_decode(&in, vmmcall.data(), vmmcall.size(), INSN_MODE_64), 0);
    EXPECT_EQ(in.length, 3);
    std::memcpy(escape_table_ptrs, esc, sizeof esc);
    std::memcpy(group_table_ptrs, grp, sizeof grp);
    std::memcpy(vex_map_table_ptrs, vex, sizeof vex);
}

TEST_F(Decoder, AttributeTableFacts) {
    // Opcodes that take no REX2 prefix carry the (unconsulted) bit 23.
    for (int op = 0; op < 256; op++) {
        bool no_rex2 = (op >= 0x70 && op <= 0x7F) || (op >= 0xA0 && op <= 0xAF) || (op >= 0xE0 && op <= 0xE7);
        EXPECT_EQ((inat_get_opcode_attribute(static_cast<u8>(op)) & INAT_NO_REX2) != 0, no_rex2) << op;
    }
    // Every prefix byte has its id; 66, F3 and F2 select variants.
    const std::pair<u8, u32> ids[] = {{0x66, 1}, {0xF3, 2}, {0xF2, 3}, {0xF0, 4},  {0x2E, 5},  {0x3E, 6},
                                      {0x26, 7}, {0x64, 8}, {0x65, 9}, {0x36, 10}, {0x67, 11}, {0x40, 12},
                                      {0x4F, 12}, {0xC5, 13}, {0xC4, 14}, {0x62, 15}, {0xD5, 16}};
    for (auto [byte, id] : ids) {
        EXPECT_EQ(inat_prefix_id(inat_get_opcode_attribute(byte)), id) << int(byte);
        EXPECT_EQ(inat_get_last_prefix_id(byte), id <= 3 ? id : 0u) << int(byte);
    }
    // Out-of-range map or pp: no attribute.
    EXPECT_EQ(inat_get_avx_attribute(0x58, 32, 0), 0u);
    EXPECT_EQ(inat_get_avx_attribute(0x58, 1, 4), 0u);
}

}  // namespace
