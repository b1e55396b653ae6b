// Symbols the boot image's assembly and linker script provide, stood in for
// on the host: the image's layout is whatever the test says.  (The
// exception entry stubs are the real ones, built for the host.)
#include <tavik/types.h>

extern "C" {
// Recognisable bytes for tests of the trampoline placement and patch: the
// target field at 0x40 holds 0x12345678.
extern const u8 paging_trampoline32[0x70] = {0xC3, 0x11, 0x22, 0x33, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                      0x78, 0x56, 0x34, 0x12};
extern const u16 paging_trampoline32_patch = 0x40;
extern const u16 paging_trampoline32_size = 0x70;
}

namespace testing_support {
u64 fake_image_first = 0x100000;
u64 fake_image_last = 0x1FFFFF;
u8* fake_boot_page_tables = nullptr;
}  // namespace testing_support

u64 image_first_byte() { return testing_support::fake_image_first; }
u64 image_last_byte() { return testing_support::fake_image_last; }
u8* boot_page_tables_area() { return testing_support::fake_boot_page_tables; }
