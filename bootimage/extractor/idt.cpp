/*
 * Fills and loads the exception table in two stages and disables it before the handoff. Stage 1
 * installs only the #VC gate; stage 2 adds page faults and NMIs and settles #VC anew from
 * sev_status. Both stages write their gates before loading the table.
 */
#include "extractor/idt.h"

#include "confidential/sev.h"
#include "extractor/boot_data.h"
#include "extractor/hw_paging.h"
#include "extractor/memory.h"

// Zero at load: every gate not written is not present, and a fault through
// it shuts the processor down.
gate_struct boot_idt[IDT_ENTRIES] BOOT_DATA;
u32 early_nmi_count;

namespace {

hw::table_pointer idt_descriptor;

void set_gate(unsigned vector, void (*stub)()) {
    gate_struct g = make_trap_gate(reinterpret_cast<u64>(stub));
    memcpy(&boot_idt[vector], &g, sizeof g);
}

void load_table() {
    idt_descriptor.limit = sizeof(boot_idt) - 1;
    idt_descriptor.base = reinterpret_cast<u64>(boot_idt);
    hw::load_idt(idt_descriptor);
}

}  // namespace

// Splits the address over three fields: 0x123456789ABC gives low 0x9ABC, middle 0x5678, high
// 0x1234.
gate_struct make_trap_gate(u64 handler) {
    gate_struct g;
    memset(&g, 0, sizeof g);
    g.offset_low = static_cast<u16>(handler);
    g.segment = BOOT_CODE64_SELECTOR;
    g.bits = GATE_TRAP_PRESENT;
    g.offset_middle = static_cast<u16>(handler >> 16);
    g.offset_high = static_cast<u32>(handler >> 32);
    return g;
}

extern "C" void idt_load_stage1() {
    set_gate(X86_TRAP_VC, vc_entry_stub_stage1);
    load_table();
}

extern "C" void idt_load_stage2() {
    set_gate(X86_TRAP_PF, pf_entry_stub);
    set_gate(X86_TRAP_NMI, nmi_entry_stub);
    // Either way the stage 1 gate is replaced, so its stub is no longer reachable.
    if (sev_status & SEV_STATUS_ES_ENABLED)
        set_gate(X86_TRAP_VC, vc_entry_stub_stage2);
    else
        memset(&boot_idt[X86_TRAP_VC], 0, sizeof(gate_struct));
    load_table();
}

extern "C" void idt_teardown_before_handoff() {
    // Runs while the gates still work; with limit 0 no exception can be delivered.
    ghcb_shutdown();
    idt_descriptor.limit = 0;
    idt_descriptor.base = 0;
    hw::load_idt(idt_descriptor);
}

extern "C" void early_nmi_count_inc(pt_regs*, u64) { early_nmi_count++; }
