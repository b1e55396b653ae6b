/*
 * Both paging steps leave the current paging depth unchanged.
 */
#include "efi_stub/standins.h"

efi_status_t efi_setup_5level_paging() { return EFI_SUCCESS; }
void efi_switch_paging_levels() {}
