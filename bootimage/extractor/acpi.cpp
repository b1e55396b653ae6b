#include "extractor/acpi.h"

#include <tavik/boot_params.h>

#include "extractor/boot_params_ref.h"
#include "extractor/cmdline.h"
#include "extractor/console.h"
#include "extractor/hw.h"
#include "extractor/text.h"

mem_range immovable_ranges[ACPI_MAX_IMMOVABLE_RANGES];

namespace {

constexpr u32 RSDP_V1_LENGTH = 20;
constexpr u32 RSDP_V2_LENGTH = 36;

bool phys_range_ok(u64 addr, u64 len) { return addr != 0 && len <= ACPI_PHYS_LIMIT && addr <= ACPI_PHYS_LIMIT - len; }

u8 byte_sum(u64 addr, u32 len) {
    const u8* p = hw::phys<const u8>(addr);
    u8 sum = 0;
    for (u32 i = 0; i < len; i++) sum = static_cast<u8>(sum + p[i]);
    return sum;
}

bool signature_is(const char* field, const char* sig, size_t n) { return memcmp(field, sig, n) == 0; }

u64 scan_for_rsdp(u64 start, u64 len) {
    for (u64 a = start; a < start + len; a += 16)
        if (acpi_rsdp_valid(a)) return a;
    return 0;
}

u64 rsdp_from_efi(const boot_params* bp) {
    if (efi_systab_address(bp) == 0) boot_error("EFI support advertised, but unable to locate system table.");
    u64 table = 0;
    u32 count = 0;
    if (efi_config_table_locate(bp, &table, &count) != 0 || table == 0) boot_error("EFI config table not found.");
    u64 rsdp = efi_vendor_table_find(bp, table, count, ACPI_20_TABLE_GUID);
    if (rsdp == 0) rsdp = efi_vendor_table_find(bp, table, count, ACPI_10_TABLE_GUID);
    return rsdp;
}

// The length of the table at addr when it lies within [min_len, max_len] and
// the table is reachable as a whole, 0 otherwise.  Signatures and checksums
// are not tested: firmware that gets them wrong still describes its memory,
// and the bounds alone keep a bad table from sending the walk across memory.
u32 table_length(u64 addr, u32 min_len, u32 max_len) {
    if (!phys_range_ok(addr, sizeof(acpi_table_header))) return 0;
    u32 len = hw::phys<const acpi_table_header>(addr)->length;
    if (len < min_len || len > max_len || !phys_range_ok(addr, len)) return 0;
    return len;
}

// The RSDP the command line names ("acpi_rsdp=", hexadecimal), 0 when it
// names none.
u64 rsdp_from_cmdline() {
    char buf[19] = {};
    s32 len = cmdline_option_value("acpi_rsdp", buf, sizeof(buf));
    if (len < 0) return 0;
    if (len > 18) {
        boot_warn("acpi_rsdp= value too long; ignoring");
        return 0;
    }
    u64 v = 0;
    if (parse_u64_strict(buf, 16, &v) != 0) return 0;
    return v;
}

bool acpi_value_is(const char* want, s32 want_len) {
    char buf[10];
    s32 len = cmdline_option_value("acpi", buf, sizeof(buf));
    return len == want_len && strncmp(buf, want, static_cast<size_t>(want_len)) == 0;
}

}  // namespace

bool acpi_rsdp_valid(u64 addr) {
    if (!phys_range_ok(addr, RSDP_V2_LENGTH)) return false;
    const auto* r = hw::phys<const acpi_table_rsdp>(addr);
    if (!signature_is(r->signature, "RSD PTR ", 8)) return false;
    if (byte_sum(addr, RSDP_V1_LENGTH) != 0) return false;
    if (r->revision >= 2 && byte_sum(addr, RSDP_V2_LENGTH) != 0) return false;
    return true;
}

