/*
 * Takes a trial memory map to size the buffers that later steps need, allocates them, then ends
 * boot services with a fresh map and has that converted for the kernel. The allocations come first
 * because none is possible after the exit. A callback records the map's location and layout in
 * efi_info before each exit attempt, and efi_boot_services tracks how far the exit has got.
 */
#include "efi_stub/exit_boot.h"

#include "confidential/sev.h"
#include "efi_stub/efi_call.h"
#include "efi_stub/memory_map.h"
#include "efi_stub/memory_table.h"
#include "efi_stub/options.h"
#include "efi_stub/pci.h"

efi_boot_services_state efi_boot_services;

namespace {

constexpr u32 ALT_MEM_K = 0x8000;

efi_status_t free_pool(u64 address) { return efi_bs_call(EFI_MEMBER(free_pool), efi_arg(address)); }

// The state moves on before the call, so a refused exit still leaves it at exit_called and the
// limits on firmware use apply from then on.
efi_status_t exit_boot_services(u64 image_handle, u64 key) {
    efi_boot_services = efi_boot_services_state::exit_called;
    efi_status_t status = efi_bs_call(EFI_MEMBER(exit_boot_services), efi_arg(image_handle), efi_arg(key));
    if (status == EFI_SUCCESS) efi_boot_services = efi_boot_services_state::exited;
    return status;
}

}  // namespace

// Runs again after a stale key, so it simply overwrites every field it fills. Addresses are split
// into halves: 0x123456000 is stored as 0x23456000 and 0x1.
efi_status_t efi_before_exit_callback(efi_memmap_buffer* map, void* priv) {
    efi_info& e = *static_cast<efi_exit_boot_priv*>(priv)->efi;
    u64 descriptors = reinterpret_cast<u64>(map->map);
    e.efi_loader_signature = efi_is_64bit() ? EFI64_LOADER_SIGNATURE : EFI32_LOADER_SIGNATURE;
    e.efi_systab = static_cast<u32>(efi_systab_ptr);
    e.efi_systab_hi = static_cast<u32>(efi_systab_ptr >> 32);
    e.efi_memdesc_size = static_cast<u32>(map->desc_size);
    e.efi_memdesc_version = map->desc_version;
    e.efi_memmap = static_cast<u32>(descriptors);
    e.efi_memmap_hi = static_cast<u32>(descriptors >> 32);
    e.efi_memmap_size = static_cast<u32>(map->map_size);
    return EFI_SUCCESS;
}

efi_status_t efi_leave_boot_services(u64 image_handle, void* priv, efi_exit_boot_callback callback) {
    if (efi_disable_early_pci_dma) efi_stop_pci_bus_masters();

    efi_memmap_buffer* m;
    efi_status_t status = efi_fetch_memory_map(&m, true);
    if (status != EFI_SUCCESS) return status;
    status = callback(m, priv);
    if (status != EFI_SUCCESS) {
        // A null table removes the GUID's entry, and that happens before the buffer is freed. The
        // failure returns after the first exit call leave the buffer alone, since pool calls are
        // no longer allowed there.
        efi_bs_call(EFI_MEMBER(install_configuration_table), efi_arg(&TAVIK_EFI_MEMMAP_TABLE_GUID), efi_arg(0));
        free_pool(reinterpret_cast<u64>(m));
        return status;
    }

    status = exit_boot_services(image_handle, m->map_key);
    if (status != EFI_INVALID_PARAMETER) return status;

    // A stale key: the map changed since it was read.  Read it again into
    // the same buffer (nothing may be allocated any more) and try once more.
    status = efi_read_memory_map(m);
    if (status != EFI_SUCCESS) return status;
    status = callback(m, priv);
    if (status != EFI_SUCCESS) return status;
    return exit_boot_services(image_handle, m->map_key);
}

efi_status_t exit_boot(u64 image_handle, boot_params* bp) {
    efi_memmap_buffer* m;
    efi_status_t status = efi_fetch_memory_map(&m, false);
    if (status != EFI_SUCCESS) return status;
    u32 n = m->desc_size ? static_cast<u32>(m->map_size / m->desc_size) : 0;

    u64 extension = 0, extension_size = 0;
    if (n > EFI_E820_EXTENSION_FROM) {
        // Room only for the entries beyond the threshold: ten descriptors more than
        // EFI_E820_EXTENSION_FROM need the setup_data header and ten entries.
        u64 size = sizeof(setup_data) + u64(sizeof(boot_e820_entry)) * (n - EFI_E820_EXTENSION_FROM);
        status = efi_bs_call(EFI_MEMBER(allocate_pool), efi_arg(EFI_LOADER_DATA), efi_arg(size), efi_out(&extension));
        if (status == EFI_SUCCESS) extension_size = size;
    }
    // This reads the trial map, so it must come before the free. A failed extension allocation
    // skips it, but the map is released either way.
    if (status == EFI_SUCCESS) status = efi_alloc_unaccepted_table(n, m);
    free_pool(reinterpret_cast<u64>(m));
    if (status != EFI_SUCCESS) return status;

    efi_exit_boot_priv priv = {bp, &bp->efi_info};
    status = efi_leave_boot_services(image_handle, &priv, efi_before_exit_callback);
    if (status != EFI_SUCCESS) return status;

    bp->alt_mem_k = ALT_MEM_K;
    return efi_convert_memory_map(bp, extension, extension_size);
}
