// The 16-bit setup program: what its parts share.  It runs in real mode in
// one segment (see setup/pc.h for its addresses), calls the BIOS through
// setup_bios_call, checks the processor, gathers what the BIOS knows into
// its own boot_params, sets the video mode and enters 32-bit protected mode
// at hdr.code32_start.
#pragma once
#include <tavik/boot_params.h>

#include "setup/pc.h"

// One BIOS call's registers, in the order a push-all of the general
// registers followed by pushes of GS, FS, ES, DS and the flags leaves them
// on the stack.  The 8- and 16-bit registers are the low parts.
struct setup_bios_regs {
    union {
        u32 edi;
        u16 di;
    };
    union {
        u32 esi;
        u16 si;
    };
    union {
        u32 ebp;
        u16 bp;
    };
    u32 esp_slot;  // ignored on input
    union {
        u32 ebx;
        u16 bx;
        struct {
            u8 bl, bh;
        };
    };
    union {
        u32 edx;
        u16 dx;
        struct {
            u8 dl, dh;
        };
    };
    union {
        u32 ecx;
        u16 cx;
        struct {
            u8 cl, ch;
        };
    };
    union {
        u32 eax;
        u16 ax;
        struct {
            u8 al, ah;
        };
    };
    u16 gs, fs, es, ds;
    u32 eflags;
};
static_assert(sizeof(setup_bios_regs) == 44);
static_assert(offsetof(setup_bios_regs, ebx) == 16);
static_assert(offsetof(setup_bios_regs, eax) == 28);
static_assert(offsetof(setup_bios_regs, gs) == 32);
static_assert(offsetof(setup_bios_regs, ds) == 38);
static_assert(offsetof(setup_bios_regs, eflags) == 40);

constexpr u32 X86_EFLAGS_CF = 1u << 0;
constexpr u32 X86_EFLAGS_ZF = 1u << 6;
constexpr u32 X86_EFLAGS_AC = 1u << 18;
constexpr u32 X86_EFLAGS_ID = 1u << 21;

extern "C" {
// Runs software interrupt int_no with every register from in; stores the
// registers as the BIOS left them into out when out is not null.  in is
// read whole before the interrupt, so in and out may be the same record.
void setup_bios_call(u8 int_no, const setup_bios_regs* in, setup_bios_regs* out);
// Halts for good; an interrupt that wakes the processor lands on the next HLT.
[[noreturn]] void setup_die();
// Switches to 32-bit protected mode on the loaded GDT and jumps to entry
// with ESI = boot_params (both linear addresses).
[[noreturn]] void setup_pm_jump(u32 entry, u32 boot_params);
// Far-calls the loader's real-mode switch hook (segment:offset).
void setup_call_hook(u32 far_pointer);
// The program's sequence after the entry code has set up the segment.
[[noreturn]] void setup_main();
}

// Every register 0, DS and ES the current data segment, FS and GS as they
// are, and the carry flag set: a BIOS that returns without touching the
// flags reports failure.
void setup_init_regs(setup_bios_regs* regs);
// setup_init_regs, then EAX to EDX as given, and one call of int_no with
// regs as input and output.
void setup_bios(u8 int_no, setup_bios_regs* regs, u32 eax, u32 ebx = 0, u32 ecx = 0, u32 edx = 0);

// The program's own boot_params, handed to the 32-bit entry.
extern boot_params setup_boot_params;

// The linear address of something in the program's segment.
u32 setup_linear(const void* p);

// ---- Port I/O: every port access of the program goes through this table.
struct setup_port_io_ops {
    u8 (*read8)(u16 port);
    void (*write8)(u8 value, u16 port);
    void (*write16)(u16 value, u16 port);
};
extern setup_port_io_ops setup_port_io;
void setup_port_io_install();
// A short fixed bus delay: a write to port 0x80.
void setup_io_delay();

// ---- The setup heap: between the image end and setup_heap_end.
extern u32 setup_heap_ptr;
extern u32 setup_heap_end;
constexpr u32 SETUP_STACK_RESERVE = 0x800;  // kept free below the stack top
void setup_heap_init();
// Aligns the heap pointer to 2, returns it and advances it by size * count.
void* setup_heap_alloc(u32 size, u32 count);
// Whether bytes more fit before the heap end.
bool setup_heap_room(u32 bytes);
void setup_heap_rewind();

// ---- Memory and text routines of the program.
void setup_memset(void* dst, int c, u32 n);
void setup_memcpy(void* dst, const void* src, u32 n);
int setup_strcmp(const char* a, const char* b);
int setup_strncmp(const char* a, const char* b, u32 n);
u32 setup_strnlen(const char* s, u32 max);
u64 setup_strtoull(const char* s, char** end, unsigned base);

// ---- The steps of the main sequence.
struct setup_cpu_record {
    int level;
    int family;
    int model;
    u32 words[22];
};
constexpr int SETUP_NCAPINTS = 22;
constexpr int SETUP_REQUIRED_LEVEL = 64;
extern setup_cpu_record setup_cpu;
extern char setup_cpu_vendor[13];
extern bool setup_cpuflags_loaded;
extern u32 setup_missing_features[SETUP_NCAPINTS];
int setup_validate_cpu();
int setup_check_cpu(int* level, int* required, u32** missing);
void setup_get_cpuflags();
void setup_detect_memory();
void setup_keyboard_query();
void setup_ist_query();
void setup_query_edd();
void setup_set_video();
[[noreturn]] void setup_enter_protected_mode();

// The A20 gate (a20.cpp).
int setup_a20_enable();
u32 setup_a20_test(int tries);
int setup_kbc_empty();

// Old command-line protocol and heap set-up from the loaded header.
void setup_old_cmdline_protocol();
