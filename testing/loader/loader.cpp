// A boot loader of our own for tests: QEMU starts it as a Multiboot kernel
// with the boot image as module 0.  It fills a boot-parameters record and
// enters the image's 32-bit entry, or its 64-bit entry on 4- or 5-level
// tables of its own, at a chosen load address; or it loads the setup area
// below 1 MiB, goes back to real mode and enters the 16-bit setup program
// in ways no real loader here shows.  Options (before "--" on its command
// line; the rest is the kernel's command line):
//   entry=32|64|16  which entry (32)
//   load=HEX        load address of the protected-mode image (0x1000000)
//   paging=4|5      paging depth for entry=64 (4)
//   sentinel=1      leave garbage in the record and set its sentinel
//   lowmem=1        fill low memory with a pattern the probe checks
//   dirty=0|1       fill the image's zero-initialised area with garbage (1)
//   cursor=X,Y      VGA cursor handed over (from the BIOS by default)
//   vga=0           no VGA screen in screen_info
//   align=HEX       override kernel_alignment; init=HEX|image override init_size
//                   (image: the image's own memory size)
// For entry=16:
//   seg=HEX         setup segment (0x1000); ss=HEX sp=HEX its stack (seg, 0xFFF0)
//   heap=0          no heap (BOOT_LF_CAN_USE_HEAP clear); heap_end=HEX (0xFE00)
//   hook=1          a real-mode switch hook that counts its calls
//   a20=0           A20 off when the setup program starts
//   oldcmd=HEX      the old command-line protocol, the line at that offset
//   sects=N         load only N setup sectors after the boot sector
//   code32=standin  code32_start is a stand-in that reports the state the
//                   setup program left and ends the run, as the probe does
//   vidmode=HEX     vid_mode in the header (0xFFFD: the video menu)
//   stackfill=1     fill the 4 KiB below the stack top with a pattern; the
//                   stand-in reports how deep the stack reached into it
//   segfill=1       fill the setup segment above the loaded sectors with a
//                   pattern; the stand-in reports stack_top, one past the
//                   highest byte of it that changed: the setup program's
//                   first push lands right below its stack top, and nothing
//                   it writes lies above
#include <tavik/boot_params.h>

#include "loader_records.h"

extern "C" {
void enter32(u32 entry, boot_params* bp) __attribute__((noreturn));
void enter64(u32 entry, boot_params* bp, u32 top_table, u32 cr4) __attribute__((noreturn));
void enter16() __attribute__((noreturn));
void loader_main(u32 magic, const multiboot_info* mbi);
void standin_entry();
void standin_main(const u32* regs) __attribute__((noreturn));
extern const u8 realmode_start[], realmode_end[], realmode_hook[], realmode_hook_count[], realmode_a20_was_off[];
}

