/*
 * Plays the devices and protocols that EFI boot code looks for, on top of a FakeFirmware. Each
 * add_ or offer_ call builds a protocol table in the fake world's memory, in the firmware's 32-bit
 * or 64-bit layout, and installs it on a handle. The table's address is the instance: members that
 * take their own protocol get it back as first argument, and the handlers set up in serve_all look
 * up the test's data by it. Handlers answer with EFI status codes and note many requests in lists
 * a test can inspect. FakeEventLog writes TCG event records into the same memory, and measurements
 * are appended there.
 */
#include "host/fake_devices.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <type_traits>

#include <tavik/efi_config_tables.h>

#include "efi_stub/protocols.h"

namespace testing_support {

namespace {

// A protocol table in the firmware's layout, filled by fill(table).
template <template <typename> class P, typename Fill>
uint64_t make_table(FakeFirmware& fw, Fill fill) {
    // The room is that of the 64-bit layout in both cases, so one size serves either. Both
    // branches are compiled whichever one runs, so fill must be a generic lambda that is valid for
    // both tables.
    uint64_t at = fw.world().alloc(sizeof(P<uint64_t>), 8);
    if (fw.efi64())
        fill(*fw.world().at<P<uint64_t>>(at));
    else
        fill(*fw.world().at<P<uint32_t>>(at));
    return at;
}

// Expects the table as p and the firmware as fw at the place of use. The cast takes the member's
// own type, which lets one line fill both layouts. The name must be one that serve_all registers,
// because the string is all that ties the member to its handler.
#define SERVE(member, name) p.member = std::remove_reference_t<decltype(p.member)>(fw.function(name))

// Copies instead of dereferencing because an address need not be aligned: the event fields at
// offsets 10 and 14, read when a measurement arrives, are not on four-byte boundaries.
template <typename T>
T read(uint64_t address) {
    T v;
    std::memcpy(&v, reinterpret_cast<const void*>(address), sizeof v);
    return v;
}

// For outputs whose width is the same in both layouts, such as the event log's 64-bit addresses.
// Sizes and pointers as wide as the firmware's word go through fw.set_word: eight bytes written to
// a 32-bit caller's variable would overwrite its neighbour.
template <typename T>
void write(uint64_t address, const T& v) {
    std::memcpy(reinterpret_cast<void*>(address), &v, sizeof v);
}

void append(std::vector<uint8_t>& out, const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    out.insert(out.end(), b, b + n);
}

template <typename T>
void append_value(std::vector<uint8_t>& out, T v) {
    append(out, &v, sizeof v);
}

constexpr uint16_t PCI_CLASS_DISPLAY = 0x0300;

// A hardware vendor node that tells volumes apart.
std::vector<uint8_t> volume_node(uint8_t tag) {
    // Type 1, subtype 4, then the length 20 with its low byte first: four header bytes and the 16
    // of the GUID. The tag goes into the GUID's first field and its last byte. build_path relies
    // on the total of 20 bytes.
    std::vector<uint8_t> node = {1, 4, 20, 0};
    efi_guid_t g = efi_guid(0x7a41c000 + tag, 0, 0, 0, 0, 0, 0, 0, 0, 0, tag);
    append(node, g.b, 16);
    return node;
}

}  // namespace

std::vector<uint8_t> vendor_media_node(const efi_guid_t& guid) {
    std::vector<uint8_t> node = {EFI_DEV_MEDIA, EFI_DEV_MEDIA_VENDOR, 20, 0};
    append(node, guid.b, 16);
    return node;
}

std::vector<uint8_t> file_path_node(const std::u16string& path) {
    // The length covers the four header bytes and the terminating zero character: a name of three
    // characters gives 4 + (3 + 1) * 2 = 12. It is stored low byte first.
    const uint16_t length = uint16_t(4 + (path.size() + 1) * 2);
    std::vector<uint8_t> node = {EFI_DEV_MEDIA, EFI_DEV_MEDIA_FILE_PATH, uint8_t(length), uint8_t(length >> 8)};
    append(node, path.c_str(), (path.size() + 1) * 2);
    return node;
}

std::vector<uint8_t> end_node() { return {EFI_DEV_END_PATH, EFI_DEV_END_ENTIRE, 4, 0}; }

// ---- Event log ----

FakeEventLog::FakeEventLog(FakeFirmware& fw, bool agile, std::vector<std::pair<uint16_t, uint16_t>> banks)
    : base_(fw.world().alloc(64 << 10, 8)), agile_(agile), banks_(std::move(banks)) {
    // A log in the older format has no header event, so its first record is whatever add() writes.
    if (!agile) return;
    std::vector<uint8_t> spec;
    // The text has 15 characters; the count of 16 takes in its terminating zero, which is part of
    // the signature field.
    append(spec, "Spec ID Event03", 16);
    append_value<uint32_t>(spec, 0);   // platform class
    // Minor version 0, major version 2, errata 0, and 2 for a 64-bit UINTN.
    spec.insert(spec.end(), {0, 2, 0, 2});
    append_value<uint32_t>(spec, uint32_t(banks_.size()));
    // Each size is a digest length in bytes. event_bytes writes digests of these lengths in this
    // order, so a parser that learns the sizes here can step over every later event.
    for (auto [id, size] : banks_) {
        append_value(spec, id);
        append_value(spec, size);
    }
    spec.push_back(0);   // no vendor information
    // The header event keeps the older layout, with a single 20-byte digest, even in an agile log:
    // a parser must be able to read it before it knows the banks. With one bank the data is 33
    // bytes and the whole event 4 + 4 + 20 + 4 + 33 = 65.
    std::vector<uint8_t> e;
    append_value<uint32_t>(e, 0);
    append_value<uint32_t>(e, 3);   // EV_NO_ACTION
    e.insert(e.end(), 20, 0);
    append_value<uint32_t>(e, uint32_t(spec.size()));
    e.insert(e.end(), spec.begin(), spec.end());
    std::memcpy(reinterpret_cast<void*>(base_), e.data(), e.size());
    last_ = base_;
    used_ = e.size();
}

std::vector<uint8_t> FakeEventLog::event_bytes(uint32_t pcr, uint32_t type, const std::vector<uint8_t>& data,
                                               uint8_t fill) const {
    // Digests are not computed; every digest byte is fill. With five data bytes, an agile event
    // with a single 32-byte bank takes 4 + 4 + 4 + (2 + 32) + 4 + 5 = 55 bytes, and one in the
    // older format 4 + 4 + 20 + 4 + 5 = 37.
    std::vector<uint8_t> e;
    append_value(e, pcr);
    append_value(e, type);
    if (agile_) {
        append_value<uint32_t>(e, uint32_t(banks_.size()));
        for (auto [id, size] : banks_) {
            append_value(e, id);
            e.insert(e.end(), size, fill);
        }
    } else {
        e.insert(e.end(), 20, fill);
    }
    append_value<uint32_t>(e, uint32_t(data.size()));
    e.insert(e.end(), data.begin(), data.end());
    return e;
}

uint64_t FakeEventLog::add(uint32_t pcr, uint32_t type, const std::vector<uint8_t>& data, uint8_t fill) {
    std::vector<uint8_t> e = event_bytes(pcr, type, data, fill);
    // The limit is the size allocated in the constructor. The check comes before any change, so a
    // log that throws keeps its last entry and its length.
    if (used_ + e.size() > (64 << 10)) throw std::runtime_error("fake event log full");
    last_ = base_ + used_;
    std::memcpy(reinterpret_cast<void*>(last_), e.data(), e.size());
    used_ += e.size();
    return last_;
}

// ---- Devices ----

FakeDevices::FakeDevices(FakeFirmware& fw) : fw_(fw) { serve_all(); }

uint64_t FakeDevices::add_initrd_loader(const std::vector<uint8_t>& bytes) {
    FakeFirmware& fw = fw_;
    const uint64_t handle = fw.new_handle();
    std::vector<uint8_t> path = vendor_media_node(TAVIK_EFI_INITRD_MEDIA_GUID);
    for (uint8_t b : end_node()) path.push_back(b);
    fw.install_device_path(handle, path);
    uint64_t instance = make_table<efi_load_file2_protocol_t>(fw, [&](auto& p) { SERVE(load_file, "LoadFile"); });
    fw.install_protocol(handle, EFI_LOAD_FILE2_PROTOCOL_GUID, instance);
    // Keyed by instance and not by handle, because LoadFile gets the table's address in a[0]. The
    // other per-device maps that handlers search follow the same rule.
    loaders_[instance] = bytes;
    return handle;
}

uint64_t FakeDevices::add_volume(const std::map<std::u16string, FakeFile>& files) {
    FakeFirmware& fw = fw_;
    const uint64_t handle = fw.new_handle();
    // Tags count from 1 in the order volumes are added, which gives each volume its own path.
    std::vector<uint8_t> path = volume_node(uint8_t(volumes_.size() + 1));
    for (uint8_t b : end_node()) path.push_back(b);
    // The path is kept by handle, while the files below are kept by instance. So build_path takes
    // a volume's handle, and new_file takes its instance.
    volume_paths_[handle] = fw.install_device_path(handle, path);
    uint64_t instance =
        make_table<efi_simple_file_system_protocol_t>(fw, [&](auto& p) { SERVE(open_volume, "OpenVolume"); });
    fw.install_protocol(handle, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, instance);
    volumes_[instance] = files;
    volume_instances_[handle] = instance;
    return handle;
}

void FakeDevices::offer_text_paths(const std::map<std::u16string, TextPath>& paths) {
    FakeFirmware& fw = fw_;
    // The table holds no data of its own and the member gets no instance, so there is one set of
    // texts for all: a second call replaces the first.
    text_paths_ = paths;
    uint64_t instance = make_table<efi_device_path_from_text_protocol_t>(
        fw, [&](auto& p) { SERVE(convert_text_to_device_path, "ConvertTextToDevicePath"); });
    fw.install_protocol(fw.new_handle(), EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, instance);
}

uint64_t FakeDevices::new_file(uint64_t volume, const FakeFile* file, const std::u16string& name) {
    FakeFirmware& fw = fw_;
    // Every open gets a table of its own, so two opens of the same file have separate entries in
    // files_ and separate positions.
    uint64_t instance = make_table<efi_file_protocol_t>(fw, [&](auto& p) {
        SERVE(open, "FileOpen");
        SERVE(close, "FileClose");
        SERVE(read, "FileRead");
        SERVE(get_info, "FileGetInfo");
    });
    // A null file marks the root directory that OpenVolume hands out. Otherwise the pointer refers
    // to the entry in volumes_, which must stay in place while the file is open.
    files_[instance] = {volume, file, name, 0};
    open_files++;
    return instance;
}

uint64_t FakeDevices::build_path(uint64_t volume, const std::u16string& file, bool not_a_file) {
    std::vector<uint8_t> path;
    if (volume) {
        const auto* own = reinterpret_cast<const uint8_t*>(volume_paths_.at(volume));
        // Takes the 20-byte vendor node only and leaves the end node behind, because an end node
        // there would cut the path off before the file.
        path.assign(own, own + 20);
    } else {
        // The tag is 238, which add_volume does not reach while fewer than 238 volumes exist.
        path = volume_node(0xEE);   // no such volume
    }
    std::vector<uint8_t> last = not_a_file ? vendor_media_node(efi_guid(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11))
                                           : file_path_node(file);
    path.insert(path.end(), last.begin(), last.end());
    for (uint8_t b : end_node()) path.push_back(b);
    // Comes from the firmware's pool because the caller of ConvertTextToDevicePath owns the result
    // and frees it.
    uint64_t at = fw_.firmware_pool(path.size());
    std::memcpy(reinterpret_cast<void*>(at), path.data(), path.size());
    return at;
}

uint64_t FakeDevices::mode_info(const GopMode& m) {
    efi_graphics_output_mode_info_t info{};
    info.horizontal_resolution = m.width;
    info.vertical_resolution = m.height;
    info.pixel_format = m.format;
    info.pixel_information = {m.masks[0], m.masks[1], m.masks[2], m.masks[3]};
    // A mode that gives no line length has lines without padding: width 1024 and pixels_per_line 0
    // report 1024.
    info.pixels_per_scan_line = m.pixels_per_line ? m.pixels_per_line : m.width;
    return fw_.world().place(&info, sizeof info, 8);
}

void FakeDevices::set_gop_mode(uint64_t gop, uint32_t n) {
    // Changes the mode record in place, so code that holds a pointer to it sees the new mode. The
    // mode count and frame buffer address stay as add_gop wrote them. The index n is not checked
    // here; SetMode checks it first, and add_gop's caller must pass a valid one.
    const uint64_t record = gop_mode_records_.at(gop);
    const uint64_t info = mode_info(gop_modes_.at(gop)[n]);
    if (fw_.efi64()) {
        auto* m = fw_.world().at<efi_graphics_output_mode_t<uint64_t>>(record);
        m->mode = n;
        m->info = info;
        m->size_of_info = sizeof(efi_graphics_output_mode_info_t);
    } else {
        auto* m = fw_.world().at<efi_graphics_output_mode_t<uint32_t>>(record);
        m->mode = n;
        m->info = uint32_t(info);
        m->size_of_info = sizeof(efi_graphics_output_mode_info_t);
    }
}

uint64_t FakeDevices::add_gop(const std::vector<GopMode>& modes, uint32_t current, bool console, uint64_t frame_buffer,
                              const std::vector<uint32_t>& failing_queries) {
    FakeFirmware& fw = fw_;
    const uint64_t handle = fw.new_handle();
    const uint64_t record = fw.world().alloc(sizeof(efi_graphics_output_mode_t<uint64_t>), 8);
    uint64_t instance = make_table<efi_graphics_output_protocol_t>(fw, [&](auto& p) {
        SERVE(query_mode, "QueryMode");
        SERVE(set_mode, "SetMode");
        p.mode = decltype(p.mode)(record);
    });
    if (fw.efi64()) {
        auto* m = fw.world().at<efi_graphics_output_mode_t<uint64_t>>(record);
        m->max_mode = uint32_t(modes.size());
        m->frame_buffer_base = frame_buffer;
    } else {
        auto* m = fw.world().at<efi_graphics_output_mode_t<uint32_t>>(record);
        m->max_mode = uint32_t(modes.size());
        m->frame_buffer_base = frame_buffer;
    }
    // These maps must be filled before set_gop_mode, which finds both the modes and the record
    // through at() and would throw otherwise.
    gop_modes_[instance] = modes;
    gop_failing_[instance] = failing_queries;
    gop_mode_records_[instance] = record;
    gop_of_handle_[handle] = instance;
    set_gop_mode(instance, current);
    fw.install_protocol(handle, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, instance);
    // The same handle carries the marker, which is how code can tell the display the console uses
    // from the others.
    if (console) fw.install_protocol(handle, EFI_CONSOLE_OUT_DEVICE_GUID, instance);
    return handle;
}

uint32_t FakeDevices::gop_current(uint64_t handle) const {
    // The mode number is the second 32-bit field, after the mode count, so it lies at offset 4 in
    // both layouts.
    return read<uint32_t>(gop_mode_records_.at(gop_of_handle_.at(handle)) + 4);
}

uint64_t FakeDevices::add_uga(uint32_t width, uint32_t height, bool on_pci, bool answers) {
    FakeFirmware& fw = fw_;
    uint64_t handle = fw.new_handle();
    uint64_t instance = make_table<efi_uga_draw_protocol_t>(fw, [&](auto& p) { SERVE(get_mode, "UgaGetMode"); });
    fw.install_protocol(handle, EFI_UGA_DRAW_PROTOCOL_GUID, instance);
    uga_[instance] = {width, height};
    uga_answers_[instance] = answers;
    if (on_pci) {
        PciFunction display{0x1234, 0x1111, PCI_CLASS_DISPLAY, 0};
        display.bus = 1;
        // Passing the handle puts PCI I/O beside UGA on one handle, so code that finds the one can
        // ask the handle for the other.
        add_pci(display, handle);
    }
    return handle;
}

uint64_t FakeDevices::add_pci(const PciFunction& f, uint64_t handle) {
    FakeFirmware& fw = fw_;
    if (!handle) handle = fw.new_handle();
    uint64_t rom = 0;
    if (!f.rom.empty()) {
        rom = fw.world().add_host_memory(f.rom.size());
        std::memcpy(reinterpret_cast<void*>(rom), f.rom.data(), f.rom.size());
    }
    // All ones means the true size. Another value is reported as it stands, so a test can announce
    // a size that differs from the bytes present.
    const uint64_t rom_size = f.rom_size == ~0ull ? f.rom.size() : f.rom_size;
    uint64_t instance = make_table<efi_pci_io_protocol_t>(fw, [&](auto& p) {
        SERVE(pci_read, "PciRead");
        SERVE(pci_write, "PciWrite");
        SERVE(get_location, "GetLocation");
        p.rom_size = rom_size;
        // The size is still reported when the image pointer is left null, which lets a test
        // combine a nonzero size with no image.
        p.rom_image = decltype(p.rom_image)(f.no_rom_image ? 0 : rom);
    });
    std::vector<uint8_t> config(256);
    std::memcpy(&config[0], &f.vendor, 2);
    std::memcpy(&config[2], &f.device, 2);
    std::memcpy(&config[4], &f.command, 2);
    // The class word covers subclass and base class: 0x0300 puts 0x00 at offset 0xA and 0x03 at
    // 0xB.
    std::memcpy(&config[0xA], &f.class_code, 2);
    pci_[instance] = f;
    pci_handle_[instance] = handle;
    config_[instance] = config;
    pci_of_handle_[handle] = instance;
    fw.install_protocol(handle, EFI_PCI_IO_PROTOCOL_GUID, instance);
    return handle;
}

uint16_t FakeDevices::config_word(uint64_t handle, uint32_t offset) const {
    const auto& c = config_.at(pci_of_handle_.at(handle));
    // Reads the live configuration bytes, so the result includes what PciWrite stored since
    // add_pci. The offset must be at most 254.
    return uint16_t(c[offset] | (c[offset + 1] << 8));
}

void FakeDevices::offer_tcg2(FakeEventLog* log, bool format2) {
    FakeFirmware& fw = fw_;
    // The pointer is kept, not a copy, so the log must outlive its use here. offer_cc sets the
    // same pointer, and the later of the two calls decides the log for both protocols.
    log_ = log;
    log_format2_ = format2;
    uint64_t instance = make_table<efi_tcg2_protocol_t>(fw, [&](auto& p) {
        SERVE(get_event_log, "Tcg2GetEventLog");
        SERVE(hash_log_extend_event, "Tcg2HashLogExtendEvent");
    });
    fw.install_protocol(fw.new_handle(), EFI_TCG2_PROTOCOL_GUID, instance);
}

void FakeDevices::offer_cc(FakeEventLog* log, uint32_t mr_for_pcr9) {
    FakeFirmware& fw = fw_;
    log_ = log;
    mr_ = mr_for_pcr9;
    uint64_t instance = make_table<efi_cc_measurement_protocol_t>(fw, [&](auto& p) {
        SERVE(get_event_log, "CcGetEventLog");
        SERVE(hash_log_extend_event, "CcHashLogExtendEvent");
        SERVE(map_pcr_to_mr_index, "MapPcrToMrIndex");
    });
    fw.install_protocol(fw.new_handle(), EFI_CC_MEASUREMENT_PROTOCOL_GUID, instance);
}

void FakeDevices::offer_smbios(const std::vector<std::vector<uint8_t>>& records) {
    FakeFirmware& fw = fw_;
    // Records add up over several calls. Each needs at least its four header bytes, since
    // SmbiosGetNext reads the type at offset 0 and the handle at offset 2.
    for (const auto& r : records) smbios_.push_back(fw.world().place(r.data(), r.size(), 8));
    uint64_t instance = make_table<efi_smbios_protocol_t>(fw, [&](auto& p) { SERVE(get_next, "SmbiosGetNext"); });
    fw.install_protocol(fw.new_handle(), EFI_SMBIOS_PROTOCOL_GUID, instance);
}

void FakeDevices::offer_apple_properties(uint64_t version, const std::vector<uint32_t>& sizes) {
    FakeFirmware& fw = fw_;
    // Holds the size to report at each successive call, the last one repeating, so at least one is
    // needed.
    property_sizes_ = sizes;
    uint64_t instance = make_table<apple_properties_protocol_t>(fw, [&](auto& p) {
        p.version = decltype(p.version)(version);
        SERVE(get_all, "AppleGetAll");
    });
    fw.install_protocol(fw.new_handle(), APPLE_PROPERTIES_PROTOCOL_GUID, instance);
}

void FakeDevices::offer_apple_set_os(uint64_t version) {
    FakeFirmware& fw = fw_;
    uint64_t instance = make_table<apple_set_os_protocol_t>(fw, [&](auto& p) {
        p.version = version;
        SERVE(set_os_version, "SetOsVersion");
        SERVE(set_os_vendor, "SetOsVendor");
    });
    fw.install_protocol(fw.new_handle(), APPLE_SET_OS_PROTOCOL_GUID, instance);
}

// ---- The protocol members ----

void FakeDevices::serve_all() {
    FakeFirmware& fw = fw_;
    // The handlers capture this object and the firmware by reference, so both must stay alive and
    // in place for as long as the boot code can call them. An instance unknown to a map makes at()
    // throw, which shows up misuse such as reading a closed file.
    fw.serve("LoadFile", [this, &fw](const std::vector<uint64_t>& a) -> uint64_t {
        const auto& bytes = loaders_.at(a[0]);
        // A null buffer is how callers ask for the size, so it gets the same answer as a short
        // one. The size is written in both outcomes.
        if (a[4] == 0 || fw.word(a[3]) < bytes.size()) {
            fw.set_word(a[3], bytes.size());
            return EFI_BUFFER_TOO_SMALL;
        }
        std::memcpy(reinterpret_cast<void*>(a[4]), bytes.data(), bytes.size());
        fw.set_word(a[3], bytes.size());
        return EFI_SUCCESS;
    });
    fw.serve("OpenVolume", [this, &fw](const std::vector<uint64_t>& a) -> uint64_t {
        fw.set_word(a[1], new_file(a[0], nullptr, u""));
        return EFI_SUCCESS;
    });
    fw.serve("FileOpen", [this, &fw](const std::vector<uint64_t>& a) -> uint64_t {
        const OpenFile& dir = files_.at(a[0]);
        std::u16string name;
        for (auto* p = reinterpret_cast<const char16_t*>(a[2]); *p; p++) name += *p;
        // Noted before the lookup, so names that were not found are in the list too. The name must
        // equal a key of the volume's map exactly, and it is not taken relative to the directory.
        opened.push_back(name);
        const auto& files = volumes_.at(dir.volume);
        auto it = files.find(name);
        if (it == files.end()) return EFI_NOT_FOUND;
        fw.set_word(a[1], new_file(dir.volume, &it->second, name));
        return EFI_SUCCESS;
    });
    fw.serve("FileClose", [this](const std::vector<uint64_t>& a) -> uint64_t {
        // A second close of the same file finds nothing to erase and leaves the count of open
        // files alone.
        if (!files_.erase(a[0])) return EFI_INVALID_PARAMETER;
        open_files--;
        return EFI_SUCCESS;
    });
    fw.serve("FileRead", [this, &fw](const std::vector<uint64_t>& a) -> uint64_t {
        OpenFile& f = files_.at(a[0]);
        if (!f.file) return EFI_UNSUPPORTED;
        uint64_t n = fw.word(a[1]);
        // Notes the size asked for, before the limits below shorten it.
        reads.push_back(n);
        const auto& bytes = f.file->bytes;
        n = std::min<uint64_t>(n, bytes.size() - f.position);
        if (f.file->read_cap) n = std::min(n, f.file->read_cap);
        // A stall is a successful read of zero bytes, and it holds only if a read ends exactly at
        // the middle. A 10-byte file read 5 bytes at a time stops at 5 for good; read 3 at a time,
        // it goes from 3 to 6 and on to the end.
        if (f.file->stalls_midway && f.position == bytes.size() / 2) n = 0;
        std::memcpy(reinterpret_cast<void*>(a[2]), bytes.data() + f.position, n);
        f.position += n;
        fw.set_word(a[1], n);
        return EFI_SUCCESS;
    });
    fw.serve("FileGetInfo", [this, &fw](const std::vector<uint64_t>& a) -> uint64_t {
        const OpenFile& f = files_.at(a[0]);
        if (!efi_guid_equal(read<efi_guid_t>(a[1]), EFI_FILE_INFO_GUID)) return EFI_UNSUPPORTED;
        // The name follows the fixed part directly, with its terminating zero. For the root
        // directory the name is empty and takes two bytes.
        const uint64_t need = sizeof(efi_file_info_t) + (f.name.size() + 1) * 2;
        if (fw.word(a[2]) < need) {
            fw.set_word(a[2], need);
            return EFI_BUFFER_TOO_SMALL;
        }
        efi_file_info_t info{};
        info.size = need;
        info.file_size = info.physical_size = f.file ? f.file->bytes.size() : 0;
        std::memcpy(reinterpret_cast<void*>(a[3]), &info, sizeof info);
        std::memcpy(reinterpret_cast<void*>(a[3] + sizeof info), f.name.c_str(), (f.name.size() + 1) * 2);
        fw.set_word(a[2], need);
        return EFI_SUCCESS;
    });
    fw.serve("ConvertTextToDevicePath", [this](const std::vector<uint64_t>& a) -> uint64_t {
        std::u16string text;
        for (auto* p = reinterpret_cast<const char16_t*>(a[0]); *p; p++) text += *p;
        auto it = text_paths_.find(text);
        // Text the test did not list still converts, into a file path on a volume that does not
        // exist.
        if (it == text_paths_.end()) return build_path(0, text, false);
        return build_path(it->second.volume, it->second.file, it->second.not_a_file);
    });
    fw.serve("QueryMode", [this, &fw](const std::vector<uint64_t>& a) -> uint64_t {
        const auto& modes = gop_modes_.at(a[0]);
        const auto& failing = gop_failing_.at(a[0]);
        if (a[1] >= modes.size() || std::count(failing.begin(), failing.end(), uint32_t(a[1])))
            return EFI_DEVICE_ERROR;
        const uint64_t own = mode_info(modes[a[1]]);
        // The caller frees the information it gets, so it is handed a pool copy.
        const uint64_t copy = fw.firmware_pool(sizeof(efi_graphics_output_mode_info_t));
        std::memcpy(reinterpret_cast<void*>(copy), reinterpret_cast<void*>(own), sizeof(efi_graphics_output_mode_info_t));
        fw.set_word(a[2], sizeof(efi_graphics_output_mode_info_t));
        fw.set_word(a[3], copy);
        return EFI_SUCCESS;
    });
    fw.serve("SetMode", [this](const std::vector<uint64_t>& a) -> uint64_t {
        if (a[1] >= gop_modes_.at(a[0]).size()) return EFI_UNSUPPORTED;
        set_modes.push_back({a[0], uint32_t(a[1])});
        set_gop_mode(a[0], uint32_t(a[1]));
        return EFI_SUCCESS;
    });
    fw.serve("UgaGetMode", [this](const std::vector<uint64_t>& a) -> uint64_t {
        if (!uga_answers_.at(a[0])) return EFI_DEVICE_ERROR;
        write<uint32_t>(a[1], uga_.at(a[0]).first);
        write<uint32_t>(a[2], uga_.at(a[0]).second);
        write<uint32_t>(a[3], 32);
        write<uint32_t>(a[4], 60);
        return EFI_SUCCESS;
    });
    fw.serve("PciRead", [this](const std::vector<uint64_t>& a) -> uint64_t {
        auto& c = config_.at(a[0]);
        // The count in a[3] is in 16-bit units. At offset 0xFE one unit ends at 256 and passes;
        // two would end at 258 and are refused.
        if (a[1] != EFI_PCI_IO_WIDTH_UINT16 || a[2] + 2 * a[3] > c.size()) return EFI_INVALID_PARAMETER;
        std::memcpy(reinterpret_cast<void*>(a[4]), &c[a[2]], 2 * a[3]);
        return EFI_SUCCESS;
    });
    fw.serve("PciWrite", [this](const std::vector<uint64_t>& a) -> uint64_t {
        auto& c = config_.at(a[0]);
        if (a[1] != EFI_PCI_IO_WIDTH_UINT16 || a[3] != 1 || a[2] + 2 > c.size()) return EFI_INVALID_PARAMETER;
        const uint16_t v = read<uint16_t>(a[4]);
        // Notes the handle instead of the instance, since the handle is what add_pci returned to
        // the test.
        config_writes.push_back({pci_handle_.at(a[0]), uint32_t(a[2]), v});
        std::memcpy(&c[a[2]], &v, 2);
        return EFI_SUCCESS;
    });
    fw.serve("GetLocation", [this, &fw](const std::vector<uint64_t>& a) -> uint64_t {
        const PciFunction& f = pci_.at(a[0]);
        fw.set_word(a[1], f.segment);
        fw.set_word(a[2], f.bus);
        fw.set_word(a[3], f.dev);
        fw.set_word(a[4], f.function);
        return EFI_SUCCESS;
    });
    auto get_event_log = [this](const std::vector<uint64_t>& a) -> uint64_t {
        const bool agile = a[1] == EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;
        // The format asked for must be the one the log has. An agile log with log_format2_ off
        // therefore refuses both formats.
        if (agile != log_->agile() || (agile && !log_format2_)) return EFI_INVALID_PARAMETER;
        write<uint64_t>(a[2], log_->location());
        write<uint64_t>(a[3], log_->last_entry());
        write<uint8_t>(a[4], 0);
        return EFI_SUCCESS;
    };
    fw.serve("Tcg2GetEventLog", get_event_log);
    fw.serve("CcGetEventLog", get_event_log);
    auto extend = [this](const std::vector<uint64_t>& a) -> uint64_t {
        // The size counts the whole event structure, headers included. The register index lies at
        // offset 10, the event type at 14 and the data from 18, so an event shorter than 18 bytes
        // is noted but not logged.
        const uint32_t size = read<uint32_t>(a[4]);
        const auto* e = reinterpret_cast<const uint8_t*>(a[4]);
        measurements.push_back({a[1], a[2], a[3], std::vector<uint8_t>(e, e + size)});
        if (log_ && size >= 18)
            log_->add(read<uint32_t>(a[4] + 10), read<uint32_t>(a[4] + 14), std::vector<uint8_t>(e + 18, e + size));
        return EFI_SUCCESS;
    };
    fw.serve("Tcg2HashLogExtendEvent", extend);
    fw.serve("CcHashLogExtendEvent", extend);
    fw.serve("MapPcrToMrIndex", [this](const std::vector<uint64_t>& a) -> uint64_t {
        if (a[1] != 9) return EFI_INVALID_PARAMETER;
        write<uint32_t>(a[2], mr_);
        return EFI_SUCCESS;
    });
    fw.serve("SmbiosGetNext", [this, &fw](const std::vector<uint64_t>& a) -> uint64_t {
        const uint16_t handle = read<uint16_t>(a[1]);
        size_t i = 0;
        // The reserved handle starts at the first record; another starts after the record that has
        // it. A handle nobody has leaves i past the end, so the answer is EFI_NOT_FOUND.
        if (handle != SMBIOS_HANDLE_PI_RESERVED) {
            while (i < smbios_.size() && read<uint16_t>(smbios_[i] + 2) != handle) i++;
            i++;
        }
        for (; i < smbios_.size(); i++) {
            if (a[2] && read<uint8_t>(smbios_[i]) != read<uint8_t>(a[2])) continue;
            // Writes back the handle found, so that the next call goes on from there. A null type
            // pointer accepts all types.
            write<uint16_t>(a[1], read<uint16_t>(smbios_[i] + 2));
            fw.set_word(a[3], smbios_[i]);
            return EFI_SUCCESS;
        }
        return EFI_NOT_FOUND;
    });
    fw.serve("AppleGetAll", [this](const std::vector<uint64_t>& a) -> uint64_t {
        // Each call moves to the next size, size queries included. With sizes 10 and 20, a query
        // reports 10, a call with a 10-byte buffer is then told 20, and a third with 20 bytes
        // succeeds.
        const uint32_t now = property_sizes_[std::min(property_calls_++, property_sizes_.size() - 1)];
        if (a[1] == 0 || read<uint32_t>(a[2]) < now) {
            write<uint32_t>(a[2], now);
            return EFI_BUFFER_TOO_SMALL;
        }
        // The pattern lets a test check the copy: it begins 1, 8, 15 and wraps at 256, so byte 37
        // is 4.
        for (uint32_t i = 0; i < now; i++) write<uint8_t>(a[1] + i, uint8_t(i * 7 + 1));
        write<uint32_t>(a[2], now);
        return EFI_SUCCESS;
    });
    fw.serve("SetOsVendor", [this](const std::vector<uint64_t>& a) -> uint64_t {
        // These two members take no instance, so a[0] is the string itself. Both add to one list,
        // which keeps the order of the calls.
        set_os_calls.push_back({"vendor", reinterpret_cast<const char*>(a[0])});
        return EFI_SUCCESS;
    });
    fw.serve("SetOsVersion", [this](const std::vector<uint64_t>& a) -> uint64_t {
        set_os_calls.push_back({"version", reinterpret_cast<const char*>(a[0])});
        return EFI_SUCCESS;
    });
}

}  // namespace testing_support
