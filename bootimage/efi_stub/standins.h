// Steps of the main road that later work fills in, with the signatures they
// will keep.  Until then each answers as firmware without the feature
// would: nothing found, nothing done, success.
#pragma once
#include <tavik/efi.h>

// Paging depth at hand-off.
efi_status_t efi_setup_5level_paging();
void efi_switch_paging_levels();
