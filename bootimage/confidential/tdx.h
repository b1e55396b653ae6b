// Intel TDX guests: the TDCALL wrappers, the VM call to the host VMM, port
// I/O through it, and the acceptance of private memory.
#pragma once
#include <tavik/types.h>

// Register values handed to and from TDCALL, in this order.
struct tdx_module_args {
    u64 rcx, rdx, r8, r9, r10, r11, r12, r13, r14, r15, rbx, rdi, rsi;
};
static_assert(sizeof(tdx_module_args) == 13 * 8);
static_assert(offsetof(tdx_module_args, r10) == 32);
static_assert(offsetof(tdx_module_args, rsi) == 96);

// TDCALL leaves.
constexpr u64 TDG_VP_VMCALL = 0;
constexpr u64 TDG_MEM_PAGE_ACCEPT = 6;
// VM call: the registers exposed to the VMM (RDX, RBX, RSI, RDI, R8-R15)
// and the sub-function of port I/O.
constexpr u64 TDX_VMCALL_EXPOSED = 0xFFCC;
constexpr u64 TDX_VMCALL_IO = 30;
// Page sizes of an acceptance, in RCX's low bits.
constexpr u64 TDX_PAGE_LEVEL_4K = 0, TDX_PAGE_LEVEL_2M = 1, TDX_PAGE_LEVEL_1G = 2;

extern "C" {
// tdcall.S: RAX = leaf and RCX, RDX, R8-R11 from the record; returns RAX.
u64 __tdcall(u64 leaf, tdx_module_args* args);
// As __tdcall, then RCX, RDX, R8-R11 back into the record.
u64 __tdcall_ret(u64 leaf, tdx_module_args* args);
// All thirteen registers in and out; the registers are cleared afterwards
// so that no VMM-chosen value lingers in the caller.
u64 __tdcall_saved_ret(u64 leaf, tdx_module_args* args);

// The VMM's status (0 success); a TDX module that refuses the call itself
// is fatal.
u64 __tdx_hypercall(tdx_module_args* args);
[[noreturn]] void __tdx_hypercall_failed();

u8 tdx_port_in8(u16 port);
void tdx_port_out8(u8 value, u16 port);
void tdx_port_out16(u16 value, u16 port);

void tdx_detect_early();
bool tdx_accept_memory(u64 start, u64 end);
}
