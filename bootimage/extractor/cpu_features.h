// The boot processor's features, probed once on first demand and tested by
// number: feature n is bit (n mod 32) of word n / 32.
#pragma once
#include <tavik/types.h>

constexpr u32 CPU_FEATURE_WORDS = 22;
constexpr u32 CPU_FEATURE_BITS = CPU_FEATURE_WORDS * 32;

// Feature numbers this system tests.
constexpr u32 CPU_FEATURE_FPU = 0;          // word 0 bit 0: x87 unit
constexpr u32 CPU_FEATURE_TSC = 4;          // CPUID 1 EDX bit 4: time-stamp counter
constexpr u32 CPU_FEATURE_RDRAND = 158;     // CPUID 1 ECX bit 30
// CPUID 0x8000001F EBX bit 31: validating a page needs no cache eviction by
// software.
constexpr u32 CPU_FEATURE_COHERENT_PVALIDATE = 260;

struct cpu_feature_record {
    s32 level;      // family from CPUID 1 EAX bits 8-11
    s32 family;     // the same value
    s32 model;      // with the extended model folded in from family 6 on
    u32 words[CPU_FEATURE_WORDS];
};
static_assert(sizeof(cpu_feature_record) == 12 + 4 * CPU_FEATURE_WORDS);

// All zero until probed.
extern cpu_feature_record boot_cpu_features;
extern u32 boot_cpu_vendor[3];      // CPUID 0 EBX, EDX, ECX: the vendor text
extern u8 cpu_features_probed;

// Fills the record on the first call; later calls return at once.
void cpu_features_probe();

// Probes when needed, then answers feature bit `bit` (0 to 703; any other
// number answers false).
bool has_cpu_feature(u32 bit);

// Plain CPUID, independent of the record.
void cpuid_query(u32 leaf, u32 subleaf, u32* eax, u32* ebx, u32* ecx, u32* edx);

// Whether the EFLAGS bits in mask can be flipped; EFLAGS is restored.
bool eflags_can_toggle(u64 mask);
