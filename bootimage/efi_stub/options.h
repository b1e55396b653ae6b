// The stub's own options and the command line it builds from the load
// options.  The option state is set once by efi_scan_options and read by the
// later steps; the options stay in the command line for the kernel proper.
#pragma once
#include <tavik/efi.h>

constexpr u32 EFI_CMDLINE_MAX = 2047;   // bytes of command line the stub builds and scans

// Attribute bits an EFI_LOAD_OPTION may carry: active, hidden, category.
constexpr u32 EFI_LOAD_OPTION_ATTRIBUTES = 0x1F09;

// Zero-initialised data, cleared at every entry (efi_loglevel lives with
// the messages).
extern bool efi_nokaslr;
extern bool efi_noinitrd;
extern bool efi_no5lvl;
extern s32 efi_mem_encrypt;       // 1 "on", -1 "off", 0 not given
extern bool efi_nochunk;
extern bool efi_novamap;
extern bool efi_nosoftreserve;
extern bool efi_disable_early_pci_dma;
// Each "[Firmware Bug]" warning about wrapped load options prints once.
extern bool load_option_warned[2];

// Scans the command line (8-bit, NUL-terminated, or NULL) for the stub's
// options, at most its first 2047 bytes.  EFI_SUCCESS, or the status of the
// failed pool allocation.
efi_status_t efi_scan_options(const char* cmdline);

// The UTF-8 command line built from the image's load options, in pool
// memory handed to the kernel proper; NULL when that allocation failed.
// *cmd_size receives its length plus one.
char* efi_build_cmdline(u64 loaded_image, s32* cmd_size);

// Bytes of command line the first `count` UTF-16 units give: up to the
// first LF or NUL unit, cut at the last blank outside quotes when longer
// than 2047 bytes (with a message).  Exactly what the formatter writes for
// them under "%.*ls" with this precision: it stops at a high surrogate whose
// three bytes would complete the precision (a pair needs four), so lone high
// surrogates are never counted last, neither at the line's end nor before
// the blank where a cut falls.
u32 efi_cmdline_length(const u16* units, u32 count);

// When *options/*size hold a whole EFI_LOAD_OPTION record, replaces them by
// its optional data (NULL and 0 when that is empty); otherwise leaves them.
void efi_unwrap_load_option(u64* options, u32* size);
