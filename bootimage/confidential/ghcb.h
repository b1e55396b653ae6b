// The guest-hypervisor communication block (GHCB) as the published GHCB
// standard lays it out, the GHCB MSR protocol's codes, and what the #VC
// emulation keeps while it talks to the hypervisor.
#pragma once
#include <tavik/types.h>

#include "confidential/insn.h"
#include "extractor/pt_regs.h"

constexpr u32 MSR_SEV_ES_GHCB = 0xC0010130;
constexpr u32 MSR_SEV_STATUS = 0xC0010131;

// GHCB MSR protocol: request and answer codes in bits 0-11.
constexpr u64 GHCB_MSR_INFO_MASK = 0xFFF;
constexpr u64 GHCB_MSR_SEV_INFO_RESP = 0x001;
constexpr u64 GHCB_MSR_SEV_INFO_REQ = 0x002;
constexpr u64 GHCB_MSR_CPUID_REQ = 0x004;
constexpr u64 GHCB_MSR_CPUID_RESP = 0x005;
constexpr u64 GHCB_MSR_REG_GPA_REQ = 0x012;
constexpr u64 GHCB_MSR_REG_GPA_RESP = 0x013;
constexpr u64 GHCB_MSR_PSC_REQ = 0x014;
constexpr u64 GHCB_MSR_PSC_RESP = 0x015;
constexpr u64 GHCB_MSR_VMPL_REQ = 0x016;
constexpr u64 GHCB_MSR_VMPL_RESP = 0x017;
constexpr u64 GHCB_MSR_HV_FT_REQ = 0x080;
constexpr u64 GHCB_MSR_HV_FT_RESP = 0x081;
constexpr u64 GHCB_MSR_TERM_REQ = 0x100;

// Exit codes.
constexpr u64 SVM_EXIT_EXCP_FIRST = 0x40;
constexpr u64 SVM_EXIT_EXCP_LAST = 0x5F;
constexpr u64 SVM_EXIT_RDTSC = 0x6E;
constexpr u64 SVM_EXIT_CPUID = 0x72;
constexpr u64 SVM_EXIT_IOIO = 0x7B;
constexpr u64 SVM_EXIT_MSR = 0x7C;
constexpr u64 SVM_EXIT_RDTSCP = 0x87;
constexpr u64 SVM_VMGEXIT_SNP_RUN_VMPL = 0x80000018;
constexpr u64 SVM_VMGEXIT_TERM_REQUEST = 0x8000FFFE;

// Only the fields the boot image uses are named.
struct ghcb_save_area {
    u8 reserved_0[0x1F8];
    u64 rax;
    u8 reserved_200[0x108];
    u64 rcx;
    u64 rdx;
    u64 rbx;
    u8 reserved_320[0x70];
    u64 sw_exit_code;
    u64 sw_exit_info_1;
    u64 sw_exit_info_2;
    u64 sw_scratch;
    u8 reserved_3b0[0x38];
    u64 xcr0;
    u64 valid_bitmap[2];   // bit n: the quadword at byte 8n holds a value
    u8 reserved_400[8];
};
static_assert(sizeof(ghcb_save_area) == 1032);
static_assert(offsetof(ghcb_save_area, rax) == 0x1F8);
static_assert(offsetof(ghcb_save_area, rcx) == 0x308);
static_assert(offsetof(ghcb_save_area, rdx) == 0x310);
static_assert(offsetof(ghcb_save_area, rbx) == 0x318);
static_assert(offsetof(ghcb_save_area, sw_exit_code) == 0x390);
static_assert(offsetof(ghcb_save_area, sw_exit_info_1) == 0x398);
static_assert(offsetof(ghcb_save_area, sw_exit_info_2) == 0x3A0);
static_assert(offsetof(ghcb_save_area, sw_scratch) == 0x3A8);
static_assert(offsetof(ghcb_save_area, xcr0) == 0x3E8);
static_assert(offsetof(ghcb_save_area, valid_bitmap) == 0x3F0);

constexpr u32 GHCB_SHARED_BUFFER_SIZE = 2032;

