// The confidential-guest support as the extractor calls it: SEV state and
// checks, the SEV set-up, the GHCB protocols, the #VC handlers, page
// states, memory acceptance.  TDX: tdx.h; the unaccepted-memory table:
// unaccepted_memory.h.
#pragma once
#include <tavik/boot_params.h>

#include "extractor/pt_regs.h"

constexpr u64 SEV_STATUS_ENABLED = 1ull << 0;
constexpr u64 SEV_STATUS_ES_ENABLED = 1ull << 1;
constexpr u64 SEV_STATUS_SNP_ENABLED = 1ull << 2;
// The SEV status bits the boot image supports under SNP: enabled, ES, SNP,
// and feature bits 7, 8, 9, 14, 17 and 23.
constexpr u64 SNP_SUPPORTED_FEATURES = 0x824387;

// Written before the image moves: initialised data.
extern u64 sev_status;
extern u64 mem_encrypt_mask;
extern u16 ghcb_protocol_version;
// Where both encryption-bit checks write and read back their random value.
extern u64 cbit_check_scratch;

// Termination reasons: (reason set, reason code).
struct sev_term_reason {
    u32 set, code;
};
constexpr sev_term_reason SEV_TERM_GENERAL = {0, 0};          // #VC not handled
constexpr sev_term_reason SEV_TERM_PROTOCOL = {0, 1};         // protocol negotiation failed
constexpr sev_term_reason SEV_TERM_SNP_UNSUPPORTED = {0, 2};
constexpr sev_term_reason SEV_TERM_GHCB_REGISTER = {1, 0};
constexpr sev_term_reason SEV_TERM_PSC = {1, 1};
constexpr sev_term_reason SEV_TERM_PVALIDATE = {1, 2};
constexpr sev_term_reason SEV_TERM_NOT_VMPL0 = {1, 3};
constexpr sev_term_reason SEV_TERM_CPUID_TABLE = {1, 4};
constexpr sev_term_reason SEV_TERM_CPUID_HV = {1, 5};
constexpr sev_term_reason SEV_TERM_SECRETS_PAGE = {1, 6};
constexpr sev_term_reason SEV_TERM_NO_SVSM = {1, 7};
constexpr sev_term_reason SEV_TERM_SVSM_VMPL0 = {1, 8};
constexpr sev_term_reason SEV_TERM_SVSM_CAA = {1, 9};

[[noreturn]] void sev_es_terminate(u32 set, u32 code);
[[noreturn]] inline void sev_es_terminate(sev_term_reason r) { sev_es_terminate(r.set, r.code); }

// Asks the hypervisor which GHCB protocol versions it speaks and settles on
// one (1 or 2), else terminates.
void sev_es_negotiate_protocol();

// Whether CPUID reports SEV (leaf 0x8000001F exists and says so).
bool sev_cpuid_reports_sev();
// The SEV status MSR, or 0 when CPUID reports no SEV.
u64 sev_status_read();
bool snp_active();
// Whether this is an SEV-SNP guest, found once and remembered; also finds
// an SVSM through its MSR when the set-up has not named one yet.
bool snp_detect_cached();
extern u8 snp_detected;

extern "C" {
void sev_enable_setup(boot_params* bp);
bool unaccepted_table_init();
void accept_memory(u64 start, u64 size);
void ghcb_shutdown();
bool addr_in_ghcb_page(u64 address);
u64 sev_map_cc_tables_and_verify(u64 top_table);
u64 sev_verify_cbit(u64 top_table);
void snp_report_unsupported_and_stop();
void snp_page_to_shared(u64 page);
void snp_page_to_private(u64 page);
void do_vc_no_ghcb(pt_regs* regs, u64 exit_code);
void vc_handler_stage2(pt_regs* regs, u64 exit_code);
}

// As the EFI stub calls it.
struct efi_memmap_buffer;
u64 snp_unsupported_features(u64 status);
u64 efi_alloc_unaccepted_table(u32 descriptors, efi_memmap_buffer* map);   // an EFI status
void efi_record_unaccepted(u64 start, u64 end);
