// Where the kernel proper lives on the UEFI road: a random 16 MiB-aligned
// slot of free firmware memory and a random virtual offset in its 1 GiB
// window.
#pragma once
#include <tavik/boot_params.h>
#include <tavik/efi.h>

constexpr u64 EFI_KERNEL_ALIGNMENT = 0x1000000;     // 16 MiB
constexpr u64 EFI_KERNEL_LOWEST = 0x1000000;
constexpr u64 EFI_KASLR_WINDOW_END = 0x3F000000;   // 1 GiB less kernel_phys_base

// Set by the main road: the first of "mem=", "memmap=", "hugepages=" that
// begins a word of the command line, else NULL.
extern const char* efi_kaslr_override_option;

// Bytes from the firmware's RNG protocol.
efi_status_t efi_rng_read(u64 size, void* buffer);

// Seed for the placement (high half: virtual offset, low half: physical
// slot) and the virtual offset it gives; marks the record randomised.  The
// low half is 0 when the firmware or the command line turns physical
// randomisation off.  Called only without "nokaslr".
u64 efi_kaslr_seed(boot_params* bp, u64* virt_offset);

// Allocates size bytes (memory type `type`) at a slot picked by `random`
// among the align-aligned slots of usable memory in [lowest, highest].
efi_status_t efi_alloc_random_placement(u64 size, u64 align, u64* address, u32 random, u32 type, u64 lowest,
                                        u64 highest);
