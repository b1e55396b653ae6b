// The probe kernel: checks the relocations it was given, reads the
// boot-parameters record and reports both on COM1, then ends the emulator
// through the isa-debug-exit port.  The report format is in REPORT.md.
#include <tavik/boot_params.h>
#include <tavik/efi.h>

#include "../loader/loader_records.h"
#include "handover_report.h"
#include "report_output.h"

using namespace probe;

namespace {

constexpr u16 DEBUG_EXIT_PORT = 0xF4;
constexpr u8 EXIT_OK = 0x10;      // QEMU exits with (0x10 << 1) | 1 = 33
constexpr u8 EXIT_FAIL = 0x11;    // 35
constexpr u64 KERNEL_VIRT_BASE = 0xFFFFFFFF81000000ull;
constexpr u64 FIXED_TARGET = 0xFFFFFFFF80100000ull;
constexpr u64 ALIGN_2M = 1ull << 21;
constexpr u32 CMDLINE_LIMIT = 4096;

// With halt, the machine stays up after the report (so that a test can
// read its screen) instead of ending the emulator.
[[noreturn]] void finish(bool ok, const char* reason, bool halt = false) {
    put("PROBE:END status=");
    put(ok ? "ok" : "fail");
    if (!ok) {
        put(" reason=");
        put(reason);
    }
    put("\n");
    // With no debug-exit device behind the port, the write ends nothing and the loop below keeps
    // the machine stopped.
    if (!halt) outb(ok ? EXIT_OK : EXIT_FAIL, DEBUG_EXIT_PORT);
    for (;;) asm volatile("cli; hlt");
}

}  // namespace

extern "C" {
extern char _text[];
extern char _end[];
extern char _edata[];
extern u64 probe_sites64[], probe_sites64_end[];
extern u32 probe_sites32[], probe_sites32_end[];
extern u32 probe_sites_inv[], probe_sites_inv_end[];
extern char probe_target_data[], probe_target_bss[];
using site_fn = u64 (*)();
extern site_fn probe_code_site_table[];
u64 probe_code_site_data();
u64 probe_code_site_bss();
u64 probe_code_site_text();
void probe_main(boot_params* bp);
}

namespace {

// Turns a running address into its link-time one by adding its distance from _text to
// KERNEL_VIRT_BASE: with _text at 0x1000000, a target at 0x1002000 gives 0xFFFFFFFF81002000.
u64 link_address(const void* runtime) {
    return KERNEL_VIRT_BASE + (reinterpret_cast<u64>(runtime) - reinterpret_cast<u64>(_text));
}

// Tallies sites against one common displacement. The first site passed to see() sets delta and
// later ones must match it, so if that first site is the wrong one, the others are what get
// counted as bad.
struct reloc_check {
    bool have_delta = false;
    u64 delta = 0;
    u64 checked = 0;
    u64 bad = 0;

