// The extractor's own exception table: page faults (on-demand mapping),
// NMIs (counted) and #VC (confidential guests).
#pragma once
#include <tavik/types.h>

#include "extractor/pt_regs.h"

struct __attribute__((packed)) gate_struct {
    u16 offset_low;
    u16 segment;
    u16 bits;  // ist:3 zero:5 type:5 dpl:2 p:1
    u16 offset_middle;
    u32 offset_high;
    u32 reserved;
};
static_assert(sizeof(gate_struct) == 16);

constexpr unsigned IDT_ENTRIES = 32;
constexpr u16 BOOT_CODE64_SELECTOR = 0x10;
constexpr u16 GATE_TRAP_PRESENT = 0x8F00;  // present, DPL 0, 64-bit trap gate, IST 0
constexpr unsigned X86_TRAP_NMI = 2;
constexpr unsigned X86_TRAP_PF = 14;
constexpr unsigned X86_TRAP_VC = 29;

extern gate_struct boot_idt[IDT_ENTRIES];
extern u32 early_nmi_count;

gate_struct make_trap_gate(u64 handler);

extern "C" {
void idt_load_stage1();
void idt_load_stage2();
void idt_teardown_before_handoff();
void early_nmi_count_inc(pt_regs* regs, u64 code);

// Gate targets (assembly): they build a pt_regs frame and call the handler.
void pf_entry_stub();
void nmi_entry_stub();
void vc_entry_stub_stage1();
void vc_entry_stub_stage2();
}
