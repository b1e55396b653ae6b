// What a UEFI start hands over beyond the record's fields: the setup_data
// nodes, the initrd's bytes, the configuration tables the boot image
// installs, and, when the command line asks, the PCI devices' command
// registers ("probe.pci") and PCR 9 read from the TPM ("probe.tpm").
#pragma once
#include <tavik/boot_params.h>
#include <tavik/efi.h>

void report_handover(const boot_params* bp, bool pci, bool tpm);

// Called for each configuration-table entry the probe lists.
void report_efi_table(const efi_guid_t& guid, u64 table);
