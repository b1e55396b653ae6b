/*
 * Fills the port table with plain hardware accessors; setup_port_io_install must run before
 * setup_io_delay or other users of the table, whose pointers start out null.
 */
#include "setup/setup.h"

setup_port_io_ops setup_port_io;

namespace {

u8 plain_read8(u16 port) { return pc::in8(port); }
void plain_write8(u8 value, u16 port) { pc::out8(value, port); }
void plain_write16(u16 value, u16 port) { pc::out16(value, port); }

constexpr u16 IO_DELAY_PORT = 0x80;

}  // namespace

void setup_port_io_install() {
    setup_port_io.read8 = plain_read8;
    setup_port_io.write8 = plain_write8;
    setup_port_io.write16 = plain_write16;
}

void setup_io_delay() { setup_port_io.write8(0, IO_DELAY_PORT); }