    void see(u64 delta_seen) {
        checked++;
        if (!have_delta) {
            delta = delta_seen;
            have_delta = true;
        } else if (delta_seen != delta) {
            bad++;
        }
    }
    // A 32-bit site keeps only the low half of an address, so it can confirm delta but not set it:
    // an expected 0xFFFFFFFF81002000 moved by 0x200000 must read 0x81202000. Until see() has run,
    // nothing is counted as bad here.
    void see32(u32 value, u64 expected_link) {
        checked++;
        if (have_delta && value != static_cast<u32>(expected_link + delta)) bad++;
    }
};

// Compares stored addresses with their expected link-time values. The 64-bit sites go first
// because they establish the delta that the 32-bit and PC-relative checks use. The result carries
// counts, and probe_main turns a non-zero bad into a failure.
reloc_check check_relocations() {
    reloc_check rc;
    // What sites.S points at, in its order: link-time addresses computed from
    // where the targets are now.
    const u64 expected64[] = {
        link_address(reinterpret_cast<const void*>(&probe_main)),
        link_address(probe_target_data),
        link_address(probe_target_data + 24),
        link_address(probe_target_bss),
        link_address(probe_target_bss + 4096),
        link_address(_text),
        link_address(_edata),
    };
    const u64 expected32[] = {
        link_address(reinterpret_cast<const void*>(&probe_main)),
        link_address(probe_target_data + 8),
        link_address(probe_target_bss),
        link_address(_text),
    };
    const s64 inverse_addends[] = {0, 0x40, -0x1000};

    u64 n64 = static_cast<u64>(probe_sites64_end - probe_sites64);
    // A list with the wrong number of sites is one error by itself, and the loop stops at the
    // shorter of the two: six sites against seven expected give one bad and six comparisons.
    if (n64 != sizeof expected64 / sizeof expected64[0]) rc.bad++;
    for (u64 i = 0; i < n64 && i < sizeof expected64 / sizeof expected64[0]; i++)
        rc.see(probe_sites64[i] - expected64[i]);
    // The compiled function-pointer table and the code immediates.
    rc.see(reinterpret_cast<u64>(probe_code_site_table[0]) -
           link_address(reinterpret_cast<const void*>(&probe_code_site_data)));
    rc.see(probe_code_site_data() - link_address(probe_target_data + 16));
    rc.see(probe_code_site_bss() - link_address(probe_target_bss + 64));
    rc.see(probe_code_site_text() - link_address(reinterpret_cast<const void*>(&probe_main)));

    u64 n32 = static_cast<u64>(probe_sites32_end - probe_sites32);
    if (n32 != sizeof expected32 / sizeof expected32[0]) rc.bad++;
    for (u64 i = 0; i < n32 && i < sizeof expected32 / sizeof expected32[0]; i++)
        rc.see32(probe_sites32[i], expected32[i]);

    // A PC-relative reference to a fixed address: the site moved by delta,
    // so the distance shrank by delta.
    u64 ninv = static_cast<u64>(probe_sites_inv_end - probe_sites_inv);
    if (ninv != sizeof inverse_addends / sizeof inverse_addends[0]) rc.bad++;
    for (u64 i = 0; i < ninv && i < sizeof inverse_addends / sizeof inverse_addends[0]; i++) {
        u64 site_link = link_address(&probe_sites_inv[i]);
        // With a site linked at 0xFFFFFFFF81003000 and addend 0, the distance is 0xFF0FD000 in 32
        // bits; after a delta of 0x200000 the site must hold 0xFEEFD000.
        u64 expected = FIXED_TARGET + static_cast<u64>(inverse_addends[i]) - site_link;
        rc.checked++;
        if (!rc.have_delta || probe_sites_inv[i] != static_cast<u32>(expected - rc.delta)) rc.bad++;
    }
    return rc;
}

// Finds word only as a whole space-separated item: "nokaslr" is found in "quiet nokaslr" but not
// in "nokaslr=1" or "xnokaslr". The comparison cannot run past the end of s, because its
// terminator never equals a character of word.
bool contains_word(const char* s, const char* word) {
    u32 wl = 0;
    while (word[wl]) wl++;
    for (u32 i = 0; s[i]; i++) {
        if (i > 0 && s[i - 1] != ' ') continue;
        u32 j = 0;
        while (j < wl && s[i + j] == word[j]) j++;
        if (j == wl && (s[i + j] == 0 || s[i + j] == ' ')) return true;
    }
    return false;
}

// Keeps the value on one line and reversible: quotes and backslashes get a backslash, and bytes
// outside printable ASCII become hex, so a tab comes out as \x09. Longer input is cut at
// CMDLINE_LIMIT characters.
void put_cmdline(const char* s) {
    put("PROBE:cmdline=\"");
    for (u32 i = 0; i < CMDLINE_LIMIT && s[i]; i++) {
        u8 c = static_cast<u8>(s[i]);
        if (c == '"' || c == '\\') {
            put_char('\\');
            put_char(static_cast<char>(c));
        } else if (c < 0x20 || c >= 0x7F) {
            const char* hx = "0123456789abcdef";
            put("\\x");
            put_char(hx[c >> 4]);
            put_char(hx[c & 15]);
        } else {
            put_char(static_cast<char>(c));
        }
    }
    put("\"\n");
}

template <typename T>
T read_at(const u8* p, u32 off) {
    T v;
    __builtin_memcpy(&v, p + off, sizeof v);
    return v;
}

// One field NAME=VALUE whose name is PREFIX followed by the index-th of the
// NUL-separated names.  (The probe runs on the identity mapping: no tables
// of pointers, whose link-time values would point at the kernel's virtual
// addresses.)
void named_field(const char* prefix, const char* names, u32 index, u64 value) {
    // Each pass moves names past one terminator: index 2 in the ist names lands on "event". The
    // caller must keep index below the number of names, as nothing here stops at the end of the
    // list.
    for (; index; index--)
        while (*names++) {
        }
    put("PROBE:");
    put(prefix);
    put(names);
    put("=");
    put_hex(value);
    put("\n");
}

// What the 16-bit setup program gathered from the BIOS.
void report_bios_fields(const boot_params* bp) {
    // The n-th name labels the n-th row of si_fields, so a change to one list needs the same
    // change in the other; otherwise the later values come out under wrong names.
    const char* si_names =
        "orig_x\0orig_y\0ext_mem_k\0orig_video_page\0orig_video_mode\0orig_video_cols\0flags\0"
        "orig_video_ega_bx\0orig_video_lines\0orig_video_isVGA\0orig_video_points\0lfb_width\0lfb_height\0"
        "lfb_depth\0lfb_base\0lfb_size\0cl_magic\0cl_offset\0lfb_linelength\0red_size\0red_pos\0green_size\0"
        "green_pos\0blue_size\0blue_pos\0rsvd_size\0rsvd_pos\0vesapm_seg\0vesapm_off\0pages\0"
        "vesa_attributes\0capabilities\0ext_lfb_base\0";
    // Offset and size of each screen_info field, in the order of the names.
    const u8 si_fields[][2] = {
        {0x00, 1}, {0x01, 1}, {0x02, 2}, {0x04, 2}, {0x06, 1}, {0x07, 1}, {0x08, 1}, {0x0A, 2}, {0x0E, 1},
        {0x0F, 1}, {0x10, 2}, {0x12, 2}, {0x14, 2}, {0x16, 2}, {0x18, 4}, {0x1C, 4}, {0x20, 2}, {0x22, 2},
        {0x24, 2}, {0x26, 1}, {0x27, 1}, {0x28, 1}, {0x29, 1}, {0x2A, 1}, {0x2B, 1}, {0x2C, 1}, {0x2D, 1},
        {0x2E, 2}, {0x30, 2}, {0x32, 2}, {0x34, 2}, {0x36, 4}, {0x3A, 4},
    };
    const u8* si = reinterpret_cast<const u8*>(&bp->screen_info);
    for (u32 i = 0; i < sizeof si_fields / sizeof si_fields[0]; i++) {
        u32 off = si_fields[i][0], size = si_fields[i][1];
        u64 v = size == 1 ? si[off] : size == 2 ? read_at<u16>(si, off) : read_at<u32>(si, off);
        named_field("screen_info.", si_names, i, v);
    }
    field("vid_mode", bp->hdr.vid_mode);
    field("cmd_line_ptr", bp->hdr.cmd_line_ptr);
    field("alt_mem_k", bp->alt_mem_k);
    for (u32 i = 0; i < 4; i++)
        named_field("ist.", "signature\0command\0event\0perf_level\0", i, read_at<u32>(bp->ist_info, i * 4));

    field("eddbuf_entries", bp->eddbuf_entries);
    const char* edd_names =
        "device\0version\0interface_support\0legacy_max_cylinder\0legacy_max_head\0"
        "legacy_sectors_per_track\0bytes_per_sector\0sectors\0";
    char prefix[] = "edd.0.";
    for (u32 i = 0; i < bp->eddbuf_entries && i < EDDMAXNR; i++) {
        // Byte offsets count from the start of the record: with the parameters at byte 8, the
        // sector count is at 8 + 16 = 24 and the sector size at 8 + 24 = 32.
        const u8* e = bp->eddbuf + i * EDD_RECORD_SIZE;
        // The record, then the extended drive parameters from byte 8.
        const u64 values[] = {e[0], e[1], read_at<u16>(e, 2), read_at<u16>(e, 4), e[6], e[7],
                              read_at<u16>(e, 8 + 24), read_at<u64>(e, 8 + 16)};
        prefix[4] = char('0' + i);
        for (u32 k = 0; k < sizeof values / sizeof values[0]; k++) named_field(prefix, edd_names, k, values[k]);
    }
    field("edd_mbr_sig_buf_entries", bp->edd_mbr_sig_buf_entries);
    char sig[] = "mbr_sig.0";
    for (u32 i = 0; i < bp->edd_mbr_sig_buf_entries && i < EDD_MBR_SIG_MAX; i++) {
        // One character per entry, continuing with letters after 9: entry 10 is mbr_sig.a.
        sig[8] = char(i < 10 ? '0' + i : 'a' + i - 10);
        field(sig, bp->edd_mbr_sig_buffer[i]);
    }
}

u32 nonzero_bytes(const u8* p, u32 n) {
    u32 count = 0;
    for (u32 i = 0; i < n; i++) count += p[i] != 0;
    return count;
}

// The test loader may hand over a stretch of low memory it filled, to be
// checked here: the boot image borrows low memory and must give it back.
// Returns 1 when it reads back unchanged, 0 when not, 2 when no check was
// asked for.
u32 check_low_memory(const boot_params* bp) {
    u64 node = bp->hdr.setup_data;
    for (u32 n = 0; node && n < 64; n++) {
        const auto* sd = reinterpret_cast<const setup_data*>(node);
        if (sd->type == LOWMEM_CHECK_KIND && sd->len >= sizeof(lowmem_check)) {
            const auto* c = reinterpret_cast<const lowmem_check*>(sd->data);
            const u8* p = reinterpret_cast<const u8*>(c->addr);
            u64 sum = 0;
            // Weighting by position catches bytes that changed places: 1, 2 sums to 5, but 2, 1 to
            // 4.
            for (u64 i = 0; i < c->len; i++) sum += p[i] * (i + 1);
            return sum == c->weighted_sum ? 1 : 0;
        }
        node = sd->next;
    }
    return 2;
}

void put_guid(const efi_guid_t& g) {
    const u8* b = g.b;
    // The first three groups are stored little-endian, so bytes 78 56 34 12 print as 12345678,
    // while the last eight bytes print in storage order. The cast keeps the top byte from being
    // shifted into the sign of an int.
    put_hex_digits(b[0] | (b[1] << 8) | (b[2] << 16) | (u64(b[3]) << 24), 8);
    put_char('-');
    put_hex_digits(b[4] | (b[5] << 8), 4);
    put_char('-');
    put_hex_digits(b[6] | (b[7] << 8), 4);
    put_char('-');
    put_hex_digits((b[8] << 8) | b[9], 4);
    put_char('-');
    for (int i = 10; i < 16; i++) put_hex_digits(b[i], 2);
}

// What a UEFI start hands over besides the memory table: the firmware's
// final memory map and its configuration tables, the memory-map table
// among them.
template <typename W>
void report_efi_tables(u64 systab) {
    // W is the width of the firmware's pointers, u32 or u64, and decides the layout of both
    // structures.
    const auto* st = reinterpret_cast<const efi_system_table_t<W>*>(systab);
    const auto* tables = reinterpret_cast<const efi_config_table_t<W>*>(u64(st->tables));
    for (u64 i = 0; i < st->nr_tables && i < 64; i++) {
        put("PROBE:efi_table ");
        put_guid(tables[i].guid);
        put(" ");
        put_hex(tables[i].table);
        put("\n");
        report_efi_table(tables[i].guid, tables[i].table);
        if (!efi_guid_equal(tables[i].guid, TAVIK_EFI_MEMMAP_TABLE_GUID)) continue;
        const u64* header = reinterpret_cast<const u64*>(u64(tables[i].table));
        put("PROBE:efi_memmap_table ");
        put_hex(tables[i].table);
        put(" ");
        put_hex(header[0]);
        put(" ");
        put_hex(header[1]);
        put("\n");
    }
}

void report_efi(const boot_params* bp) {
    const efi_info& e = bp->efi_info;
    // The signature tells whether the firmware's tables use 64-bit or 32-bit pointers; with
    // neither value, nothing is printed.
    const bool efi64 = e.efi_loader_signature == EFI64_LOADER_SIGNATURE;
    if (!efi64 && e.efi_loader_signature != EFI32_LOADER_SIGNATURE) return;
    field("efi_memmap_size", e.efi_memmap_size);
    field("efi_memdesc_size", e.efi_memdesc_size);
    const u64 map = e.efi_memmap | (u64(e.efi_memmap_hi) << 32);
    const u32 stride = e.efi_memdesc_size;
    // The firmware may use entries longer than the structure, so the walk steps by the reported
    // size: with 48, entries start at 0, 48, 96. The minimum stride is tested first because it
    // also keeps a stride of zero away from the division.
    for (u32 at = 0; stride >= sizeof(efi_memory_desc_t) && at + stride <= e.efi_memmap_size && at / stride < 4096;
         at += stride) {
        const auto* d = reinterpret_cast<const efi_memory_desc_t*>(map + at);
        put("PROBE:efi_desc ");
        put_dec(d->type);
        put(" ");
        put_hex(d->phys_addr);
        put(" ");
        put_hex(d->num_pages);
        put(" ");
        put_hex(d->attribute);
        put("\n");
    }
    const u64 systab = e.efi_systab | (u64(e.efi_systab_hi) << 32);
    if (efi64)
        report_efi_tables<u64>(systab);
    else
        report_efi_tables<u32>(systab);
}

}  // namespace

