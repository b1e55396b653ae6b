// TDX guests: port I/O through the VMM, the detection that installs it, and
// the acceptance of private memory.
#include "confidential/tdx.h"

#include "extractor/console.h"
#include "extractor/cpu_features.h"
#include "extractor/memory.h"
#include "extractor/port_io.h"

namespace {

constexpr u32 TDX_CPUID_LEAF = 0x21;
// "IntelTDX    " as CPUID 0x21 answers it in EBX, EDX, ECX.
constexpr u32 TDX_ID_EBX = 0x65746E49, TDX_ID_EDX = 0x5844546C, TDX_ID_ECX = 0x20202020;

constexpr u64 SIZE_4K = 0x1000, SIZE_2M = 0x200000, SIZE_1G = 0x40000000;

// One port access through the VMM; its status (0 success).
u64 port_io(u16 port, u32 size, bool write, u32 value, u64* read) {
    tdx_module_args args;
    memset(&args, 0, sizeof args);
    args.r11 = TDX_VMCALL_IO;
    args.r12 = size;
    args.r13 = write ? 1 : 0;
    args.r14 = port;
    args.r15 = value;
    u64 status = __tdx_hypercall(&args);
    if (read) *read = args.r11;
    return status;
}

// One acceptance of the page at start with the given level; whether the
// TDX module accepted it.
bool accept_page(u64 start, u64 level) {
    tdx_module_args args;
    memset(&args, 0, sizeof args);
    args.rcx = start | level;
    return __tdcall(TDG_MEM_PAGE_ACCEPT, &args) == 0;
}

}  // namespace

extern "C" u64 __tdx_hypercall(tdx_module_args* args) {
    args->rcx = TDX_VMCALL_EXPOSED;
    if (__tdcall_saved_ret(TDG_VP_VMCALL, args)) __tdx_hypercall_failed();
    return args->r10;
}

extern "C" void __tdx_hypercall_failed() { boot_error("TDVMCALL failed. TDX module bug?"); }

// A port the VMM refuses reads as an absent device.
extern "C" u8 tdx_port_in8(u16 port) {
    u64 value;
    if (port_io(port, 1, false, 0, &value)) return 0xFF;
    return static_cast<u8>(value);
}

extern "C" void tdx_port_out8(u8 value, u16 port) { port_io(port, 1, true, value, nullptr); }

extern "C" void tdx_port_out16(u16 value, u16 port) { port_io(port, 2, true, value, nullptr); }

extern "C" void tdx_detect_early() {
    u32 eax, ebx, ecx, edx;
    cpuid_query(TDX_CPUID_LEAF, 0, &eax, &ebx, &ecx, &edx);
    if (ebx != TDX_ID_EBX || edx != TDX_ID_EDX || ecx != TDX_ID_ECX) return;
    port_io_ops.read8 = tdx_port_in8;
    port_io_ops.write8 = tdx_port_out8;
    port_io_ops.write16 = tdx_port_out16;
}

// The largest page that fits first, falling back to smaller ones when the
// TDX module refuses.
extern "C" bool tdx_accept_memory(u64 start, u64 end) {
    while (start < end) {
        u64 len = end - start;
        if (!(start & (SIZE_1G - 1)) && len >= SIZE_1G) {
            if (accept_page(start, TDX_PAGE_LEVEL_1G)) {
                start += SIZE_1G;
                continue;
            }
        }
        if (!(start & (SIZE_2M - 1)) && len >= SIZE_2M) {
            if (accept_page(start, TDX_PAGE_LEVEL_2M)) {
                start += SIZE_2M;
                continue;
            }
        }
        if ((start & (SIZE_4K - 1)) || len < SIZE_4K) return false;
        if (!accept_page(start, TDX_PAGE_LEVEL_4K)) return false;
        start += SIZE_4K;
    }
    return true;
}
