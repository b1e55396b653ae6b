// SEV-SNP page states: a page is private (encrypted, validated by the
// guest) or shared.  The hypervisor assigns pages (page-state change), the
// guest validates them, itself or, below VMPL 0, through the SVSM.
#pragma once
#include <tavik/types.h>

// The SVSM in use: svsm_vmpl 0 means none (the guest validates pages
// itself); 0xFF means one found through its MSR.  Written before the image
// moves: initialised data.
extern u8 svsm_vmpl;
extern u64 svsm_ca_phys;
extern u64 svsm_ca_virt;

// The SVSM calling area.
struct svsm_ca {
    u8 call_pending;   // 1 while a call is under way; still 1 afterwards: not taken
    u8 mem_available;
    u8 rsvd1[6];
    u8 svsm_buffer[4088];
};
static_assert(sizeof(svsm_ca) == 4096);
static_assert(offsetof(svsm_ca, svsm_buffer) == 8);

// The SVSM's PVALIDATE request, in svsm_buffer.
struct svsm_pvalidate_call {
    u16 num_entries;
    u16 cur_index;
    u8 rsvd1[4];
    u64 entry[1];
};
static_assert(offsetof(svsm_pvalidate_call, entry) == 8);

// One entry: page_size bits 0-1 (0 = 4 KiB), action bit 2 (1 validate),
// ignore_cf bit 3, pfn bits 12-63.
constexpr u64 SVSM_PVALIDATE_VALIDATE = 1ull << 2;

// The SVSM's core-protocol PVALIDATE call, and its answers in RAX.
constexpr u64 SVSM_CORE_PVALIDATE = 1;
constexpr u64 SVSM_SUCCESS = 0;
constexpr u64 SVSM_ERR_INCOMPLETE = 0x80000000;
constexpr u64 SVSM_ERR_BUSY = 0x80000007;
// Busy and incomplete answers are asked again, this often at most.
constexpr u32 SVSM_CALL_RETRIES = 1000;

// Page-state change operations.
constexpr u64 SNP_PAGE_STATE_PRIVATE = 1;
constexpr u64 SNP_PAGE_STATE_SHARED = 2;

// Validates or rescinds one 4 KiB page; returns only on success.
void pvalidate_4k_page(u64 vaddr, u64 paddr, bool validate);

// Makes every 4 KiB page of [start, end) private and validated.
void snp_accept_memory(u64 start, u64 end);
