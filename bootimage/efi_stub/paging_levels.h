// The paging depth at hand-off: a trampoline below 4 GiB prepared while the
// firmware still allocates, and the switch after boot services are gone.
#pragma once
#include <tavik/efi.h>

// The trampoline copy (its code page; the page after it holds a new
// top-level table), 0 when none was prepared.
extern u64 efi_la57_toggle;

// Prepares the trampoline when the processor offers 5-level paging; on
// 32-bit firmware, or without LA57, succeeds without one.
efi_status_t efi_setup_5level_paging();

// Switches to the depth the "no5lvl" option asks for, when it differs from
// the firmware's and a trampoline was prepared.
void efi_switch_paging_levels();
