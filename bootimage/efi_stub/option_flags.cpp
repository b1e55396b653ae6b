// The option state on its own, for the code that only reads it: the
// address choice asks whether soft-reserved memory is honoured on both boot
// roads, and on the boot-protocol road the stub's option scan never runs.
#include "efi_stub/messages.h"
#include "efi_stub/options.h"
#include "extractor/efi_soft_reserve.h"

bool efi_nokaslr;
bool efi_noinitrd;
bool efi_no5lvl;
s32 efi_mem_encrypt;
bool efi_nochunk;
bool efi_novamap;
bool efi_nosoftreserve;
bool efi_disable_early_pci_dma;
s32 efi_loglevel = EFI_LOGLEVEL_DEFAULT;

bool efi_honours_soft_reserve() { return !efi_nosoftreserve; }
