// PCI through the firmware's PCI I/O protocol: option ROMs copied into
// setup_data for the kernel proper, and bus mastering stopped before the
// firmware is left ("efi=disable_early_pci_dma").
#pragma once
#include <tavik/boot_params.h>
#include <tavik/efi.h>

constexpr u64 PCI_ROM_MAX_SIZE = 0x1000000;   // 16 MiB, inclusive

// Configuration words.
constexpr u32 PCI_VENDOR_ID = 0x00;
constexpr u32 PCI_DEVICE_ID = 0x02;
constexpr u32 PCI_COMMAND = 0x04;
constexpr u32 PCI_CLASS_DEVICE = 0x0A;
constexpr u16 PCI_COMMAND_MASTER = 0x4;
constexpr u16 PCI_CLASS_DISPLAY_VGA = 0x0300;
constexpr u16 PCI_CLASS_BRIDGE_PCI = 0x0604;

// Appends one SETUP_KIND_PCI_ROM record per ROM the firmware holds.
void efi_collect_pci_roms(boot_params* bp);

// Disconnects the drivers of devices off bus 0 (display controllers
// excepted) and clears bus mastering on PCI-to-PCI bridges.
efi_status_t efi_stop_pci_bus_masters();
