// The host side of the EFI stub's seams: the paging switch is recorded, the
// jump into the kernel proper and the final stop throw, and the call thunk
// into 32-bit firmware calls a host function with the argument slots.
#include <tavik/boot_params.h>

#include "efi_stub/efi_call.h"
#include "efi_stub/handoff.h"
#include "host/hw_fake.h"

u8 efi_firmware_64bit = 1;

void efi_disable_interrupts() { fake_hw::efi_cpu_acts.push_back("cli"); }

void efi_load_gdt(const hw::table_pointer& gdt) {
    fake_hw::efi_cpu_acts.push_back("lgdt");
    fake_hw::efi_gdt_limit = gdt.limit;
    fake_hw::efi_gdt_base = gdt.base;
}

void efi_call_paging_trampoline(u64 code, u64 new_root) {
    fake_hw::efi_cpu_acts.push_back("trampoline");
    fake_hw::trampoline_code = code;
    fake_hw::trampoline_root = new_root;
}

void efi_enter_kernel(u64 entry, boot_params* bp) { throw fake_hw::KernelEntered{entry, bp}; }

void efi_stop_machine() { hw::halt_forever(); }

extern "C" u32 efi_call_thunk32(u32 function, u32 a1, u32 a2, u32 a3, u32 a4, u32 a5, u32 a6, u32 a7, u32 a8) {
    fake_hw::thunk_calls++;
    const uint32_t slots[8] = {a1, a2, a3, a4, a5, a6, a7, a8};
    return reinterpret_cast<fake_hw::firmware32_fn>(static_cast<uintptr_t>(function))(slots);
}
