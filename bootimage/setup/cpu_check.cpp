// Whether the processor can run a 64-bit kernel: long mode and the features
// the kernel requires, after the vendor fix-ups that switch hidden features
// on.
#include "setup/console.h"
#include "setup/setup.h"

setup_cpu_record setup_cpu;
// Twelve vendor bytes from CPUID leaf 0 and a terminating NUL.
char setup_cpu_vendor[13];
bool setup_cpuflags_loaded;
u32 setup_missing_features[SETUP_NCAPINTS];

namespace {

constexpr u32 CR0_EM = 1u << 2;
constexpr u32 CR0_TS = 1u << 3;
constexpr u32 FEATURE_FPU = 0;
constexpr u32 FEATURE_CX8 = 8;
constexpr u32 FEATURE_LM = 32 + 29;
constexpr u32 FEATURE_SME_COHERENT_BIT = 260;  // CPUID 0x8000001F EBX bit 31

constexpr u32 REQUIRED_WORD0 = 0x07008161;  // fpu msr pae cx8 cmov fxsr sse sse2
constexpr u32 REQUIRED_WORD1 = 0x20000000;  // lm
constexpr u32 AMD_SSE_BITS = (1u << 25) | (1u << 26);

constexpr u32 MSR_AMD_HWCR = 0xC0010015;
constexpr u64 AMD_HWCR_SSE_DISABLE = 1u << 15;
constexpr u32 MSR_CENTAUR_FCR = 0x1107;
constexpr u64 CENTAUR_FCR_ENABLE_CX8 = 0x82;
constexpr u32 MSR_TRANSMETA_CPUID_MASK = 0x80860004;

// {word, bit, name}, in increasing order, ending with {21, 31, ""}.
constexpr char feature_names[] =
    "\x00\x00" "fpu\0"
    "\x00\x05" "msr\0"
    "\x00\x06" "pae\0"
    "\x00\x08" "cx8\0"
    "\x00\x0f" "cmov\0"
    "\x00\x18" "fxsr\0"
    "\x00\x19" "sse\0"
    "\x00\x1a" "sse2\0"
    "\x01\x1d" "lm\0"
    "\x03\x14" "nopl\0"
    "\x15\x1f" "";

// A feature number is word * 32 + bit: 61 (lm) is word 1, bit 29, the bit set in REQUIRED_WORD1.
void set_feature(u32 n) { setup_cpu.words[n / 32] |= 1u << (n % 32); }
bool has_feature(u32 n) { return setup_cpu.words[n / 32] & (1u << (n % 32)); }

u32 required_word(int i) { return i == 0 ? REQUIRED_WORD0 : i == 1 ? REQUIRED_WORD1 : 0; }

// Whether writing EFLAGS with the bit inverted sticks.
bool flag_toggles(u32 bit) {
    // A processor without the flag keeps the bit fixed, so the value read back does not change.
    // The original flags are restored before the answer is given.
    u32 f0 = pc::read_eflags();
    pc::write_eflags(f0 ^ bit);
    u32 f1 = pc::read_eflags();
    pc::write_eflags(f0);
    return (f0 ^ f1) & bit;
}

bool fpu_present() {
    u32 cr0 = pc::read_cr0();
    // With either bit set, FPU instructions may trap instead of running.
    if (cr0 & (CR0_EM | CR0_TS)) pc::write_cr0(cr0 & ~(CR0_EM | CR0_TS));
    pc::fpu_init();
    // The presets survive if no FPU answers the stores. After initialisation a real one reports
    // status 0 and control 0x037F, which masks to 0x003F.
    u16 status = 0xFFFF, control = 0xFFFF;
    pc::fpu_store_status(&status);
    pc::fpu_store_control(&control);
    return status == 0 && (control & 0x103F) == 0x003F;
}

// Fills setup_cpu from CPUID. Without CPUID only the FPU bit is recorded, and the level stays as
// the caller set it.
void gather_cpuflags() {
    if (fpu_present()) set_feature(FEATURE_FPU);
    if (!flag_toggles(X86_EFLAGS_ID)) return;
    cpuid_answer r = pc::cpuid(0, 0);
    u32 max_basic = r.eax;
    // Leaf 0 spells the vendor in the order EBX, EDX, ECX.
    setup_memcpy(setup_cpu_vendor + 0, &r.ebx, 4);
    setup_memcpy(setup_cpu_vendor + 4, &r.edx, 4);
    setup_memcpy(setup_cpu_vendor + 8, &r.ecx, 4);
    setup_cpu_vendor[12] = 0;
    if (max_basic >= 1 && max_basic <= 0xFFFF) {
        r = pc::cpuid(1, 0);
        setup_cpu.words[4] = r.ecx;
        setup_cpu.words[0] = r.edx;
        // The extended family is not added, so later families that use it all read as 15.
        setup_cpu.family = setup_cpu.level = int((r.eax >> 8) & 0xF);
        setup_cpu.model = int((r.eax >> 4) & 0xF);
        // The extended model supplies the high digit: EAX 0x906EA gives family 6 and model 0xE +
        // 0x90 = 0x9E.
        if (setup_cpu.family >= 6) setup_cpu.model += int(((r.eax >> 16) & 0xF) << 4);
    }
    if (max_basic >= 7) setup_cpu.words[16] = pc::cpuid(7, 0).ecx;
    u32 max_ext = pc::cpuid(0x80000000, 0).eax;
    // A processor without extended leaves may answer with unrelated data, so the maximum must lie
    // in the extended range before it is believed.
    if (max_ext >= 0x80000001 && max_ext <= 0x8000FFFF) {
        r = pc::cpuid(0x80000001, 0);
        setup_cpu.words[6] = r.ecx;
        setup_cpu.words[1] = r.edx;
    }
    if (max_ext >= 0x8000001F && (pc::cpuid(0x8000001F, 0).ebx & (1u << 31))) set_feature(FEATURE_SME_COHERENT_BIT);
}

// Records the missing bits of each word and returns a mask with one bit per deficient word: 1
// means only word 0 falls short, 2 only word 1.
u32 check_cpuflags() {
    u32 err = 0;
    for (int i = 0; i < SETUP_NCAPINTS; i++) {
        setup_missing_features[i] = required_word(i) & ~setup_cpu.words[i];
        if (setup_missing_features[i]) err |= 1u << i;
    }
    return err;
}

bool vendor_is(const char* name) { return setup_strcmp(setup_cpu_vendor, name) == 0; }

// "x86-64" for 64, else "i%d86" with 15 printed as 6.
const char* level_name(int level, char* buf) {
    if (level == 64) return "x86-64";
    // The family has four bits and 15 prints as 6, so the longest such text is "i1486", which just
    // fills the caller's six bytes with its NUL.
    setup_sprintf(buf, "i%d86", level == 15 ? 6 : level);
    return buf;
}

// Steps through the name table in parallel with the word and bit counters, which works only while
// the table stays sorted. A missing bit without a name prints as numbers, such as "1:11".
void show_missing(const u32* missing) {
    const char* entry = feature_names;
    for (int w = 0; w < SETUP_NCAPINTS; w++) {
        for (int b = 0; b < 32; b++) {
            int ew = u8(entry[0]), eb = u8(entry[1]);
            if (ew < w || (ew == w && eb < b)) {
                entry += 2;
                // Passes the name and its NUL; the two key bytes were passed just before.
                entry += setup_strnlen(entry, 32) + 1;
                ew = u8(entry[0]);
                eb = u8(entry[1]);
            }
            if (missing[w] & (1u << b)) {
                if (ew == w && eb == b && entry[2])
                    setup_printf("%s ", entry + 2);
                else
                    setup_printf("%d:%d ", w, b);
            }
        }
    }
}

}  // namespace