namespace {

constexpr u16 COM1 = 0x3F8;
constexpr u32 MB_MAGIC = 0x2BADB002;
constexpr u32 LOWMEM_START = 0x9C000, LOWMEM_END = 0x9F000;
// Below 1 MiB for the 16-bit entry: the real-mode step and the command line.
constexpr u32 REALMODE_BASE = 0x6000;  // as in entry.S
constexpr u32 CMDLINE_LOW = 0x7000;
constexpr u16 OLD_CMDLINE_MAGIC = 0xA33F;
constexpr u16 DEBUG_EXIT_PORT = 0xF4;
constexpr u8 EXIT_OK = 0x10;

alignas(4096) boot_params params;
// stackfill=1: the filled bytes below the loader's stack top (linear).
constexpr u32 STACK_FILL_SIZE = 0x1000;
constexpr u8 STACK_FILL_BYTE = 0xA5;
u32 stack_fill_start, stack_fill_top;
// segfill=1: the filled span of the setup segment (linear).
constexpr u32 SEGMENT_SIZE = 0x10000;
u32 seg_fill_start, seg_fill_end;
alignas(4096) u64 tables[7][512];  // top (5-level), PML4, PDPT, 4 PDs
alignas(16) char kernel_cmdline[4096];
alignas(16) u8 lowmem_record[sizeof(setup_data) + sizeof(lowmem_check)];

inline void outb(u8 v, u16 port) { asm volatile("outb %0, %1" : : "a"(v), "Nd"(port)); }
inline u8 inb(u16 port) {
    u8 v;
    asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}

void putc(char c) {
    for (int i = 0; i < 100000 && !(inb(COM1 + 5) & 0x20); i++) {
    }
    outb(static_cast<u8>(c), COM1);
}
void puts(const char* s) {
    for (; *s; s++) {
        if (*s == '\n') putc('\r');
        putc(*s);
    }
}
void puthex(u64 v) {
    puts("0x");
    char buf[17];
    int n = 0;
    do {
        buf[n++] = "0123456789abcdef"[v & 15];
        v >>= 4;
    } while (v);
    while (n) putc(buf[--n]);
}
[[noreturn]] void fail(const char* why) {
    puts("loader: ");
    puts(why);
    puts("\n");
    for (;;) asm volatile("cli; hlt");
}

void copy(void* dst, const void* src, u32 n) {
    auto* d = static_cast<u8*>(dst);
    auto* s = static_cast<const u8*>(src);
    if (d > s)
        while (n--) d[n] = s[n];
    else
        for (u32 i = 0; i < n; i++) d[i] = s[i];
}
void fill(void* dst, u8 v, u32 n) {
    auto* d = static_cast<u8*>(dst);
    for (u32 i = 0; i < n; i++) d[i] = v;
}

bool starts_with(const char* s, const char* p) {
    while (*p)
        if (*s++ != *p++) return false;
    return true;
}
u64 parse_number(const char* s) {
    u64 v = 0;
    if (s[0] == '0' && s[1] == 'x') {
        for (s += 2;; s++) {
            char c = *s;
            u32 d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : 99;
            if (d == 99) break;
            v = (v << 4) | d;
        }
    } else {
        for (; *s >= '0' && *s <= '9'; s++) v = v * 10 + (*s - '0');
    }
    return v;
}

struct options {
    u32 entry = 32;
    u64 load = 0x1000000;
    u32 paging = 4;
    bool sentinel = false, lowmem = false, dirty = true, vga = true;
    bool cursor_given = false;
    u32 cursor_x = 0, cursor_y = 0;
    bool align_given = false, init_given = false;
    u32 align = 0, init = 0;
    u32 seg = 0x1000, ss = 0, sp = 0xFFF0, heap_end = 0xFE00;
    bool ss_given = false, heap = true, hook = false, a20 = true, standin = false;
    bool oldcmd_given = false, sects_given = false, stackfill = false, segfill = false;
    u32 oldcmd = 0, sects = 0, vidmode = 0xFFFF;
};

// Splits the Multiboot command line: loader options, then after "--" the
// kernel's command line.  A first word without '=' is the file name QEMU
// puts first.
void parse(const char* s, options& o) {
    bool first = true;
    while (*s) {
        while (*s == ' ') s++;
        if (!*s) break;
        const char* w = s;
        while (*s && *s != ' ') s++;
        if (starts_with(w, "--") && (w[2] == ' ' || w[2] == 0)) {
            while (*s == ' ') s++;
            u32 i = 0;
            for (; s[i] && i < sizeof(kernel_cmdline) - 1; i++) kernel_cmdline[i] = s[i];
            kernel_cmdline[i] = 0;
            return;
        }
        bool has_eq = false;
        for (const char* p = w; p < s; p++) has_eq |= *p == '=';
        if (first && !has_eq) {
            first = false;
            continue;
        }
        first = false;
        if (starts_with(w, "entry=")) o.entry = u32(parse_number(w + 6));
        else if (starts_with(w, "load=")) o.load = parse_number(w + 5);
        else if (starts_with(w, "paging=")) o.paging = u32(parse_number(w + 7));
        else if (starts_with(w, "sentinel=")) o.sentinel = w[9] == '1';
        else if (starts_with(w, "lowmem=")) o.lowmem = w[7] == '1';
        else if (starts_with(w, "dirty=")) o.dirty = w[6] == '1';
        else if (starts_with(w, "vga=")) o.vga = w[4] == '1';
        else if (starts_with(w, "align=")) o.align_given = true, o.align = u32(parse_number(w + 6));
        else if (starts_with(w, "init=image")) o.init_given = true, o.init = 0;
        else if (starts_with(w, "init=")) o.init_given = true, o.init = u32(parse_number(w + 5));
        else if (starts_with(w, "seg=")) o.seg = u32(parse_number(w + 4));
        else if (starts_with(w, "ss=")) o.ss_given = true, o.ss = u32(parse_number(w + 3));
        else if (starts_with(w, "sp=")) o.sp = u32(parse_number(w + 3));
        else if (starts_with(w, "heap=")) o.heap = w[5] == '1';
        else if (starts_with(w, "heap_end=")) o.heap_end = u32(parse_number(w + 9));
        else if (starts_with(w, "hook=")) o.hook = w[5] == '1';
        else if (starts_with(w, "a20=")) o.a20 = w[4] == '1';
        else if (starts_with(w, "oldcmd=")) o.oldcmd_given = true, o.oldcmd = u32(parse_number(w + 7));
        else if (starts_with(w, "sects=")) o.sects_given = true, o.sects = u32(parse_number(w + 6));
        else if (starts_with(w, "code32=standin")) o.standin = true;
        else if (starts_with(w, "stackfill=")) o.stackfill = w[10] == '1';
        else if (starts_with(w, "segfill=")) o.segfill = w[8] == '1';
        else if (starts_with(w, "vidmode=")) o.vidmode = u32(parse_number(w + 8));
        else if (starts_with(w, "cursor=")) {
            o.cursor_given = true;
            o.cursor_x = u32(parse_number(w + 7));
            const char* c = w + 7;
            while (*c && *c != ',') c++;
            if (*c) o.cursor_y = u32(parse_number(c + 1));
        } else fail("unknown option");
    }
}

void fill_memory_map(const multiboot_info* mbi) {
    if (!(mbi->flags & (1u << 6))) fail("no memory map from the firmware");
    u32 n = 0;
    for (u32 at = mbi->mmap_addr; at < mbi->mmap_addr + mbi->mmap_length && n < E820_MAX_ENTRIES_BOOT_PARAMS;) {
        const auto* e = reinterpret_cast<const multiboot_mmap_entry*>(at);
        params.e820_table[n].addr = e->addr;
        params.e820_table[n].size = e->len;
        params.e820_table[n].type = e->type;
        n++;
        at += e->size + 4;
    }
    params.e820_entries = static_cast<u8>(n);
}

// Garbage where a careless loader leaves it: everything cleaning must clear.
void scribble() {
    params.acpi_rsdp_addr = 0xDEADBEEFCAFEF00Dull;
    params.ext_cmd_line_ptr = 0x7F;
    params.ext_ramdisk_image = 0x55;
    params.kbd_status = 0xAA;
    fill(params.edid_info, 0xE5, sizeof params.edid_info);
    fill(params.reserved_0cc, 0x3C, sizeof params.reserved_0cc);
    params.sentinel = 1;
}

void add_lowmem_check() {
    u8* low = reinterpret_cast<u8*>(LOWMEM_START);
    u64 sum = 0;
    for (u32 i = 0; i < LOWMEM_END - LOWMEM_START; i++) {
        low[i] = static_cast<u8>(i * 7 + 3);
        sum += low[i] * (i + 1);
    }
    auto* sd = reinterpret_cast<setup_data*>(lowmem_record);
    sd->next = params.hdr.setup_data;
    sd->type = LOWMEM_CHECK_KIND;
    sd->len = sizeof(lowmem_check);
    lowmem_check check = {LOWMEM_START, LOWMEM_END - LOWMEM_START, sum};
    copy(sd->data, &check, sizeof check);
    params.hdr.setup_data = reinterpret_cast<u32>(sd);
}

u32 build_tables(u32 levels) {
    fill(tables, 0, sizeof tables);
    u64* top5 = tables[0];
    u64* pml4 = tables[1];
    u64* pdpt = tables[2];
    for (u32 i = 0; i < 4; i++) {
        pdpt[i] = reinterpret_cast<u32>(tables[3 + i]) | 3;
        for (u32 j = 0; j < 512; j++) tables[3 + i][j] = ((u64(i) << 30) | (u64(j) << 21)) | 0x83;
    }
    pml4[0] = reinterpret_cast<u32>(pdpt) | 3;
    top5[0] = reinterpret_cast<u32>(pml4) | 3;
    return levels == 5 ? reinterpret_cast<u32>(top5) : reinterpret_cast<u32>(pml4);
}

u32 strlen32(const char* s) {
    u32 n = 0;
    while (s[n]) n++;
    return n;
}

// Loads the setup area into its segment, fills the header as a loader of
// the 16-bit entry does and enters the setup program in real mode.
[[noreturn]] void boot16(const options& o, const u8* image, u32 load) {
    const auto* image_hdr = reinterpret_cast<const setup_header*>(image + 0x1F1);
    u32 base = o.seg * 16;
    u32 sects = o.sects_given ? o.sects : image_hdr->setup_sects;
    copy(reinterpret_cast<void*>(base), image, (sects + 1) * 512);
    if (o.segfill) {
        seg_fill_start = base + (sects + 1) * 512;
        seg_fill_end = base + SEGMENT_SIZE;
        fill(reinterpret_cast<void*>(seg_fill_start), STACK_FILL_BYTE, seg_fill_end - seg_fill_start);
    }
    auto* h = reinterpret_cast<setup_header*>(base + 0x1F1);
    h->type_of_loader = 0xFF;
    h->code32_start = o.standin ? reinterpret_cast<u32>(&standin_entry) : load;
    h->heap_end_ptr = static_cast<u16>(o.heap_end);
    h->vid_mode = static_cast<u16>(o.vidmode);
    h->loadflags = static_cast<u8>(o.heap ? h->loadflags | BOOT_LF_CAN_USE_HEAP : h->loadflags & ~BOOT_LF_CAN_USE_HEAP);

    u32 len = strlen32(kernel_cmdline) + 1;
    if (o.oldcmd_given) {
        h->cmd_line_ptr = 0;
        *reinterpret_cast<u16*>(base + 0x20) = OLD_CMDLINE_MAGIC;
        *reinterpret_cast<u16*>(base + 0x22) = static_cast<u16>(o.oldcmd);
        u32 at = o.oldcmd < h->setup_move_size ? base + o.oldcmd : 0x90000 + o.oldcmd;
        copy(reinterpret_cast<void*>(at), kernel_cmdline, len);
    } else {
        h->cmd_line_ptr = CMDLINE_LOW;
        copy(reinterpret_cast<void*>(CMDLINE_LOW), kernel_cmdline, len);
    }

    u32 step_size = static_cast<u32>(realmode_end - realmode_start);
    u8* step = reinterpret_cast<u8*>(REALMODE_BASE);
    copy(step, realmode_start, step_size);
    u16 ss = static_cast<u16>(o.ss_given ? o.ss : o.seg);
    u16 words[3] = {static_cast<u16>(o.seg), ss, static_cast<u16>(o.sp)};
    copy(step, words, sizeof words);
    step[6] = o.a20 ? 0 : 1;
    if (o.stackfill) {
        stack_fill_top = ss * 16u + o.sp;
        stack_fill_start = stack_fill_top - STACK_FILL_SIZE;
        for (u32 a = stack_fill_start; a < stack_fill_top; a++) *reinterpret_cast<u8*>(a) = STACK_FILL_BYTE;
    }
    if (o.hook)
        h->realmode_swtch = ((REALMODE_BASE >> 4) << 16) | static_cast<u32>(realmode_hook - realmode_start);

    puts("loader: entering the 16-bit entry at ");
    puthex(o.seg);
    puts(":0x0, stack at ");
    puthex(ss);
    puts(":");
    puthex(o.sp);
    puts("\n");
    enter16();
}

void report(const char* name, u32 value) {
    puts("PROBE:");
    puts(name);
    puts("=");
    puthex(value);
    puts("\n");
}

}  // namespace

