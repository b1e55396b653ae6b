/*
 * Maps memory on demand: a fault on an unmapped address adds an identity mapping for the 2 MiB
 * region around it to the active tables, and returning retries the access. Faults that mapping
 * cannot cure are printed and halt the boot.
 */
#include "extractor/page_fault.h"

#include "confidential/sev.h"
#include "extractor/console.h"
#include "extractor/hw.h"
#include "extractor/hw_paging.h"
#include "extractor/ident_map.h"
#include "extractor/image_layout.h"

void page_fault_report(const char* message, u64 error_code, u64 address, u64 ip) {
    console_write(message);
    console_write("\nError Code: ");
    console_write_hex(error_code);
    console_write("\nCR2: 0x");
    console_write_hex(address);
    console_write("\nRIP relative to _head: 0x");
    // Relative to the image's start, so the value can be looked up wherever the image was loaded.
    console_write_hex(ip - image_first_byte());
    console_write("\n");
    boot_error("Stopping.\n");
}

extern "C" void early_pf_handler(pt_regs* regs, u64 error_code) {
    u64 address = hw::read_cr2();
    bool ghcb = addr_in_ghcb_page(address);
    // For example, address 0x12345678 gives the region 0x12200000 to 0x12400000.
    u64 start = address & ~(PMD_SIZE - 1);
    u64 end = start + PMD_SIZE;
    // A write to an absent page has code 2 and passes; code 3, a write to a present page, stops
    // here.
    if (error_code & PF_UNEXPECTED_MASK) page_fault_report("Unexpected page-fault:", error_code, address, regs->ip);
    if (ghcb) page_fault_report("Page-fault on GHCB page:", error_code, address, regs->ip);
    // The last 2 MiB of the address space has no region to describe (its end
    // wraps to 0): nothing could be mapped and the fault would repeat.
    if (start >= end) page_fault_report("Unexpected page-fault:", error_code, address, regs->ip);
    if (kernel_ident_mapping_init(&ident_map_params, hw::phys<u64>(active_top_table), start, end))
        boot_error("Error: kernel_ident_mapping_init() failed\n");
}
