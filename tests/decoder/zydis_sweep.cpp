#include "zydis_sweep.h"

#include <Zydis/Zydis.h>

#include <cstdio>
#include <cstring>

#include "confidential/insn.h"
#include "objdump_oracle.h"

namespace decoder_testing {

std::string hex(const uint8_t* bytes, int n) {
    std::string s;
    char buf[4];
    for (int i = 0; i < n; i++) {
        std::snprintf(buf, sizeof buf, "%02x", bytes[i]);
        if (i) s += ' ';
        s += buf;
    }
    return s;
}

std::string describe(const Layout& l) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "len %d modrm %d sib %d disp %d imm %d+%d", l.length, l.modrm, l.sib, l.disp,
                  l.imm0, l.imm1);
    return buf;
}

bool ours(const uint8_t* bytes, int n, bool x86_64, Layout* out, int* status) {
    insn in;
    int r = insn_decode(&in, bytes, static_cast<size_t>(n), x86_64 ? INSN_MODE_64 : INSN_MODE_32);
    if (status) *status = r;
    if (r) return false;
    Layout l;
    l.length = in.length;
    l.modrm = in.modrm.nbytes != 0;
    l.sib = in.sib.nbytes != 0;
    l.disp = in.displacement.nbytes;
    if (in.attr & INAT_MOFFSET) {
        l.disp += in.immediate.nbytes + in.immediate2.nbytes;
    } else if (!(in.attr & INAT_SCNDIMM) && inat_immediate_kind(in.attr) != INAT_IMM_PTR) {
        // A 64-bit immediate is read as two halves.
        l.imm0 = in.immediate.nbytes + in.immediate2.nbytes;
    } else {
        l.imm0 = in.immediate.nbytes;
        l.imm1 = in.immediate2.nbytes;
    }
    *out = l;
    return true;
}

