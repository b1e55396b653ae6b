// Loading module files inside the test kernel: the signature block cut
// off (nothing here can check it: the module host's tests do), the
// allocated sections placed in an arena below 2 GiB, imports resolved
// against the kernel's services and the exports of modules loaded before,
// relocations applied, the parameters left at their defaults.
#pragma once
#include "tavik/types.h"

struct kernel_symbol_entry {
    const char* name;
    const void* address;
};

struct loaded_kernel_module {
    const char* name;
    int (*init)(void);
    const u8* ksymtab;  // relocated __ksymtab, or null
    u64 exports;        // its entries
};

// Loads `file`; on failure prints why and answers false.
bool load_module(const char* name, const u8* file, u64 size, const kernel_symbol_entry* services, u64 service_count,
                 loaded_kernel_module* out);
