#pragma once

// True when soft-reserved (specific-purpose) EFI memory must stay out of
// ordinary use.  The EFI stub answers from its options; on the boot-protocol
// road its option parser never runs.
bool efi_honours_soft_reserve();
