#include "setup/console.h"
#include "setup/setup.h"

u32 setup_heap_ptr;
u32 setup_heap_end;

// Empty until the loader says where its heap ends.  The end stays at least
// SETUP_STACK_RESERVE below the stack pointer: the deepest formatted print
// keeps a 1 KiB buffer on the stack, and BIOS calls use the same stack.
void setup_heap_init() {
    setup_heap_ptr = setup_heap_end = pc::image_end();
    const setup_header& h = setup_boot_params.hdr;
    if (!(h.loadflags & BOOT_LF_CAN_USE_HEAP)) {
        setup_puts("WARNING: Ancient bootloader, some functionality may be limited!\n");
        return;
    }
    u32 end = pc::seg_offset_near(h.heap_end_ptr) + 0x200;
    u32 below_stack = pc::stack_pointer() - SETUP_STACK_RESERVE;
    setup_heap_end = below_stack < end ? below_stack : end;
}

void* setup_heap_alloc(u32 size, u32 count) {
    setup_heap_ptr = (setup_heap_ptr + 1) & ~1u;
    u32 p = setup_heap_ptr;
    setup_heap_ptr += size * count;
    return pc::from_near<void>(p);
}

bool setup_heap_room(u32 bytes) { return s32(setup_heap_end - setup_heap_ptr) >= s32(bytes); }

void setup_heap_rewind() { setup_heap_ptr = pc::image_end(); }
