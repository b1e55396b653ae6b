#include "host/fake_firmware.h"

#include <pthread.h>
#include <string>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <utility>

namespace testing_support {

namespace {

FakeFirmware* current = nullptr;

// The firmware functions, their names and argument signatures: w a pointer
// or UINTN (one slot on 32-bit firmware), W a 64-bit value (two slots).
enum Service : int {
    AllocatePages,
    FreePages,
    GetMemoryMap,
    AllocatePool,
    FreePool,
    InstallConfigurationTable,
    HandleProtocol,
    LocateProtocol,
    Exit,
    ExitBootServices,
    OutputString,
    GetMemoryAttributes,
    SetMemoryAttributes,
    ClearMemoryAttributes,
    GetMemorySpaceDescriptor,
    SetMemorySpaceAttributes,
    GetRNG,
    AcceptMemory,
    Unexpected,
    ServiceCount,
};

constexpr const char* service_name[ServiceCount] = {
    "AllocatePages",       "FreePages",           "GetMemoryMap",          "AllocatePool",
    "FreePool",            "InstallConfigurationTable", "HandleProtocol",  "LocateProtocol",
    "Exit",                "ExitBootServices",    "OutputString",          "GetMemoryAttributes",
    "SetMemoryAttributes", "ClearMemoryAttributes", "GetMemorySpaceDescriptor", "SetMemorySpaceAttributes",
    "GetRNG",              "AcceptMemory",        "Unexpected",
};

constexpr const char* signature[ServiceCount] = {
    "wwww", "Ww", "wwwww", "www", "w", "ww", "www", "www", "wwww", "ww", "ww",
    "wWWw", "wWWW", "wWWW", "Ww", "WWW", "wwww", "w", "",
};

constexpr size_t arity(int s) { return std::char_traits<char>::length(signature[s]); }

template <int S, typename... T>
__attribute__((ms_abi)) uint64_t entry64(T... args) {
    return current->dispatch(S, {uint64_t(args)...});
}

template <int S, size_t... I>
uint64_t entry64_address(std::index_sequence<I...>) {
    return reinterpret_cast<uint64_t>(&entry64<S, decltype((void)I, uint64_t{})...>);
}

template <int S>
uint32_t entry32(const uint32_t* slots) {
    std::vector<uint64_t> args;
    size_t n = 0;
    for (const char* c = signature[S]; *c; c++) {
        if (*c == 'W') {
            args.push_back(slots[n] | (uint64_t(slots[n + 1]) << 32));
            n += 2;
        } else {
            args.push_back(slots[n++]);
        }
    }
    uint64_t status = current->dispatch(S, args, std::vector<uint32_t>(slots, slots + 8));
    return uint32_t(status) | uint32_t(status >> 32);
}

template <size_t... S>
std::vector<uint64_t> entry_table(bool efi64, std::index_sequence<S...>) {
    if (efi64) return {entry64_address<int(S)>(std::make_index_sequence<arity(int(S))>())...};
    return {reinterpret_cast<uint64_t>(&entry32<int(S)>)...};
}

std::vector<uint64_t>& entries() {
    static std::vector<uint64_t> e;
    return e;
}

uint64_t entry(int s) { return entries()[s]; }

efi_guid_t read_guid(uint64_t address) {
    efi_guid_t g;
    std::memcpy(&g, reinterpret_cast<const void*>(address), sizeof g);
    return g;
}

constexpr uint32_t CONFIG_CAPACITY = 64;
constexpr uint64_t PAGE = 4096;

template <typename W>
void fill_unexpected(void* table, size_t header, size_t size) {
    auto* slots = reinterpret_cast<W*>(static_cast<uint8_t*>(table) + header);
    for (size_t i = 0; i < (size - header) / sizeof(W); i++) slots[i] = W(entry(Unexpected));
}

}  // namespace

std::u16string utf16(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

FakeFirmware::FakeFirmware(bool efi64, uint32_t desc_size, size_t ram_size)
    : efi64_(efi64), desc_size_(desc_size),
      world_(0, 2 << 20, efi64 ? Backing::host : Backing::host_below_4g) {
    if (current) throw std::logic_error("one fake firmware at a time");
    entries() = entry_table(efi64, std::make_index_sequence<ServiceCount>());
    if (!efi64)
        for (uint64_t e : entries())
            if (e >> 32) throw std::logic_error("32-bit firmware needs its functions below 4 GiB (link without PIE)");
    current = this;

    pool_size_ = 16 << 20;
    pool_base_ = pool_next_ = world_.add_host_memory(pool_size_);
    ram_size_ = ram_size;
    ram_base_ = world_.add_host_memory(ram_size, 16 << 20);
    image_handle_ = world_.alloc(16);

    regions_ = {{EFI_RUNTIME_SERVICES_DATA, world_.arena_base(), world_.arena_size() / PAGE},
                {EFI_BOOT_SERVICES_DATA, pool_base_, pool_size_ / PAGE},
                {EFI_CONVENTIONAL_MEMORY, ram_base_, ram_size_ / PAGE}};
    std::sort(regions_.begin(), regions_.end(), [](auto& a, auto& b) { return a.phys < b.phys; });
    write_tables();
}

FakeFirmware::~FakeFirmware() { current = nullptr; }

uint64_t FakeFirmware::get_word(uint64_t address) const {
    if (efi64_) return *reinterpret_cast<const uint64_t*>(address);
    return *reinterpret_cast<const uint32_t*>(address);
}

// 32-bit firmware writes 32 bits, whatever lies behind them.
void FakeFirmware::put_word(uint64_t address, uint64_t value) const {
    if (efi64_)
        std::memcpy(reinterpret_cast<void*>(address), &value, 8);
    else
        std::memcpy(reinterpret_cast<void*>(address), &value, 4);
}

void FakeFirmware::put_u64(uint64_t address, uint64_t value) const {
    std::memcpy(reinterpret_cast<void*>(address), &value, 8);
}

// ---- Tables ----

namespace {

template <typename W>
struct Layout {
    using Systab = efi_system_table_t<W>;
    using Boot = efi_boot_services_t<W>;
    using Runtime = efi_runtime_services_t<W>;
    using ConOut = efi_simple_text_output_t<W>;
    using Image = efi_loaded_image_t<W>;
    using Rng = efi_rng_protocol_t<W>;
    using MemAttr = efi_memory_attribute_protocol_t<W>;
    using Accept = efi_memory_accept_protocol_t<W>;
    using Dxe = efi_dxe_services_t<W>;
    using Config = efi_config_table_t<W>;
};

template <typename W>
void build_tables(FirmwareWorld& w, uint64_t systab, uint64_t bs, uint64_t rt, uint64_t con_out, uint64_t rng,
                  uint64_t memattr, uint64_t accept, uint64_t dxe) {
    using L = Layout<W>;
    auto* st = w.at<typename L::Systab>(systab);
    st->hdr.signature = EFI_SYSTEM_TABLE_SIGNATURE;
    st->hdr.revision = 0x20046;
    st->hdr.headersize = sizeof(typename L::Systab);
    st->con_out = W(con_out);
    st->runtime = W(rt);
    st->boottime = W(bs);

    auto* b = w.at<typename L::Boot>(bs);
    fill_unexpected<W>(b, sizeof(efi_table_header_t), sizeof *b);
    b->allocate_pages = W(entry(AllocatePages));
    b->free_pages = W(entry(FreePages));
    b->get_memory_map = W(entry(GetMemoryMap));
    b->allocate_pool = W(entry(AllocatePool));
    b->free_pool = W(entry(FreePool));
    b->install_configuration_table = W(entry(InstallConfigurationTable));
    b->handle_protocol = W(entry(HandleProtocol));
    b->locate_protocol = W(entry(LocateProtocol));
    b->exit = W(entry(Exit));
    b->exit_boot_services = W(entry(ExitBootServices));

    fill_unexpected<W>(w.at<typename L::Runtime>(rt), sizeof(efi_table_header_t), sizeof(typename L::Runtime));
    auto* c = w.at<typename L::ConOut>(con_out);
    fill_unexpected<W>(c, 0, sizeof *c);
    c->output_string = W(entry(OutputString));
    auto* r = w.at<typename L::Rng>(rng);
    fill_unexpected<W>(r, 0, sizeof *r);
    r->get_rng = W(entry(GetRNG));
    auto* m = w.at<typename L::MemAttr>(memattr);
    m->get_memory_attributes = W(entry(GetMemoryAttributes));
    m->set_memory_attributes = W(entry(SetMemoryAttributes));
    m->clear_memory_attributes = W(entry(ClearMemoryAttributes));
    w.at<typename L::Accept>(accept)->accept_memory = W(entry(AcceptMemory));
    auto* d = w.at<typename L::Dxe>(dxe);
    fill_unexpected<W>(d, sizeof(efi_table_header_t), sizeof *d);
    d->get_memory_space_descriptor = W(entry(GetMemorySpaceDescriptor));
    d->set_memory_space_attributes = W(entry(SetMemorySpaceAttributes));
}

}  // namespace

void FakeFirmware::write_tables() {
    systab_ = world_.alloc(sizeof(efi_system_table_64_t), 8);
    boot_services_ = world_.alloc(sizeof(efi_boot_services_t<uint64_t>), 8);
    runtime_ = world_.alloc(sizeof(efi_runtime_services_t<uint64_t>), 8);
    con_out_ = world_.alloc(sizeof(efi_simple_text_output_t<uint64_t>), 8);
    loaded_image_ = world_.alloc(sizeof(efi_loaded_image_t<uint64_t>), 8);
    rng_ = world_.alloc(sizeof(efi_rng_protocol_t<uint64_t>), 8);
    memattr_ = world_.alloc(sizeof(efi_memory_attribute_protocol_t<uint64_t>), 8);
    accept_ = world_.alloc(sizeof(efi_memory_accept_protocol_t<uint64_t>), 8);
    dxe_ = world_.alloc(sizeof(efi_dxe_services_t<uint64_t>), 8);
    config_array_ = world_.alloc(CONFIG_CAPACITY * sizeof(efi_config_table_64_t), 8);
    if (efi64_)
        build_tables<uint64_t>(world_, systab_, boot_services_, runtime_, con_out_, rng_, memattr_, accept_, dxe_);
    else
        build_tables<uint32_t>(world_, systab_, boot_services_, runtime_, con_out_, rng_, memattr_, accept_, dxe_);
    set_vendor(u"EDK II");
    set_load_options({});
    write_config_tables();
}

void FakeFirmware::write_config_tables() {
    for (size_t i = 0; i < config_.size(); i++) {
        if (efi64_)
            world_.at<efi_config_table_64_t>(config_array_)[i] = {config_[i].first, config_[i].second};
        else
            world_.at<efi_config_table_32_t>(config_array_)[i] = {config_[i].first, uint32_t(config_[i].second)};
    }
    if (efi64_) {
        world_.at<efi_system_table_64_t>(systab_)->tables = config_array_;
        world_.at<efi_system_table_64_t>(systab_)->nr_tables = config_.size();
    } else {
        world_.at<efi_system_table_32_t>(systab_)->tables = uint32_t(config_array_);
        world_.at<efi_system_table_32_t>(systab_)->nr_tables = uint32_t(config_.size());
    }
}

void FakeFirmware::set_memory_map(const std::vector<EfiDescriptor>& descriptors) {
    regions_ = descriptors;
    map_key_++;
}

void FakeFirmware::add_descriptor(const EfiDescriptor& d) {
    regions_.push_back(d);
    std::sort(regions_.begin(), regions_.end(), [](auto& a, auto& b) { return a.phys < b.phys; });
    map_key_++;
}

void FakeFirmware::set_signature(uint64_t signature) {
    world_.at<efi_table_header_t>(systab_)->signature = signature;
}

void FakeFirmware::set_revision(uint32_t revision) { world_.at<efi_table_header_t>(systab_)->revision = revision; }

void FakeFirmware::set_vendor(const std::u16string& vendor) {
    vendor_ = world_.place(vendor.c_str(), (vendor.size() + 1) * 2, 8);
    if (efi64_)
        world_.at<efi_system_table_64_t>(systab_)->fw_vendor = vendor_;
    else
        world_.at<efi_system_table_32_t>(systab_)->fw_vendor = uint32_t(vendor_);
}

void FakeFirmware::set_load_options(const std::vector<uint8_t>& bytes) {
    uint64_t at = bytes.empty() ? 0 : world_.place(bytes.data(), bytes.size(), 8);
    if (efi64_) {
        auto* li = world_.at<efi_loaded_image_t<uint64_t>>(loaded_image_);
        li->load_options = at;
        li->load_options_size = uint32_t(bytes.size());
        li->system_table = systab_;
    } else {
        auto* li = world_.at<efi_loaded_image_t<uint32_t>>(loaded_image_);
        li->load_options = uint32_t(at);
        li->load_options_size = uint32_t(bytes.size());
        li->system_table = uint32_t(systab_);
    }
}

void FakeFirmware::set_load_options_text(const std::u16string& text) {
    std::vector<uint8_t> bytes((text.size() + 1) * 2);
    std::memcpy(bytes.data(), text.c_str(), bytes.size());
    set_load_options(bytes);
}

void FakeFirmware::offer_rng(const std::vector<uint8_t>& bytes) {
    rng_bytes_ = bytes;
    rng_offered_ = true;
}

void FakeFirmware::offer_dxe_services(const std::vector<GcdDescriptor>& space, uint64_t signature) {
    gcd_space = space;
    world_.at<efi_table_header_t>(dxe_)->signature = signature;
    add_config_table(EFI_DXE_SERVICES_TABLE_GUID, dxe_);
}

void FakeFirmware::offer_memory_accept(uint64_t status) {
    accept_offered_ = true;
    accept_status_ = status;
}

void FakeFirmware::add_config_table(const efi_guid_t& guid, uint64_t table) {
    config_.push_back({guid, table});
    write_config_tables();
}

uint64_t FakeFirmware::config_table(const efi_guid_t& guid) const {
    for (auto& [g, t] : config_)
        if (efi_guid_equal(g, guid)) return t;
    return 0;
}

void FakeFirmware::fail(const std::string& service, uint64_t status, int nth) {
    scripts_.push_back({service, status, nth});
}

std::vector<FirmwareCall> FakeFirmware::calls_to(const std::string& service) const {
    std::vector<FirmwareCall> out;
    for (const auto& c : calls)
        if (c.name == service) out.push_back(c);
    return out;
}

size_t FakeFirmware::calls_after_exit() const {
    size_t n = 0;
    for (const auto& c : calls)
        if (c.after_exit_boot_services && c.name != "GetMemoryMap" && c.name != "ExitBootServices") n++;
    return n;
}

std::string FakeFirmware::console() const {
    std::string out;
    for (const auto& chunk : console_calls)
        for (char16_t u : chunk) {
            if (u < 0x80) {
                out += char(u);
            } else if (u < 0x800) {
                out += char(0xC0 | (u >> 6));
                out += char(0x80 | (u & 0x3F));
            } else {
                out += char(0xE0 | (u >> 12));
                out += char(0x80 | ((u >> 6) & 0x3F));
                out += char(0x80 | (u & 0x3F));
            }
        }
    return out;
}

// ---- Calls ----

uint64_t FakeFirmware::dispatch(int service, const std::vector<uint64_t>& args, const std::vector<uint32_t>& slots) {
    bool after = std::any_of(calls.begin(), calls.end(), [](auto& c) { return c.name == "ExitBootServices"; });
    calls.push_back({service_name[service], args, 0, after, slots});
    size_t index = calls.size() - 1;
    if (before_call) before_call(calls[index]);
    int seen = int(count(service_name[service]));
    uint64_t status = 0;
    bool scripted = false;
    for (const auto& s : scripts_)
        if (s.service == service_name[service] && (s.nth == 0 || s.nth == seen)) {
            status = s.status;
            scripted = true;
            break;
        }
    if (!scripted) status = run(service, args);
    calls[index].status = status;
    return status;
}

uint64_t FakeFirmware::run(int service, const std::vector<uint64_t>& a) {
    switch (service) {
    case AllocatePages: return allocate_pages(a);
    case FreePages: return free_pages(a);
    case GetMemoryMap: return get_memory_map(a);
    case AllocatePool: return allocate_pool(a);
    case FreePool: return free_pool(a);
    case InstallConfigurationTable: return install_configuration_table(a);
    case HandleProtocol: return handle_protocol(a);
    case LocateProtocol: return locate_protocol(a);
    case Exit: return exit(a);
    case ExitBootServices: return exit_boot_services(a);
    case OutputString: return output_string(a);
    case GetMemoryAttributes: return get_memory_attributes(a);
    case GetMemorySpaceDescriptor: return get_memory_space_descriptor(a);
    case GetRNG: return get_rng(a);
    case AcceptMemory: return accept_status_;
    case SetMemoryAttributes:
    case ClearMemoryAttributes:
    case SetMemorySpaceAttributes: return EFI_SUCCESS;
    default: return EFI_UNSUPPORTED;
    }
}

bool FakeFirmware::backed(uint64_t address, uint64_t bytes) const {
    return address >= ram_base_ && bytes <= ram_size_ && address - ram_base_ <= ram_size_ - bytes;
}

bool FakeFirmware::carve(uint64_t address, uint64_t count, uint32_t type, bool backed_only) {
    const uint64_t bytes = count * PAGE;
    for (size_t i = 0; i < regions_.size(); i++) {
        EfiDescriptor r = regions_[i];
        uint64_t end = r.phys + r.pages * PAGE;
        if (r.type != EFI_CONVENTIONAL_MEMORY || address < r.phys || address + bytes > end) continue;
        if (backed_only && !backed(address, bytes)) return false;
        std::vector<EfiDescriptor> parts;
        if (address > r.phys) parts.push_back({r.type, r.phys, (address - r.phys) / PAGE, r.attribute});
        parts.push_back({type, address, count, r.attribute});
        if (address + bytes < end) parts.push_back({r.type, address + bytes, (end - address - bytes) / PAGE, r.attribute});
        regions_.erase(regions_.begin() + long(i));
        regions_.insert(regions_.begin() + long(i), parts.begin(), parts.end());
        pages[address] = {address, count, type};
        map_key_++;
        return true;
    }
    return false;
}

void FakeFirmware::release(uint64_t address, uint64_t count) {
    for (auto& r : regions_)
        if (r.phys == address && r.pages == count) r.type = EFI_CONVENTIONAL_MEMORY;
    // Neighbours of one kind and attribute grow together again.
    for (size_t i = 1; i < regions_.size();) {
        EfiDescriptor& a = regions_[i - 1];
        const EfiDescriptor& b = regions_[i];
        if (a.type == EFI_CONVENTIONAL_MEMORY && b.type == EFI_CONVENTIONAL_MEMORY && a.attribute == b.attribute &&
            a.phys + a.pages * PAGE == b.phys) {
            a.pages += b.pages;
            regions_.erase(regions_.begin() + long(i));
        } else {
            i++;
        }
    }
    pages.erase(address);
    map_key_++;
}

uint64_t FakeFirmware::allocate_pages(const std::vector<uint64_t>& a) {
    const uint64_t kind = a[0], type = a[1], count = a[2], memory = a[3];
    if (count == 0 || memory == 0) return EFI_INVALID_PARAMETER;
    const uint64_t request = *reinterpret_cast<const uint64_t*>(memory);
    calls.back().args.push_back(request);   // what *Memory held on the way in
    const uint64_t bytes = count * PAGE;
    if (kind == EFI_ALLOCATE_ADDRESS) {
        if (request % PAGE) return EFI_INVALID_PARAMETER;
        return carve(request, count, uint32_t(type), false) ? EFI_SUCCESS : EFI_NOT_FOUND;
    }
    uint64_t highest = kind == EFI_ALLOCATE_MAX_ADDRESS ? request : ~0ull;
    if (!efi64_) highest = std::min<uint64_t>(highest, 0xFFFFFFFF);
    // From the top down, as firmware usually does.
    for (size_t i = regions_.size(); i-- > 0;) {
        const EfiDescriptor r = regions_[i];
        if (r.type != EFI_CONVENTIONAL_MEMORY || !backed(r.phys, r.pages * PAGE)) continue;
        uint64_t end = r.phys + r.pages * PAGE;
        if (highest != ~0ull && end > highest + 1) end = (highest + 1) & ~(PAGE - 1);
        if (end < r.phys + bytes) continue;
        uint64_t at = end - bytes;
        carve(at, count, uint32_t(type), true);
        put_u64(memory, at);
        return EFI_SUCCESS;
    }
    return EFI_OUT_OF_RESOURCES;
}

uint64_t FakeFirmware::free_pages(const std::vector<uint64_t>& a) {
    auto it = pages.find(a[0]);
    if (it == pages.end() || it->second.pages != a[1]) return EFI_NOT_FOUND;
    release(a[0], a[1]);
    return EFI_SUCCESS;
}

uint64_t FakeFirmware::get_memory_map(const std::vector<uint64_t>& a) {
    const uint64_t size = a[0], buffer = a[1], key = a[2], desc_size = a[3], version = a[4];
    if (size == 0) return EFI_INVALID_PARAMETER;
    const uint64_t needed = regions_.size() * desc_size_;
    if (desc_size) put_word(desc_size, desc_size_);
    if (version) *reinterpret_cast<uint32_t*>(version) = 1;
    if (get_word(size) < needed) {
        put_word(size, needed);
        return EFI_BUFFER_TOO_SMALL;
    }
    if (buffer == 0) return EFI_INVALID_PARAMETER;
    const std::vector<uint8_t> bytes = efi_map_bytes(regions_, desc_size_);
    if (!bytes.empty()) std::memcpy(reinterpret_cast<void*>(buffer), bytes.data(), bytes.size());
    put_word(size, needed);
    if (key) put_word(key, map_key_);
    return EFI_SUCCESS;
}

uint64_t FakeFirmware::allocate_pool(const std::vector<uint64_t>& a) {
    const uint64_t type = a[0], size = a[1], out = a[2];
    uint64_t at = (pool_next_ + 7) & ~7ull;
    if (out == 0 || at + size > pool_base_ + pool_size_) return EFI_OUT_OF_RESOURCES;
    pool_next_ = at + size;
    // Firmware pool is not cleared: stale bytes show up in what relies on it.
    std::memset(reinterpret_cast<void*>(at), 0xA5, size);
    pool[at] = {size, uint32_t(type)};
    put_word(out, at);
    return EFI_SUCCESS;
}

uint64_t FakeFirmware::free_pool(const std::vector<uint64_t>& a) {
    if (!pool.erase(a[0])) return EFI_INVALID_PARAMETER;
    return EFI_SUCCESS;
}

uint64_t FakeFirmware::install_configuration_table(const std::vector<uint64_t>& a) {
    if (a[0] == 0) return EFI_INVALID_PARAMETER;
    efi_guid_t guid = read_guid(a[0]);
    auto it = std::find_if(config_.begin(), config_.end(), [&](auto& e) { return efi_guid_equal(e.first, guid); });
    if (a[1] == 0) {
        if (it == config_.end()) return EFI_NOT_FOUND;
        config_.erase(it);
    } else if (it != config_.end()) {
        it->second = a[1];
    } else {
        if (config_.size() == CONFIG_CAPACITY) return EFI_OUT_OF_RESOURCES;
        config_.push_back({guid, a[1]});
    }
    write_config_tables();
    return EFI_SUCCESS;
}

uint64_t FakeFirmware::handle_protocol(const std::vector<uint64_t>& a) {
    if (a[2] == 0) return EFI_INVALID_PARAMETER;
    if (a[0] != image_handle_ || !loaded_image_offered_ ||
        !efi_guid_equal(read_guid(a[1]), EFI_LOADED_IMAGE_PROTOCOL_GUID))
        return EFI_UNSUPPORTED;
    put_word(a[2], loaded_image_);
    return EFI_SUCCESS;
}

uint64_t FakeFirmware::locate_protocol(const std::vector<uint64_t>& a) {
    if (a[2] == 0) return EFI_INVALID_PARAMETER;
    efi_guid_t guid = read_guid(a[0]);
    uint64_t found = 0;
    if (rng_offered_ && efi_guid_equal(guid, EFI_RNG_PROTOCOL_GUID)) found = rng_;
    if (memattr_offered_ && efi_guid_equal(guid, EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID)) found = memattr_;
    if (accept_offered_ && efi_guid_equal(guid, EFI_MEMORY_ACCEPT_PROTOCOL_GUID)) found = accept_;
    if (!found) return EFI_NOT_FOUND;
    put_word(a[2], found);
    return EFI_SUCCESS;
}

uint64_t FakeFirmware::exit(const std::vector<uint64_t>& a) { throw FirmwareExit{a[1]}; }

uint64_t FakeFirmware::exit_boot_services(const std::vector<uint64_t>& a) {
    if (a[0] != image_handle_ || a[1] != map_key_) return EFI_INVALID_PARAMETER;
    exited_ = true;
    return EFI_SUCCESS;
}

uint64_t FakeFirmware::output_string(const std::vector<uint64_t>& a) {
    const auto* s = reinterpret_cast<const char16_t*>(a[1]);
    std::u16string text;
    for (size_t i = 0; s[i] && i < (1 << 16); i++) text += s[i];
    console_calls.push_back(text);
    return EFI_SUCCESS;
}

uint64_t FakeFirmware::get_memory_attributes(const std::vector<uint64_t>& a) {
    put_u64(a[3], 0);
    return EFI_SUCCESS;
}

uint64_t FakeFirmware::get_memory_space_descriptor(const std::vector<uint64_t>& a) {
    for (const auto& g : gcd_space) {
        if (a[0] < g.base || a[0] - g.base >= g.length) continue;
        if (efi64_) {
            efi_gcd_memory_space_desc_t<uint64_t> d{g.base, g.length, g.capabilities, g.attributes, g.type, {}, 0, 0};
            std::memcpy(reinterpret_cast<void*>(a[1]), &d, sizeof d);
        } else {
            efi_gcd_memory_space_desc_t<uint32_t> d{g.base, g.length, g.capabilities, g.attributes, g.type, {}, 0, 0};
            std::memcpy(reinterpret_cast<void*>(a[1]), &d, sizeof d);
        }
        return EFI_SUCCESS;
    }
    return EFI_NOT_FOUND;
}

uint64_t FakeFirmware::get_rng(const std::vector<uint64_t>& a) {
    auto* out = reinterpret_cast<uint8_t*>(a[3]);
    for (uint64_t i = 0; i < a[2]; i++) out[i] = rng_bytes_.empty() ? 0 : rng_bytes_[i % rng_bytes_.size()];
    return EFI_SUCCESS;
}

// ---- A stack below 4 GiB ----

void run_below_4g(const std::function<void()>& fn) {
    constexpr size_t STACK = 1 << 20;
    void* stack = mmap(nullptr, STACK, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) throw std::runtime_error("no stack below 4 GiB");
    struct Job {
        const std::function<void()>* fn;
        std::exception_ptr error;
    } job{&fn, nullptr};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstack(&attr, stack, STACK);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, [](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        try {
            (*j->fn)();
        } catch (...) {
            j->error = std::current_exception();
        }
        return nullptr;
    }, &job);
    pthread_attr_destroy(&attr);
    if (rc == 0) pthread_join(thread, nullptr);
    munmap(stack, STACK);
    if (rc != 0) throw std::runtime_error("cannot start a thread below 4 GiB");
    if (job.error) std::rethrow_exception(job.error);
}

}  // namespace testing_support
