// Devices and protocols of the fake firmware that the stub's hand-over
// steps use: a loader's initrd behind LoadFile2, volumes with files and the
// text-to-device-path converter, graphics (GOP, UGA), PCI functions with
// configuration space and option ROMs, a TPM (TCG2) or a CC measurement
// protocol with an event log, SMBIOS records, and Apple's properties and
// set-OS protocols.  Each is installed on a handle of its own; what the stub
// does to them is recorded here, the calls themselves in FakeFirmware.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "host/fake_firmware.h"

namespace testing_support {

struct FakeFile {
    std::vector<uint8_t> bytes;
    uint64_t read_cap = 0;           // most bytes one Read returns, 0 no limit
    bool stalls_midway = false;      // a Read at half the file returns nothing, successfully
};

// What a text device path converts to: the volume's path and a file path
// node (or another node, when not_a_file is set).  Texts not listed convert
// to a path that leads to no volume.
struct TextPath {
    uint64_t volume;
    std::u16string file;
    bool not_a_file = false;
};

struct GopMode {
    uint32_t width, height;
    int32_t format;                        // PixelFormat
    uint32_t masks[4] = {0, 0, 0, 0};      // red, green, blue, reserved
    uint32_t pixels_per_line = 0;          // 0: the width
};

struct PciFunction {
    uint16_t vendor, device, class_code, command;
    uint64_t segment = 0, bus = 0, dev = 0, function = 0;
    std::vector<uint8_t> rom;
    uint64_t rom_size = ~0ull;             // ~0: the ROM's own size
    bool no_rom_image = false;
};

struct ConfigWrite {
    uint64_t handle;
    uint32_t offset;
    uint16_t value;
};

struct Measurement {
    uint64_t flags, data, size;
    std::vector<uint8_t> event;            // the event record as handed over
};

// A firmware event log in memory: the crypto-agile header event first,
// or TCG 1.2 events alone.
class FakeEventLog {
public:
    FakeEventLog(FakeFirmware& fw, bool agile, std::vector<std::pair<uint16_t, uint16_t>> banks = {{0x4, 20},
                                                                                                  {0xB, 32}});
    // An event with its data; digests are the digest size in bytes of fill.
    uint64_t add(uint32_t pcr, uint32_t type, const std::vector<uint8_t>& data, uint8_t fill = 0x11);
    // The bytes an event of this shape takes, built apart (for final-events
    // tables); with the header's banks.
    std::vector<uint8_t> event_bytes(uint32_t pcr, uint32_t type, const std::vector<uint8_t>& data,
                                     uint8_t fill = 0x11) const;
    uint64_t location() const { return base_; }
    uint64_t last_entry() const { return last_; }
    uint64_t size() const { return used_; }
    bool agile() const { return agile_; }

private:
    uint64_t base_, used_ = 0, last_ = 0;
    bool agile_;
    std::vector<std::pair<uint16_t, uint16_t>> banks_;
};

class FakeDevices {
public:
    explicit FakeDevices(FakeFirmware& fw);

    // ---- Files ----
    uint64_t add_initrd_loader(const std::vector<uint8_t>& bytes);
    // File names as the firmware's file system takes them ("dir\\name").
    uint64_t add_volume(const std::map<std::u16string, FakeFile>& files);
    void offer_text_paths(const std::map<std::u16string, TextPath>& paths);
    int open_files = 0;                            // opened and not closed, volumes included
    std::vector<std::u16string> opened;            // names given to Open
    std::vector<uint64_t> reads;                   // bytes asked of each Read

    // ---- Graphics ----
    uint64_t add_gop(const std::vector<GopMode>& modes, uint32_t current, bool console, uint64_t frame_buffer,
                     const std::vector<uint32_t>& failing_queries = {});
    uint64_t add_uga(uint32_t width, uint32_t height, bool on_pci, bool answers = true);
    std::vector<std::pair<uint64_t, uint32_t>> set_modes;   // (GOP instance, mode)
    uint32_t gop_current(uint64_t handle) const;

    // ---- PCI ----
    // On a handle of its own, or on `handle` (a display's).
    uint64_t add_pci(const PciFunction& f, uint64_t handle = 0);
    std::vector<ConfigWrite> config_writes;
    uint16_t config_word(uint64_t handle, uint32_t offset) const;

    // ---- Measurement ----
    void offer_tcg2(FakeEventLog* log, bool format2 = true);
    void offer_cc(FakeEventLog* log, uint32_t mr_for_pcr9);
    std::vector<Measurement> measurements;

    // ---- SMBIOS and Apple ----
    void offer_smbios(const std::vector<std::vector<uint8_t>>& records);
    // get_all reports sizes[k] at its k-th call (the last one from then on).
    void offer_apple_properties(uint64_t version, const std::vector<uint32_t>& sizes);
    void offer_apple_set_os(uint64_t version);
    std::vector<std::pair<std::string, std::string>> set_os_calls;   // ("vendor"|"version", text)

private:
    struct Volume;
    struct Gop;
    struct Pci;
    FakeFirmware& fw_;
    std::map<uint64_t, std::vector<uint8_t>> loaders_;   // LoadFile2 instance -> initrd
    std::map<uint64_t, std::map<std::u16string, FakeFile>> volumes_;   // instance -> files
    std::map<uint64_t, uint64_t> volume_paths_;          // volume handle -> device path address
    std::map<uint64_t, uint64_t> volume_instances_;      // volume handle -> instance
    struct OpenFile {
        uint64_t volume;
        const FakeFile* file;   // nullptr: the root
        std::u16string name;
        uint64_t position;
    };
    std::map<uint64_t, OpenFile> files_;                 // file instance -> state
    std::map<std::u16string, TextPath> text_paths_;
    std::map<uint64_t, std::vector<GopMode>> gop_modes_;   // instance -> modes
    std::map<uint64_t, std::vector<uint32_t>> gop_failing_;
    std::map<uint64_t, uint64_t> gop_mode_records_;        // instance -> Mode record
    std::map<uint64_t, uint64_t> gop_of_handle_;
    std::map<uint64_t, std::pair<uint32_t, uint32_t>> uga_;   // instance -> resolution
    std::map<uint64_t, bool> uga_answers_;
    std::map<uint64_t, PciFunction> pci_;                    // instance -> function
    std::map<uint64_t, uint64_t> pci_handle_;                 // instance -> handle
    std::map<uint64_t, std::vector<uint8_t>> config_;         // instance -> 256 bytes
    std::map<uint64_t, uint64_t> pci_of_handle_;
    FakeEventLog* log_ = nullptr;
    bool log_format2_ = true;
    uint32_t mr_ = 0;
    std::vector<uint64_t> smbios_;                           // record addresses
    std::vector<uint32_t> property_sizes_;
    size_t property_calls_ = 0;

    void serve_all();
    uint64_t new_file(uint64_t volume, const FakeFile* file, const std::u16string& name);
    uint64_t build_path(uint64_t volume, const std::u16string& file, bool not_a_file);
    void set_gop_mode(uint64_t gop, uint32_t n);
    uint64_t mode_info(const GopMode& m);
};

// Device path nodes.
std::vector<uint8_t> vendor_media_node(const efi_guid_t& guid);
std::vector<uint8_t> file_path_node(const std::u16string& path);
std::vector<uint8_t> end_node();

}  // namespace testing_support
