// What the question answers before the EFI stub's option handling exists, and
// on the boot-protocol road, where that parser never runs: soft-reserved
// memory is honoured.  The EFI stub's own answer replaces this file.
#include "extractor/efi_soft_reserve.h"

bool efi_honours_soft_reserve() { return true; }
