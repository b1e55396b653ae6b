/*
 * Answers CPUID queries of an SEV-SNP guest from the copied table and asks the hypervisor only for
 * fields tied to the running processor. A query takes its registers from the matching entry, or
 * zeros, and then leaf-specific steps patch in what depends on CR4, XCR0, XSS or the hypervisor.
 * The set-up must fill the copy and the three range maxima first: while the count is 0, queries
 * get SNP_CPUID_NO_TABLE.
 */
#include "confidential/snp_cpuid.h"

#include "confidential/sev.h"
#include "extractor/boot_data.h"
#include "extractor/hw.h"
#include "extractor/hw_paging.h"

// The set-up also edits this copy: below VMPL 0 it sets bit 28 in EAX of leaf 0x8000001F.
snp_cpuid_table snp_cpuid_copy BOOT_DATA;
u32 snp_cpuid_std_max BOOT_DATA;
u32 snp_cpuid_hyp_max BOOT_DATA;
u32 snp_cpuid_ext_max BOOT_DATA;

namespace {

constexpr u64 CR4_OSXSAVE = 1ull << 18;
constexpr u64 CR4_PKE = 1ull << 22;
constexpr u32 MSR_IA32_XSS = 0xDA0;
// Legacy area and XSAVE header.
constexpr u64 XSAVE_BASE_SIZE = 0x240;

// XGETBV faults while CR4.OSXSAVE is clear, so 1 (x87 only) then stands for XCR0.
u64 enabled_xfeatures(u64 cr4) { return (cr4 & CR4_OSXSAVE) ? hw::xgetbv(0) : 1; }

u32 table_count() {
    u32 n = snp_cpuid_copy.count;
    return n < SNP_CPUID_COUNT_MAX ? n : SNP_CPUID_COUNT_MAX;
}

// The first match in table order wins; null means no entry fits.
const snp_cpuid_fn* find_entry(const cpuid_leaf* leaf) {
    bool subleaves = cpuid_function_has_subleaves(leaf->fn);
    for (u32 i = 0; i < table_count(); i++) {
        const snp_cpuid_fn* e = &snp_cpuid_copy.fn[i];
        if (e->eax_in != leaf->fn) continue;
        if (subleaves && e->ecx_in != leaf->subfn) continue;
        // The XSAVE sizes of leaf 0xD sub-leaves 0 and 1 are worked out
        // afresh; only the entry for x87 and SSE state serves.
        if (leaf->fn == 0xD && (e->ecx_in == 0 || e->ecx_in == 1) &&
            !((e->xcr0_in == 1 || e->xcr0_in == 3) && e->xss_in == 0))
            continue;
        return e;
    }
    return nullptr;
}

// A maximum left at 0 empties its hypervisor or extended range; in the standard range leaf 0 still
// passes.
bool in_declared_range(u32 fn) {
    return fn <= snp_cpuid_std_max || (fn >= 0x40000000 && fn <= snp_cpuid_hyp_max) ||
           (fn >= 0x80000000 && fn <= snp_cpuid_ext_max);
}

// The XSAVE area size for the enabled features from the table's component
// entries; false when a component is missing or the size makes no sense.
bool xsave_size(u64 features, bool compacted, u32* size) {
    // The compacted format sums component sizes, the standard one takes the furthest end. With
    // features 0x207, component 2 of 0x100 bytes at 0x240 and component 9 of 8 bytes at 0xA80 give
    // 0x348 compacted and 0xA88 standard.
    u64 found = 0, total = XSAVE_BASE_SIZE;
    for (u32 i = 0; i < table_count(); i++) {
        const snp_cpuid_fn* e = &snp_cpuid_copy.fn[i];
        if (e->eax_in != 0xD || e->ecx_in < 2 || e->ecx_in > 63) continue;
        u64 bit = 1ull << e->ecx_in;
        if (!(features & bit) || (found & bit)) continue;
        // Marks the component as counted, so a duplicate entry cannot enlarge the compacted sum.
        found |= bit;
        if (compacted) total += e->eax;
        else if (u64(e->ebx) + e->eax > total) total = u64(e->ebx) + e->eax;
    }
    // The sizes come from the firmware's table: a sum beyond 32 bits is
    // refused rather than cut short.
    if (found != (features & ~3ull) || total == 0 || total > 0xFFFFFFFFull) return false;
    *size = static_cast<u32>(total);
    return true;
}

// Also runs on the zeroed registers of a leaf that is in range but has no entry. Only leaf 0xD can
// fail, with -22.
int post_process(ghcb* g, es_em_ctxt* ctxt, cpuid_leaf* leaf) {
    u64 cr4 = hw::read_cr4();
    switch (leaf->fn) {
    case 0x1: {
        cpuid_leaf hv = {leaf->fn, leaf->subfn, 0, 0, 0, 0};
        cpuid_from_hypervisor(g, ctxt, &hv);
        // Initial APIC ID and APIC presence are the running processor's.
        leaf->ebx = (hv.ebx & 0xFF000000) | (leaf->ebx & 0x00FFFFFF);
        leaf->edx = (hv.edx & (1u << 9)) | (leaf->edx & ~(1u << 9));
        if (cr4 & CR4_OSXSAVE) leaf->ecx |= 1u << 27;
        break;
    }
    case 0x7:
        // OSPKE mirrors the live CR4, so the table's bit is dropped first.
        leaf->ecx &= ~(1u << 4);
        if (cr4 & CR4_PKE) leaf->ecx |= 1u << 4;
        break;
    case 0xB: {
        cpuid_leaf hv = {0xB, 0, 0, 0, 0, 0};
        cpuid_from_hypervisor(g, ctxt, &hv);
        leaf->edx = hv.edx;
        break;
    }
    case 0xD: {
        // Higher sub-leaves describe single components and stand as the table gives them.
        if (leaf->subfn > 1) break;
        u64 features = enabled_xfeatures(cr4);
        bool compacted = false;
        if (leaf->subfn == 1) {
            // With XSAVES (bit 3) the area also holds the supervisor states in XSS; with XSAVEC
            // alone (bit 1) XCR0 decides.
            if (leaf->eax & (1u << 3)) {
                features |= hw::rdmsr(MSR_IA32_XSS);
                compacted = true;
            } else if (leaf->eax & (1u << 1)) {
                compacted = true;
            } else {
                return -22;
            }
        }
        u32 size;
        if (!xsave_size(features, compacted, &size)) return -22;
        leaf->ebx = size;
        break;
    }
    case 0x8000001E: {
        cpuid_leaf hv = {leaf->fn, leaf->subfn, 0, 0, 0, 0};
        cpuid_from_hypervisor(g, ctxt, &hv);
        leaf->eax = hv.eax;
        // Only the low byte is the hypervisor's: 0x105 from it and 0x200 from the table give
        // 0x205.
        leaf->ebx = (hv.ebx & 0xFF) | (leaf->ebx & ~0xFFu);
        leaf->ecx = (hv.ecx & 0xFF) | (leaf->ecx & ~0xFFu);
        break;
    }
    default:
        break;
    }
    return 0;
}

}  // namespace

