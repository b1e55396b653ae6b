#include "extractor/port_io.h"

#include "extractor/hw.h"

struct port_io_ops port_io_ops;

u8 port_in8(u16 port) { return hw::in8(port); }
void port_out8(u8 value, u16 port) { hw::out8(value, port); }
void port_out16(u16 value, u16 port) { hw::out16(value, port); }

// Filled at run time: the boot image carries no data relocations, so the
// table cannot be an initialised constant.
void port_io_install_defaults() {
    port_io_ops.read8 = port_in8;
    port_io_ops.write8 = port_out8;
    port_io_ops.write16 = port_out16;
}
