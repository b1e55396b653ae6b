// One 64-bit random value per call for placing the kernel proper.  Meant to
// make placement unpredictable across boots, not to be cryptographically
// strong.
#pragma once
#include <tavik/types.h>

constexpr u64 BOOT_RANDOM_MULTIPLIER = 0x5D6008CBF3848DD3ull;

// i8254 interval timer: read-back command latching status and count of
// counter 0, and the status bit that says the count is not loaded yet.
constexpr u16 PIT_CONTROL_PORT = 0x43;
constexpr u16 PIT_COUNTER0_PORT = 0x40;
constexpr u8 PIT_READBACK_COUNTER0 = 0xC2;
constexpr u8 PIT_STATUS_NULL_COUNT = 0x40;
// The null-count bit clears within one timer clock of a load; a timer that
// keeps it set (or a floating bus, which reads 0xFF) is given up after this
// many read-backs.
constexpr u32 PIT_READBACK_TRIES = 100;

constexpr u32 RDRAND_TRIES = 10;

// purpose names the use ("Physical", "Virtual", "EFI"); it does not enter
// the value.  Reads the record behind boot_params_ref.
u64 boot_random_u64(const char* purpose);

// The final spreading step: low plus high half of the 128-bit product with
// the multiplier.
u64 boot_random_fold(u64 h);
