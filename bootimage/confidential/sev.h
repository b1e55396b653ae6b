// The confidential-guest support as the extractor calls it.  Until that
// support is built, confidential/standins.cpp answers as a machine that is
// neither an SEV nor a TDX guest.
#pragma once
#include <tavik/boot_params.h>

#include "extractor/pt_regs.h"

constexpr u64 SEV_STATUS_ENABLED = 1ull << 0;
constexpr u64 SEV_STATUS_ES_ENABLED = 1ull << 1;

// Written before the image moves: initialised data.
extern u64 sev_status;
extern u64 mem_encrypt_mask;

extern "C" {
void sev_enable_setup(boot_params* bp);
void tdx_detect_early();
bool unaccepted_table_init();
void accept_memory(u64 start, u64 size);
void ghcb_shutdown();
bool addr_in_ghcb_page(u64 address);
void sev_map_cc_tables_and_verify(u64 top_table);
void snp_report_unsupported_and_stop();
void snp_page_to_shared(u64 page);
void snp_page_to_private(u64 page);
void do_vc_no_ghcb(pt_regs* regs, u64 exit_code);
void vc_handler_stage2(pt_regs* regs, u64 exit_code);
}

// As the EFI stub calls it.
struct efi_memmap_buffer;
u64 sev_status_read();
u64 snp_unsupported_features(u64 status);
u64 efi_alloc_unaccepted_table(u32 descriptors, efi_memmap_buffer* map);   // an EFI status
void efi_record_unaccepted(u64 start, u64 end);
