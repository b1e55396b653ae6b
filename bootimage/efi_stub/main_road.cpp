// The one road of every UEFI start: the steps in order, the values passed
// between them and what a failure of each means.
#include "confidential/sev.h"
#include "efi_stub/apple.h"
#include "efi_stub/efi_call.h"
#include "efi_stub/entry.h"
#include "efi_stub/exit_boot.h"
#include "efi_stub/graphics.h"
#include "efi_stub/handoff.h"
#include "efi_stub/initrd.h"
#include "efi_stub/memory_map.h"
#include "efi_stub/messages.h"
#include "efi_stub/options.h"
#include "efi_stub/paging_levels.h"
#include "efi_stub/pci.h"
#include "efi_stub/placement.h"
#include "efi_stub/protection.h"
#include "efi_stub/random_seed.h"
#include "efi_stub/secure_boot.h"
#include "efi_stub/tpm.h"
#include "extractor/args.h"
#include "extractor/boot_params_ref.h"
#include "extractor/main_road.h"
#include "extractor/memory.h"
#include "extractor/payload.h"
#include "extractor/text.h"
#include "extractor/unpack.h"

namespace {

// Needs boot services, since it prints on the firmware's console and returns through Exit. After
// exit_boot it may therefore be called only while the state is still running.
[[noreturn]] void fail(u64 image_handle, efi_status_t status) {
    efi_log_printf(EFI_ERROR "efi_stub_entry() failed!\n");
    efi_exit_to_firmware(image_handle, status);
}

// text, when its first occurrence in the command line begins a word.
const char* word_start(const char* cmdline, const char* text) {
    const char* at = strstr(cmdline, text);
    // The start of the line is tested first, so at[-1] is never read in front of the string.
    // "quiet mem=1G" matches "mem=", "hugemem=1G" does not. The result is the literal passed in,
    // not a place in the command line.
    if (at && (at == cmdline || char_is_space(static_cast<u8>(at[-1])))) return text;
    return nullptr;
}

// Gives the name of the option found, or null. The names are tried in this order, so "mem=" wins
// when several are present.
const char* kaslr_override(const char* cmdline) {
    const char* found = word_start(cmdline, "mem=");
    if (!found) found = word_start(cmdline, "memmap=");
    if (!found) found = word_start(cmdline, "hugepages=");
    return found;
}

void look_up_dxe_services() {
    efi_dxe_services = efi_find_config_table(EFI_DXE_SERVICES_TABLE_GUID);
    if (efi_dxe_services &&
        efi_table_read<efi_dxe_services_t>(efi_dxe_services, EFI_MEMBER(hdr.signature)) != EFI_DXE_SERVICES_SIGNATURE) {
        efi_log_printf(EFI_WARNING "Ignoring DXE services table: invalid signature\n");
        // Later code then sees the same 0 as on firmware that has no such table.
        efi_dxe_services = 0;
    }
}

// Places and unpacks the kernel proper; its buffer and entry offset.
efi_status_t place_and_unpack(boot_params* bp, u64* buffer, u64* entry) {
    const u64 size = kernel_buffer_size();
    u64 virt = kernel_phys_base;
    u32 random = 0;
    // With efi_nokaslr set, random stays 0 and virt stays kernel_phys_base; otherwise the seed
    // call can also change virt.
    if (!efi_nokaslr) random = static_cast<u32>(efi_kaslr_seed(bp, &virt));

    // The upper bound keeps the buffer below 4 GiB on 32-bit firmware, whose pointers reach no
    // further.
    efi_status_t status = efi_alloc_random_placement(size, EFI_KERNEL_ALIGNMENT, buffer, random, EFI_LOADER_CODE,
                                                     EFI_KERNEL_LOWEST, efi_is_64bit() ? ~0ull : 0xFFFFFFFF);
    if (status != EFI_SUCCESS) return status;
    *entry = unpack_kernel_image(*buffer, virt, efi_unpack_error_report);
    if (*entry == UNPACK_FAILED) {
        efi_release_pages(size, *buffer);
        return EFI_LOAD_ERROR;
    }
    // Comes after unpacking, which has to write to the buffer, and covers only the text at its
    // start.
    return efi_make_range_executable(*buffer, image_payload().kernel_text_size);
}

void accept_memory_through_firmware() {
    u64 protocol = 0;
    if (efi_bs_call(EFI_MEMBER(locate_protocol), efi_arg(&EFI_MEMORY_ACCEPT_PROTOCOL_GUID), efi_arg(0),
                    efi_out(&protocol)) != EFI_SUCCESS)
        return;
    // Firmware without the protocol was left alone above, and a refusal is only logged; neither
    // stops the start.
    efi_status_t status = efi_protocol_call<efi_memory_accept_protocol_t>(protocol, EFI_MEMBER(accept_memory));
    if (status != EFI_SUCCESS) efi_log_printf(EFI_ERROR "Memory acceptance protocol failed\n");
}

}  // namespace

// Passed to unpack_kernel_image as its reporter. It only prints; the failure itself reaches
// place_and_unpack as UNPACK_FAILED.
void efi_unpack_error_report(const char* message) {
    efi_log_printf(EFI_WARNING "Decompression failed: %s\n", message);
}