// Prints the report first and judges it last, so a failed check still leaves all the lines to
// read. It never returns: every path ends in finish().
extern "C" void probe_main(boot_params* bp) {
    put("\nPROBE:BEGIN v1\n");
    // The code runs identity-mapped, so the running address of _text is the physical load address.
    u64 phys_base = reinterpret_cast<u64>(_text);
    reloc_check rc = check_relocations();
    field("phys_base", phys_base);
    field("footprint", reinterpret_cast<u64>(_end) - phys_base);
    field("virt_base", KERNEL_VIRT_BASE + rc.delta);
    field("virt_delta", rc.delta);
    put("PROBE:relocs checked=");
    put_dec(rc.checked);
    put(" bad=");
    put_dec(rc.bad);
    put("\n");

    u64 cr4, flags;
    asm volatile("mov %%cr4, %0" : "=r"(cr4));
    asm volatile("pushfq; popq %0" : "=r"(flags));
    // sidt stores ten bytes, a 2-byte limit directly followed by the 8-byte base; without packing,
    // the base would be read from offset 8 instead of 2.
    struct __attribute__((packed)) {
        u16 limit;
        u64 base;
    } idtr;
    asm volatile("sidt %0" : "=m"(idtr));
    // CR4 bit 12 selects five-level paging.
    field("paging_levels", (cr4 & (1u << 12)) ? 5 : 4);
    // Bit 9 of RFLAGS is the interrupt flag.
    field("interrupts", (flags >> 9) & 1);
    field("idt_limit", idtr.limit);
    field("boot_params", reinterpret_cast<u64>(bp));

    const setup_header& h = bp->hdr;
    field("loader_type", h.type_of_loader);
    field("loadflags", h.loadflags);
    field("xloadflags", h.xloadflags);
    field("kernel_alignment", h.kernel_alignment);
    field("init_size", h.init_size);
    field("ramdisk_image", h.ramdisk_image | (u64(bp->ext_ramdisk_image) << 32));
    field("ramdisk_size", h.ramdisk_size | (u64(bp->ext_ramdisk_size) << 32));
    field("acpi_rsdp", bp->acpi_rsdp_addr);
    field("ext_cmd_line_ptr", bp->ext_cmd_line_ptr);
    field("kbd_status", bp->kbd_status);
    field("sentinel", bp->sentinel);
    field("edid_nonzero", nonzero_bytes(bp->edid_info, sizeof bp->edid_info));
    field("secure_boot", bp->secure_boot);
    // Four bytes in one value: 80 columns, 25 lines and the cursor at the origin give 0x50190000.
    field("screen", (u64(bp->screen_info.orig_video_cols) << 24) | (u64(bp->screen_info.orig_video_lines) << 16) |
                        (u64(bp->screen_info.orig_y) << 8) | bp->screen_info.orig_x);
    field("efi_loader_signature", bp->efi_info.efi_loader_signature);
    field("efi_systab", bp->efi_info.efi_systab | (u64(bp->efi_info.efi_systab_hi) << 32));
    field("efi_memmap", bp->efi_info.efi_memmap | (u64(bp->efi_info.efi_memmap_hi) << 32));
    field("setup_data", h.setup_data);

    u64 cmdline = h.cmd_line_ptr | (u64(bp->ext_cmd_line_ptr) << 32);
    const char* cmd = reinterpret_cast<const char*>(cmdline);
    if (cmdline)
        put_cmdline(cmd);
    else
        put("PROBE:cmdline=\"\"\n");

    field("e820_entries", bp->e820_entries);
    for (u32 i = 0; i < bp->e820_entries && i < E820_MAX_ENTRIES_BOOT_PARAMS; i++) {
        const boot_e820_entry& e = bp->e820_table[i];
        put("PROBE:e820 ");
        put_hex(e.addr);
        put(" ");
        put_hex(e.size);
        put(" ");
        put_dec(e.type);
        put("\n");
    }

    report_bios_fields(bp);
    report_efi(bp);

    // The test of cmdline comes first, so a null pointer is never searched.
    report_handover(bp, cmdline && contains_word(cmd, "probe.pci"), cmdline && contains_word(cmd, "probe.tpm"));

    u32 lowmem = check_low_memory(bp);
    if (lowmem != 2) field("lowmem_check", lowmem);

    // Only the first failing check is named, since finish() does not return. The relocation result
    // comes first because the later delta checks mean little if the sites disagree.
    if (rc.bad) finish(false, "relocations-disagree");
    if (lowmem == 0) finish(false, "lowmem-changed");
    // delta is unsigned, and a downward move wraps; the remainder still holds because 2 MiB
    // divides 2^64.
    if (rc.delta % ALIGN_2M) finish(false, "virt-delta-not-2m-aligned");
    if (phys_base % ALIGN_2M) finish(false, "phys-base-not-2m-aligned");
    bool halt = cmdline && contains_word(cmd, "probe.halt");
    // Halting applies only from here on; the failures above end through the exit port.
    if (cmdline && contains_word(cmd, "nokaslr") && rc.delta != 0) finish(false, "nokaslr-but-moved", halt);
    finish(true, nullptr, halt);
}
