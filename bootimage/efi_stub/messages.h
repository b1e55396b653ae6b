// The stub's messages: the firmware's text console and the levelled
// formatted message routine.  Nothing here allocates, so messages about
// exhausted firmware memory still print.
#pragma once
#include <tavik/efi.h>

// A format string may start with a level mark, the byte 0x01 and a digit:
// the message prints only when its level is below efi_loglevel, and then
// after "EFI stub: ".  0x01 'c' continues a line: always printed, no prefix.
#define EFI_ERROR "\x01" "3ERROR: "
#define EFI_WARNING "\x01" "4WARNING: "
#define EFI_INFO "\x01" "6"
#define EFI_DEBUG "\x01" "7DEBUG: "
#define EFI_CONTINUED "\x01" "c"

constexpr s32 EFI_LOGLEVEL_DEFAULT = 7;
constexpr s32 EFI_LOGLEVEL_QUIET = 3;
constexpr s32 EFI_LOGLEVEL_DEBUG = 10;
constexpr u32 EFI_MESSAGE_BUFFER = 256;
constexpr u32 EFI_CONSOLE_CHUNK_UNITS = 128;

// Set by the option scan only.
extern s32 efi_loglevel;

// Hands a NUL-terminated UTF-16 text to the firmware's ConOut.
efi_status_t efi_console_puts_utf16(const u16* text);

// Prints NUL-terminated UTF-8 text, converted on the fly (LF becomes CR LF;
// a byte that starts no valid sequence shows as its Latin-1 character).
void efi_console_puts(const char* text);

// Formats into 256 bytes and prints; 0 when the level suppressed the
// message, -1 when it was cut (then "[Message truncated]" follows), else its
// length.
int efi_log_printf(const char* format, ...);
