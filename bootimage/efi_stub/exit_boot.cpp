#include "efi_stub/exit_boot.h"

#include "confidential/sev.h"
#include "efi_stub/efi_call.h"
#include "efi_stub/memory_map.h"
#include "efi_stub/options.h"
#include "efi_stub/standins.h"
#include "extractor/efi_soft_reserve.h"
#include "extractor/setup_data_walk.h"

efi_boot_services_state efi_boot_services;

namespace {

constexpr u32 ALT_MEM_K = 0x8000;
constexpr u32 E820_RECORD = sizeof(boot_e820_entry);

efi_status_t free_pool(u64 address) { return efi_bs_call(EFI_MEMBER(free_pool), efi_arg(address)); }

efi_status_t exit_boot_services(u64 image_handle, u64 key) {
    efi_boot_services = efi_boot_services_state::exit_called;
    efi_status_t status = efi_bs_call(EFI_MEMBER(exit_boot_services), efi_arg(image_handle), efi_arg(key));
    if (status == EFI_SUCCESS) efi_boot_services = efi_boot_services_state::exited;
    return status;
}

// The boot-protocol type of a firmware memory type; 0 for types it does not
// know, which produce no entry.
u32 e820_type_of(const efi_memory_desc_t& d) {
    switch (d.type) {
    case EFI_RESERVED_TYPE:
    case EFI_RUNTIME_SERVICES_CODE:
    case EFI_RUNTIME_SERVICES_DATA:
    case EFI_MEMORY_MAPPED_IO:
    case EFI_MEMORY_MAPPED_IO_PORT_SPACE:
    case EFI_PAL_CODE:
        return E820_TYPE_RESERVED;
    case EFI_LOADER_CODE:
    case EFI_LOADER_DATA:
    case EFI_BOOT_SERVICES_CODE:
    case EFI_BOOT_SERVICES_DATA:
    case EFI_CONVENTIONAL_MEMORY:
        if (efi_honours_soft_reserve() && (d.attribute & EFI_MEMORY_SP)) return E820_TYPE_SOFT_RESERVED;
        return E820_TYPE_RAM;
    case EFI_UNUSABLE_MEMORY:
        return E820_TYPE_UNUSABLE;
    case EFI_ACPI_RECLAIM_MEMORY:
        return E820_TYPE_ACPI;
    case EFI_ACPI_MEMORY_NVS:
        return E820_TYPE_NVS;
    case EFI_PERSISTENT_MEMORY:
        return E820_TYPE_PMEM;
    case EFI_UNACCEPTED_MEMORY:
        return E820_TYPE_RAM;
    default:
        return 0;
    }
}

void append_setup_data(boot_params* bp, u64 node) {
    u64 last = 0;
    setup_data_walk(bp, [](u64 at, const setup_data&, void* context) {
        *static_cast<u64*>(context) = at;
        return true;
    }, &last);
    if (last)
        hw::phys<setup_data>(last)->next = node;
    else
        bp->hdr.setup_data = node;
}

}  // namespace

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
        u64 size = sizeof(setup_data) + u64(E820_RECORD) * (n - EFI_E820_EXTENSION_FROM);
        status = efi_bs_call(EFI_MEMBER(allocate_pool), efi_arg(EFI_LOADER_DATA), efi_arg(size), efi_out(&extension));
        if (status == EFI_SUCCESS) extension_size = size;
    }
    if (status == EFI_SUCCESS) status = efi_alloc_unaccepted_table(n, m);
    free_pool(reinterpret_cast<u64>(m));
    if (status != EFI_SUCCESS) return status;

    efi_exit_boot_priv priv = {bp, &bp->efi_info};
    status = efi_leave_boot_services(image_handle, &priv, efi_before_exit_callback);
    if (status != EFI_SUCCESS) return status;

    bp->alt_mem_k = ALT_MEM_K;
    return efi_convert_memory_map(bp, extension, extension_size);
}

efi_status_t efi_convert_memory_map(boot_params* bp, u64 extension, u64 extension_size) {
    const efi_info& e = bp->efi_info;
    const u64 map = e.efi_memmap | (u64(e.efi_memmap_hi) << 32);
    const u32 stride = e.efi_memdesc_size;
    const u32 count = stride >= sizeof(efi_memory_desc_t) ? e.efi_memmap_size / stride : 0;
    auto* more = extension ? reinterpret_cast<boot_e820_entry*>(hw::phys<setup_data>(extension)->data) : nullptr;

    u32 written = 0;
    boot_e820_entry* previous = nullptr;
    for (u32 i = 0; i < count; i++) {
        const auto& d = *hw::phys<const efi_memory_desc_t>(map + u64(i) * stride);
        u32 type = e820_type_of(d);
        if (type == 0) continue;
        const u64 size = d.num_pages * EFI_PAGE_SIZE;
        if (d.type == EFI_UNACCEPTED_MEMORY) efi_record_unaccepted(d.phys_addr, d.phys_addr + size);

        if (previous && previous->type == type && previous->addr + previous->size == d.phys_addr) {
            previous->size += size;
            continue;
        }
        if (written == E820_MAX_ENTRIES_BOOT_PARAMS) {
            u64 need = sizeof(setup_data) + u64(E820_RECORD) * (count - i);
            if (!more || extension_size < need) {
                bp->e820_entries = E820_MAX_ENTRIES_BOOT_PARAMS;
                return EFI_BUFFER_TOO_SMALL;
            }
        }
        boot_e820_entry* entry =
            written < E820_MAX_ENTRIES_BOOT_PARAMS ? &bp->e820_table[written] : &more[written - E820_MAX_ENTRIES_BOOT_PARAMS];
        *entry = {d.phys_addr, size, type};
        previous = entry;
        written++;
    }

    if (written > E820_MAX_ENTRIES_BOOT_PARAMS) {
        auto* record = hw::phys<setup_data>(extension);
        record->next = 0;
        record->type = SETUP_KIND_E820_EXTENSION;
        record->len = E820_RECORD * (written - E820_MAX_ENTRIES_BOOT_PARAMS);
        append_setup_data(bp, extension);
        written = E820_MAX_ENTRIES_BOOT_PARAMS;
    }
    bp->e820_entries = static_cast<u8>(written);
    return EFI_SUCCESS;
}
