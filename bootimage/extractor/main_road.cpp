/*
 * Takes the loader's parameters through to an unpacked kernel and returns the address to jump to.
 * The parameters are cleaned and the console is set up first, so that later failures can be
 * reported. The buffer size then feeds the choice of addresses, which are checked before anything
 * is unpacked to them.
 */
#include "extractor/main_road.h"

#include "confidential/sev.h"
#include "confidential/tdx.h"
#include "extractor/acpi.h"
#include "extractor/boot_heap.h"
#include "extractor/boot_params_ref.h"
#include "extractor/cmdline.h"
#include "extractor/console.h"
#include "extractor/idt.h"
#include "extractor/load_address.h"
#include "extractor/payload.h"
#include "extractor/port_io.h"
#include "extractor/serial_setup.h"
#include "extractor/unpack.h"

namespace {
constexpr u64 ALIGN_2M = 0x200000;
}

u64 kernel_buffer_size() {
    packed_payload p = image_payload();
    u64 size = p.unpacked_kernel_size > p.kernel_mem_size ? p.unpacked_kernel_size : p.kernel_mem_size;
    // Adding 2 MiB less one before masking rounds up: 0x1234567 becomes 0x1400000, while an exact
    // multiple stays as it is.
    return (size + ALIGN_2M - 1) & ~(ALIGN_2M - 1);
}

void validate_destination(u64 output, u64 virt, u64 needed, u64 heap) {
    if (output & (ALIGN_2M - 1)) boot_error("Destination physical address inappropriately aligned");
    if (virt & (ALIGN_2M - 1)) boot_error("Destination virtual address inappropriately aligned");
    if (heap >= MAX_PHYSICAL_BOOT_ADDRESS) boot_error("Destination address too large");
    // An end exactly at the limit passes: 0x3F000000 plus 0x1000000 gives 0x40000000, and 2 MiB
    // more halts.
    if (virt + needed > KERNEL_IMAGE_SIZE) boot_error("Destination virtual address is beyond the kernel mapping area");
}

extern "C" u64 decompressor_main(boot_params* bp, u64 output) {
    bp->hdr.loadflags &= static_cast<u8>(~BOOT_LF_RANDOMIZED);
    boot_params_ref = bp;
    u64 virt = kernel_phys_base;

    // "on" wins only when it stands after every "off".
    s32 on = cmdline_option_present("mem_encrypt=on");
    s32 off = cmdline_option_present("mem_encrypt=off");
    if (on > off) bp->hdr.xloadflags |= BOOT_XLF_MEM_ENCRYPT;

    boot_params_clean(bp);
    vga_setup(bp->screen_info);
    // The console set-up below calls through this table, whose pointers are null until it is
    // filled.
    port_io_install_defaults();
    tdx_detect_early();
    boot_console_setup();
    bp->acpi_rsdp_addr = acpi_find_rsdp();
    boot_heap_setup();

    u64 needed = kernel_buffer_size();
    pick_load_addresses(image_payload().packed_kernel, &output, needed, &virt);

    // Needed even after the choice, since output keeps the caller's address when no position
    // qualifies.
    validate_destination(output, virt, needed, reinterpret_cast<u64>(boot_heap));
    // Acceptance has to cover the whole buffer before the unpacker writes to it.
    if (unaccepted_table_init()) accept_memory(output, needed);
    u64 entry = unpack_kernel_image(output, virt, boot_error);
    // Reported while faults can still be handled: writing to the screen may
    // touch memory not mapped yet, and after the teardown that would shut
    // the processor down.
    if (early_nmi_count) {
        console_write("Spurious early NMIs ignored: ");
        console_write_number(early_nmi_count, 10, 1);
        console_write("\n");
    }
    idt_teardown_before_handoff();
    return output + entry;
}
