// CPUID inside SEV guests: the SNP CPUID table the firmware hands over (the
// boot image keeps a validated copy) and CPUID answers from the hypervisor.
#pragma once
#include <tavik/types.h>

#include "confidential/ghcb.h"

struct cpuid_leaf {
    u32 fn;      // EAX in
    u32 subfn;   // ECX in
    u32 eax, ebx, ecx, edx;
};

// One entry of the firmware's table.
struct snp_cpuid_fn {
    u32 eax_in;
    u32 ecx_in;
    u64 xcr0_in;
    u64 xss_in;
    u32 eax, ebx, ecx, edx;
    u64 reserved;
};
static_assert(sizeof(snp_cpuid_fn) == 48);
static_assert(offsetof(snp_cpuid_fn, eax) == 24);

constexpr u32 SNP_CPUID_COUNT_MAX = 64;

struct snp_cpuid_table {
    u32 count;   // entries in use, 1-64; 0 in the copy: no table in force
    u32 reserved1;
    u64 reserved2;
    snp_cpuid_fn fn[SNP_CPUID_COUNT_MAX];
};
static_assert(sizeof(snp_cpuid_table) == 3088);
static_assert(offsetof(snp_cpuid_table, fn) == 16);

// The copy and the highest function of the standard, hypervisor and
// extended ranges, written before the image moves: initialised data.
extern snp_cpuid_table snp_cpuid_copy;
extern u32 snp_cpuid_std_max;
extern u32 snp_cpuid_hyp_max;
extern u32 snp_cpuid_ext_max;

// Functions whose answer depends on the sub-leaf in ECX.
bool cpuid_function_has_subleaves(u32 fn);

// 0 with the results filled; -5 when an answer code is wrong, -22 when the
// leaf needs a sub-leaf the MSR protocol cannot carry.
int __sev_cpuid_hv_msr(cpuid_leaf* leaf);

// Fills the results from the hypervisor (through the GHCB page when g is
// given, else the MSR protocol); terminates on failure.
void cpuid_from_hypervisor(ghcb* g, es_em_ctxt* ctxt, cpuid_leaf* leaf);

// 0 with the results filled from the table; -95 when no table is in force;
// -22 when the XSAVE size cannot be derived.
int snp_cpuid(ghcb* g, es_em_ctxt* ctxt, cpuid_leaf* leaf);

constexpr int SNP_CPUID_NO_TABLE = -95;