bool cpuid_function_has_subleaves(u32 fn) {
    switch (fn) {
    case 0x4: case 0x7: case 0xB: case 0xD: case 0xF: case 0x10: case 0x12: case 0x14:
    case 0x17: case 0x18: case 0x1D: case 0x1E: case 0x1F: case 0x24: case 0x8000001D:
        return true;
    default:
        return false;
    }
}

// Fills all four registers or ends the guest, so callers check nothing. Without a GHCB ctxt goes
// unused; with one it must be set, as the reply is read from it.
void cpuid_from_hypervisor(ghcb* g, es_em_ctxt* ctxt, cpuid_leaf* leaf) {
    if (!g) {
        if (__sev_cpuid_hv_msr(leaf)) sev_es_terminate(SEV_TERM_CPUID_HV);
        return;
    }
    g->save.rax = leaf->fn;
    g->save.rcx = leaf->subfn;
    // Leaf 0xD depends on XCR0, so it goes along with the request.
    g->save.xcr0 = enabled_xfeatures(hw::read_cr4());
    ghcb_mark_valid(g, GHCB_RAX);
    ghcb_mark_valid(g, GHCB_RCX);
    ghcb_mark_valid(g, GHCB_XCR0);
    if (sev_es_ghcb_hv_call(g, ctxt, SVM_EXIT_CPUID, 0, 0) != ES_OK) sev_es_terminate(SEV_TERM_CPUID_HV);
    const ghcb_reply& r = ctxt->reply;
    if (!ghcb_reply_valid(r, GHCB_RAX) || !ghcb_reply_valid(r, GHCB_RBX) || !ghcb_reply_valid(r, GHCB_RCX) ||
        !ghcb_reply_valid(r, GHCB_RDX))
        sev_es_terminate(SEV_TERM_CPUID_HV);
    leaf->eax = static_cast<u32>(r.rax);
    leaf->ebx = static_cast<u32>(r.rbx);
    leaf->ecx = static_cast<u32>(r.rcx);
    leaf->edx = static_cast<u32>(r.rdx);
}

int snp_cpuid(ghcb* g, es_em_ctxt* ctxt, cpuid_leaf* leaf) {
    if (!snp_cpuid_copy.count) return SNP_CPUID_NO_TABLE;
    if (const snp_cpuid_fn* e = find_entry(leaf)) {
        leaf->eax = e->eax;
        leaf->ebx = e->ebx;
        leaf->ecx = e->ecx;
        leaf->edx = e->edx;
    } else {
        leaf->eax = leaf->ebx = leaf->ecx = leaf->edx = 0;
        // Beyond the declared ranges zeros are the final answer; inside them a missing leaf is
        // still patched, so leaf 0xB gets its EDX.
        if (!in_declared_range(leaf->fn)) return 0;
    }
    return post_process(g, ctxt, leaf);
}
