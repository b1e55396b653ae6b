/*
 * Turns linker symbols into addresses; _end lies one past the last byte.
 */
#include "extractor/image_layout.h"

extern "C" u8 _head[], _end[], boot_page_tables[];

u64 image_first_byte() { return reinterpret_cast<u64>(_head); }
u64 image_last_byte() { return reinterpret_cast<u64>(_end) - 1; }
u8* boot_page_tables_area() { return boot_page_tables; }
