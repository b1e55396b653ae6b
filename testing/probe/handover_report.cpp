/*
 * Prints the data a boot loader left behind and, on request, what the PCI bus and the TPM answer,
 * as PROBE: lines. report_handover walks the setup_data chain, checksums the initrd and then does
 * the optional hardware reads, while report_efi_table takes one configuration table per call and
 * passes a crypto-agile event log on to the log parser. Addresses found in the record and the
 * tables are used directly as pointers, so that memory must be identity-mapped. Both entry points
 * write to the same output, and no state is kept between calls.
 */
#include "handover_report.h"

#include <tavik/efi_config_tables.h>

#include "report_output.h"

using namespace probe;

namespace {

// Bounds the walk, so that a chain linked back to itself still ends.
constexpr u32 MAX_NODES = 64;
constexpr u32 NODE_BYTES = 64;         // of each node's data shown
constexpr u32 EVENT_BYTES = 48;        // of each event's data shown
constexpr u32 MAX_EVENTS = 512;
constexpr u16 TPM_ALG_SHA256 = 0x000B;

template <typename T>
T read_at(const u8* p, u64 off) {
    T v;
    // Log fields follow variable-length data and can lie at any alignment, so the bytes are copied
    // instead of read through a cast pointer.
    __builtin_memcpy(&v, p + off, sizeof v);
    return v;
}

void put_bytes(const u8* p, u64 n) {
    for (u64 i = 0; i < n; i++) put_hex_digits(p[i], 2);
}

// The image format's CRC-32 register: reflected 0xEDB88320, initial
// all-ones, no final inversion.
u32 crc32_register(const u8* p, u64 n) {
    u32 crc = 0xFFFFFFFF;
    for (u64 i = 0; i < n; i++) {
        crc ^= p[i];
        // The subtraction gives all ones when the low bit is set and zero otherwise, so the
        // polynomial is folded in without a branch.
        for (int k = 0; k < 8; k++) crc = (crc >> 1) ^ (0xEDB88320 & (0u - (crc & 1)));
    }
    return crc;
}

void report_setup_data(const boot_params* bp) {
    u64 node = bp->hdr.setup_data;
    for (u32 n = 0; node && n < MAX_NODES; n++) {
        const auto* sd = reinterpret_cast<const setup_data*>(node);
        put("PROBE:setup_data_node ");
        put_hex(node);
        put(" ");
        put_hex(sd->type);
        put(" ");
        put_hex(sd->len);
        put(" ");
        put_bytes(sd->data, sd->len < NODE_BYTES ? sd->len : NODE_BYTES);
        put("\n");
        node = sd->next;
    }
}

// A crypto-agile log: the header event names the digest sizes; every
// later event shows its PCR, type, SHA-256 digest and first data bytes.
void report_events(const u8* log, u64 size) {
    if (size < 32) return;
    // The first event has a fixed 32-byte head with its data size at offset 28; its data, which
    // holds the algorithm list, ends where the later events begin.
    const u64 first = 32 + u64(read_at<u32>(log, 28));
    if (first > size || read_at<u32>(log, 28) < 28) return;
    const u8* spec = log + 32;
    const u32 algs = read_at<u32>(spec, 24);
    // Each list entry takes four bytes, an id and a digest size, after 28 fixed bytes: three
    // algorithms need 28 + 12 = 40.
    if (28 + u64(algs) * 4 > read_at<u32>(log, 28)) return;
    u64 at = first;
    for (u32 e = 0; e < MAX_EVENTS && at + 12 <= size; e++) {
        const u32 pcr = read_at<u32>(log, at), type = read_at<u32>(log, at + 4), count = read_at<u32>(log, at + 8);
        u64 p = at + 12;
        const u8* sha256 = nullptr;
        for (u32 d = 0; d < count && p + 2 <= size; d++) {
            const u16 id = read_at<u16>(log, p);
            u32 k = 0;
            while (k < algs && read_at<u16>(spec, 28 + 4 * k) != id) k++;
            // A digest of unknown size cannot be stepped over, so nothing after it could be found.
            if (k == algs) return;
            if (id == TPM_ALG_SHA256) sha256 = log + p + 2;
            p += 2 + read_at<u16>(spec, 28 + 4 * k + 2);
        }
        // p is past the last digest here, so this also covers the digests just stepped over.
        if (p + 4 > size) return;
        const u32 data_size = read_at<u32>(log, p);
        if (p + 4 + data_size > size) return;
        put("PROBE:tpm_event ");
        put_dec(pcr);
        put(" ");
        put_hex(type);
        put(" ");
        if (sha256)
            put_bytes(sha256, 32);
        else
            put("-");
        put(" ");
        put_bytes(log + p + 4, data_size < EVENT_BYTES ? data_size : EVENT_BYTES);
        put("\n");
        at = p + 4 + data_size;
    }
}

// ---- PCI configuration space through ports 0xCF8/0xCFC ----

u32 pci_read(u32 bdf, u32 offset) {
    // Bit 31 enables the access, and the low two offset bits are dropped because the port pair
    // moves whole dwords: bdf 0xF8 at offset 8 gives 0x8000F808.
    outl(0x80000000u | (bdf << 8) | (offset & 0xFC), 0xCF8);
    return inl(0xCFC);
}

void report_pci() {
    for (u32 bus = 0; bus < 256; bus++)
        for (u32 dev = 0; dev < 32; dev++)
            for (u32 fn = 0; fn < 8; fn++) {
                const u32 bdf = (bus << 8) | (dev << 3) | fn;
                const u32 id = pci_read(bdf, 0);
                // Vendor 0xFFFF means nothing answered. Without function 0 there is no device, but
                // higher functions may have gaps.
                if ((id & 0xFFFF) == 0xFFFF) {
                    if (fn == 0) break;
                    continue;
                }
                put("PROBE:pci ");
                put_hex(bdf);
                put(" ");
                put_hex(id & 0xFFFF);
                put(" ");
                put_hex(id >> 16);
                put(" ");
                put_hex(pci_read(bdf, 8) >> 16);
                put(" ");
                put_hex(pci_read(bdf, 4) & 0xFFFF);
                put("\n");
                // Functions beyond 0 only on a multi-function device.
                if (fn == 0 && !(pci_read(bdf, 0xC) & 0x800000)) break;
            }
}

// ---- The TPM's command-response buffer interface, locality 0 ----

constexpr u64 CRB_BASE = 0xFED40000;
constexpr u32 LOC_STATE = 0x00, LOC_CTRL = 0x08, LOC_STS = 0x0C, CTRL_REQ = 0x40, CTRL_START = 0x4C,
              CMD_LADDR = 0x5C, CMD_HADDR = 0x60, RSP_ADDR = 0x68;
constexpr u64 CRB_POLLS = 200000000;

volatile u32& crb(u32 off) { return *reinterpret_cast<volatile u32*>(CRB_BASE + off); }

// Returns false once the polls run out, so a TPM that never answers cannot hang the report.
bool crb_wait(u32 off, u32 mask, u32 value) {
    for (u64 i = 0; i < CRB_POLLS; i++) {
        if ((crb(off) & mask) == value) return true;
        asm volatile("pause");
    }
    return false;
}

// TPM2_PCR_Read of PCR 9 in the SHA-256 bank.
bool read_pcr9(u8 digest[32]) {
    if (!(crb(LOC_STATE) & 0x80)) return false;   // no valid registers: no TPM
    crb(LOC_CTRL) = 1;                             // request locality 0
    if (!crb_wait(LOC_STS, 1, 1)) return false;
    crb(CTRL_REQ) = 1;                             // command ready
    if (!crb_wait(CTRL_REQ, 1, 0)) return false;
    // Big-endian, 20 bytes in all; PCR 9 is bit 1 of the second selection byte, hence 0x02.
    const u8 command[] = {0x80, 0x01, 0, 0, 0, 20, 0, 0, 0x01, 0x7E, 0, 0, 0, 1, 0x00, 0x0B, 3, 0x00, 0x02, 0x00};
    auto* buffer = reinterpret_cast<volatile u8*>((u64(crb(CMD_HADDR)) << 32) | crb(CMD_LADDR));
    for (u32 i = 0; i < sizeof command; i++) buffer[i] = command[i];
    crb(CTRL_START) = 1;
    if (!crb_wait(CTRL_START, 1, 0)) return false;
    const auto* r = reinterpret_cast<const volatile u8*>((u64(crb(RSP_ADDR + 4)) << 32) | crb(RSP_ADDR));
    u8 response[62];
    // Copied out before the locality is given up below. The 62 bytes are 30 up to the digest and
    // 32 of digest.
    for (u32 i = 0; i < sizeof response; i++) response[i] = r[i];
    crb(LOC_CTRL) = 2;                             // relinquish
    const u32 rc = (u32(response[6]) << 24) | (u32(response[7]) << 16) | (u32(response[8]) << 8) | response[9];
    // Bytes 28 and 29 hold the digest's length, which must be 32.
    if (rc != 0 || response[28] != 0 || response[29] != 32) return false;
    for (u32 i = 0; i < 32; i++) digest[i] = response[30 + i];
    return true;
}

}  // namespace

