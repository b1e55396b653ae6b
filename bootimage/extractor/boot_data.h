#pragma once

// Variables written before the image moves and read after it must live in
// the initialised data, which the move copies; the zero-initialised area is
// cleared after the move.  Zero-valued ones would otherwise land there.
#define BOOT_DATA __attribute__((section(".data")))