namespace {

struct ZydisDecoders {
    ZydisDecoder d64, d32;
    ZydisDecoders() {
        ZydisDecoderInit(&d64, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
        ZydisDecoderInit(&d32, ZYDIS_MACHINE_MODE_LEGACY_32, ZYDIS_STACK_WIDTH_32);
    }
};

const ZydisDecoders& decoders() {
    static ZydisDecoders d;
    return d;
}

}  // namespace

bool zydis(const uint8_t* bytes, int n, bool x86_64, Layout* out, std::string* mnemonic, bool* knc) {
    ZydisDecodedInstruction in;
    const ZydisDecoder* d = x86_64 ? &decoders().d64 : &decoders().d32;
    if (!ZYAN_SUCCESS(ZydisDecoderDecodeInstruction(d, nullptr, bytes, static_cast<ZyanUSize>(n), &in)))
        return false;
    Layout l;
    l.length = in.length;
    l.modrm = in.attributes & ZYDIS_ATTRIB_HAS_MODRM;
    l.sib = in.attributes & ZYDIS_ATTRIB_HAS_SIB;
    l.disp = in.raw.disp.size / 8;
    l.imm0 = in.raw.imm[0].size / 8;
    l.imm1 = in.raw.imm[1].size / 8;
    // 3DNow! names the operation with a byte in the immediate's place; the
    // opcode map records it as an immediate.
    if (in.meta.isa_ext == ZYDIS_ISA_EXT_AMD3DNOW && in.opcode_map == ZYDIS_OPCODE_MAP_0F0F) l.imm0 = 1;
    if (mnemonic) *mnemonic = std::string(ZydisMnemonicGetString(in.mnemonic)) + "/" + ZydisISAExtGetString(in.meta.isa_ext);
    if (knc)
        *knc = in.meta.isa_ext == ZYDIS_ISA_EXT_KNC || in.meta.isa_ext == ZYDIS_ISA_EXT_KNCE ||
               in.meta.isa_ext == ZYDIS_ISA_EXT_KNCV;
    *out = l;
    return true;
}

namespace {

// Whether our tables make the opcode a ModRM-extended group.
bool ours_sees_group(const uint8_t* bytes, int n, bool x86_64) {
    insn in;
    insn_init(&in, bytes, static_cast<size_t>(n), x86_64);
    return insn_get_opcode(&in) == 0 && inat_group_id(in.attr) != 0;
}

bool is_legacy_prefix(uint8_t b) {
    switch (b) {
    case 0x66: case 0x67: case 0xF0: case 0xF2: case 0xF3:
    case 0x26: case 0x2E: case 0x36: case 0x3E: case 0x64: case 0x65:
        return true;
    default:
        return false;
    }
}

bool is_rex(uint8_t b, bool x86_64) { return x86_64 && (b & 0xF0) == 0x40; }

}  // namespace

const char* deliberate_difference(const uint8_t* bytes, int n, bool x86_64) {
    // UD2 followed by "xen" or "kvm" is one prefix to the decoder.
    if (n >= 5 && bytes[0] == 0x0F && bytes[1] == 0x0B &&
        (!std::memcmp(bytes + 2, "xen", 3) || !std::memcmp(bytes + 2, "kvm", 3)))
        return "emulation prefix";

    int i = 0, distinct = 0;
    uint8_t seen[16] = {};
    bool rex_then_legacy = false, rex = false;
    uint8_t last_legacy = 0, last_rep = 0;
    bool has66 = false;
    while (i < n && (is_legacy_prefix(bytes[i]) || is_rex(bytes[i], x86_64))) {
        uint8_t b = bytes[i];
        if (is_rex(b, x86_64)) {
            rex = true;
        } else {
            if (rex) rex_then_legacy = true;
            bool dup = false;
            for (int k = 0; k < distinct; k++) dup |= seen[k] == b;
            if (!dup) seen[distinct++] = b;
            last_legacy = b;
            if (b == 0xF2 || b == 0xF3) last_rep = b;
            has66 |= b == 0x66;
        }
        i++;
    }
    // Only a REX byte right before the opcode counts; the decoder takes the
    // first one it meets after the legacy prefixes.
    if (rex_then_legacy) return "REX before a legacy prefix";
    if (i >= 2 && is_rex(bytes[i - 1], x86_64) && is_rex(bytes[i - 2], x86_64)) return "REX before a legacy prefix";
    // The decoder keeps four distinct legacy prefixes; a fifth is the opcode.
    if (distinct > 4) return "more than four prefixes";
    if (i >= n) return nullptr;

    const uint8_t* op = bytes + i;
    int left = n - i;
    // 8F with a map number of 8 or more in the next byte is an XOP prefix,
    // which the decoder does not know (it decodes POP Ev).
    if (op[0] == 0x8F && left > 1 && (op[1] & 0x1F) >= 8) return "XOP prefix";
    // The decoder picks a table variant by the last legacy prefix alone; the
    // hardware takes the last F2/F3 anywhere among the prefixes, else a 66.
    uint8_t hw_variant = last_rep ? last_rep : has66 ? 0x66 : 0;
    uint8_t our_variant = (last_legacy == 0x66 || last_legacy == 0xF2 || last_legacy == 0xF3) ? last_legacy : 0;
    if (hw_variant != our_variant) return "variant prefix not last";
    if (op[0] == 0x0F && left > 2) {
        // MOV to/from control and debug registers ignore the mod field.
        if (op[1] >= 0x20 && op[1] <= 0x23 && (op[2] >> 6) != 3) return "MOV CR/DR with mod != 3";
        // SSE4a immediate forms share their slots with EVEX conversions.
        if (op[1] == 0x78 && (our_variant == 0x66 || our_variant == 0xF2)) return "SSE4a EXTRQ/INSERTQ imm";
    }
    return nullptr;
}

const char* objdump_departure(const uint8_t* bytes, int n, bool x86_64) {
    int i = 0;
    while (i < n && (is_legacy_prefix(bytes[i]) || is_rex(bytes[i], x86_64))) i++;
    const uint8_t* op = bytes + i;
    int left = n - i;
    if (left < 1) return nullptr;
    // The hardware runs FWAIT on its own; objdump shows it as part of the
    // x87 instruction after it.
    if (op[0] == 0x9B) return "FWAIT joined to the next instruction";
    // MOV to and from the 386/486 test registers; later processors (and
    // the manuals) leave 0F 24 and 0F 26 undefined.
    if (op[0] == 0x0F && left > 1 && (op[1] == 0x24 || op[1] == 0x26)) return "test-register moves";
    if (left < 2 || !(x86_64 || (op[1] & 0xC0) == 0xC0)) return nullptr;
    int map, pp, opcode, modrm;
    bool evex = false;
    if (op[0] == 0xC5 && left > 3) {
        map = 1, pp = op[1] & 3, opcode = op[2], modrm = op[3];
    } else if (op[0] == 0xC4 && left > 4) {
        map = op[1] & 0x1F, pp = op[2] & 3, opcode = op[3], modrm = op[4];
    } else if (op[0] == 0x62 && left > 5) {
        map = op[1] & 7, pp = op[2] & 3, opcode = op[4], modrm = op[5], evex = true;
    } else {
        return nullptr;
    }
    // VLDMXCSR and VSTMXCSR take no mandatory prefix; objdump accepts F3.
    int reg = (modrm >> 3) & 7;
    if (!evex && map == 1 && opcode == 0xAE && pp == 2 && (modrm >> 6) != 3 && (reg == 2 || reg == 3))
        return "VLDMXCSR/VSTMXCSR with F3";
    // VRSQRT14PS/PD, VDBPSADBW, VPSHLDW and VPSHRDW need pp = 66; objdump
    // accepts any pp.
    bool needs66 = (map == 2 && opcode == 0x4E) || (map == 3 && (opcode == 0x42 || opcode == 0x70 || opcode == 0x72));
    if (evex && pp != 1 && needs66) return "EVEX without its mandatory 66";
    return nullptr;
}

namespace {

struct Runner {
    bool x86_64;
    unsigned truncation_stride;
    bool use_objdump;
    bool full;
    SweepResult* result;
    std::vector<Encoding> for_objdump;   // Zydis refused them
    bool objdump_head = true;            // the current head's encodings may go to objdump

