// The GHCB MSR protocol: requests written into the GHCB MSR, VMGEXIT, the
// answer read back from the same MSR.  Used before a GHCB page exists and
// for the requests that never use one.
#include "confidential/ghcb.h"
#include "confidential/sev.h"
#include "confidential/snp_cpuid.h"
#include "extractor/boot_data.h"
#include "extractor/hw.h"

u16 ghcb_protocol_version BOOT_DATA;

namespace {

constexpr u16 GHCB_PROTOCOL_MAX = 2;

u64 msr_request(u64 request) {
    hw::wrmsr(MSR_SEV_ES_GHCB, request);
    hw::vmgexit();
    return hw::rdmsr(MSR_SEV_ES_GHCB);
}

}  // namespace

void sev_es_terminate(u32 set, u32 code) {
    hw::wrmsr(MSR_SEV_ES_GHCB, GHCB_MSR_TERM_REQ | u64(set) << 12 | u64(code) << 16);
    hw::vmgexit();
    // A hypervisor that resumes the guest finds it halted.
    hw::halt_forever();
}

void sev_es_negotiate_protocol() {
    u64 answer = msr_request(GHCB_MSR_SEV_INFO_REQ);
    u64 highest = answer >> 48, lowest = (answer >> 32) & 0xFFFF;
    if ((answer & GHCB_MSR_INFO_MASK) != GHCB_MSR_SEV_INFO_RESP || highest == 0 || lowest > GHCB_PROTOCOL_MAX)
        sev_es_terminate(SEV_TERM_PROTOCOL);
    ghcb_protocol_version = static_cast<u16>(highest < GHCB_PROTOCOL_MAX ? highest : GHCB_PROTOCOL_MAX);
}

int __sev_cpuid_hv_msr(cpuid_leaf* leaf) {
    // The MSR protocol carries no sub-leaf.
    if (leaf->subfn && cpuid_function_has_subleaves(leaf->fn)) return -22;
    u32* results[4] = {&leaf->eax, &leaf->ebx, &leaf->ecx, &leaf->edx};
    for (u64 reg = 0; reg < 4; reg++) {
        u64 answer = msr_request(u64(leaf->fn) << 32 | reg << 30 | GHCB_MSR_CPUID_REQ);
        if ((answer & GHCB_MSR_INFO_MASK) != GHCB_MSR_CPUID_RESP) return -5;
        *results[reg] = static_cast<u32>(answer >> 32);
    }
    return 0;
}

extern "C" void snp_report_unsupported_and_stop() {
    if (!(sev_status & SEV_STATUS_SNP_ENABLED)) return;
    u64 unsupported = sev_status & ~SNP_SUPPORTED_FEATURES;
    if (!unsupported) return;
    if (ghcb_protocol_version <= 1) sev_es_terminate(SEV_TERM_SNP_UNSUPPORTED);
    if (!ghcb_ptr && !ghcb_page_setup()) sev_es_terminate(SEV_TERM_SNP_UNSUPPORTED);
    ghcb* g = ghcb_ptr;
    ghcb_invalidate(g);
    g->save.sw_exit_code = SVM_VMGEXIT_TERM_REQUEST;
    g->save.sw_exit_info_1 = u64(SEV_TERM_SNP_UNSUPPORTED.set) | u64(SEV_TERM_SNP_UNSUPPORTED.code) << 4;
    g->save.sw_exit_info_2 = unsupported;
    ghcb_mark_valid(g, GHCB_SW_EXIT_CODE);
    ghcb_mark_valid(g, GHCB_SW_EXIT_INFO_1);
    ghcb_mark_valid(g, GHCB_SW_EXIT_INFO_2);
    hw::wrmsr(MSR_SEV_ES_GHCB, reinterpret_cast<u64>(g));
    hw::vmgexit();
    hw::halt_forever();
}
