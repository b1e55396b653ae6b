/*
 * Follows the boot_params record to the EFI system table, from there to the configuration table,
 * and finally to one vendor table by its GUID. The loader signature picks the 32-bit or 64-bit
 * record layout at each step. Callers first locate the table and count, then pass both to the
 * search with the same boot_params, so that the layouts agree.
 */
#include "extractor/efi_tables.h"

#include "extractor/hw.h"
#include "extractor/setup_data_walk.h"

efi_firmware_kind efi_kind(const boot_params* bp) {
    u32 sig = bp->efi_info.efi_loader_signature;
    if (sig == EFI64_LOADER_SIGNATURE) return efi_firmware_kind::efi64;
    if (sig == EFI32_LOADER_SIGNATURE) return efi_firmware_kind::efi32;
    return efi_firmware_kind::none;
}

u64 efi_systab_address(const boot_params* bp) {
    return bp->efi_info.efi_systab | (u64(bp->efi_info.efi_systab_hi) << 32);
}

int efi_config_table_locate(const boot_params* bp, u64* table, u32* count) {
    if (!table || !count) return EFI_TABLES_EINVAL;
    u64 systab = efi_systab_address(bp);
    // Must come before the table is read: an unset address would otherwise be taken as a table at
    // physical address 0.
    if (systab == 0) return EFI_TABLES_EINVAL;

    switch (efi_kind(bp)) {
    case efi_firmware_kind::efi64: {
        const auto* st = hw::phys<const efi_system_table_64_t>(systab);
        u64 address = st->tables;
        // A loader that starts a successor kernel hands over the tables it
        // found; only its first record counts.
        setup_data_walk(bp, [](u64, const setup_data& sd, void* context) {
            // Returning true moves on to the next node and false ends the walk. The first EFI node
            // ends it even when its tables field is 0, in which case the system table's own
            // address stands. The lambda captures nothing, so the address travels through context.
            if (sd.type != SETUP_KIND_EFI) return true;
            u64 substitute = reinterpret_cast<const efi_setup_data*>(sd.data)->tables;
            if (substitute != 0) *static_cast<u64*>(context) = substitute;
            return false;
        }, &address);
        *table = address;
        *count = static_cast<u32>(st->nr_tables);
        return 0;
    }
    case efi_firmware_kind::efi32: {
        const auto* st = hw::phys<const efi_system_table_32_t>(systab);
        *table = st->tables;
        *count = static_cast<u32>(st->nr_tables);
        return 0;
    }
    case efi_firmware_kind::none:
        break;
    }
    return EFI_TABLES_EINVAL;
}

// The entry layout sets the stride of the scan, so a wrong kind would misread everything after the
// first GUID. A result of 0 also covers an entry whose stored address is 0.
u64 efi_vendor_table_find(const boot_params* bp, u64 table, u32 count, efi_guid_t guid) {
    switch (efi_kind(bp)) {
    case efi_firmware_kind::efi64: {
        const auto* entries = hw::phys<const efi_config_table_64_t>(table);
        for (u32 i = 0; i < count; i++)
            if (efi_guid_equal(entries[i].guid, guid)) return entries[i].table;
        return 0;
    }
    case efi_firmware_kind::efi32: {
        const auto* entries = hw::phys<const efi_config_table_32_t>(table);
        for (u32 i = 0; i < count; i++)
            if (efi_guid_equal(entries[i].guid, guid)) return entries[i].table;
        return 0;
    }
    case efi_firmware_kind::none:
        break;
    }
    return 0;
}