    // Every cut inside the instruction runs out of bytes.
    void check_truncation(const uint8_t* bytes, int length) {
        for (int k = 0; k < length; k++) {
            std::vector<uint8_t> cut(bytes, bytes + k);   // exact size: ASan sees any over-read
            Layout o;
            int status = 0;
            ours(cut.data(), k, x86_64, &o, &status);
            if (status == INSN_ENODATA) continue;
            result->mismatch_count++;
            if (result->mismatches.size() < 64)
                result->mismatches.push_back(std::string(x86_64 ? "64: " : "32: ") + hex(bytes, length) + " cut at " +
                                             std::to_string(k) + " gives " + std::to_string(status));
        }
    }

    void note_mismatch(const std::string& m) {
        result->mismatch_count++;
        if (result->mismatches.size() < 64) result->mismatches.push_back(std::string(x86_64 ? "64: " : "32: ") + m);
    }

    // Where Zydis refuses, objdump is asked about a register and a memory
    // form (r/m 0, no SIB) of the heads the sweep marks: the full sweep asks
    // with every reg field, the quick one with reg 0, or with every reg field
    // where our tables see a group.
    bool worth_asking_objdump(const uint8_t* bytes, int n, int explicit_len) {
        if (!use_objdump || !objdump_head) return false;
        uint8_t modrm = bytes[explicit_len - 1];
        if ((modrm & 7) != 0 || ((modrm >> 6) != 0 && (modrm >> 6) != 3)) return false;
        return full || (modrm & 0x38) == 0 || ours_sees_group(bytes, n, x86_64);
    }

    // explicit_len: the bytes up to the ModRM (and SIB) byte; the rest are
    // displacement or immediate bytes whose values do not matter.
    void run(const uint8_t* bytes, int n, int explicit_len, bool has_sib) {
        result->encodings++;
        Layout z;
        std::string mnemonic;
        bool knc = false;
        if (!zydis(bytes, n, x86_64, &z, &mnemonic, &knc)) {
            if (!has_sib && worth_asking_objdump(bytes, n, explicit_len)) {
                Encoding e;
                e.fill(0x66);
                std::memcpy(e.data(), bytes, explicit_len);
                for_objdump.push_back(e);
                // Batches bound the memory objdump's output takes.
                if (for_objdump.size() >= (1u << 18)) ask_objdump();
            }
            return;
        }
        result->compared++;
        Layout o;
        int status = 0;
        bool ok = ours(bytes, n, x86_64, &o, &status);
        if (ok && o == z) {
            result->agreed++;
            if (truncation_stride && result->agreed % truncation_stride == 0) check_truncation(bytes, o.length);
            return;
        }
        // The first Xeon Phi generation reused VEX space for its own
        // instructions; the opcode map follows the current processors.
        if (knc) {
            result->filtered["Knights Corner encodings"]++;
            return;
        }
        if (const char* why = deliberate_difference(bytes, n, x86_64)) {
            result->filtered[why]++;
            return;
        }
        note_mismatch(hex(bytes, z.length) + "  zydis " + mnemonic + " " + describe(z) + "  ours " +
                      (ok ? describe(o) : "error " + std::to_string(status)));
    }

