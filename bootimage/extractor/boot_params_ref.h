#pragma once
#include <tavik/boot_params.h>

// The boot-parameters record in use on the extractor's road.
extern boot_params* boot_params_ref;

// Clears a record that a loader copied the header into without clearing it
// first (sentinel non-zero), keeping only the spans the protocol preserves.
void boot_params_clean(boot_params* bp);
