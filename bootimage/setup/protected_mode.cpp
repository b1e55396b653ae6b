// Quieting the machine and the switch to 32-bit protected mode.
#include "setup/console.h"
#include "setup/setup.h"

namespace {

constexpr u16 CMOS_INDEX = 0x70;
constexpr u8 CMOS_NMI_MASK = 0x80;

// null, null, 0x10 flat 32-bit code, 0x18 flat data, 0x20 a 32-bit TSS at
// 0x1000 (the task register must hold one before the kernel's own).
constexpr u64 setup_boot_gdt[5] = {
    0,
    0,
    0x00CF9B000000FFFFull,
    0x00CF93000000FFFFull,
    0x0000890010000067ull,
};

struct __attribute__((packed)) table_descriptor {
    u16 limit;
    u32 base;
};
static_assert(sizeof(table_descriptor) == 6);

table_descriptor gdt_descriptor;
constexpr table_descriptor null_idt = {0, 0};

void mask_interrupt_controllers() {
    setup_port_io.write8(0xFF, 0xA1);  // secondary: every line
    setup_io_delay();
    setup_port_io.write8(0xFB, 0x21);  // primary: every line but the cascade
    setup_io_delay();
}

void reset_coprocessor() {
    setup_port_io.write8(0, 0xF0);
    setup_io_delay();
    setup_port_io.write8(0, 0xF1);
    setup_io_delay();
}

}  // namespace

void setup_enter_protected_mode() {
    u32 hook = setup_boot_params.hdr.realmode_swtch;
    if (hook) {
        setup_call_hook(hook);
    } else {
        pc::cli();
        setup_port_io.write8(CMOS_NMI_MASK, CMOS_INDEX);
        setup_io_delay();
    }
    if (setup_a20_enable() != 0) {
        setup_puts("A20 gate not responding, unable to boot...\n");
        setup_die();
    }
    reset_coprocessor();
    mask_interrupt_controllers();
    pc::load_idt(&null_idt);
    gdt_descriptor.limit = sizeof setup_boot_gdt - 1;
    gdt_descriptor.base = setup_linear(setup_boot_gdt);
    pc::load_gdt(&gdt_descriptor);
    setup_pm_jump(setup_boot_params.hdr.code32_start, setup_linear(&setup_boot_params));
}
