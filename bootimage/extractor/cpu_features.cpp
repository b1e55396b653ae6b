/*
 * Collects the processor's feature bits into one global record, using CPUID where the processor
 * has it. has_cpu_feature is the usual way in: it triggers the probe, which does its work once,
 * and then tests a single bit. The probe goes from the x87 test to the CPUID test, then to the
 * basic and the extended leaves, reading a leaf only after the reported maximum admits it.
 */
#include "extractor/cpu_features.h"

#include "extractor/hw.h"

cpu_feature_record boot_cpu_features;
u32 boot_cpu_vendor[3];
u8 cpu_features_probed;

namespace {

constexpr u64 EFLAGS_ID = 0x200000;

// Sources of the feature words.
constexpr u32 WORD_LEAF1_EDX = 0;
constexpr u32 WORD_EXT1_EDX = 1;
constexpr u32 WORD_LEAF1_ECX = 4;
constexpr u32 WORD_EXT1_ECX = 6;
constexpr u32 WORD_LEAF7_ECX = 16;

constexpr u32 LEAF_EXT_BASE = 0x80000000;
constexpr u32 LEAF_EXT_FEATURES = 0x80000001;
constexpr u32 LEAF_EXT_LIMIT = 0x8000FFFF;
constexpr u32 LEAF_ENCRYPTION = 0x8000001F;

// Feature 260, for example, is bit 4 of word 8.
void set_feature(u32 bit) { boot_cpu_features.words[bit / 32] |= 1u << (bit % 32); }

// An x87 unit answers FNINIT with a clear status word and the default
// control word; without one the preset locations keep 0xFFFF.
bool fpu_present() {
    u64 cr0 = hw::read_cr0();
    // With EM or TS set, the x87 instructions below would fault instead of answering. Both bits
    // stay clear afterwards.
    if (cr0 & (hw::CR0_EM | hw::CR0_TS)) {
        cr0 &= ~(hw::CR0_EM | hw::CR0_TS);
        hw::write_cr0(cr0);
    }
    u16 status = 0xFFFF, control = 0xFFFF;
    hw::fpu_init();
    hw::fpu_store_status(&status);
    hw::fpu_store_control(&control);
    // After FNINIT the control word is 0x037F, and masking it with 0x103F leaves 0x003F. An
    // untouched 0xFFFF would leave 0x103F and fail.
    return status == 0 && (control & 0x103F) == 0x003F;
}

}  // namespace

void cpuid_query(u32 leaf, u32 subleaf, u32* eax, u32* ebx, u32* ecx, u32* edx) {
    hw::cpuid_regs r = hw::cpuid(leaf, subleaf);
    *eax = r.eax;
    *ebx = r.ebx;
    *ecx = r.ecx;
    *edx = r.edx;
}

// Writes the flipped bits, reads back what stuck and restores the old flags before judging. With
// several bits in mask, one that flips is enough for true.
bool eflags_can_toggle(u64 mask) {
    u64 before = hw::read_flags();
    hw::write_flags(before ^ mask);
    u64 after = hw::read_flags();
    hw::write_flags(before);
    return ((before ^ after) & mask) != 0;
}

void cpu_features_probe() {
    if (cpu_features_probed) return;
    // Set first: a probe whose answers are all zero is not repeated.
    cpu_features_probed = 1;

    if (fpu_present()) set_feature(CPU_FEATURE_FPU);

    // Executing CPUID without this check would fault on a processor that lacks it. The record then
    // holds at most the FPU bit.
    if (!eflags_can_toggle(EFLAGS_ID)) return;   // no CPUID instruction

    hw::cpuid_regs r = hw::cpuid(0, 0);
    u32 max = r.eax;
    boot_cpu_vendor[0] = r.ebx;
    boot_cpu_vendor[1] = r.edx;
    boot_cpu_vendor[2] = r.ecx;

    if (max >= 1 && max <= 0xFFFF) {
        r = hw::cpuid(1, 0);
        boot_cpu_features.words[WORD_LEAF1_EDX] = r.edx;   // the processor's own FPU bit replaces the probe's
        boot_cpu_features.words[WORD_LEAF1_ECX] = r.ecx;
        s32 family = static_cast<s32>((r.eax >> 8) & 0xF);
        boot_cpu_features.level = family;
        boot_cpu_features.family = family;
        // An EAX of 0x000906EA gives family 6, and model 0xE plus 0x9 shifted up by four, which is
        // 0x9E.
        s32 model = static_cast<s32>((r.eax >> 4) & 0xF);
        if (family >= 6) model += static_cast<s32>(((r.eax >> 16) & 0xF) << 4);
        boot_cpu_features.model = model;
    }

    if (max >= 7) boot_cpu_features.words[WORD_LEAF7_ECX] = hw::cpuid(7, 0).ecx;

    u32 ext_max = hw::cpuid(LEAF_EXT_BASE, 0).eax;
    // A processor without extended leaves may answer the query with an unrelated value, so a
    // maximum outside this range is ignored.
    if (ext_max >= LEAF_EXT_FEATURES && ext_max <= LEAF_EXT_LIMIT) {
        r = hw::cpuid(LEAF_EXT_FEATURES, 0);
        boot_cpu_features.words[WORD_EXT1_EDX] = r.edx;
        boot_cpu_features.words[WORD_EXT1_ECX] = r.ecx;
    }
    if (ext_max >= LEAF_ENCRYPTION && (hw::cpuid(LEAF_ENCRYPTION, 0).ebx & (1u << 31)))
        set_feature(CPU_FEATURE_COHERENT_PVALIDATE);
}

bool has_cpu_feature(u32 bit) {
    cpu_features_probe();
    // Keeps the index inside the 22 words; 703 is the last bit of word 21.
    if (bit >= CPU_FEATURE_BITS) return false;
    return (boot_cpu_features.words[bit / 32] >> (bit % 32)) & 1;
}
