// The boot protocol's memory table made from the firmware's final map.
#include "efi_stub/memory_table.h"

#include "confidential/sev.h"
#include "extractor/efi_soft_reserve.h"
#include "extractor/hw.h"
#include "extractor/setup_data_walk.h"

namespace {

constexpr u32 E820_RECORD = sizeof(boot_e820_entry);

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
        // Special-purpose memory stays out of ordinary RAM unless efi=nosoftreserve was given. The
        // placement code asks the same function, so both treat such memory alike.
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
    // Unaccepted memory is reported as RAM and may merge with RAM beside it, so the conversion
    // loop has to record its range separately.
    case EFI_UNACCEPTED_MEMORY:
        return E820_TYPE_RAM;
    default:
        return 0;
    }
}

}  // namespace

void append_setup_data(boot_params* bp, u64 node) {
    // The walk overwrites last at each node it visits, leaving the tail's address; 0 means an
    // empty list, and node becomes its head. The next field of node is not touched here, so the
    // caller must have cleared it.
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

efi_status_t efi_convert_memory_map(boot_params* bp, u64 extension, u64 extension_size) {
    const efi_info& e = bp->efi_info;
    const u64 map = e.efi_memmap | (u64(e.efi_memmap_hi) << 32);
    const u32 stride = e.efi_memdesc_size;
    // A stride shorter than a descriptor, 0 included, gives a count of 0: no division by zero, and
    // an empty table with EFI_SUCCESS.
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

        // Only neighbours in map order merge: RAM at 0x100000 of size 0x700000 followed by loader
        // data at 0x800000 of size 0x200000 becomes one entry of size 0x900000.
        if (previous && previous->type == type && previous->addr + previous->size == d.phys_addr) {
            previous->size += size;
            continue;
        }
        // Checked once, when the first entry beyond the table is due. It asks for the worst case,
        // no further merging: with 200 descriptors and i at 150, the header and 50 records must
        // fit.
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
        // The entries already lie in the record's data; the header is completed before linking.
        // With 130 entries written, len covers 2 records and e820_entries stays at 128.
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
