// The initial RAM disk: from a boot loader's LoadFile2 device path, else
// from the files that "initrd=" names in the image's load options.
#pragma once
#include <tavik/efi.h>
#include <tavik/efi_config_tables.h>

constexpr u64 EFI_FILE_CHUNK = 0x100000;      // bytes per Read call unless "efi=nochunk"
constexpr u32 EFI_FILE_NAME_UNITS = 256;      // 255 units of path and a NUL
constexpr u32 EFI_FILE_INFO_BUFFER = 592;     // the fixed part and a name of 256 units

// The firmware's device-path-from-text protocol, once found.
extern u64 efi_dpft_protocol;

// Loads the initrd and installs the tavik_efi_initrd table for it.  On
// EFI_SUCCESS *table points at that table when one was installed and is
// unchanged otherwise; any other status fails the boot.
efi_status_t efi_fetch_initrd(u64 loaded_image, u64 soft_limit, u64 hard_limit, tavik_efi_initrd** table);

// Reads every file that `option` (UTF-16, option_bytes long) names in the
// loaded image's load options into one run of pages, back to back.
// EFI_SUCCESS with at least one byte; EFI_NOT_READY when nothing was named
// or every file is empty; otherwise the failing status, nothing allocated.
efi_status_t efi_load_files_from_options(u64 loaded_image, const u16* option, u32 option_bytes, u64 soft_limit,
                                         u64 hard_limit, u64* base, u64* size);
