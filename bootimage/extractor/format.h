// The boot image's only formatter: bounded, no allocation, no floating point,
// no global state.  It keeps the C routines' names and calling convention
// but not their whole contract:
//  - conversions c s d i u o x X p, flags - + space # 0, width and precision
//    (digits or '*'), modifiers h hh l ll; anything else ends the output;
//  - %p prints 16 lower-case hex digits without prefix (with '#': "0x");
//    %#x of 0 prints "0x0";
//  - %ls and %lc take UTF-16 and write UTF-8; a width or precision counts
//    bytes and never splits a character;
//  - the result is the length of the complete output (at most 0x7FFFFFFF);
//    at most size - 1 bytes and a NUL are stored, nothing when size is 0,
//    and a character of several bytes is stored whole or not at all.
#pragma once
#include <stdarg.h>

#include <tavik/types.h>

constexpr s32 FORMAT_RESULT_MAX = 0x7FFFFFFF;

extern "C" {
int vsnprintf(char* buffer, size_t size, const char* format, va_list args);
int snprintf(char* buffer, size_t size, const char* format, ...);
}
