/*
 * Runs the setup sequence from the loader's header to protected mode, and holds the BIOS-call
 * helpers and boot_params that the steps share. setup_main copies the header into
 * setup_boot_params early, because the command line, the heap and the final jump all work from
 * that copy. The processor is checked before the later queries, and a failed check halts the
 * machine. Control never returns from setup_main.
 */
#include "setup/console.h"
#include "setup/setup.h"

boot_params setup_boot_params;

namespace {

constexpr u32 HEADER_OFFSET = 0x1F1;
constexpr u32 OLD_CMDLINE_MAGIC_OFFSET = 0x20;
constexpr u32 OLD_CMDLINE_OFFSET_OFFSET = 0x22;
constexpr u16 OLD_CMDLINE_MAGIC = 0xA33F;
constexpr u32 OLD_CMDLINE_HIGH_SEGMENT = 0x9000;
constexpr u16 INT_SYSTEM = 0x15;
constexpr u16 TARGET_OPERATING_MODE = 0xEC00;
constexpr u16 TARGET_LONG_MODE = 2;

// Tells the BIOS which mode the operating system will run in; some tune
// themselves to it.  The answer is not needed.
void announce_long_mode() {
    setup_bios_regs r;
    setup_bios(INT_SYSTEM, &r, TARGET_OPERATING_MODE, TARGET_LONG_MODE);
}

}  // namespace

void setup_init_regs(setup_bios_regs* regs) {
    setup_memset(regs, 0, sizeof *regs);
    regs->eflags = X86_EFLAGS_CF;
    regs->ds = regs->es = pc::ds();
    regs->fs = pc::fs();
    regs->gs = pc::gs();
}

void setup_bios(u8 int_no, setup_bios_regs* regs, u32 eax, u32 ebx, u32 ecx, u32 edx) {
    setup_init_regs(regs);
    regs->eax = eax;
    regs->ebx = ebx;
    regs->ecx = ecx;
    regs->edx = edx;
    setup_bios_call(int_no, regs, regs);
}

u32 setup_linear(const void* p) { return u32(pc::ds()) * 16 + pc::near_seg_offset(pc::near(p)); }

void setup_old_cmdline_protocol() {
    setup_header& h = setup_boot_params.hdr;
    if (h.cmd_line_ptr != 0) return;
    const u8* seg = pc::from_near<const u8>(pc::seg_offset_near(0));
    // Without the magic number the offset beside it means nothing, so cmd_line_ptr stays 0.
    if (*reinterpret_cast<const u16_unaligned*>(seg + OLD_CMDLINE_MAGIC_OFFSET) != OLD_CMDLINE_MAGIC) return;
    u32 offset = *reinterpret_cast<const u16_unaligned*>(seg + OLD_CMDLINE_OFFSET_OFFSET);
    // An offset inside the moved setup area lies in this segment; any other counts from 0x9000, so
    // 0x9800 there becomes 0x90000 + 0x9800 = 0x99800.
    u32 segment = offset < h.setup_move_size ? pc::ds() : OLD_CMDLINE_HIGH_SEGMENT;
    h.cmd_line_ptr = segment * 16 + offset;
}

void setup_main() {
    // The port table holds null pointers until this call, so it precedes the console, whose serial
    // set-up writes ports.
    setup_port_io_install();
    setup_memcpy(&setup_boot_params.hdr, pc::from_near<const void>(pc::seg_offset_near(HEADER_OFFSET)),
                 sizeof(setup_header));
    setup_old_cmdline_protocol();
    setup_console_init();
    // A missing or unreachable command line asks for nothing.
    if (setup_cmdline_find_option_bool("debug") > 0) setup_puts("early console in setup code\n");
    setup_heap_init();
    if (setup_validate_cpu() != 0) {
        setup_puts("Unable to boot - please use a kernel appropriate for your CPU.\n");
        setup_die();
    }
    announce_long_mode();
    setup_detect_memory();
    setup_keyboard_query();
    setup_ist_query();
    setup_query_edd();
    setup_set_video();
    setup_enter_protected_mode();
}
