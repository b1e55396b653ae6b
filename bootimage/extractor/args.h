// Taking a writable copy of a command line (or an option value) apart.  The
// routines keep no state; next_arg writes NUL bytes into the text it splits.
// Every walk ends at the text's NUL.
#pragma once
#include <tavik/types.h>

// The white space of these routines: 0x09-0x0D, 0x20 and 0xA0 (NUL is not).
bool char_is_space(u8 c);

// First byte of s that is not white space.
char* skip_spaces(const char* s);

// Splits the argument at args in place into *param and *value (value is NULL
// without '='; double quotes around the argument or the value are removed)
// and returns the start of the following argument.
char* next_arg(char* args, char** param, char** value);

// A size with an optional binary suffix (K, M, G, T, P, E, either case):
// "64K" is 65536.  *end (when end is not NULL) receives the first byte not
// used.  No overflow check: large values wrap.
u64 memparse(const char* s, char** end);

// Reads one integer of a list into *value (when value is not NULL) and
// advances *str.  Returns 0 when nothing was read, 1 for a last item, 2 when a
// ',' followed (stepped over), 3 when a '-' follows (a range; not stepped
// over).
int get_option(char** str, int* value);

// Reads a list such as "1,3,5-8" into ints[1 .. nints - 1] and the count into
// ints[0]; with nints 0 only counts (ints[0] must exist).  Returns where the
// parse stopped.
char* get_options(const char* str, int nints, int* ints);

// True when word is one of the comma-separated items of list.
bool option_list_contains(const char* list, const char* word);
