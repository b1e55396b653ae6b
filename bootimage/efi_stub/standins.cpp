#include "efi_stub/standins.h"

efi_status_t efi_fetch_initrd(u64, u64, u64, tavik_efi_initrd**) { return EFI_SUCCESS; }
efi_status_t efi_measure_event(u64, u64, u32) { return EFI_UNSUPPORTED; }
void efi_publish_tpm_event_log() {}
void efi_publish_random_seed() {}
efi_secureboot_mode efi_read_secure_boot_state() { return efi_secureboot_mode_unset; }
void efi_scan_video_option(const char*) {}
void efi_setup_graphics(screen_info&) {}
void efi_collect_pci_roms(boot_params*) {}
efi_status_t efi_stop_pci_bus_masters() { return EFI_SUCCESS; }
void efi_apply_apple_quirks(boot_params*) {}
efi_status_t efi_setup_5level_paging() { return EFI_SUCCESS; }
void efi_switch_paging_levels() {}
