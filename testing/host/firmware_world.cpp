/*
 * Builds firmware data in host buffers that are registered with fake_hw as physical memory. The
 * constructor maps low memory and an arena, then puts a boot_params record in the arena. The
 * builders take arena space from alloc and copy through write, which finds the host bytes with
 * host() and throws for an address outside the world. ACPI and EFI builders return physical
 * addresses that feed the next one, so tables are made from the leaves up: an SRAT, the RSDT or
 * XSDT listing it, the RSDP, then the EFI system table. Command line, memory map and setup_data
 * calls also update the record.
 */
#include "host/firmware_world.h"

#include <sys/mman.h>

#include <cstring>
#include <stdexcept>

#include "extractor/acpi.h"
#include "extractor/boot_params_ref.h"
#include "host/hw_fake.h"

namespace testing_support {

namespace {
constexpr uint64_t LOW_MEMORY = 0x100000 + 0x1000;   // the BIOS areas, with room to read past 1 MiB
}

// Low memory is a fake area at address 0 with every backing; only the arena's placement differs.
// The record is the first allocation, so it sits at the arena's base.
FirmwareWorld::FirmwareWorld(uint64_t arena_phys, size_t arena_size, Backing backing)
    : arena_phys_(arena_phys), arena_len_(arena_size), backing_(backing) {
    add_memory(0, LOW_MEMORY);
    if (backing == Backing::fake_phys)
        add_memory(arena_phys, arena_size);
    else
        arena_phys_ = add_host_memory(arena_size);
    bp_ = at<boot_params>(alloc(sizeof(boot_params), 4096));
    boot_params_ref = bp_;
}

FirmwareWorld::~FirmwareWorld() {
    // Only host mappings have a.mapping set; fake areas are freed by their unique_ptr. munmap
    // needs the raw start and full span, not the aligned address in a.bytes.
    for (auto& a : areas_)
        if (a.mapping) munmap(a.mapping, a.mapping_len);
}

// The returned pointer survives later growth of areas_: moving an Area moves the unique_ptr, not
// the buffer it owns.
uint8_t* FirmwareWorld::add_memory(uint64_t phys, size_t len) {
    Area a{phys, nullptr, len, std::make_unique<uint8_t[]>(len)};
    a.bytes = a.owned.get();
    std::memset(a.bytes, 0, len);
    fake_hw::map_phys(phys, a.bytes, len);
    areas_.push_back(std::move(a));
    return areas_.back().bytes;
}

uint64_t FirmwareWorld::add_host_memory(size_t len, size_t align, bool anywhere) {
    if (backing_ == Backing::fake_phys) throw std::logic_error("the world has no host backing");
    // Room to align within; the kernel-sized areas are mostly never
    // touched, so reserve without committing.
    size_t span = len + align;
    // MAP_32BIT asks Linux for a low address, so that the 32-bit fields of 32-bit firmware tables
    // can hold it.
    const bool below_4g = backing_ == Backing::host_below_4g && !anywhere;
    int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
    if (below_4g) flags |= MAP_32BIT;
    void* m = mmap(nullptr, span, PROT_READ | PROT_WRITE, flags, -1, 0);
    if (m == MAP_FAILED) throw std::runtime_error("cannot map host memory for the fake world");
    // Rounds up inside the span. With align 0x200000, a mapping at 0x7F0000001000 gives
    // 0x7F0000200000; the step is at most align - 1, so len bytes still fit.
    uint64_t at = (reinterpret_cast<uint64_t>(m) + align - 1) / align * align;
    if (below_4g && at + len > (1ull << 32)) throw std::runtime_error("MAP_32BIT above 4 GiB");
    Area a{at, reinterpret_cast<uint8_t*>(at), len, nullptr, m, span};
    fake_hw::map_phys(at, a.bytes, len);
    areas_.push_back(std::move(a));
    return at;
}

// Subtracting before comparing with len avoids overflow in a.phys + a.len. Areas are tried in the
// order they were added, so the first match wins, and the pointer is good only up to that area's
// end.
uint8_t* FirmwareWorld::host(uint64_t phys) {
    for (auto& a : areas_)
        if (phys >= a.phys && phys - a.phys < a.len) return a.bytes + (phys - a.phys);
    throw std::out_of_range("physical address outside the fake world");
}

// Bump allocation, with nothing given back. It aligns the offset, not the address: offset 4101
// with align 16 becomes 4112, and the address is only as aligned as the arena's base allows.
uint64_t FirmwareWorld::alloc(size_t len, size_t align) {
    size_t at = (arena_used_ + align - 1) / align * align;
    if (at + len > arena_len_) throw std::length_error("fake world arena full");
    arena_used_ = at + len;
    return arena_phys_ + at;
}

uint64_t FirmwareWorld::place(const void* data, size_t len, size_t align) {
    uint64_t p = alloc(len, align);
    write(p, data, len);
    return p;
}

void FirmwareWorld::write(uint64_t phys, const void* data, size_t len) {
    // An empty write must stop here: phys + len - 1 would name the byte before phys.
    if (len) {
        host(phys + len - 1);   // the whole range must be backed
        std::memcpy(host(phys), data, len);
    }
}

// phys 0 means "place it in the arena", so address 0 itself cannot be asked for. The terminating
// NUL is copied too.
uint64_t FirmwareWorld::set_cmdline(const std::string& text, uint64_t phys) {
    if (phys)
        write(phys, text.c_str(), text.size() + 1);
    else
        phys = place(text);
    // The address is split in halves: 0x17E000000 becomes 0x7E000000 here and 1 in
    // ext_cmd_line_ptr.
    bp_->hdr.cmd_line_ptr = static_cast<uint32_t>(phys);
    bp_->ext_cmd_line_ptr = static_cast<uint32_t>(phys >> 32);
    return phys;
}

// Entries keep the order of the calls; nothing is sorted or merged, so a test can build
// overlapping or unordered maps.
void FirmwareWorld::add_e820(uint64_t addr, uint64_t size, uint32_t type) {
    if (bp_->e820_entries >= E820_MAX_ENTRIES_BOOT_PARAMS) throw std::length_error("e820 table full");
    bp_->e820_table[bp_->e820_entries++] = {addr, size, type};
}

uint64_t FirmwareWorld::set_efi_memmap(const std::vector<EfiDescriptor>& descs, uint32_t desc_size, bool efi32) {
    const std::vector<uint8_t> bytes = efi_map_bytes(descs, desc_size);
    // The extra byte gives even an empty map an address of its own. It is not counted in
    // efi_memmap_size: three descriptors of 48 bytes report 144.
    uint64_t map = alloc(bytes.size() + 1, 8);
    write(map, bytes.data(), bytes.size());
    auto& e = bp_->efi_info;
    e.efi_loader_signature = efi32 ? EFI32_LOADER_SIGNATURE : EFI64_LOADER_SIGNATURE;
    e.efi_memdesc_size = desc_size;
    e.efi_memmap = static_cast<uint32_t>(map);
    e.efi_memmap_hi = static_cast<uint32_t>(map >> 32);
    e.efi_memmap_size = static_cast<uint32_t>(descs.size() * desc_size);
    return map;
}

uint64_t FirmwareWorld::add_setup_data(uint32_t type, const std::vector<uint8_t>& payload) {
    uint64_t node = alloc(sizeof(setup_data) + payload.size(), 8);
    auto* sd = at<setup_data>(node);
    sd->next = 0;
    sd->type = type;
    sd->len = static_cast<uint32_t>(payload.size());
    write(node + sizeof(setup_data), payload.data(), payload.size());
    // The first node hangs off the header, each later one off the node added before it. nodes_
    // keeps the payload length without the setup_data header, as sd->len does.
    if (nodes_.empty())
        bp_->hdr.setup_data = node;
    else
        at<setup_data>(nodes_.back().first)->next = node;
    nodes_.push_back({node, static_cast<uint32_t>(payload.size())});
    return node;
}

// The node's own type is SETUP_KIND_INDIRECT; record_type travels inside the payload. addr is
// stored without a lookup, so it may lie outside the world.
uint64_t FirmwareWorld::add_setup_indirect(uint32_t record_type, uint64_t addr, uint64_t len) {
    setup_indirect ind{record_type, 0, len, addr};
    std::vector<uint8_t> payload(sizeof(ind));
    std::memcpy(payload.data(), &ind, sizeof(ind));
    return add_setup_data(SETUP_KIND_INDIRECT, payload);
}

uint64_t FirmwareWorld::make_efi_systab(bool efi64, const std::vector<std::pair<efi_guid_t, uint64_t>>& tables,
                                         bool set_info) {
    uint64_t systab;
    if (efi64) {
        std::vector<efi_config_table_64_t> entries;
        for (auto& [g, t] : tables) entries.push_back({g, t});
        uint64_t cfg = alloc(entries.size() * sizeof(efi_config_table_64_t) + 1, 8);
        write(cfg, entries.data(), entries.size() * sizeof(efi_config_table_64_t));
        efi_system_table_64_t st{};
        st.nr_tables = static_cast<uint32_t>(tables.size());
        st.tables = cfg;
        systab = place(&st, sizeof(st), 8);
    } else {
        std::vector<efi_config_table_32_t> entries;
        // Table addresses are cut to 32 bits, so they must lie below 4 GiB to survive.
        for (auto& [g, t] : tables) entries.push_back({g, static_cast<uint32_t>(t)});
        uint64_t cfg = alloc(entries.size() * sizeof(efi_config_table_32_t) + 1, 8);
        write(cfg, entries.data(), entries.size() * sizeof(efi_config_table_32_t));
        efi_system_table_32_t st{};
        st.nr_tables = static_cast<uint32_t>(tables.size());
        st.tables = static_cast<uint32_t>(cfg);
        systab = place(&st, sizeof(st), 8);
    }
    // Writes the same loader signature field as set_efi_memmap; when both are called, the later
    // one decides.
    if (set_info) {
        bp_->efi_info.efi_loader_signature = efi64 ? EFI64_LOADER_SIGNATURE : EFI32_LOADER_SIGNATURE;
        bp_->efi_info.efi_systab = static_cast<uint32_t>(systab);
        bp_->efi_info.efi_systab_hi = static_cast<uint32_t>(systab >> 32);
    }
    return systab;
}

std::vector<uint8_t> efi_map_bytes(const std::vector<EfiDescriptor>& descs, uint32_t desc_size) {
    std::vector<uint8_t> bytes(descs.size() * desc_size);
    for (size_t i = 0; i < descs.size(); i++) {
        efi_memory_desc_t d{};
        d.type = descs[i].type;
        d.phys_addr = descs[i].phys;
        d.num_pages = descs[i].pages;
        d.attribute = descs[i].attribute;
        // The bound keeps a desc_size smaller than the record from spilling into the next slot or
        // past the buffer.
        std::memcpy(bytes.data() + i * desc_size, &d, std::min<size_t>(sizeof(d), desc_size));
    }
    return bytes;
}

// The checksum field must still be zero when this runs, or its old value is counted. A sum of 0xF0
// gives 0x10.
uint8_t acpi_checksum_for(const uint8_t* bytes, size_t len) {
    uint8_t sum = 0;
    for (size_t i = 0; i < len; i++) sum = static_cast<uint8_t>(sum + bytes[i]);
    return static_cast<uint8_t>(-sum);
}

uint64_t FirmwareWorld::make_rsdp(uint8_t revision, uint32_t rsdt, uint64_t xsdt, uint64_t phys) {
    acpi_table_rsdp r{};
    std::memcpy(r.signature, "RSD PTR ", 8);
    std::memcpy(r.oem_id, "TAVIK ", 6);
    r.revision = revision;
    r.rsdt_physical_address = rsdt;
    r.length = sizeof(r);
    r.xsdt_physical_address = xsdt;
    auto* b = reinterpret_cast<uint8_t*>(&r);
    // Order matters: the second sum covers all 36 bytes, including the checksum stored here. Both
    // are filled in whatever the revision.
    r.checksum = acpi_checksum_for(b, 20);
    r.extended_checksum = acpi_checksum_for(b, 36);
    if (!phys) phys = alloc(sizeof(r), 16);
    write(phys, &r, sizeof(r));
    return phys;
}

uint64_t FirmwareWorld::make_table(const char* signature, const std::vector<uint8_t>& body, uint64_t phys) {
    std::vector<uint8_t> t(sizeof(acpi_table_header) + body.size());
    std::memcpy(t.data(), signature, 4);
    uint32_t len = static_cast<uint32_t>(t.size());
    std::memcpy(t.data() + 4, &len, 4);
    t[8] = 1;   // revision
    std::memcpy(t.data() + 10, "TAVIK ", 6);
    std::memcpy(t.data() + sizeof(acpi_table_header), body.data(), body.size());
    // Computed last, over the finished table with byte 9 still zero. Changing any byte afterwards
    // breaks the sum.
    t[9] = acpi_checksum_for(t.data(), t.size());
    if (!phys) phys = alloc(t.size(), 8);
    write(phys, t.data(), t.size());
    return phys;
}

uint64_t FirmwareWorld::make_rsdt(const std::vector<uint32_t>& entries, uint64_t phys) {
    std::vector<uint8_t> body(entries.size() * 4);
    std::memcpy(body.data(), entries.data(), body.size());
    return make_table("RSDT", body, phys);
}

// Entries follow the 36-byte header directly, so in an 8-aligned table the 64-bit values are not
// 8-aligned. Their number is implied by the table length: two entries make 52 bytes.
uint64_t FirmwareWorld::make_xsdt(const std::vector<uint64_t>& entries, uint64_t phys) {
    std::vector<uint8_t> body(entries.size() * 8);
    std::memcpy(body.data(), entries.data(), body.size());
    return make_table("XSDT", body, phys);
}

std::vector<uint8_t> FirmwareWorld::memory_affinity(const SratMemory& m) {
    std::vector<uint8_t> s(40, 0);   // the subtable as firmware writes it: 40 bytes
    s[0] = ACPI_SRAT_TYPE_MEMORY_AFFINITY;
    s[1] = 40;
    std::memcpy(&s[8], &m.base, 8);
    std::memcpy(&s[16], &m.length, 8);
    // Every subtable built here is enabled; a disabled one has to come in as raw bytes through
    // make_srat's leading.
    uint32_t flags = 1u | (m.hot_pluggable ? ACPI_SRAT_MEM_HOT_PLUGGABLE : 0);   // bit 0: enabled
    std::memcpy(&s[28], &flags, 4);
    return s;
}

// One memory entry without leading bytes gives 36 + 12 + 40 = 88 bytes; make_table derives length
// and checksum from the body.
uint64_t FirmwareWorld::make_srat(const std::vector<SratMemory>& memory, const std::vector<uint8_t>& leading,
                                  uint64_t phys) {
    std::vector<uint8_t> body(12, 0);   // the rest of the 48-byte SRAT header
    body.insert(body.end(), leading.begin(), leading.end());
    for (const auto& m : memory) {
        auto s = memory_affinity(m);
        body.insert(body.end(), s.begin(), s.end());
    }
    return make_table("SRAT", body, phys);
}

// Each message carries its own blank lines, so two in a row have four newlines between them. "a"
// becomes "\r\n\r\na\r\n\r\n", and an empty list gives an empty string.
std::string warning_text(const std::vector<std::string>& messages) {
    std::string out;
    for (const auto& m : messages) out += "\n\n" + m + "\n\n";
    std::string serial;
    for (char c : out) {
        if (c == '\n') serial += '\r';
        serial += c;
    }
    return serial;
}

}  // namespace testing_support