// Reached through code32_start instead of the image's 32-bit entry: reports
// the state the setup program hands over (the image's entry reloads all of
// it, so the probe cannot see it) and ends the run.
extern "C" void standin_main(const u32* regs) {
    const u16* sel = reinterpret_cast<const u16*>(regs + 9);
    const u8* idtr = reinterpret_cast<const u8*>(regs + 13);
    u32 seg_base = *reinterpret_cast<const u16*>(REALMODE_BASE) * 16;
    puts("\nPROBE:BEGIN v1\n");
    report("eax_is_entry", regs[0] == reinterpret_cast<u32>(&standin_entry));
    report("ebx", regs[1]);
    report("ecx", regs[2]);
    report("edx", regs[3]);
    report("edi", regs[5]);
    report("ebp", regs[6]);
    report("esi_offset", regs[4] - seg_base);
    const auto* bp = reinterpret_cast<const boot_params*>(regs[4]);
    report("boot_params_magic", bp->hdr.header);
    report("esp_offset", regs[7] - seg_base);
    report("interrupts", (regs[8] >> 9) & 1);
    report("cs", sel[0]);
    report("ds", sel[1]);
    report("es", sel[2]);
    report("fs", sel[3]);
    report("gs", sel[4]);
    report("ss", sel[5]);
    report("tr", sel[6]);
    report("ldtr", sel[7]);
    report("idt_limit", idtr[0] | idtr[1] << 8);
    u32 cr0;
    asm volatile("movl %%cr0, %0" : "=r"(cr0));
    report("cr0_pe", cr0 & 1);
    report("cr0_pg", cr0 >> 31);
    report("pic_master_mask", inb(0x21));
    report("pic_slave_mask", inb(0xA1));
    // A20: a byte 1 MiB up is another byte.
    volatile u8* low = reinterpret_cast<volatile u8*>(0x7E00);
    volatile u8* high = reinterpret_cast<volatile u8*>(0x107E00);
    u8 saved = *low;
    *low = 0x5A;
    *high = 0xA5;
    report("a20", *low == 0x5A);
    *low = saved;
    auto step_byte = [](const u8* sym) { return *reinterpret_cast<const u8*>(REALMODE_BASE + (sym - realmode_start)); };
    report("hook_calls", step_byte(realmode_hook_count));
    report("a20_off_at_entry", step_byte(realmode_a20_was_off));
    report("cmd_line_ptr", bp->hdr.cmd_line_ptr);
    if (stack_fill_top) {
        // The lowest byte the stack changed: how deep the setup program
        // and the BIOS calls it made reached below the stack top.
        u32 a = stack_fill_start;
        while (a < stack_fill_top && *reinterpret_cast<const u8*>(a) == STACK_FILL_BYTE) a++;
        report("stack_depth", stack_fill_top - a);
    }
    if (seg_fill_end) {
        u32 a = seg_fill_end;
        while (a > seg_fill_start && *reinterpret_cast<const u8*>(a - 1) == STACK_FILL_BYTE) a--;
        report("stack_top", a - seg_base);
    }
    puts("PROBE:END status=ok\n");
    outb(EXIT_OK, DEBUG_EXIT_PORT);
    for (;;) asm volatile("cli; hlt");
}

