// The 32-bit firmware call with a check around it, for a test image: after
// every call the control registers, EFER, GDTR, IDTR and the data and stack
// selectors must read as they did before the first call.  A difference is
// reported on the firmware console (while it is there) and stops the
// machine; before the first ExitBootServices call a summary says how many
// calls were checked.
#include "efi_stub/efi_call.h"
#include "efi_stub/handoff.h"
#include "efi_stub/messages.h"
#include "extractor/hw_paging.h"

namespace {

constexpr u32 MSR_EFER = 0xC0000080;

struct cpu_state {
    u64 cr0, cr3, cr4, efer;
    hw::table_pointer gdtr, idtr;
    u16 ds, es, ss;
};

cpu_state read_state() {
    cpu_state s;
    u32 lo, hi;
    asm volatile("mov %%cr0, %0" : "=r"(s.cr0));
    asm volatile("mov %%cr3, %0" : "=r"(s.cr3));
    asm volatile("mov %%cr4, %0" : "=r"(s.cr4));
    asm volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(MSR_EFER));
    s.efer = (u64(hi) << 32) | lo;
    asm volatile("sgdt %0" : "=m"(s.gdtr));
    asm volatile("sidt %0" : "=m"(s.idtr));
    asm volatile("mov %%ds, %0" : "=r"(s.ds));
    asm volatile("mov %%es, %0" : "=r"(s.es));
    asm volatile("mov %%ss, %0" : "=r"(s.ss));
    return s;
}

cpu_state first;
u32 checked_calls;
bool reporting;
bool summary_printed;

struct field {
    const char* name;
    u64 now, then;
};

u32 call(u32 function, const u32* s) {
    return efi_call_thunk32(function, s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7]);
}

}  // namespace

u32 efi_call_firmware32(u32 function, const u32* s) {
    // The check's own messages go straight through.
    if (reporting) return call(function, s);
    if (checked_calls == 0) first = read_state();

    u64 services = efi_systab_read(EFI_MEMBER(boottime));
    if (!summary_printed && function == efi_table_read<efi_boot_services_t>(services, EFI_MEMBER(exit_boot_services))) {
        summary_printed = true;
        reporting = true;
        efi_log_printf(EFI_INFO "Thunk check: %u firmware calls left CR0, CR3, CR4, EFER, GDTR, IDTR and the "
                                "selectors as they were\n",
                       checked_calls);
        reporting = false;
    }

    u32 result = call(function, s);
    checked_calls++;

    const cpu_state now = read_state();
    const field fields[] = {
        {"CR0", now.cr0, first.cr0},
        {"CR3", now.cr3, first.cr3},
        {"CR4", now.cr4, first.cr4},
        {"EFER", now.efer, first.efer},
        {"GDTR base", now.gdtr.base, first.gdtr.base},
        {"GDTR limit", now.gdtr.limit, first.gdtr.limit},
        {"IDTR base", now.idtr.base, first.idtr.base},
        {"IDTR limit", now.idtr.limit, first.idtr.limit},
        {"DS", now.ds, first.ds},
        {"ES", now.es, first.es},
        {"SS", now.ss, first.ss},
    };
    bool changed = false;
    for (const field& f : fields) {
        if (f.now == f.then) continue;
        changed = true;
        if (summary_printed) continue;   // no console once boot services may be gone
        reporting = true;
        efi_log_printf(EFI_ERROR "Thunk check: firmware call %u to 0x%x changed %s: 0x%llx, was 0x%llx\n",
                       checked_calls, function, f.name, f.now, f.then);
        reporting = false;
    }
    if (changed) efi_stop_machine();
    return result;
}
