#include "efi_stub/paging_levels.h"

#include "confidential/sev.h"
#include "efi_stub/efi_call.h"
#include "efi_stub/handoff.h"
#include "efi_stub/memory_map.h"
#include "efi_stub/options.h"
#include "efi_stub/protection.h"
#include "extractor/cpu_features.h"
#include "extractor/ident_map.h"
#include "extractor/memory.h"
#include "extractor/paging_switch.h"

u64 efi_la57_toggle;

namespace {

constexpr u64 PAGE = 4096;
constexpr u64 BELOW_4G = 0xFFFFFFFF;
constexpr u64 TOP_TABLE_ENTRY = 0x67;   // present, writable, user, accessed, dirty
constexpr u8 NOP = 0x90;

// The trampoline's own GDT: the template leaves 64-bit mode through
// selector 8 and comes back through 0x10.  The accessed bits are preset:
// the table lies in read-only data.
const u64 efi_trampoline_gdt[3] = {0, 0x00CF9B000000FFFF, 0x00AF9B000000FFFF};

bool cpu_has_la57() {
    u32 eax, ebx, ecx, edx;
    cpuid_query(0, 0, &eax, &ebx, &ecx, &edx);
    if (eax < 7) return false;
    cpuid_query(7, 0, &eax, &ebx, &ecx, &edx);
    return ecx & (1u << 16);
}

u64 table_address(u64 entry) { return entry & phys_addr_mask & ~mem_encrypt_mask & ~(PAGE - 1); }

}  // namespace

efi_status_t efi_setup_5level_paging() {
    if (!efi_is_64bit() || !cpu_has_la57()) return EFI_SUCCESS;
    u64 area = 0;
    efi_status_t status = efi_alloc_pages_under(TRAMPOLINE_AREA_SIZE, &area, BELOW_4G);
    if (status != EFI_SUCCESS) return status;

    // Code first, then room for the table; the far jump back to 64-bit code
    // lands in this copy.
    u8* code = hw::phys<u8>(area);
    memcpy(code, paging_trampoline32, paging_trampoline32_size);
    memset(code + paging_trampoline32_size, NOP, PAGE - paging_trampoline32_size);
    *reinterpret_cast<u32_unaligned*>(code + paging_trampoline32_patch) += static_cast<u32>(area);
    efi_la57_toggle = area;
    efi_make_range_executable(area, PAGE);
    return EFI_SUCCESS;
}

void efi_switch_paging_levels() {
    const bool have = hw::read_cr4() & CR4_LA57;
    const bool want = !efi_no5lvl;
    if (want == have || !efi_la57_toggle) return;

    const u64 root = table_address(hw::read_cr3());
    const u64 spare = efi_la57_toggle + PAGE;
    u64 new_root;
    if (!have) {
        // The current 4-level table becomes the only entry of a 5-level one.
        memset(hw::phys<u8>(spare), 0, PAGE);
        hw::phys<u64>(spare)[0] = root | TOP_TABLE_ENTRY;
        new_root = spare;
    } else {
        // The first 4-level table becomes the root; the trampoline loads
        // CR3 from 32-bit code, so a table above 4 GiB is copied below.
        new_root = table_address(*hw::phys<u64>(root));
        if (new_root > BELOW_4G) {
            memcpy(hw::phys<u8>(spare), hw::phys<u8>(new_root), PAGE);
            new_root = spare;
        }
    }
    // The switch turns paging off for a moment: no interrupt may come in
    // between, and none could reach the firmware's handlers through the
    // trampoline's GDT.
    efi_disable_interrupts();
    efi_load_gdt({sizeof efi_trampoline_gdt - 1, reinterpret_cast<u64>(efi_trampoline_gdt)});
    efi_call_paging_trampoline(efi_la57_toggle, new_root);
}
