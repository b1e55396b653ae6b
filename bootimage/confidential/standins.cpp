// Stand-ins for the confidential-guest support: this build knows no SEV or
// TDX guest, so every query answers "not a confidential guest" and every
// set-up step has nothing to do.
#include "confidential/sev.h"

#include "extractor/boot_data.h"
#include "extractor/console.h"

u64 sev_status BOOT_DATA;
u64 mem_encrypt_mask BOOT_DATA;

extern "C" {
void sev_enable_setup(boot_params*) {}
void tdx_detect_early() {}
bool unaccepted_table_init() { return false; }
void accept_memory(u64, u64) {}
void ghcb_shutdown() {}
bool addr_in_ghcb_page(u64) { return false; }
void sev_map_cc_tables_and_verify(u64) {}
void snp_report_unsupported_and_stop() {}
void snp_page_to_shared(u64) {}
void snp_page_to_private(u64) {}

// No #VC gate is live outside SEV-ES guests; reaching one means the machine
// is a guest this build does not support.
void do_vc_no_ghcb(pt_regs*, u64) { boot_error("#VC exception in a guest without SEV-ES support"); }
void vc_handler_stage2(pt_regs*, u64) { boot_error("#VC exception in a guest without SEV-ES support"); }
}

u64 sev_status_read() { return 0; }
u64 snp_unsupported_features(u64) { return 0; }
u64 efi_alloc_unaccepted_table(u32, efi_memmap_buffer*) { return 0; }
void efi_record_unaccepted(u64, u64) {}