void setup_get_cpuflags() {
    if (setup_cpuflags_loaded) return;
    setup_cpuflags_loaded = true;
    gather_cpuflags();
}

int setup_check_cpu(int* level_out, int* required_out, u32** missing_out) {
    setup_memset(setup_cpu.words, 0, sizeof setup_cpu.words);
    // The AC flag arrived with the 486. This level is provisional: CPUID leaf 1 replaces it with
    // the family.
    setup_cpu.level = flag_toggles(X86_EFLAGS_AC) ? 4 : 3;
    setup_get_cpuflags();
    u32 err = check_cpuflags();

    // The fix-ups can only restore word 0 features, so they are tried only when no other word
    // lacks anything.
    if (err == 1) {
        if (vendor_is("AuthenticAMD") && !(setup_missing_features[0] & ~AMD_SSE_BITS)) {
            pc::wrmsr(MSR_AMD_HWCR, pc::rdmsr(MSR_AMD_HWCR) & ~AMD_HWCR_SSE_DISABLE);
            // Called directly, since setup_get_cpuflags returns at once after its first run. CPUID
            // must be read again to show the SSE bits just enabled.
            gather_cpuflags();
            err = check_cpuflags();
        } else if (vendor_is("CentaurHauls") && !(setup_missing_features[0] & ~(1u << FEATURE_CX8)) &&
                   setup_cpu.model >= 6) {
            pc::wrmsr(MSR_CENTAUR_FCR, pc::rdmsr(MSR_CENTAUR_FCR) | CENTAUR_FCR_ENABLE_CX8);
            set_feature(FEATURE_CX8);
            err = check_cpuflags();
        } else if (vendor_is("GenuineTMx86")) {
            u64 saved = pc::rdmsr(MSR_TRANSMETA_CPUID_MASK);
            // Opens the mask over the feature bits just long enough to read them, then puts the
            // old mask back. The recorded word keeps what was revealed.
            pc::wrmsr(MSR_TRANSMETA_CPUID_MASK, (saved & 0xFFFFFFFF00000000ull) | 0xFFFFFFFFu);
            setup_cpu.words[0] = pc::cpuid(1, 0).edx;
            pc::wrmsr(MSR_TRANSMETA_CPUID_MASK, saved);
            err = check_cpuflags();
        }
    }
    // After the fix-ups: gathering the words again sets the level back to
    // the family.
    if (has_feature(FEATURE_LM)) setup_cpu.level = 64;
    // A null pointer tells the caller that no feature is missing.
    if (missing_out) *missing_out = err ? setup_missing_features : nullptr;
    if (level_out) *level_out = setup_cpu.level;
    if (required_out) *required_out = SETUP_REQUIRED_LEVEL;
    return (setup_cpu.level < SETUP_REQUIRED_LEVEL || err) ? -1 : 0;
}

int setup_validate_cpu() {
    int level, required;
    u32* missing;
    setup_check_cpu(&level, &required, &missing);
    char name[6];
    // The level is judged first, so a processor that is too old gets this message rather than a
    // feature list.
    if (level < required) {
        // Two calls, because both level names may be built in the same buffer.
        setup_printf("This kernel requires an %s CPU, ", level_name(required, name));
        setup_printf("but only detected an %s CPU.\n", level_name(level, name));
        return -1;
    }
    if (missing) {
        setup_puts("This kernel requires the following features not present on the CPU:\n");
        show_missing(missing);
        setup_putchar('\n');
        return -1;
    }
    return 0;
}
