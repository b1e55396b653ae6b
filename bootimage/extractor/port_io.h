// All port I/O of the extractor goes through this table, so that a guest in
// which the port instructions trap can route them elsewhere.
#pragma once
#include <tavik/types.h>

struct port_io_ops {
    u8 (*read8)(u16 port);
    void (*write8)(u8 value, u16 port);
    void (*write16)(u16 value, u16 port);
};
static_assert(sizeof(port_io_ops) == 24);

extern struct port_io_ops port_io_ops;

u8 port_in8(u16 port);
void port_out8(u8 value, u16 port);
void port_out16(u16 value, u16 port);

// Stores the plain accessors; the main road does this before anything else
// uses the table.
void port_io_install_defaults();
