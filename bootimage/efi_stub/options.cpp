/*
 * Turns the command line into the option globals that later steps read. efi_scan_options splits a
 * pool copy into parameters, sets the simple options itself and passes the values of efi= and
 * video=efifb: on to their own scanners. Parameters are taken from left to right, so of quiet and
 * efi=debug the later one decides the log level.
 */
#include "efi_stub/options.h"

#include "efi_stub/efi_call.h"
#include "efi_stub/messages.h"
#include "efi_stub/graphics.h"
#include "extractor/args.h"
#include "extractor/memory.h"
#include "extractor/text.h"

namespace {

void scan_efi_items(const char* list) {
    // nochunk and nosoftreserve are assigned, so a second efi= without them clears them again;
    // novamap is or-ed in and stays set.
    efi_nochunk = option_list_contains(list, "nochunk");
    efi_novamap |= option_list_contains(list, "novamap");
    efi_nosoftreserve = option_list_contains(list, "nosoftreserve");
    if (option_list_contains(list, "disable_early_pci_dma")) efi_disable_early_pci_dma = true;
    if (option_list_contains(list, "no_disable_early_pci_dma")) efi_disable_early_pci_dma = false;
    if (option_list_contains(list, "debug")) efi_loglevel = EFI_LOGLEVEL_DEBUG;
}

}  // namespace

efi_status_t efi_scan_options(const char* cmdline) {
    if (!cmdline) return EFI_SUCCESS;
    // next_arg splits in place: scan a private copy.
    u64 n = strnlen(cmdline, EFI_CMDLINE_MAX);
    u64 copy_address = 0;
    efi_status_t status =
        efi_bs_call(EFI_MEMBER(allocate_pool), efi_arg(EFI_LOADER_DATA), efi_arg(n + 1), efi_out(&copy_address));
    if (status != EFI_SUCCESS) return status;
    char* copy = hw::phys<char>(copy_address);
    memcpy(copy, cmdline, n);
    copy[n] = 0;

    char* at = skip_spaces(copy);
    while (*at) {
        char* param;
        char* value;
        at = next_arg(at, &param, &value);
        // A bare -- ends the scan; nothing after it is taken as an option of the stub.
        if (!value && strcmp(param, "--") == 0) break;
        if (strcmp(param, "nokaslr") == 0) {
            efi_nokaslr = true;
        } else if (strcmp(param, "quiet") == 0) {
            efi_loglevel = EFI_LOGLEVEL_QUIET;
        } else if (strcmp(param, "noinitrd") == 0) {
            efi_noinitrd = true;
        } else if (strcmp(param, "no5lvl") == 0) {
            efi_no5lvl = true;
        } else if (!value) {
            // The options without a value are matched above. From here on value is not null, which
            // the list and prefix checks below rely on.
            continue;
        } else if (strcmp(param, "mem_encrypt") == 0) {
            if (option_list_contains(value, "on"))
                efi_mem_encrypt = 1;
            else if (option_list_contains(value, "off"))
                efi_mem_encrypt = -1;
        } else if (strcmp(param, "efi") == 0) {
            scan_efi_items(value);
        } else if (strcmp(param, "video") == 0 && strncmp(value, "efifb:", 6) == 0) {
            efi_scan_video_option(value + 6);
        }
    }
    efi_bs_call(EFI_MEMBER(free_pool), efi_arg(copy));
    return EFI_SUCCESS;
}
