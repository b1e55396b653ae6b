// The text that identifies this build of the boot image: release, builder,
// tool chain, build number, options and date.  The boot randomness routine
// mixes it in, so that images of different builds draw different values.
#pragma once
#include <tavik/types.h>

extern const char boot_build_ident[];
extern const size_t boot_build_ident_size;   // bytes of the array, its NUL included
