// Where the running image lies: its first byte (the 32-bit entry), its last
// byte (the end of the page-table areas) and the table space of the identity
// mapping.  The boot image reads its linker symbols; host builds supply
// their own.
#pragma once
#include <tavik/types.h>

u64 image_first_byte();
u64 image_last_byte();
u8* boot_page_tables_area();