struct ghcb {
    ghcb_save_area save;
    u8 reserved_save[0x800 - sizeof(ghcb_save_area)];
    u8 shared_buffer[GHCB_SHARED_BUFFER_SIZE];
    u8 reserved_ff0[10];
    u16 protocol_version;
    u32 ghcb_usage;
};
static_assert(sizeof(ghcb) == 4096);
static_assert(offsetof(ghcb, shared_buffer) == 0x800);
static_assert(offsetof(ghcb, protocol_version) == 0xFFA);
static_assert(offsetof(ghcb, ghcb_usage) == 0xFFC);

// Valid-bitmap bits of the fields used.
enum ghcb_field : u32 {
    GHCB_RAX = offsetof(ghcb_save_area, rax) / 8,
    GHCB_RCX = offsetof(ghcb_save_area, rcx) / 8,
    GHCB_RDX = offsetof(ghcb_save_area, rdx) / 8,
    GHCB_RBX = offsetof(ghcb_save_area, rbx) / 8,
    GHCB_SW_EXIT_CODE = offsetof(ghcb_save_area, sw_exit_code) / 8,
    GHCB_SW_EXIT_INFO_1 = offsetof(ghcb_save_area, sw_exit_info_1) / 8,
    GHCB_SW_EXIT_INFO_2 = offsetof(ghcb_save_area, sw_exit_info_2) / 8,
    GHCB_SW_SCRATCH = offsetof(ghcb_save_area, sw_scratch) / 8,
    GHCB_XCR0 = offsetof(ghcb_save_area, xcr0) / 8,
};
static_assert(GHCB_RAX == 63 && GHCB_RCX == 97 && GHCB_RDX == 98 && GHCB_RBX == 99);
static_assert(GHCB_SW_EXIT_CODE == 114 && GHCB_SW_SCRATCH == 117 && GHCB_XCR0 == 125);

inline void ghcb_mark_valid(ghcb* g, ghcb_field f) { g->save.valid_bitmap[f / 64] |= 1ull << (f % 64); }

// Clears the exit code and every valid bit: each use of the page starts
// from nothing.
inline void ghcb_invalidate(ghcb* g) {
    g->save.sw_exit_code = 0;
    g->save.valid_bitmap[0] = 0;
    g->save.valid_bitmap[1] = 0;
}

// The hypervisor's answer, read once from the shared page into private
// memory: the hypervisor may rewrite the page at any time, so every check
// and every use looks at this copy.
struct ghcb_reply {
    u64 valid_bitmap[2];
    u64 rax, rbx, rcx, rdx;
    u64 sw_exit_info_1, sw_exit_info_2;
};

inline bool ghcb_reply_valid(const ghcb_reply& r, ghcb_field f) { return (r.valid_bitmap[f / 64] >> (f % 64)) & 1; }

enum es_result : int {
    ES_OK = 0,
    ES_UNSUPPORTED = 1,
    ES_VMM_ERROR = 2,
    ES_DECODE_FAILED = 3,
    ES_EXCEPTION = 4,
    ES_RETRY = 5,   // the instruction is not finished: run it again
};

struct es_fault_info {
    u64 vector;
    u64 error_code;
    u64 cr2;
};

// The #VC emulation context, on the handler's stack, zeroed at each #VC.
struct es_em_ctxt {
    pt_regs* regs;
    struct insn insn;   // the decoded instruction
    es_fault_info fi;
    ghcb_reply reply;
};

// The #GP or #UD exception event a hypervisor may ask the guest to raise:
// valid, of type exception, vector 13 or 6.
inline bool ghcb_event_is_gp_or_ud(u64 event) {
    u32 vector = event & 0xFF, type = (event >> 8) & 7;
    return (event & (1u << 31)) && (vector == 13 || vector == 6) && type == 3;
}

// The GHCB page (zero-initialised data) and the pointer to it while it is
// in use; NULL tells the callers to use the MSR protocol.
extern ghcb boot_ghcb_page;
extern ghcb* ghcb_ptr;

bool ghcb_page_setup();
es_result sev_es_ghcb_hv_call(ghcb* g, es_em_ctxt* ctxt, u64 exit_code, u64 exit_info_1, u64 exit_info_2);
