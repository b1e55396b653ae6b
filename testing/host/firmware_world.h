// A small fake machine for host tests of the extractor's firmware readers:
// physical memory backed by host buffers, a boot_params record, the command
// line, memory maps (e820 and EFI), setup_data chains, EFI system and
// configuration tables and ACPI tables (RSDP, RSDT/XSDT, SRAT), each built
// with correct checksums so that a test only breaks what it means to break.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <tavik/boot_params.h>

#include "extractor/efi_tables.h"

namespace testing_support {

struct SratMemory {
    uint64_t base;
    uint64_t length;
    bool hot_pluggable = false;
};

struct EfiDescriptor {
    uint32_t type;
    uint64_t phys;
    uint64_t pages;
    uint64_t attribute = 0;
};

// Where the world's memory lives: at fake physical addresses backed by host
// buffers (what the extractor's readers see through the hardware seam), or
// at host addresses, where a physical address is the host pointer itself
// (what the EFI stub, which runs on the firmware's identity mapping, needs),
// optionally below 4 GiB (the tables of 32-bit firmware).
enum class Backing { fake_phys, host, host_below_4g };

class FirmwareWorld {
public:
    // The main arena holds the record, the command line and every table
    // placed without an address.  Low memory [0, 1 MiB) is always there.
    // With host backing, arena_phys is ignored: the arena lies where the
    // host maps it.
    explicit FirmwareWorld(uint64_t arena_phys = 0x7E000000, size_t arena_size = 4 << 20,
                           Backing backing = Backing::fake_phys);
    ~FirmwareWorld();
    FirmwareWorld(const FirmwareWorld&) = delete;
    FirmwareWorld& operator=(const FirmwareWorld&) = delete;

    // The record, installed as boot_params_ref by the constructor.  Its host
    // address is what the product sees as its address.
    boot_params& bp() { return *bp_; }
    uint64_t arena_base() const { return arena_phys_; }
    size_t arena_size() const { return arena_len_; }

    // More physical memory at phys (zeroed).
    uint8_t* add_memory(uint64_t phys, size_t len);
    // More memory where the host maps it, with the world's host backing, at
    // an address aligned to align; returns that address.  anywhere lifts the
    // 4 GiB bound of host_below_4g (the host then maps it above 4 GiB).
    uint64_t add_host_memory(size_t len, size_t align = 4096, bool anywhere = false);
    // Host pointer for a physical address inside the world's memory.
    uint8_t* host(uint64_t phys);
    template <typename T>
    T* at(uint64_t phys) { return reinterpret_cast<T*>(host(phys)); }

    // Zeroed space in the main arena; place() copies bytes there.
    uint64_t alloc(size_t len, size_t align = 16);
    uint64_t place(const void* data, size_t len, size_t align = 16);
    uint64_t place(const std::string& text) { return place(text.c_str(), text.size() + 1); }
    void write(uint64_t phys, const void* data, size_t len);

    // Command line (placed in the arena, or at phys when given).
    uint64_t set_cmdline(const std::string& text, uint64_t phys = 0);

    void add_e820(uint64_t addr, uint64_t size, uint32_t type = E820_TYPE_RAM);

    // Stores the map and points efi_info at it ("EL64", or "EL32").
    uint64_t set_efi_memmap(const std::vector<EfiDescriptor>& descs, uint32_t desc_size = 48, bool efi32 = false);

    // Appends a node to the setup_data chain; returns its address.
    uint64_t add_setup_data(uint32_t type, const std::vector<uint8_t>& payload);
    uint64_t add_setup_indirect(uint32_t record_type, uint64_t addr, uint64_t len);
    std::vector<std::pair<uint64_t, uint32_t>> setup_nodes() const { return nodes_; }   // address, len

    // EFI system table with the given configuration entries; sets the loader
    // signature and efi_systab(_hi) unless set_info is false.
    uint64_t make_efi_systab(bool efi64, const std::vector<std::pair<efi_guid_t, uint64_t>>& tables,
                             bool set_info = true);

    // ACPI.  Tables go to the arena unless an address is given (which must lie
    // in the world's memory).
    uint64_t make_rsdp(uint8_t revision, uint32_t rsdt, uint64_t xsdt, uint64_t phys = 0);
    uint64_t make_table(const char* signature, const std::vector<uint8_t>& body, uint64_t phys = 0);
    uint64_t make_rsdt(const std::vector<uint32_t>& entries, uint64_t phys = 0);
    uint64_t make_xsdt(const std::vector<uint64_t>& entries, uint64_t phys = 0);
    // SRAT with one memory affinity subtable per entry; extra subtables
    // (raw bytes) go first.
    uint64_t make_srat(const std::vector<SratMemory>& memory, const std::vector<uint8_t>& leading = {},
                       uint64_t phys = 0);

    static std::vector<uint8_t> memory_affinity(const SratMemory& m);

private:
    struct Area {
        uint64_t phys;
        uint8_t* bytes;
        size_t len;
        std::unique_ptr<uint8_t[]> owned;   // or, for host mappings:
        void* mapping = nullptr;
        size_t mapping_len = 0;
    };
    std::vector<Area> areas_;
    Backing backing_;
    uint64_t arena_phys_;
    size_t arena_len_;
    size_t arena_used_ = 0;
    boot_params* bp_;
    std::vector<std::pair<uint64_t, uint32_t>> nodes_;
};

// The descriptors as firmware lays them out, desc_size bytes apart (bytes
// past the record are zero).
std::vector<uint8_t> efi_map_bytes(const std::vector<EfiDescriptor>& descs, uint32_t desc_size);

// The ACPI checksum rule: the bytes sum to 0 modulo 256.
uint8_t acpi_checksum_for(const uint8_t* bytes, size_t len);

// What boot_warn prints for each message, as the serial console sends it.
std::string warning_text(const std::vector<std::string>& messages);

}  // namespace testing_support
