// The SRAT reader and the root-pointer scan on hostile tables.  The input is
// one blob of physical memory; the harness points every table address the
// reader follows into the blob, so that the fuzzer reaches the subtable walk
// and no read leaves the fake machine's memory.
#include <cstdint>
#include <cstring>
#include <algorithm>

#include "extractor/acpi.h"
#include "extractor/boot_params_ref.h"
#include "host/hw_fake.h"

namespace {

constexpr uint64_t BLOB = 0x10000000;
constexpr size_t MIN_INPUT = 256, MAX_INPUT = 1 << 20;

// Physical memory, kept across inputs: the blob, followed by zeros as far
// as the longest table the reader accepts may reach from inside it, and the
// first MiB for the BIOS scan.  Only what the previous input wrote is
// cleared, not megabytes per input.
uint8_t blob_memory[MAX_INPUT + ACPI_SRAT_MAX_LENGTH + 0x1000];
uint8_t low_memory[0x101000];
size_t blob_dirty = 0, low_dirty = 0;

constexpr uint64_t SCAN_AREA = 0xE0000;
constexpr size_t SCAN_COPY = 0x20000;

uint8_t sum(const uint8_t* p, size_t n) {
    uint8_t s = 0;
    for (size_t i = 0; i < n; i++) s = static_cast<uint8_t>(s + p[i]);
    return s;
}

// Past the root pointer, with room for a table header inside the input.
uint64_t into_blob(uint64_t v, size_t len) { return BLOB + 64 + v % (len - 128); }

// Points every non-zero entry of the root table that the reader walks into
// the blob; the walk may reach past the input into the zeros after it.
void aim_root_entries(uint64_t root, bool xsdt, size_t len) {
    uint8_t* t = blob_memory + (root - BLOB);
    uint32_t rlen;
    std::memcpy(&rlen, t + 4, 4);
    size_t entry = xsdt ? 8 : 4;
    if (rlen < 36 + entry || rlen > 36 + ACPI_ROOT_MAX_ENTRIES * entry) return;   // not walked
    for (size_t off = 36; off + entry <= rlen; off += entry) {
        uint64_t v = 0;
        std::memcpy(&v, t + off, entry);
        if (v == 0) continue;
        v = into_blob(v, len);
        std::memcpy(t + off, &v, entry);
    }
    blob_dirty = std::max<size_t>(blob_dirty, root - BLOB + rlen);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t len) {
    if (len < MIN_INPUT || len > MAX_INPUT) return 0;
    std::memset(blob_memory + len, 0, blob_dirty > len ? blob_dirty - len : 0);
    std::memcpy(blob_memory, data, len);
    blob_dirty = len;
    std::memset(low_memory, 0, low_dirty);
    low_dirty = 0;
    fake_hw::reset();
    fake_hw::map_phys(0, low_memory, sizeof low_memory);
    fake_hw::map_phys(BLOB, blob_memory, sizeof blob_memory);

    // Root pointer at the blob's start, taken as it is; its table address
    // lands in the blob.
    auto* r = reinterpret_cast<acpi_table_rsdp*>(blob_memory);
    bool xsdt = r->revision > 1 && r->xsdt_physical_address != 0;
    uint64_t root = into_blob(xsdt ? r->xsdt_physical_address : r->rsdt_physical_address, len);
    if (xsdt)
        r->xsdt_physical_address = root;
    else
        r->rsdt_physical_address = static_cast<uint32_t>(root);
    aim_root_entries(root, xsdt, len);

    boot_params bp{};
    bp.acpi_rsdp_addr = BLOB;
    boot_params_ref = &bp;
    s32 n = acpi_srat_immovable_ranges();
    if (n < 0 || n >= static_cast<s32>(ACPI_MAX_IMMOVABLE_RANGES)) __builtin_trap();
    for (s32 i = 0; i < n; i++)
        if (immovable_ranges[i].size == 0) __builtin_trap();

    // The scan over the BIOS area, with the blob's start as its first
    // candidate: signature and sums made right, so the scan can accept it.
    std::memcpy(r->signature, "RSD PTR ", 8);
    r->checksum = 0;
    r->checksum = static_cast<uint8_t>(-sum(blob_memory, 20));
    r->extended_checksum = 0;
    r->extended_checksum = static_cast<uint8_t>(-sum(blob_memory, 36));
    low_dirty = SCAN_AREA + std::min(len, SCAN_COPY);
    std::memcpy(low_memory + SCAN_AREA, blob_memory, low_dirty - SCAN_AREA);
    bp.acpi_rsdp_addr = 0;
    uint64_t found = acpi_find_rsdp();
    if (found && !acpi_rsdp_valid(found)) __builtin_trap();
    if (found && (found < SCAN_AREA || found >= 0x100000 || found % 16)) __builtin_trap();
    fake_hw::reset();
    return 0;
}