extern "C" void efi_stub_entry(u64 image_handle, u64 system_table, boot_params* bp) {
    // Both globals are set before anything else because the helpers below take no such argument
    // and work from them.
    boot_params_ref = bp;
    efi_systab_ptr = system_table;
    if (efi_systab_read(EFI_MEMBER(hdr.signature)) != EFI_SYSTEM_TABLE_SIGNATURE)
        efi_exit_to_firmware(image_handle, EFI_INVALID_PARAMETER);

    u64 unsupported = snp_unsupported_features(sev_status_read());
    if (unsupported) {
        efi_log_printf(EFI_ERROR "Unsupported SEV-SNP features detected: 0x%llx\n", unsupported);
        efi_exit_to_firmware(image_handle, EFI_UNSUPPORTED);
    }

    look_up_dxe_services();
    efi_bs_call(EFI_MEMBER(locate_protocol), efi_arg(&EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID), efi_arg(0),
                efi_out(&efi_memattr_protocol));

    efi_status_t status = efi_setup_5level_paging();
    if (status != EFI_SUCCESS) {
        efi_log_printf(EFI_ERROR "efi_setup_5level_paging() failed!\n");
        fail(image_handle, status);
    }

    // The address is split over two 32-bit fields: a high half of 0x1 and a low half of 0x20000
    // give 0x100020000.
    u64 cmdline_address = bp->hdr.cmd_line_ptr | (u64(bp->ext_cmd_line_ptr) << 32);
    const char* cmdline = cmdline_address ? hw::phys<const char>(cmdline_address) : "";
    efi_kaslr_override_option = kaslr_override(cmdline);

    // Runs ahead of the steps that read the option flags: place_and_unpack checks efi_nokaslr,
    // efi_fetch_initrd checks efi_noinitrd and efi_nochunk. An absent command line is passed as
    // null, while kaslr_override needs a real string and got an empty one.
    status = efi_scan_options(cmdline_address ? cmdline : nullptr);
    if (status != EFI_SUCCESS) {
        efi_log_printf(EFI_ERROR "Failed to parse options\n");
        fail(image_handle, status);
    }
    if (efi_mem_encrypt > 0) bp->hdr.xloadflags |= BOOT_XLF_MEM_ENCRYPT;

    u64 buffer = 0, entry = 0;
    status = place_and_unpack(bp, &buffer, &entry);
    if (status != EFI_SUCCESS) {
        efi_log_printf(EFI_ERROR "Failed to decompress kernel\n");
        fail(image_handle, status);
    }

    tavik_efi_initrd* initrd = nullptr;
    // Files from the load options are first tried below initrd_addr_max and, if memory there runs
    // out, anywhere. A LoadFile2 initrd uses only the second, open limit.
    status = efi_fetch_initrd(efi_loaded_image, bp->hdr.initrd_addr_max, ~0ull, &initrd);
    if (status != EFI_SUCCESS) fail(image_handle, status);
    // With no initrd, or an empty one, the ramdisk fields keep what bp came with.
    if (initrd && initrd->size) {
        // Base and size are split the same way: 0x123456000 is stored as 0x23456000 here and 0x1
        // in the ext field.
        bp->hdr.ramdisk_image = static_cast<u32>(initrd->base);
        bp->ext_ramdisk_image = static_cast<u32>(initrd->base >> 32);
        bp->hdr.ramdisk_size = static_cast<u32>(initrd->size);
        bp->ext_ramdisk_size = static_cast<u32>(initrd->size >> 32);
    }

    // A state that is already recorded in bp is kept; the firmware is asked only when it is unset.
    if (bp->secure_boot == efi_secureboot_mode_unset) bp->secure_boot = efi_read_secure_boot_state();
    efi_publish_random_seed();
    efi_publish_tpm_event_log();
    memset(&bp->screen_info, 0, sizeof bp->screen_info);
    efi_setup_graphics(bp->screen_info);
    efi_collect_pci_roms(bp);
    efi_apply_apple_quirks(bp);
    accept_memory_through_firmware();

    // The steps above that call the firmware must be finished by now, because success here ends
    // boot services.
    status = exit_boot(image_handle, bp);
    if (status != EFI_SUCCESS && efi_boot_services == efi_boot_services_state::running) {
        efi_log_printf(EFI_ERROR "exit_boot() failed!\n");
        fail(image_handle, status);
    }
    // From the first ExitBootServices call on, the firmware offers neither
    // its console nor Exit.  A memory table that outgrew its room after
    // boot services are gone keeps its first 128 entries, and the kernel
    // proper still learns all memory from the firmware map in efi_info.  A
    // firmware that refused to leave boot services twice is in a state
    // nothing here can describe or undo: the machine stops.
    if (efi_boot_services != efi_boot_services_state::exited) efi_stop_machine();

    sev_enable_setup(bp);
    efi_switch_paging_levels();
    // entry is an offset into the buffer, hence the sum. bp travels in the SI register.
    efi_enter_kernel(buffer + entry, bp);
}
