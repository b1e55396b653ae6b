// Steps of the main road that later work fills in, with the signatures they
// will keep.  Until then each answers as firmware without the feature
// would: nothing found, nothing done, success.
#pragma once
#include <tavik/boot_params.h>
#include <tavik/efi.h>

struct efi_memmap_buffer;

// Initial RAM disk.
struct tavik_efi_initrd {
    u64 base;
    u64 size;
};
static_assert(sizeof(tavik_efi_initrd) == 16);
efi_status_t efi_fetch_initrd(u64 loaded_image, u64 soft_limit, u64 hard_limit, tavik_efi_initrd** table);

// TPM measurement and event log.
constexpr u32 TPM_TAGGED_EVENT_INITRD = 0;
constexpr u32 TPM_TAGGED_EVENT_LOAD_OPTIONS = 1;
efi_status_t efi_measure_event(u64 data, u64 size, u32 index);
void efi_publish_tpm_event_log();

// Random seed table and Secure Boot state.
void efi_publish_random_seed();
enum efi_secureboot_mode : u8 {
    efi_secureboot_mode_unset = 0,
    efi_secureboot_mode_unknown = 1,
    efi_secureboot_mode_disabled = 2,
    efi_secureboot_mode_enabled = 3,
};
efi_secureboot_mode efi_read_secure_boot_state();

// Graphics, PCI option ROMs and bus mastering, Apple quirks.
void efi_scan_video_option(const char* text);
void efi_setup_graphics(screen_info& si);
void efi_collect_pci_roms(boot_params* bp);
efi_status_t efi_stop_pci_bus_masters();
void efi_apply_apple_quirks(boot_params* bp);

// Paging depth at hand-off.
efi_status_t efi_setup_5level_paging();
void efi_switch_paging_levels();
