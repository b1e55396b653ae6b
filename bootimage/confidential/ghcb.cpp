// The GHCB page: set up on first need, one hypervisor call through it,
// retired before the jump into the kernel proper.
#include "confidential/ghcb.h"

#include "confidential/inat.h"
#include "confidential/sev.h"
#include "extractor/console.h"
#include "extractor/cpu_features.h"
#include "extractor/hw.h"
#include "extractor/ident_map.h"
#include "extractor/memory.h"

alignas(4096) ghcb boot_ghcb_page;
ghcb* ghcb_ptr;

namespace {

u64 page_address() { return reinterpret_cast<u64>(&boot_ghcb_page); }

// Each field once, into private memory.
void read_reply(const ghcb* g, ghcb_reply* r) {
    r->valid_bitmap[0] = hw::shared_load64(&g->save.valid_bitmap[0]);
    r->valid_bitmap[1] = hw::shared_load64(&g->save.valid_bitmap[1]);
    r->rax = hw::shared_load64(&g->save.rax);
    r->rbx = hw::shared_load64(&g->save.rbx);
    r->rcx = hw::shared_load64(&g->save.rcx);
    r->rdx = hw::shared_load64(&g->save.rdx);
    r->sw_exit_info_1 = hw::shared_load64(&g->save.sw_exit_info_1);
    r->sw_exit_info_2 = hw::shared_load64(&g->save.sw_exit_info_2);
}

}  // namespace

bool ghcb_page_setup() {
    if (ident_page_clear_cbit(page_address())) return false;
    memset(&boot_ghcb_page, 0, sizeof boot_ghcb_page);
    // The #VC handler decodes instructions from here on.
    inat_tables_install();
    ghcb_ptr = &boot_ghcb_page;
    if (sev_status & SEV_STATUS_SNP_ENABLED) {
        hw::wrmsr(MSR_SEV_ES_GHCB, page_address() | GHCB_MSR_REG_GPA_REQ);
        hw::vmgexit();
        u64 answer = hw::rdmsr(MSR_SEV_ES_GHCB);
        if ((answer & GHCB_MSR_INFO_MASK) != GHCB_MSR_REG_GPA_RESP || (answer >> 12) != (page_address() >> 12))
            sev_es_terminate(SEV_TERM_GHCB_REGISTER);
    }
    return true;
}

es_result sev_es_ghcb_hv_call(ghcb* g, es_em_ctxt* ctxt, u64 exit_code, u64 exit_info_1, u64 exit_info_2) {
    g->ghcb_usage = 0;
    g->protocol_version = ghcb_protocol_version;
    g->save.sw_exit_code = exit_code;
    g->save.sw_exit_info_1 = exit_info_1;
    g->save.sw_exit_info_2 = exit_info_2;
    ghcb_mark_valid(g, GHCB_SW_EXIT_CODE);
    ghcb_mark_valid(g, GHCB_SW_EXIT_INFO_1);
    ghcb_mark_valid(g, GHCB_SW_EXIT_INFO_2);
    hw::wrmsr(MSR_SEV_ES_GHCB, reinterpret_cast<u64>(g));
    hw::vmgexit();

    read_reply(g, &ctxt->reply);
    u32 result = static_cast<u32>(ctxt->reply.sw_exit_info_1);
    if (result == 0) return ES_OK;
    u64 event = ctxt->reply.sw_exit_info_2;
    if (result == 1 && ghcb_event_is_gp_or_ud(event)) {
        ctxt->fi.vector = event & 0xFF;
        if (event & (1u << 11)) ctxt->fi.error_code = event >> 32;
        return ES_EXCEPTION;
    }
    return ES_VMM_ERROR;
}

extern "C" void ghcb_shutdown() {
    if (!ghcb_ptr) return;
    // Inside an SEV-ES guest the hypervisor is no source of randomness:
    // the kernel proper needs RDRAND, so a processor without it stops here.
    if (!has_cpu_feature(CPU_FEATURE_RDRAND))
        boot_error("RDRAND instruction not supported - no trusted source of randomness available\n");
    ghcb_ptr = nullptr;
    if (ident_page_set_cbit(page_address())) boot_error("Can't map GHCB page encrypted");
    if (ident_page_unmap(page_address())) boot_error("Can't unmap GHCB page");
}

extern "C" bool addr_in_ghcb_page(u64 address) { return (address & ~0xFFFull) == page_address(); }
