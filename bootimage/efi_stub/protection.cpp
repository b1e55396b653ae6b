/*
 * Opens a page range for execution in the firmware's page tables, or splits an image into
 * read-only code and non-executable data. The memory-attribute protocol is used when its address
 * is nonzero. Without it, making a range executable falls back on walking the DXE services' memory
 * descriptors, and with neither it reports success and changes nothing. Both addresses must
 * therefore be set before the first call.
 */
#include "efi_stub/protection.h"

#include "efi_stub/efi_call.h"
#include "efi_stub/messages.h"

u64 efi_memattr_protocol;
u64 efi_dxe_services;

namespace {

// One form for both widths of the firmware's descriptor, so the walk need not know which layout
// was filled in.
struct gcd_view {
    u64 base, length, attributes;
    u32 type;
};

// Best effort: a failed lookup or a refused change ends the walk, and the result is EFI_SUCCESS
// either way.
efi_status_t unprotect_through_dxe(u64 start, u64 size, u64 rstart, u64 rend) {
    for (u64 a = start; a < start + size;) {
        // Room for the 64-bit layout serves both.
        efi_gcd_memory_space_desc_t<u64> desc{};
        efi_status_t status =
            efi_call(efi_table_read<efi_dxe_services_t>(efi_dxe_services, EFI_MEMBER(get_memory_space_descriptor)),
                     efi_arg64(a), efi_arg(&desc));
        if (status != EFI_SUCCESS) break;
        gcd_view d = efi_table_read<efi_gcd_memory_space_desc_t>(reinterpret_cast<u64>(&desc), [](const auto& g) {
            return gcd_view{g.base_address, g.length, g.attributes, g.gcd_memory_type};
        });
        u64 next = d.base + d.length;
        // A descriptor that does not lead past a would never end the walk.
        if (next <= a) break;
        if (d.type == EFI_GCD_MEMORY_TYPE_SYSTEM_MEMORY && (d.attributes & (EFI_MEMORY_RO | EFI_MEMORY_XP))) {
            // A descriptor may reach beyond the range on both sides, so the change is clipped to
            // the overlap: for the range [0x140000, 0x200000) and a descriptor [0x100000,
            // 0x180000) it covers [0x140000, 0x180000).
            u64 ustart = rstart > d.base ? rstart : d.base;
            u64 uend = rend < next ? rend : next;
            // Write-back alone as the new attributes drops the read-only and execute-protect bits.
            status = efi_call(
                efi_table_read<efi_dxe_services_t>(efi_dxe_services, EFI_MEMBER(set_memory_space_attributes)),
                efi_arg64(ustart), efi_arg64(uend - ustart), efi_arg64(EFI_MEMORY_WB));
            if (status != EFI_SUCCESS) {
                efi_log_printf(EFI_WARNING "Unable to unprotect memory range [%08lx,%08lx]: %lx\n", ustart, uend,
                               status);
                break;
            }
        }
        a = next;
    }
    return EFI_SUCCESS;
}

}  // namespace

efi_status_t efi_make_range_executable(u64 start, u64 size) {
    // Start rounds down and end rounds up to whole pages: start 0x100800 with size 0x1000 gives
    // [0x100000, 0x102000), two pages.
    u64 rstart = start & ~(EFI_PAGE_SIZE - 1);
    u64 rend = (start + size + EFI_PAGE_SIZE - 1) & ~(EFI_PAGE_SIZE - 1);
    if (efi_memattr_protocol) {
        // Read-only is set before execute-protect is cleared, so these steps do not leave the
        // range writable and executable in between; if this one fails, the range is not made
        // executable.
        efi_status_t status = efi_protocol_call<efi_memory_attribute_protocol_t>(
            efi_memattr_protocol, EFI_MEMBER(set_memory_attributes), efi_arg64(rstart), efi_arg64(rend - rstart),
            efi_arg64(EFI_MEMORY_RO));
        if (status != EFI_SUCCESS) {
            efi_log_printf(EFI_WARNING "Failed to set EFI_MEMORY_RO attribute\n");
            return status;
        }
        status = efi_protocol_call<efi_memory_attribute_protocol_t>(
            efi_memattr_protocol, EFI_MEMBER(clear_memory_attributes), efi_arg64(rstart), efi_arg64(rend - rstart),
            efi_arg64(EFI_MEMORY_XP));
        if (status != EFI_SUCCESS) efi_log_printf(EFI_WARNING "Failed to clear EFI_MEMORY_XP attribute\n");
        return status;
    }
    if (!efi_dxe_services) return EFI_SUCCESS;
    return unprotect_through_dxe(start, size, rstart, rend);
}

void efi_lock_image_region(u64 base, u64 size, u64 code_size) {
    if (!efi_memattr_protocol) return;
    const u64 rstart = base & ~(EFI_PAGE_SIZE - 1);
    const u64 rend = (base + size + EFI_PAGE_SIZE - 1) & ~(EFI_PAGE_SIZE - 1);
    // The code end rounds up, so a page shared by the last code and the first data bytes counts as
    // code and becomes read-only.
    const u64 code_end = (base + code_size + EFI_PAGE_SIZE - 1) & ~(EFI_PAGE_SIZE - 1);
    u64 attributes = 0;
    // The attributes read are not used; the call serves as a test, and if it fails the region is
    // left as it was.
    efi_status_t status = efi_protocol_call<efi_memory_attribute_protocol_t>(
        efi_memattr_protocol, EFI_MEMBER(get_memory_attributes), efi_arg64(rstart), efi_arg64(rend - rstart),
        efi_arg(&attributes));
    if (status != EFI_SUCCESS) {
        efi_log_printf(EFI_WARNING "Failed to retrieve memory attributes for image region: 0x%lx\n", status);
        return;
    }
    status = efi_protocol_call<efi_memory_attribute_protocol_t>(efi_memattr_protocol,
                                                                EFI_MEMBER(set_memory_attributes), efi_arg64(rstart),
                                                                efi_arg64(code_end - rstart), efi_arg64(EFI_MEMORY_RO));
    if (status != EFI_SUCCESS) efi_log_printf(EFI_WARNING "Failed to remap code region read-only\n");
    status = efi_protocol_call<efi_memory_attribute_protocol_t>(efi_memattr_protocol,
                                                                EFI_MEMBER(clear_memory_attributes), efi_arg64(rstart),
                                                                efi_arg64(code_end - rstart), efi_arg64(EFI_MEMORY_XP));
    if (status != EFI_SUCCESS) efi_log_printf(EFI_WARNING "Failed to remap code region executable\n");
    // No whole page is left for data, and an empty range must not be passed on.
    if (code_end >= rend) return;
    status = efi_protocol_call<efi_memory_attribute_protocol_t>(efi_memattr_protocol,
                                                                EFI_MEMBER(set_memory_attributes), efi_arg64(code_end),
                                                                efi_arg64(rend - code_end), efi_arg64(EFI_MEMORY_XP));
    if (status != EFI_SUCCESS) efi_log_printf(EFI_WARNING "Failed to remap data region non-executable\n");
}
