// The few firmware services the harness calls, over the system table it was
// started with.  Every call uses the firmware's calling convention.
#pragma once
#include <tavik/efi.h>

namespace harness {

#define EFIAPI __attribute__((ms_abi))

template <typename... Args>
efi_status_t call(u64 fn, Args... args) {
    return reinterpret_cast<efi_status_t(EFIAPI*)(Args...)>(fn)(args...);
}

extern efi_system_table_64_t* st;
inline efi_boot_services_t<u64>* bs() { return reinterpret_cast<efi_boot_services_t<u64>*>(st->boottime); }

// Prints ASCII text on the firmware's console (which OVMF copies to the
// serial port); numbers in decimal.
void print(const char* s);
void print_dec(u64 v);

u64 allocate(u64 bytes);
// A protocol on a handle of its own.
efi_status_t install(const efi_guid_t& guid, void* protocol);

}  // namespace harness