u64 acpi_find_rsdp() {
    const boot_params* bp = boot_params_ref;
    if (bp->acpi_rsdp_addr) return bp->acpi_rsdp_addr;

    if (efi_kind(bp) != efi_firmware_kind::none) {
        u64 rsdp = rsdp_from_efi(bp);
        if (rsdp) return rsdp;
    }

    // The compiler takes a constant address in the first page for a null
    // dereference; the BIOS data area really lives there.
    u64 segment_ptr = BIOS_EBDA_SEGMENT_PTR;
    asm("" : "+r"(segment_ptr));
    u64 ebda = u64(*hw::phys<const u16_unaligned>(segment_ptr)) << 4;
    if (ebda > BIOS_EBDA_MIN) {
        u64 rsdp = scan_for_rsdp(ebda, BIOS_EBDA_SEARCH_SIZE);
        if (rsdp) return rsdp;
    }
    return scan_for_rsdp(BIOS_UPPER_AREA_START, BIOS_UPPER_AREA_END - BIOS_UPPER_AREA_START);
}

s32 acpi_srat_immovable_ranges() {
    if (acpi_value_is("off", 3)) return 0;

    // A root pointer named by the user or a loader is taken as it is.
    u64 rsdp = rsdp_from_cmdline();
    if (rsdp == 0) rsdp = boot_params_ref->acpi_rsdp_addr;
    if (!phys_range_ok(rsdp, sizeof(acpi_table_rsdp))) return 0;
    const auto* r = hw::phys<const acpi_table_rsdp>(rsdp);

    bool use_xsdt = !acpi_value_is("rsdt", 4) && r->xsdt_physical_address != 0 && r->revision > 1;
    u64 root = use_xsdt ? r->xsdt_physical_address : r->rsdt_physical_address;
    u32 entry_size = use_xsdt ? 8 : 4;
    if (root == 0) return 0;

    u32 root_len = table_length(root, sizeof(acpi_table_header) + entry_size,
                                sizeof(acpi_table_header) + ACPI_ROOT_MAX_ENTRIES * entry_size);
    if (root_len == 0) return 0;

    u32 entries = (root_len - static_cast<u32>(sizeof(acpi_table_header))) / entry_size;
    const u8* entry = hw::phys<const u8>(root + sizeof(acpi_table_header));
    u64 srat = 0;
    for (u32 i = 0; i < entries; i++, entry += entry_size) {
        u64 table = use_xsdt ? *reinterpret_cast<const u64_unaligned*>(entry)
                             : *reinterpret_cast<const u32_unaligned*>(entry);
        if (!phys_range_ok(table, sizeof(acpi_table_header))) continue;
        if (signature_is(hw::phys<const acpi_table_header>(table)->signature, "SRAT", 4)) {
            srat = table;
            break;
        }
    }
    if (srat == 0) return 0;

    u32 srat_len = table_length(srat, sizeof(acpi_table_srat), ACPI_SRAT_MAX_LENGTH);
    if (srat_len == 0) return 0;

    u64 end = srat + srat_len;
    s32 count = 0;
    for (u64 at = srat + sizeof(acpi_table_srat); at + sizeof(acpi_subtable_header) < end;) {
        const auto* sub = hw::phys<const acpi_subtable_header>(at);
        if (sub->length == 0) return 0;   // malformed: the whole list is dropped
        if (sub->type == ACPI_SRAT_TYPE_MEMORY_AFFINITY) {
            // A short subtable would have its fields read from its
            // neighbour or past the table: malformed too.
            if (sub->length < sizeof(acpi_srat_mem_affinity) || at + sizeof(acpi_srat_mem_affinity) > end) return 0;
            const auto* ma = hw::phys<const acpi_srat_mem_affinity>(at);
            if (!(ma->flags & ACPI_SRAT_MEM_HOT_PLUGGABLE) && ma->length != 0) {
                immovable_ranges[count++] = {ma->base_address, ma->length};
                // Too many: rather no restriction than a partial one.
                if (count == static_cast<s32>(ACPI_MAX_IMMOVABLE_RANGES)) return 0;
            }
        }
        at += sub->length;
    }
    return count;
}