extern "C" void loader_main(u32 magic, const multiboot_info* mbi) {
    if (magic != MB_MAGIC) fail("not started by a Multiboot loader");
    options o;
    if (mbi->flags & (1u << 2)) parse(reinterpret_cast<const char*>(mbi->cmdline), o);
    if (!(mbi->flags & (1u << 3)) || mbi->mods_count < 1) fail("no boot image module");
    const auto* mod = reinterpret_cast<const multiboot_module*>(mbi->mods_addr);
    const u8* image = reinterpret_cast<const u8*>(mod->mod_start);
    const auto* hdr = reinterpret_cast<const setup_header*>(image + 0x1F1);
    if (hdr->header != SETUP_HEADER_MAGIC) fail("module is not a boot image");

    u32 setup_size = (hdr->setup_sects + 1) * 512;
    u32 pm_size = hdr->syssize * 16;
    u32 load = static_cast<u32>(o.load);
    copy(reinterpret_cast<void*>(load), image + setup_size, pm_size);
    if (o.dirty) fill(reinterpret_cast<void*>(load + pm_size), 0xA5, 0x200000);
    if (o.entry == 16) boot16(o, image, load);

    fill(&params, 0, sizeof params);
    u32 hdr_end = 0x202 + image[0x201];
    copy(&params.hdr, image + 0x1F1, hdr_end - 0x1F1);
    params.hdr.type_of_loader = 0xFF;
    params.hdr.code32_start = load;
    params.hdr.cmd_line_ptr = reinterpret_cast<u32>(kernel_cmdline);
    if (o.align_given) params.hdr.kernel_alignment = o.align;
    // init=image: exactly the image's memory size, from its PE header.
    if (o.init_given) params.hdr.init_size = o.init ? o.init : *reinterpret_cast<const u32*>(image + 0x58 + 56) - setup_size;
    fill_memory_map(mbi);
    if (o.vga) {
        const u8* bda = reinterpret_cast<const u8*>(0x450);
        params.screen_info.orig_video_mode = 3;
        params.screen_info.orig_video_cols = 80;
        params.screen_info.orig_video_lines = 25;
        params.screen_info.orig_video_isVGA = 1;
        params.screen_info.orig_x = o.cursor_given ? static_cast<u8>(o.cursor_x) : bda[0];
        params.screen_info.orig_y = o.cursor_given ? static_cast<u8>(o.cursor_y) : bda[1];
    }
    if (o.lowmem) add_lowmem_check();
    if (o.sentinel) scribble();

    puts("loader: entering the ");
    puts(o.entry == 64 ? (o.paging == 5 ? "64-bit entry (5-level)" : "64-bit entry (4-level)") : "32-bit entry");
    puts(" at ");
    puthex(load);
    puts(", boot_params at ");
    puthex(reinterpret_cast<u32>(&params));
    puts("\n");
    if (o.entry == 64) {
        if (o.paging == 5) {
            u32 a, b, c, d;
            asm volatile("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(7), "c"(0));
            if (!(c & (1u << 16))) fail("this processor has no 5-level paging");
        }
        u32 top = build_tables(o.paging);
        u32 cr4 = 0x20 | (o.paging == 5 ? (1u << 12) : 0);
        enter64(load + 0x200, &params, top, cr4);
    }
    enter32(load, &params);
}
