// The firmware configuration tables the boot image installs for the kernel
// proper, besides the memory map: the initial RAM disk, the random seed and
// the TPM event log.  The kernel proper finds each under its GUID in the
// system table's configuration table.
#pragma once
#include "efi.h"

// The initial RAM disk.  The same GUID names the vendor-media device path on
// which a boot loader offers the initrd through LoadFile2.
constexpr efi_guid_t TAVIK_EFI_INITRD_MEDIA_GUID =
    efi_guid(0x5568e427, 0x68fc, 0x4f3d, 0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68);

struct __attribute__((packed)) tavik_efi_initrd {
    u64 base;   // physical address
    u64 size;   // bytes
};
static_assert(sizeof(tavik_efi_initrd) == 16);
static_assert(offsetof(tavik_efi_initrd, size) == 8);

// The random seed.  The same GUID is the vendor of the "RandomSeed"
// variable the boot image consumes.
constexpr efi_guid_t TAVIK_EFI_SEED_TABLE_GUID =
    efi_guid(0x1ce1e5bc, 0x7ceb, 0x42f2, 0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b);

struct __attribute__((packed)) tavik_efi_random_seed {
    u32 size;     // bytes of bits
    u8 bits[];
};
static_assert(sizeof(tavik_efi_random_seed) == 4);

// A copy of the firmware's TPM event log, made after the boot image's own
// measurements.
constexpr efi_guid_t TAVIK_EFI_EVENT_LOG_TABLE_GUID =
    efi_guid(0xb7799cb0, 0xeca2, 0x4943, 0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa);

constexpr u8 TAVIK_EVENT_LOG_TCG_1_2 = 1;
constexpr u8 TAVIK_EVENT_LOG_CRYPTO_AGILE = 2;

struct __attribute__((packed)) tavik_efi_tpm_eventlog {
    u32 size;                         // bytes of log
    u32 final_events_preboot_size;    // bytes of final events present when the copy was made
    u8 version;                       // TAVIK_EVENT_LOG_*
    u8 log[];
};
static_assert(sizeof(tavik_efi_tpm_eventlog) == 9);
static_assert(offsetof(tavik_efi_tpm_eventlog, version) == 8);
