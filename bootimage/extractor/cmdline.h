// Kernel command-line lookup straight on the loader's command line in memory,
// without copying it.  The line is outside input: every scan stops at its NUL
// or at the end of the 64 KiB window that starts at the line's 16-byte-aligned
// address, whichever comes first.
#pragma once
#include <tavik/types.h>

constexpr u64 CMDLINE_SCAN_WINDOW = 0x10000;

// The command line's physical address, from ext_cmd_line_ptr (high half) and
// cmd_line_ptr (low half) of boot_params_ref; 0 means there is none.
u64 cmdline_address();

// Value of the LAST word "option=value" on the line at cmdline.  Stores at most
// buffer_size - 1 bytes of it and a NUL (nothing when buffer_size is 0 or less)
// and returns the value's full length, so a result >= buffer_size means the
// value was cut.  -1 when the option has no such word (the buffer then holds
// the empty string) or when cmdline is 0 (the buffer is then not touched).
s32 cmdline_option_value_at(u64 cmdline, const char* option, char* buffer, s32 buffer_size);

// 1-based offset of the FIRST word equal to option, 0 when there is none, -1
// when cmdline is 0.  An option such as "mem_encrypt=on" matches only that
// exact word.
s32 cmdline_option_present_at(u64 cmdline, const char* option);

// The same on the line of the current boot_params record.
s32 cmdline_option_value(const char* option, char* buffer, s32 buffer_size);
s32 cmdline_option_present(const char* option);
