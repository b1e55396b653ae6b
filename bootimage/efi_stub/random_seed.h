// Entropy for the kernel proper: the firmware's RNG, the "RandomSeed"
// variable (consumed) and a boot loader's seed table, merged into one new
// tavik_efi_random_seed table.
#pragma once
#include <tavik/efi.h>

constexpr u32 EFI_RANDOM_SEED_SIZE = 32;           // bytes asked of the RNG protocol
constexpr u32 EFI_RANDOM_SEED_MAX_KEPT = 512;      // largest previous table merged

void efi_publish_random_seed();