    // The encodings Zydis refused, against objdump: where objdump decodes
    // one, ours must give the same length.
    void ask_objdump() {
        if (for_objdump.empty()) return;
        std::vector<ObjdumpAnswer> answers;
        std::string error;
        if (!objdump_decode(for_objdump, x86_64, &answers, &error)) {
            note_mismatch("objdump: " + error);
            return;
        }
        for (size_t i = 0; i < for_objdump.size(); i++) {
            const Encoding& e = for_objdump[i];
            const ObjdumpAnswer& a = answers[i];
            result->objdump_asked++;
            if (!a.length) continue;
            result->objdump_decoded++;
            Layout o;
            int status = 0;
            bool ok = ours(e.data(), static_cast<int>(e.size()), x86_64, &o, &status);
            if (ok && o.length == a.length) {
                result->objdump_agreed++;
                continue;
            }
            if (const char* why = deliberate_difference(e.data(), static_cast<int>(e.size()), x86_64)) {
                result->filtered[why]++;
                continue;
            }
            if (const char* why = objdump_departure(e.data(), static_cast<int>(e.size()), x86_64)) {
                result->filtered[std::string("objdump: ") + why]++;
                continue;
            }
            note_mismatch(hex(e.data(), a.length) + "  objdump \"" + a.text + "\" len " + std::to_string(a.length) +
                          "  ours " + (ok ? describe(o) : "error " + std::to_string(status)));
        }
        for_objdump.clear();
    }
};

// ModRM values: all, or per class (mod x reg x r/m in {0, 4, 5}).
std::vector<uint8_t> modrm_values(bool full) {
    std::vector<uint8_t> v;
    for (int m = 0; m < 256; m++) {
        int rm = m & 7;
        if (full || rm == 0 || rm == 4 || rm == 5) v.push_back(static_cast<uint8_t>(m));
    }
    return v;
}

// SIB values when one follows: index none with base 5 and with another base.
const uint8_t sib_values[] = {0x25, 0x20, 0x05};

constexpr int kBuf = 15;

void emit(Runner& r, const std::vector<uint8_t>& head, uint8_t modrm, bool addr16) {
    uint8_t buf[kBuf + 8];
    int n = static_cast<int>(head.size());
    if (n + 1 > kBuf) return;
    std::memcpy(buf, head.data(), head.size());
    buf[n] = modrm;
    bool sib = !addr16 && (modrm >> 6) != 3 && (modrm & 7) == 4;
    // The rest of the bytes: displacement and immediates, their values do
    // not matter (zero is no prefix, escape or opcode-selecting byte).
    if (!sib) {
        std::memset(buf + n + 1, 0, sizeof buf - n - 1);
        r.run(buf, kBuf, n + 1, false);
        return;
    }
    for (uint8_t s : sib_values) {
        std::memset(buf + n + 1, 0, sizeof buf - n - 1);
        if (n + 2 > kBuf) return;
        buf[n + 1] = s;
        r.run(buf, kBuf, n + 2, true);
    }
}

std::vector<std::vector<uint8_t>> legacy_prefix_sets(bool x86_64) {
    std::vector<std::vector<uint8_t>> sets = {
        {},           {0x66},       {0x67},       {0xF2},       {0xF3},       {0xF0},
        {0x2E},       {0x66, 0x67}, {0x66, 0xF2}, {0xF2, 0x66}, {0x66, 0xF3}, {0xF3, 0x66},
        {0xF2, 0xF3}, {0xF3, 0xF2}, {0x66, 0x66}, {0x67, 0xF3}, {0x64, 0x66, 0x67, 0xF2},
        {0x0F, 0x0B, 'k', 'v', 'm'}, {0x66, 0x67, 0xF2, 0x2E, 0x3E},
    };
    if (x86_64) {
        for (auto rex : {0x40, 0x48, 0x41})
            sets.push_back({static_cast<uint8_t>(rex)});
        sets.push_back({0x66, 0x48});
        sets.push_back({0xF3, 0x48});
        sets.push_back({0xF2, 0x48});
        sets.push_back({0x67, 0x48});
        sets.push_back({0x66, 0x41});
        sets.push_back({0x48, 0x66});
        sets.push_back({0x41, 0x48});
    }
    return sets;
}

void sweep_legacy(Runner& r, const SweepOptions& o) {
    auto modrms = modrm_values(o.full);
    const std::vector<std::vector<uint8_t>> escapes = {{}, {0x0F}, {0x0F, 0x38}, {0x0F, 0x3A}};
    for (const auto& prefixes : legacy_prefix_sets(o.x86_64)) {
        bool addr16 = false;
        for (uint8_t p : prefixes) addr16 ^= (!o.x86_64 && p == 0x67);
        // The address-size prefix changes only the addressing, which the
        // comparison with Zydis covers: objdump is not asked again.
        r.objdump_head = true;
        for (uint8_t p : prefixes) r.objdump_head &= p != 0x67;
        for (const auto& esc : escapes) {
            for (int op = 0; op < 256; op++) {
                uint8_t b = static_cast<uint8_t>(op);
                if (esc.empty()) {
                    // Prefix bytes are swept as prefix sets; VEX, EVEX and
                    // REX2 leads in 64-bit mode have their own sweeps.
                    if (is_legacy_prefix(b) || is_rex(b, o.x86_64) || b == 0x0F) continue;
                    if (o.x86_64 && (b == 0xC4 || b == 0xC5 || b == 0x62 || b == 0xD5)) continue;
                }
                std::vector<uint8_t> head = prefixes;
                head.insert(head.end(), esc.begin(), esc.end());
                head.push_back(b);
                for (uint8_t m : modrms) emit(r, head, m, addr16);
            }
        }
    }
}

// VEX/EVEX sweeps: the register-extension and vvvv fields are set to their
// "unused" values (all ones inverted), which every instruction accepts.
void sweep_vex(Runner& r, SweepKind kind, const SweepOptions& o) {
    auto modrms = modrm_values(o.full);
    const std::vector<std::vector<uint8_t>> prefix_sets = {{}, {0x67}};
    int maps = kind == SweepKind::Vex2 ? 1 : kind == SweepKind::Vex3 ? (o.full ? 32 : 8) : 8;
    for (const auto& prefixes : prefix_sets) {
        bool addr16 = !o.x86_64 && !prefixes.empty();
        for (int map = 0; map < maps; map++)
            for (int pp = 0; pp < 4; pp++)
                for (int w = 0; w < (kind == SweepKind::Vex2 ? 1 : 2); w++)
                    for (int ll = 0; ll < (kind == SweepKind::Evex ? 4 : 2); ll++) {
                        if (kind == SweepKind::Evex && !o.full && (ll & 1)) continue;
                        for (int bbit = 0; bbit < (kind == SweepKind::Evex && o.full ? 2 : 1); bbit++) {
                            // objdump is asked about maps 0-7 (the manuals
                            // use none above 7), without the address-size
                            // prefix (it changes only the addressing) and
                            // without EVEX.b (it changes no length).
                            r.objdump_head = prefixes.empty() && map < 8 && bbit == 0;
                            std::vector<uint8_t> head = prefixes;
                            if (kind == SweepKind::Vex2) {
                                head.push_back(0xC5);
                                head.push_back(static_cast<uint8_t>(0xF8 | (ll << 2) | pp));
                            } else if (kind == SweepKind::Vex3) {
                                head.push_back(0xC4);
                                head.push_back(static_cast<uint8_t>(0xE0 | map));
                                head.push_back(static_cast<uint8_t>((w << 7) | 0x78 | (ll << 2) | pp));
                            } else {
                                head.push_back(0x62);
                                head.push_back(static_cast<uint8_t>(0xF0 | map));
                                head.push_back(static_cast<uint8_t>((w << 7) | 0x7C | pp));
                                head.push_back(static_cast<uint8_t>((ll << 5) | (bbit << 4) | 0x08 | 1));
                            }
                            for (int op = 0; op < 256; op++) {
                                std::vector<uint8_t> h = head;
                                h.push_back(static_cast<uint8_t>(op));
                                for (uint8_t m : modrms) emit(r, h, m, addr16);
                            }
                        }
                    }
    }
}

}  // namespace

SweepResult sweep(SweepKind kind, const SweepOptions& options) {
    SweepResult result;
    Runner r{options.x86_64, options.truncation_stride, options.objdump, options.full, &result, {}};
    if (kind == SweepKind::Legacy) sweep_legacy(r, options);
    else sweep_vex(r, kind, options);
    r.ask_objdump();
    return result;
}

}  // namespace decoder_testing
