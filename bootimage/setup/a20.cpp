// The A20 gate: on already, or switched on through the BIOS, the keyboard
// controller or the fast gate at port 0x92.
#include "setup/setup.h"

namespace {

constexpr u16 KBC_DATA = 0x60;
constexpr u16 KBC_STATUS = 0x64;
constexpr u8 KBC_OUTPUT_FULL = 0x01;
constexpr u8 KBC_INPUT_FULL = 0x02;
constexpr u8 KBC_WRITE_OUTPUT_PORT = 0xD1;
constexpr u8 KBC_OUTPUT_PORT_A20_ON = 0xDF;
constexpr u8 KBC_NULL_COMMAND = 0xFF;
constexpr u32 KBC_POLLS = 100000;
constexpr int KBC_ABSENT_READS = 32;
constexpr u16 FAST_A20_PORT = 0x92;
constexpr u8 FAST_A20_ON = 0x02;
constexpr u8 FAST_RESET = 0x01;
constexpr int A20_SHORT_TEST = 32;
constexpr int A20_LONG_TEST = 0x200000;
constexpr int A20_PASSES = 255;

// The interrupt 0x80 vector at linear 0x200 and its alias 1 MiB higher.
constexpr u16 A20_LOW_SEG = 0, A20_HIGH_SEG = 0xFFFF;
// Segment 0xFFFF with offset 0x210 is linear 0xFFFF0 + 0x210 = 0x100200. With the gate closed,
// address bit 20 is dropped and the access lands on 0x200 instead.
constexpr u32 A20_LOW_OFF = 0x200, A20_HIGH_OFF = 0x210;

void bios_a20_enable() {
    setup_bios_regs r;
    setup_bios(0x15, &r, 0x2401);
}

void kbc_a20_enable() {
    setup_kbc_empty();
    setup_port_io.write8(KBC_WRITE_OUTPUT_PORT, KBC_STATUS);
    setup_kbc_empty();
    setup_port_io.write8(KBC_OUTPUT_PORT_A20_ON, KBC_DATA);
    setup_kbc_empty();
    // A null command lets some controllers finish switching.
    setup_port_io.write8(KBC_NULL_COMMAND, KBC_STATUS);
    setup_kbc_empty();
}

void fast_a20_enable() {
    u8 v = setup_port_io.read8(FAST_A20_PORT);
    // Bit 0 of this port resets the machine when written as 1, so it is cleared even if the read
    // returned it set.
    v = u8((v | FAST_A20_ON) & ~FAST_RESET);
    setup_port_io.write8(v, FAST_A20_PORT);
}

}  // namespace

// Writes a changing value through the low address and reads it back through the high one. A
// mismatch proves two separate cells and gives a nonzero result; 0 means that all tries matched.
// Counting up keeps a chance match in high memory from passing for an alias.
u32 setup_a20_test(int tries) {
    u32 saved = pc::far_read32(A20_LOW_SEG, A20_LOW_OFF);
    u32 c = saved;
    u32 result = 0;
    while (tries--) {
        c++;
        pc::far_write32(A20_LOW_SEG, A20_LOW_OFF, c);
        setup_io_delay();
        u32 r = pc::far_read32(A20_HIGH_SEG, A20_HIGH_OFF);
        if (r != c) {
            result = r ^ c;
            break;
        }
    }
    // The probed cell is a live interrupt vector, so its old value goes back on either outcome.
    pc::far_write32(A20_LOW_SEG, A20_LOW_OFF, saved);
    return result;
}

// Drains pending output bytes until both controller buffers are empty, then returns 0. The 32
// reads of 0xFF that mean no controller are counted in total, not in a row.
int setup_kbc_empty() {
    int absent_reads = KBC_ABSENT_READS;
    for (u32 i = 0; i < KBC_POLLS; i++) {
        setup_io_delay();
        u8 status = setup_port_io.read8(KBC_STATUS);
        if (status == 0xFF && --absent_reads == 0) return -1;  // no controller
        if (status & KBC_OUTPUT_FULL) {
            setup_io_delay();
            setup_port_io.read8(KBC_DATA);
        } else if (!(status & KBC_INPUT_FULL)) {
            return 0;
        }
    }
    return -1;
}

int setup_a20_enable() {
    for (int pass = 0; pass < A20_PASSES; pass++) {
        if (setup_a20_test(A20_SHORT_TEST)) return 0;
        bios_a20_enable();
        if (setup_a20_test(A20_SHORT_TEST)) return 0;
        int kbc = setup_kbc_empty();
        // Tested again before the controller is touched, as the BIOS call may take effect late.
        if (setup_a20_test(A20_SHORT_TEST)) return 0;
        if (kbc == 0) {
            kbc_a20_enable();
            // The long test also serves as the wait for a slow switch: it ends at the first
            // mismatch.
            if (setup_a20_test(A20_LONG_TEST)) return 0;
        }
        fast_a20_enable();
        if (setup_a20_test(A20_LONG_TEST)) return 0;
    }
    return -1;
}
