// Page-state changes through the GHCB MSR protocol and page validation,
// directly with PVALIDATE or through the SVSM.
#include "confidential/page_state.h"

#include "confidential/ghcb.h"
#include "confidential/sev.h"
#include "extractor/boot_data.h"
#include "extractor/cpu_features.h"
#include "extractor/hw.h"
#include "extractor/serial_setup.h"

u8 svsm_vmpl BOOT_DATA;
u64 svsm_ca_phys BOOT_DATA;
u64 svsm_ca_virt BOOT_DATA;

namespace {

constexpr u64 FLAGS_IF = 1ull << 9;
constexpr u64 PSC_GFN_MASK = 0xFFFFFFFFFF000ull;

void page_state_change(u64 paddr, u64 op) {
    u64 saved = hw::rdmsr(MSR_SEV_ES_GHCB);
    hw::wrmsr(MSR_SEV_ES_GHCB, (paddr & PSC_GFN_MASK) | op << 52 | GHCB_MSR_PSC_REQ);
    hw::vmgexit();
    u64 answer = hw::rdmsr(MSR_SEV_ES_GHCB);
    if ((answer & GHCB_MSR_INFO_MASK) != GHCB_MSR_PSC_RESP || answer >> 32) sev_es_terminate(SEV_TERM_PSC);
    hw::wrmsr(MSR_SEV_ES_GHCB, saved);
}

// One SVSM call through the GHCB page; the SVSM's answer.
u64 svsm_call_through_ghcb(ghcb* g, svsm_ca* ca) {
    ghcb_invalidate(g);
    g->protocol_version = ghcb_protocol_version;
    g->ghcb_usage = 0;
    g->save.sw_exit_code = SVM_VMGEXIT_SNP_RUN_VMPL;
    g->save.sw_exit_info_1 = 0;
    g->save.sw_exit_info_2 = 0;
    ghcb_mark_valid(g, GHCB_SW_EXIT_CODE);
    ghcb_mark_valid(g, GHCB_SW_EXIT_INFO_1);
    ghcb_mark_valid(g, GHCB_SW_EXIT_INFO_2);
    hw::wrmsr(MSR_SEV_ES_GHCB, reinterpret_cast<u64>(g));
    ca->call_pending = 1;
    u64 result = hw::svsm_vmgexit(SVSM_CORE_PVALIDATE, svsm_ca_phys + offsetof(svsm_ca, svsm_buffer));
    if (__atomic_exchange_n(&ca->call_pending, 0, __ATOMIC_SEQ_CST)) sev_es_terminate(SEV_TERM_PVALIDATE);
    u64 info1 = hw::shared_load64(&g->save.sw_exit_info_1);
    u64 info2 = hw::shared_load64(&g->save.sw_exit_info_2);
    if (static_cast<u32>(info1) == 1 && ghcb_event_is_gp_or_ud(info2))
        boot_error_printf("SNP: Hypervisor requested exception\n");
    if (static_cast<u32>(info1) != 0) sev_es_terminate(SEV_TERM_PVALIDATE);
    return result;
}

// One SVSM call through the MSR protocol's run-at-VMPL request; the
// SVSM's answer.  The GHCB MSR holds its earlier value afterwards.
u64 svsm_call_through_msr(svsm_ca* ca) {
    u64 saved = hw::rdmsr(MSR_SEV_ES_GHCB);
    hw::wrmsr(MSR_SEV_ES_GHCB, GHCB_MSR_VMPL_REQ);   // target VMPL 0
    ca->call_pending = 1;
    u64 result = hw::svsm_vmgexit(SVSM_CORE_PVALIDATE, svsm_ca_phys + offsetof(svsm_ca, svsm_buffer));
    u8 pending = __atomic_exchange_n(&ca->call_pending, 0, __ATOMIC_SEQ_CST);
    u64 answer = hw::rdmsr(MSR_SEV_ES_GHCB);
    hw::wrmsr(MSR_SEV_ES_GHCB, saved);
    if (pending || (answer & GHCB_MSR_INFO_MASK) != GHCB_MSR_VMPL_RESP || answer >> 32)
        sev_es_terminate(SEV_TERM_PVALIDATE);
    return result;
}

void svsm_pvalidate(u64 paddr, bool validate) {
    u64 flags = hw::read_flags();
    hw::write_flags(flags & ~FLAGS_IF);
    auto* ca = reinterpret_cast<svsm_ca*>(svsm_ca_virt);
    auto* call = reinterpret_cast<svsm_pvalidate_call*>(ca->svsm_buffer);
    call->num_entries = 1;
    call->cur_index = 0;
    call->entry[0] = (paddr & ~0xFFFull) | (validate ? SVSM_PVALIDATE_VALIDATE : 0);
    // Busy and incomplete answers repeat the same request, but not for
    // ever: an SVSM that never finishes ends the guest.
    for (u32 tries = 0;; tries++) {
        u64 result = ghcb_ptr ? svsm_call_through_ghcb(ghcb_ptr, ca) : svsm_call_through_msr(ca);
        if (result == SVSM_SUCCESS) break;
        if ((result != SVSM_ERR_BUSY && result != SVSM_ERR_INCOMPLETE) || tries + 1 >= SVSM_CALL_RETRIES)
            sev_es_terminate(SEV_TERM_PVALIDATE);
    }
    if (flags & FLAGS_IF) hw::write_flags(hw::read_flags() | FLAGS_IF);
}

}  // namespace

void pvalidate_4k_page(u64 vaddr, u64 paddr, bool validate) {
    if (svsm_vmpl) {
        svsm_pvalidate(paddr, validate);
    } else {
        bool unchanged = false;
        if (hw::pvalidate(vaddr, validate, &unchanged) || unchanged) sev_es_terminate(SEV_TERM_PVALIDATE);
    }
    // Without coherent validation, touching both ends of the page brings
    // its cache lines in under the new state.
    if (validate && !has_cpu_feature(CPU_FEATURE_COHERENT_PVALIDATE)) {
        (void)*reinterpret_cast<volatile u8*>(vaddr);
        (void)*reinterpret_cast<volatile u8*>(vaddr + 4095);
    }
}

extern "C" void snp_page_to_private(u64 paddr) {
    if (!(sev_status & SEV_STATUS_SNP_ENABLED)) return;
    page_state_change(paddr, SNP_PAGE_STATE_PRIVATE);
    pvalidate_4k_page(paddr, paddr, true);
}

extern "C" void snp_page_to_shared(u64 paddr) {
    if (!(sev_status & SEV_STATUS_SNP_ENABLED)) return;
    pvalidate_4k_page(paddr, paddr, false);
    page_state_change(paddr, SNP_PAGE_STATE_SHARED);
}

void snp_accept_memory(u64 start, u64 end) {
    for (u64 page = start; page < end; page += 4096) {
        page_state_change(page, SNP_PAGE_STATE_PRIVATE);
        pvalidate_4k_page(page, page, true);
    }
}
