// The BIOS's three memory answers: the E820 map, E801 and function 0x88.
#include "setup/setup.h"

namespace {

constexpr u8 INT_SYSTEM = 0x15;
constexpr u32 SMAP = 0x534D4150;  // "SMAP"
constexpr u16 KIB_BELOW_16M = 0x3C00;

// The BIOS writes every answer into this one buffer.
boot_e820_entry e820_buffer;

void detect_e820() {
    setup_bios_regs in, out;
    setup_init_regs(&in);
    in.ax = 0xE820;
    in.cx = sizeof e820_buffer;
    in.edx = SMAP;
    in.edi = pc::near(&e820_buffer);
    u32 count = 0;
    boot_params& bp = setup_boot_params;
    do {
        setup_bios_call(INT_SYSTEM, &in, &out);
        // EBX is the BIOS's continuation value: handing it back asks for the next entry, and 0
        // marks the last.
        in.ebx = out.ebx;
        if (out.eflags & X86_EFLAGS_CF) break;
        // Without the signature the answers are not an E820 map, so earlier entries are dropped
        // too; a carry keeps them.
        if (out.eax != SMAP) {
            count = 0;
            break;
        }
        bp.e820_table[count++] = e820_buffer;
    } while (in.ebx && count < E820_MAX_ENTRIES_BOOT_PARAMS);
    bp.e820_entries = u8(count);
}

void detect_e801() {
    setup_bios_regs r;
    setup_bios(INT_SYSTEM, &r, 0xE801);
    if (r.eflags & X86_EFLAGS_CF) return;
    if (r.cx || r.dx) {
        r.ax = r.cx;
        r.bx = r.dx;
    }
    if (r.ax > KIB_BELOW_16M) return;
    // BX counts 64 KiB blocks above 16 MiB and is added only when the range below is full: 0x100
    // blocks give 16384 + 15360 = 31744 KiB.
    setup_boot_params.alt_mem_k = r.ax == KIB_BELOW_16M ? (u32(r.bx) << 6) + r.ax : r.ax;
}

void detect_88() {
    setup_bios_regs r;
    setup_bios(INT_SYSTEM, &r, 0x8800);
    setup_boot_params.screen_info.ext_mem_k = r.ax;
}

}  // namespace

void setup_detect_memory() {
    detect_e820();
    detect_e801();
    detect_88();
}
