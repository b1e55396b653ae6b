// The SRAT reader and the root-pointer scan on hostile tables.  The input is
// one blob of physical memory; the harness points every table address into
// the blob and fixes the checksums, so that the fuzzer reaches the subtable
// walk instead of stopping at a checksum.
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <vector>

#include "extractor/acpi.h"
#include "extractor/boot_params_ref.h"
#include "host/hw_fake.h"

namespace {

constexpr uint64_t BLOB = 0x10000000;

uint8_t sum(const uint8_t* p, size_t n) {
    uint8_t s = 0;
    for (size_t i = 0; i < n; i++) s = static_cast<uint8_t>(s + p[i]);
    return s;
}

// Fixes the checksum byte of a table that lies wholly in the blob.
void fix_table(std::vector<uint8_t>& m, uint64_t at) {
    if (at < BLOB || at - BLOB + 36 > m.size()) return;
    uint8_t* t = m.data() + (at - BLOB);
    uint32_t len;
    std::memcpy(&len, t + 4, 4);
    if (len < 10 || at - BLOB + len > m.size()) return;
    t[9] = 0;
    t[9] = static_cast<uint8_t>(-sum(t, len));
}

// Past the root pointer, and with room for a table header.
uint64_t into_blob(uint64_t v, size_t size) { return BLOB + 64 + v % (size - 128); }

bool in_blob(uint64_t a, size_t size) { return a >= BLOB && a - BLOB + 36 <= size; }

// The fix-ups above may overwrite each other (a checksum byte inside an
// entry); the fake machine has memory only in the blob, so such inputs are
// skipped rather than read through host pointers.
bool addresses_stay_in_blob(const std::vector<uint8_t>& m) {
    const auto* r = reinterpret_cast<const acpi_table_rsdp*>(m.data());
    bool x = r->revision > 1 && r->xsdt_physical_address;
    for (uint64_t root : {uint64_t(r->rsdt_physical_address), uint64_t(r->xsdt_physical_address)}) {
        if (!root) continue;
        if (!in_blob(root, m.size())) return false;
        uint32_t rlen;
        std::memcpy(&rlen, m.data() + (root - BLOB) + 4, 4);
        size_t entry = root == r->xsdt_physical_address && x ? 8 : 4;
        size_t end = std::min<size_t>(m.size(), root - BLOB + std::min<uint32_t>(rlen, 36 + 8 * ACPI_ROOT_MAX_ENTRIES));
        for (size_t off = root - BLOB + 36; off + entry <= end; off += entry) {
            uint64_t v = 0;
            std::memcpy(&v, m.data() + off, entry);
            if (v && !in_blob(v, m.size())) return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t len) {
    if (len < 256 || len > (1 << 20)) return 0;
    std::vector<uint8_t> m(data, data + len);
    // Memory goes on after the input, as on a machine: a table may claim up
    // to the bounded length beyond it.
    static std::vector<uint8_t> backing((1 << 20) + ACPI_SRAT_MAX_LENGTH + 0x1000);
    static std::vector<uint8_t> low(0x101000);
    std::fill(backing.begin(), backing.end(), 0);
    std::fill(low.begin(), low.end(), 0);
    fake_hw::reset();
    fake_hw::map_phys(0, low.data(), low.size());

    // Root pointer at the blob's start; its table addresses land in the blob.
    auto* r = reinterpret_cast<acpi_table_rsdp*>(m.data());
    std::memcpy(r->signature, "RSD PTR ", 8);
    bool xsdt = r->revision >= 2;
    uint64_t root = xsdt ? into_blob(r->xsdt_physical_address, len) : into_blob(r->rsdt_physical_address, len);
    if (xsdt) r->xsdt_physical_address = root;
    r->rsdt_physical_address = static_cast<uint32_t>(root);
    size_t root_off = root - BLOB;
    if (root_off + 36 <= len) {
        std::memcpy(m.data() + root_off, xsdt ? "XSDT" : "RSDT", 4);
        uint32_t rlen;
        std::memcpy(&rlen, m.data() + root_off + 4, 4);
        size_t entry = xsdt ? 8 : 4;
        for (size_t off = root_off + 36; off + entry <= std::min<size_t>(len, root_off + rlen); off += entry) {
            uint64_t v = 0;
            std::memcpy(&v, m.data() + off, entry);
            v = into_blob(v, len);
            std::memcpy(m.data() + off, &v, entry);
            fix_table(m, v);
        }
        fix_table(m, root);
    }
    r->checksum = 0;
    r->checksum = static_cast<uint8_t>(-sum(m.data(), 20));
    r->extended_checksum = 0;
    r->extended_checksum = static_cast<uint8_t>(-sum(m.data(), 36));

    if (!addresses_stay_in_blob(m)) return 0;
    std::memcpy(backing.data(), m.data(), len);
    fake_hw::map_phys(BLOB, backing.data(), backing.size());

    boot_params bp{};
    bp.acpi_rsdp_addr = BLOB;
    boot_params_ref = &bp;
    s32 n = acpi_srat_immovable_ranges();
    if (n < 0 || n >= static_cast<s32>(ACPI_MAX_IMMOVABLE_RANGES)) __builtin_trap();
    for (s32 i = 0; i < n; i++)
        if (immovable_ranges[i].size == 0) __builtin_trap();

    // The scan over the BIOS areas, with the blob's first KiB as the EBDA.
    std::memcpy(low.data() + 0xE0000, backing.data(), std::min<size_t>(len, 0x20000));
    bp.acpi_rsdp_addr = 0;
    uint64_t found = acpi_find_rsdp();
    if (found && !acpi_rsdp_valid(found)) __builtin_trap();
    if (found && (found < 0xE0000 || found >= 0x100000 || found % 16)) __builtin_trap();
    fake_hw::reset();
    return 0;
}