void report_efi_table(const efi_guid_t& guid, u64 table) {
    if (!table) return;
    if (efi_guid_equal(guid, TAVIK_EFI_INITRD_MEDIA_GUID)) {
        const auto* t = reinterpret_cast<const tavik_efi_initrd*>(table);
        put("PROBE:efi_initrd ");
        put_hex(t->base);
        put(" ");
        put_hex(t->size);
        put("\n");
    } else if (efi_guid_equal(guid, TAVIK_EFI_SEED_TABLE_GUID)) {
        field("efi_seed_size", reinterpret_cast<const tavik_efi_random_seed*>(table)->size);
    } else if (efi_guid_equal(guid, TAVIK_EFI_EVENT_LOG_TABLE_GUID)) {
        const auto* t = reinterpret_cast<const tavik_efi_tpm_eventlog*>(table);
        field("efi_eventlog_size", t->size);
        field("efi_eventlog_final", t->final_events_preboot_size);
        field("efi_eventlog_version", t->version);
        if (t->version == TAVIK_EVENT_LOG_CRYPTO_AGILE) report_events(t->log, t->size);
    }
}

void report_handover(const boot_params* bp, bool pci, bool tpm) {
    report_setup_data(bp);
    const u64 ramdisk = bp->hdr.ramdisk_image | (u64(bp->ext_ramdisk_image) << 32);
    const u64 ramdisk_size = bp->hdr.ramdisk_size | (u64(bp->ext_ramdisk_size) << 32);
    if (ramdisk_size) field("initrd_crc32", crc32_register(reinterpret_cast<const u8*>(ramdisk), ramdisk_size));
    if (pci) report_pci();
    u8 digest[32];
    if (tpm) {
        if (read_pcr9(digest)) {
            put("PROBE:pcr9_sha256=");
            put_bytes(digest, 32);
            put("\n");
        } else {
            // A failed read still prints a line, which tells it apart from one not asked for.
            put("PROBE:pcr9_sha256=none\n");
        }
    }
}
