// Stand-ins for memory acceptance, not built yet: no unaccepted-memory
// table is found or built.
#include "confidential/sev.h"

extern "C" {
bool unaccepted_table_init() { return false; }
void accept_memory(u64, u64) {}
}

u64 efi_alloc_unaccepted_table(u32, efi_memmap_buffer*) { return 0; }
void efi_record_unaccepted(u64, u64) {}
