// Multiboot records the loader reads, and the record it hands the probe.
#pragma once
#include <tavik/types.h>

struct __attribute__((packed)) multiboot_info {
    u32 flags;
    u32 mem_lower, mem_upper;
    u32 boot_device;
    u32 cmdline;
    u32 mods_count, mods_addr;
    u32 syms[4];
    u32 mmap_length, mmap_addr;
};

struct __attribute__((packed)) multiboot_module {
    u32 mod_start, mod_end, string, reserved;
};

struct __attribute__((packed)) multiboot_mmap_entry {
    u32 size;  // of the rest of the entry
    u64 addr, len;
    u32 type;
};

// A setup_data kind of the test rig: a stretch of low memory the loader
// filled and the probe checks, to prove the paging switch gave it back.
constexpr u32 LOWMEM_CHECK_KIND = 0x54534554;  // "TEST"
struct __attribute__((packed)) lowmem_check {
    u64 addr, len;
    u64 weighted_sum;  // sum of byte[i] * (i + 1)
};
