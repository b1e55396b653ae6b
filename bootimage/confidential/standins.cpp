// Stand-ins for the confidential-guest support not built yet: no SEV set-up
// (sev_status and mem_encrypt_mask stay 0 past the 32-bit entry), no SNP
// feature check for the EFI stub, no TDX, no memory acceptance, no
// page-state changes.
#include "confidential/sev.h"

extern "C" {
void sev_enable_setup(boot_params*) {}
void tdx_detect_early() {}
bool unaccepted_table_init() { return false; }
void accept_memory(u64, u64) {}
void sev_map_cc_tables_and_verify(u64 top_table) { sev_verify_cbit(top_table); }
void snp_page_to_shared(u64) {}
void snp_page_to_private(u64) {}
}

u64 snp_unsupported_features(u64) { return 0; }
u64 efi_alloc_unaccepted_table(u32, efi_memmap_buffer*) { return 0; }
void efi_record_unaccepted(u64, u64) {}
