// Keyboard state, the SpeedStep BIOS interface and the enhanced disk drive
// records with each disk's signature.
#include "setup/console.h"
#include "setup/setup.h"

namespace {

constexpr u8 INT_DISK = 0x13;
constexpr u8 INT_SYSTEM = 0x15;
constexpr u8 INT_KEYBOARD = 0x16;
constexpr u32 IST_SIGNATURE = 0x47534943;  // "GSIC"
constexpr u8 FIRST_HARD_DISK = 0x80;
constexpr u32 DRIVES = 16;
constexpr u32 SECTOR_SIZE = 512;
constexpr u32 MAX_SECTOR_SIZE = 4096;
constexpr u32 MBR_SIGNATURE_OFFSET = 0x1B8;
constexpr u32 MBR_BOOT_MARK_OFFSET = 510;
constexpr u16 MBR_BOOT_MARK = 0xAA55;

// One record of eddbuf, as the kernel reads it.
struct __attribute__((packed)) edd_info {
    u8 device;
    u8 version;
    u16 interface_support;
    u16 legacy_max_cylinder;
    u8 legacy_max_head;
    u8 legacy_sectors_per_track;
    u8 params[74];  // extended drive parameters, as the BIOS wrote them
};
static_assert(sizeof(edd_info) == EDD_RECORD_SIZE);
constexpr u32 EDD_PARAMS_LENGTH = 74;
constexpr u32 EDD_PARAMS_BYTES_PER_SECTOR = 24;

// Static: the BIOS writes into it through DS:SI.
edd_info edd_record;

// Fills edd_record for drive; false when the drive has no EDD support.
bool read_edd_record(u8 drive) {
    edd_info& e = edd_record;
    setup_memset(&e, 0, sizeof e);
    setup_bios_regs r;
    setup_bios(INT_DISK, &r, 0x4100, 0x55AA, 0, drive);
    if ((r.eflags & X86_EFLAGS_CF) || r.bx != 0xAA55) return false;
    e.device = drive;
    e.version = r.ah;
    e.interface_support = r.cx;

    *reinterpret_cast<u16_unaligned*>(e.params) = EDD_PARAMS_LENGTH;
    setup_init_regs(&r);
    r.ah = 0x48;
    r.dl = drive;
    r.esi = pc::near(e.params);
    setup_bios_call(INT_DISK, &r, &r);

    setup_init_regs(&r);
    r.ah = 0x08;
    r.dl = drive;
    r.es = 0;  // and DI = 0
    setup_bios_call(INT_DISK, &r, &r);
    if (!(r.eflags & X86_EFLAGS_CF)) {
        e.legacy_max_cylinder = u16(r.ch + ((r.cl & 0xC0) << 2));
        e.legacy_max_head = r.dh;
        e.legacy_sectors_per_track = r.cl & 0x3F;
    }
    return true;
}

// Reads the first sector of drive into a buffer above the image end and
// records its disk signature.
void read_mbr_signature(u8 drive) {
    boot_params& bp = setup_boot_params;
    u32 size = *reinterpret_cast<const u16_unaligned*>(edd_record.params + EDD_PARAMS_BYTES_PER_SECTOR);
    if (size == 0) size = SECTOR_SIZE;
    // The size places and bounds the buffer: only sizes a BIOS can write
    // are used.
    if (size < SECTOR_SIZE || size > MAX_SECTOR_SIZE || (size & (size - 1))) return;
    if (!(bp.hdr.loadflags & BOOT_LF_CAN_USE_HEAP)) return;
    u32 seg_base = u32(pc::ds()) * 16;
    u32 linear = seg_base + pc::near_seg_offset(pc::image_end());
    linear = (linear + size - 1) & ~(size - 1);
    u32 offset = linear - seg_base;
    // Nor may it reach the stack: with SS = DS the loader's stack may lie
    // below its heap end, and the heap end already keeps the reserve free.
    if (offset + size > bp.hdr.heap_end_ptr || pc::seg_offset_near(offset + size) > setup_heap_end) return;
    u8* buffer = pc::from_near<u8>(pc::seg_offset_near(offset));
    setup_memset(buffer, 0, size);
    setup_bios_regs r;
    setup_init_regs(&r);
    r.ax = 0x0201;
    r.cx = 0x0001;
    r.dh = 0;
    r.dl = drive;
    r.ebx = pc::near(buffer);
    setup_bios_call(INT_DISK, &r, &r);
    if (r.eflags & X86_EFLAGS_CF) return;
    bp.edd_mbr_sig_buffer[drive - FIRST_HARD_DISK] =
        *reinterpret_cast<const u32_unaligned*>(buffer + MBR_SIGNATURE_OFFSET);
    if (*reinterpret_cast<const u16_unaligned*>(buffer + MBR_BOOT_MARK_OFFSET) == MBR_BOOT_MARK)
        bp.edd_mbr_sig_buf_entries = u8(drive - FIRST_HARD_DISK + 1);
}

}  // namespace

void setup_keyboard_query() {
    setup_bios_regs r;
    setup_bios(INT_KEYBOARD, &r, 0x0200);  // shift flags
    setup_boot_params.kbd_status = r.al;
    setup_bios(INT_KEYBOARD, &r, 0x0305);  // typematic: shortest delay, fastest rate
}

void setup_ist_query() {
    if (setup_cpu.level < 6) return;
    setup_bios_regs r;
    setup_bios(INT_SYSTEM, &r, 0xE980, 0, 0, IST_SIGNATURE);
    u32 ist[4] = {r.eax, r.ebx, r.ecx, r.edx};
    setup_memcpy(setup_boot_params.ist_info, ist, sizeof ist);
}

void setup_query_edd() {
    bool probe = true, signatures = true;
    char value[8];
    if (setup_cmdline_find_option("edd", value, sizeof value) > 0) {
        if (!setup_strcmp(value, "skipmbr") || !setup_strcmp(value, "skip"))
            signatures = false;
        else if (!setup_strcmp(value, "off"))
            probe = false;
    }
    // A missing or unreachable command line asks for nothing.
    bool quiet = setup_cmdline_find_option_bool("quiet") > 0;
    if (!probe) return;
    if (!quiet) setup_printf("Probing EDD (edd=off to disable)... ");
    boot_params& bp = setup_boot_params;
    for (u32 i = 0; i < DRIVES; i++) {
        u8 drive = u8(FIRST_HARD_DISK + i);
        if (read_edd_record(drive) && bp.eddbuf_entries < EDDMAXNR) {
            setup_memcpy(bp.eddbuf + bp.eddbuf_entries * EDD_RECORD_SIZE, &edd_record, sizeof edd_record);
            bp.eddbuf_entries++;
        }
        if (signatures) read_mbr_signature(drive);
    }
    if (!quiet) setup_printf("ok\n");
}
