/*
 * Plays UEFI firmware inside the host process. The constructor lays out system, boot and runtime
 * tables whose pointers lead to generated entry functions; these find the one live FakeFirmware
 * through a global and pass the service number and arguments to dispatch. It records the call,
 * applies a scripted status if one matches, and otherwise lets run change the model: memory
 * regions, pool, configuration tables, protocols, variables, events. Changes to the regions step
 * the map key, which ExitBootServices compares. Tests prepare that state with the offer, set and
 * install functions and read the recorded calls afterwards.
 */
#include "host/fake_firmware.h"

#include "efi_stub/protocols.h"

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

// The entry functions are plain code addresses with no context argument, so they reach the object
// through this pointer. The constructor sets it and the destructor clears it, which limits the
// process to one live FakeFirmware.
FakeFirmware* current = nullptr;

// The firmware functions, their names and argument signatures: w a pointer
// or UINTN (one slot on 32-bit firmware), W a 64-bit value (two slots).
enum Service : int {
    // The values index both service_name and signature, so a new service needs its entry at the
    // same position in all three lists. ServiceCount has to stay last because it sizes the tables.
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
    LocateHandle,
    LocateDevicePath,
    CreateEvent,
    SetTimer,
    WaitForEvent,
    CloseEvent,
    Stall,
    DisconnectController,
    GetVariable,
    SetVariable,
    ReadKeyStroke,
    // Members of protocols that fake devices serve (FakeFirmware::serve).
    LoadFile,
    OpenVolume,
    FileOpen,
    FileClose,
    FileRead,
    FileGetInfo,
    ConvertTextToDevicePath,
    QueryMode,
    SetMode,
    UgaGetMode,
    PciRead,
    PciWrite,
    GetLocation,
    Tcg2GetEventLog,
    Tcg2HashLogExtendEvent,
    CcGetEventLog,
    CcHashLogExtendEvent,
    MapPcrToMrIndex,
    SmbiosGetNext,
    AppleGetAll,
    SetOsVersion,
    SetOsVendor,
    // Stands in for table slots the fake gives no function of its own. Its signature is empty, so
    // such a call is recorded without arguments, and it returns EFI_UNSUPPORTED unless a handler
    // is served under this name.
    Unexpected,
    ServiceCount,
};

constexpr const char* service_name[ServiceCount] = {
    "AllocatePages",       "FreePages",           "GetMemoryMap",          "AllocatePool",
    "FreePool",            "InstallConfigurationTable", "HandleProtocol",  "LocateProtocol",
    "Exit",                "ExitBootServices",    "OutputString",          "GetMemoryAttributes",
    "SetMemoryAttributes", "ClearMemoryAttributes", "GetMemorySpaceDescriptor", "SetMemorySpaceAttributes",
    "GetRNG",              "AcceptMemory",        "LocateHandle",          "LocateDevicePath",
    "CreateEvent",         "SetTimer",            "WaitForEvent",          "CloseEvent",
    "Stall",               "DisconnectController", "GetVariable",          "SetVariable",
    "ReadKeyStroke",       "LoadFile",            "OpenVolume",            "FileOpen",
    "FileClose",           "FileRead",            "FileGetInfo",           "ConvertTextToDevicePath",
    "QueryMode",           "SetMode",             "UgaGetMode",            "PciRead",
    "PciWrite",            "GetLocation",         "Tcg2GetEventLog",       "Tcg2HashLogExtendEvent",
    "CcGetEventLog",       "CcHashLogExtendEvent", "MapPcrToMrIndex",      "SmbiosGetNext",
    "AppleGetAll",         "SetOsVersion",        "SetOsVendor",           "Unexpected",
};

// One letter per argument, not per slot: "wWWw" is four arguments, which take six slots on 32-bit
// firmware because each W fills two. A wrong letter shifts all later arguments there.
constexpr const char* signature[ServiceCount] = {
    "wwww", "Ww", "wwwww", "www", "w", "ww", "www", "www", "wwww", "ww", "ww",
    "wWWw", "wWWW", "wWWW", "Ww", "WWW", "wwww", "w",
    "wwwww", "www", "wwwww", "wwW", "www", "w", "w", "www", "wwwww", "wwwww", "ww",
    "wwwww", "ww", "wwwWW", "w", "www", "wwww", "w", "wwww", "ww", "wwwww", "wwwww", "wwwww", "wwwww",
    "wwwww", "wWWWw", "wwwww", "wWWWw", "www", "wwwww", "www", "w", "w", "",
};

// Both tables are whole when their last entries line up.
static_assert(service_name[Unexpected][0] == 'U' && signature[Unexpected] && !signature[Unexpected][0]);

// On 64-bit firmware w and W both fill one 64-bit argument, so the length of the signature is the
// parameter count of the entry function.
constexpr size_t arity(int s) { return std::char_traits<char>::length(signature[s]); }

// UEFI on x86-64 uses the Microsoft calling convention, not the host's, hence the attribute. Each
// service has an instantiation of its own, since the code address is all that tells dispatch which
// function was called.
template <int S, typename... T>
__attribute__((ms_abi)) uint64_t entry64(T... args) {
    return current->dispatch(S, {uint64_t(args)...});
}

// The index values are dropped and serve only to repeat uint64_t: for the signature "www" the
// result is the address of entry64<S, uint64_t, uint64_t, uint64_t>.
template <int S, size_t... I>
uint64_t entry64_address(std::index_sequence<I...>) {
    return reinterpret_cast<uint64_t>(&entry64<S, decltype((void)I, uint64_t{})...>);
}

// Takes the address of the caller's 32-bit slots and joins them by the signature, low half first.
// For "Ww" the slots 0x1000, 1, 2 become the arguments 0x100001000 and 2.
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
    // Eight raw slots are kept with the record whatever the signature says, so eight have to be
    // readable at the address, even for a service with one argument.
    uint64_t status = current->dispatch(S, args, std::vector<uint32_t>(slots, slots + 8));
    // The error flag is the top bit of a status, bit 63 here but bit 31 for a 32-bit caller.
    // Folding the upper half in keeps it: 0x8000000000000005 becomes 0x80000005.
    return uint32_t(status) | uint32_t(status >> 32);
}

// Builds one address per service in enum order. The two kinds are called differently: 64-bit
// entries take the arguments themselves, 32-bit ones a pointer to the slots.
template <size_t... S>
std::vector<uint64_t> entry_table(bool efi64, std::index_sequence<S...>) {
    if (efi64) return {entry64_address<int(S)>(std::make_index_sequence<arity(int(S))>())...};
    return {reinterpret_cast<uint64_t>(&entry32<int(S)>)...};
}

// Empty until a constructor fills it for its word width, so entry may be used only after that.
// Each new FakeFirmware replaces the contents.
std::vector<uint64_t>& entries() {
    static std::vector<uint64_t> e;
    return e;
}

uint64_t entry(int s) { return entries()[s]; }

// Copied bytewise because the caller's address need not be aligned for efi_guid_t.
efi_guid_t read_guid(uint64_t address) {
    efi_guid_t g;
    std::memcpy(&g, reinterpret_cast<const void*>(address), sizeof g);
    return g;
}

// write_tables reserves the array once at this size, so its address stays the same while entries
// come and go. install_configuration_table refuses a 65th entry.
constexpr uint32_t CONFIG_CAPACITY = 64;
constexpr uint64_t PAGE = 4096;

// Has to run before the known members are assigned, as it overwrites each slot behind the header.
// A call through an unassigned member then shows up as "Unexpected" in the records instead of
// jumping to a stray address. Protocols have no table header and pass 0.
template <typename W>
void fill_unexpected(void* table, size_t header, size_t size) {
    auto* slots = reinterpret_cast<W*>(static_cast<uint8_t*>(table) + header);
    for (size_t i = 0; i < (size - header) / sizeof(W); i++) slots[i] = W(entry(Unexpected));
}

}  // namespace

// Each char becomes one UTF-16 unit without decoding, which is right for ASCII only.
std::u16string utf16(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// The order matters: the entry addresses must exist before write_tables copies them into the
// tables, and the pool and RAM must exist before the memory map can describe them. 32-bit firmware
// gets its world below 4 GiB whatever below_4g says; 64-bit firmware only on request.
FakeFirmware::FakeFirmware(bool efi64, uint32_t desc_size, size_t ram_size, bool below_4g)
    : efi64_(efi64), desc_size_(desc_size),
      world_(0, 2 << 20, efi64 && !below_4g ? Backing::host : Backing::host_below_4g) {
    if (current) throw std::logic_error("one fake firmware at a time");
    entries() = entry_table(efi64, std::make_index_sequence<ServiceCount>());
    // The 32-bit tables hold four-byte pointers, so an entry function above 4 GiB would be cut to
    // a wrong address and fail only when called.
    if (!efi64)
        for (uint64_t e : entries())
            if (e >> 32) throw std::logic_error("32-bit firmware needs its functions below 4 GiB (link without PIE)");
    // Set after the checks because a constructor that throws gets no destructor call; set earlier,
    // the pointer would outlive the failed object and block the next one.
    current = this;

    pool_size_ = 40 << 20;   // room for the largest option ROM a device may hold
    pool_base_ = pool_next_ = world_.add_host_memory(pool_size_);
    ram_size_ = ram_size;
    ram_base_ = world_.add_host_memory(ram_size, 16 << 20);
    image_handle_ = world_.alloc(16);

    // Only the RAM starts as conventional memory, so page allocations cannot land on the tables or
    // the pool. Those two still appear in the map, as a real firmware's own data would.
    regions_ = {{EFI_RUNTIME_SERVICES_DATA, world_.arena_base(), world_.arena_size() / PAGE},
                {EFI_BOOT_SERVICES_DATA, pool_base_, pool_size_ / PAGE},
                {EFI_CONVENTIONAL_MEMORY, ram_base_, ram_size_ / PAGE}};
    // Address order is relied on later: release merges list neighbours only, and allocate_pages
    // walks from the end to find the highest memory.
    std::sort(regions_.begin(), regions_.end(), [](auto& a, auto& b) { return a.phys < b.phys; });
    write_tables();
}

FakeFirmware::~FakeFirmware() { current = nullptr; }

// Reads a pointer or UINTN of the emulated firmware: eight bytes, or four widened with zeros.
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

// For fields that are 64 bits wide on both kinds of firmware, such as the physical address
// AllocatePages returns; put_word would leave the upper half stale on 32-bit.
void FakeFirmware::put_u64(uint64_t address, uint64_t value) const {
    std::memcpy(reinterpret_cast<void*>(address), &value, 8);
}

// ---- Tables ----

namespace {

// Gathers the table types for one word width, so that build_tables is written once and
// instantiated for 32 and 64 bits.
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
    using ConIn = efi_simple_text_input_t<W>;
};

// Addresses arrive as 64-bit values and are narrowed to W, which loses nothing because 32-bit
// firmware has its world below 4 GiB. The console input protocol is filled in here but linked into
// the system table only by offer_con_in.
template <typename W>
void build_tables(FirmwareWorld& w, uint64_t systab, uint64_t bs, uint64_t rt, uint64_t con_out, uint64_t rng,
                  uint64_t memattr, uint64_t accept, uint64_t dxe, uint64_t con_in, uint64_t key_event) {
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
    b->locate_handle = W(entry(LocateHandle));
    b->locate_device_path = W(entry(LocateDevicePath));
    b->create_event = W(entry(CreateEvent));
    b->set_timer = W(entry(SetTimer));
    b->wait_for_event = W(entry(WaitForEvent));
    b->close_event = W(entry(CloseEvent));
    b->stall = W(entry(Stall));
    b->disconnect_controller = W(entry(DisconnectController));

    auto* runtime = w.at<typename L::Runtime>(rt);
    fill_unexpected<W>(runtime, sizeof(efi_table_header_t), sizeof(typename L::Runtime));
    runtime->get_variable = W(entry(GetVariable));
    runtime->set_variable = W(entry(SetVariable));
    auto* in = w.at<typename L::ConIn>(con_in);
    fill_unexpected<W>(in, 0, sizeof *in);
    in->read_key_stroke = W(entry(ReadKeyStroke));
    // This member is an event, not a function. It has to be the same value as key_event_, by which
    // wait_for_event recognises the keyboard.
    in->wait_for_key = W(key_event);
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

// Each block gets the size of its 64-bit layout for both widths; the 32-bit layouts have narrower
// members and fit inside. The setters at the end write into these blocks and therefore come after
// the allocations.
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
    con_in_ = world_.alloc(sizeof(efi_simple_text_input_t<uint64_t>), 8);
    key_event_ = world_.alloc(8, 8);
    // The key event exists without a CreateEvent call, so it is entered as open here; otherwise
    // wait_for_event would reject it.
    open_events.insert(key_event_);
    config_array_ = world_.alloc(CONFIG_CAPACITY * sizeof(efi_config_table_64_t), 8);
    if (efi64_)
        build_tables<uint64_t>(world_, systab_, boot_services_, runtime_, con_out_, rng_, memattr_, accept_, dxe_,
                               con_in_, key_event_);
    else
        build_tables<uint32_t>(world_, systab_, boot_services_, runtime_, con_out_, rng_, memattr_, accept_, dxe_,
                               con_in_, key_event_);
    set_vendor(u"EDK II");
    // Needed even without options, because this call also stores the system table's address in the
    // loaded image.
    set_load_options({});
    write_config_tables();
}

// Rewrites the whole array from config_ and then the count. After a removal the last old entry
// stays in memory, but the lower count keeps it out of the table. Each change of config_ has to be
// followed by this call.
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

// Takes the descriptors as given, without sorting them. The new key makes any map read earlier
// stale, so ExitBootServices with the old key fails.
void FakeFirmware::set_memory_map(const std::vector<EfiDescriptor>& descriptors) {
    regions_ = descriptors;
    map_key_++;
}

void FakeFirmware::add_descriptor(const EfiDescriptor& d) {
    regions_.push_back(d);
    std::sort(regions_.begin(), regions_.end(), [](auto& a, auto& b) { return a.phys < b.phys; });
    map_key_++;
}

// The new region lies outside the RAM block that backed checks. AllocatePages therefore never
// picks it for an "any" or "max address" request, but a request for an exact address inside it
// succeeds.
uint64_t FakeFirmware::add_memory_above_4g(size_t bytes) {
    const uint64_t at = world_.add_host_memory(bytes, 16 << 20, true);
    // The placement is only asked of the host, so the result is checked; a test that needs high
    // addresses would otherwise pass without exercising them.
    if (at < (1ull << 32)) throw std::runtime_error("the host mapped memory below 4 GiB");
    add_descriptor({EFI_CONVENTIONAL_MEMORY, at, bytes / PAGE});
    return at;
}

// The table header has the same layout at both widths, so no case split is needed here or in
// set_revision.
void FakeFirmware::set_signature(uint64_t signature) {
    world_.at<efi_table_header_t>(systab_)->signature = signature;
}

void FakeFirmware::set_revision(uint32_t revision) { world_.at<efi_table_header_t>(systab_)->revision = revision; }

// The terminating null is placed too, two bytes per unit: "EDK II" takes 14 bytes.
void FakeFirmware::set_vendor(const std::u16string& vendor) {
    vendor_ = world_.place(vendor.c_str(), (vendor.size() + 1) * 2, 8);
    if (efi64_)
        world_.at<efi_system_table_64_t>(systab_)->fw_vendor = vendor_;
    else
        world_.at<efi_system_table_32_t>(systab_)->fw_vendor = uint32_t(vendor_);
}

// Empty options are given as a null pointer with size 0, not as a pointer to an empty block.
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

// The size handed over counts the terminating null: "ab" gives 6 bytes.
void FakeFirmware::set_load_options_text(const std::u16string& text) {
    std::vector<uint8_t> bytes((text.size() + 1) * 2);
    std::memcpy(bytes.data(), text.c_str(), bytes.size());
    set_load_options(bytes);
}

// Makes LocateProtocol find the RNG. An empty vector still offers it, and get_rng then delivers
// zeros.
void FakeFirmware::offer_rng(const std::vector<uint8_t>& bytes) {
    rng_bytes_ = bytes;
    rng_offered_ = true;
}

// The table is reached through the configuration tables, not LocateProtocol. The signature is a
// parameter so that a test can present a table with a different one.
void FakeFirmware::offer_dxe_services(const std::vector<GcdDescriptor>& space, uint64_t signature) {
    gcd_space = space;
    world_.at<efi_table_header_t>(dxe_)->signature = signature;
    add_config_table(EFI_DXE_SERVICES_TABLE_GUID, dxe_);
}

void FakeFirmware::offer_memory_accept(uint64_t status) {
    accept_offered_ = true;
    accept_status_ = status;
}

// Appends without looking for the GUID, unlike install_configuration_table, which replaces. With
// two entries of one GUID, config_table returns the earlier.
void FakeFirmware::add_config_table(const efi_guid_t& guid, uint64_t table) {
    config_.push_back({guid, table});
    write_config_tables();
}

uint64_t FakeFirmware::config_table(const efi_guid_t& guid) const {
    for (auto& [g, t] : config_)
        if (efi_guid_equal(g, guid)) return t;
    return 0;
}

// nth counts calls of this service from 1, and 0 matches each of them. With nth 2 the first
// AllocatePool runs normally, the second returns the status and the third runs again. If several
// scripts match, the one added first wins.
void FakeFirmware::fail(const std::string& service, uint64_t status, int nth) {
    scripts_.push_back({service, status, nth});
}

std::vector<FirmwareCall> FakeFirmware::calls_to(const std::string& service) const {
    std::vector<FirmwareCall> out;
    for (const auto& c : calls)
        if (c.name == service) out.push_back(c);
    return out;
}

// A call counts as "after" once any ExitBootServices has been recorded, even one that failed.
// GetMemoryMap and ExitBootServices are left out because retrying with a fresh map key needs both.
size_t FakeFirmware::calls_after_exit() const {
    size_t n = 0;
    for (const auto& c : calls)
        if (c.after_exit_boot_services && c.name != "GetMemoryMap" && c.name != "ExitBootServices") n++;
    return n;
}

// Joins the recorded strings and turns each UTF-16 unit into one to three bytes of UTF-8: 0xE9
// gives C3 A9.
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
    // Worked out before the new record is added, so the first ExitBootServices does not count as
    // coming after itself.
    bool after = std::any_of(calls.begin(), calls.end(), [](auto& c) { return c.name == "ExitBootServices"; });
    calls.push_back({service_name[service], args, 0, after, slots});
    // An index rather than a reference, because the vector may grow while before_call or run is at
    // work, and growth moves its elements.
    size_t index = calls.size() - 1;
    if (before_call) before_call(calls[index]);
    // The present call is already in the list, so the first call of a service counts as number 1,
    // matching nth in fail.
    int seen = int(count(service_name[service]));
    uint64_t status = 0;
    bool scripted = false;
    for (const auto& s : scripts_)
        if (s.service == service_name[service] && (s.nth == 0 || s.nth == seen)) {
            status = s.status;
            scripted = true;
            break;
        }
    // A scripted call skips the model entirely: nothing is allocated, written or changed, even if
    // the scripted status is success.
    if (!scripted) status = run(service, args);
    // Not reached when Exit throws, so the record of that call keeps the status 0.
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
    // These succeed without changing any state; what was asked can be read from the recorded
    // arguments.
    case SetMemoryAttributes:
    case ClearMemoryAttributes:
    case SetMemorySpaceAttributes: return EFI_SUCCESS;
    case LocateHandle: return locate_handle(a);
    case LocateDevicePath: return locate_device_path(a);
    case CreateEvent: return create_event(a);
    case SetTimer: return open_events.count(a[0]) ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
    case WaitForEvent: return wait_for_event(a);
    case CloseEvent: return open_events.erase(a[0]) ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
    // Returns at once, so a stub's waiting costs a test no time; the requested duration is in the
    // record.
    case Stall: return EFI_SUCCESS;
    case DisconnectController: disconnected.push_back(a[0]); return EFI_SUCCESS;
    case GetVariable: return get_variable(a);
    case SetVariable: return set_variable_service(a);
    case ReadKeyStroke: return read_key_stroke(a);
    // Services without a case above belong to fake devices and are looked up by name. One with no
    // handler installed returns EFI_UNSUPPORTED.
    default: {
        auto it = served_.find(service_name[service]);
        return it == served_.end() ? EFI_UNSUPPORTED : it->second(a);
    }
    }
}

// Tells whether the whole range lies in the RAM block. The size is checked before it is
// subtracted, and no sum is formed, so large values cannot wrap around.
bool FakeFirmware::backed(uint64_t address, uint64_t bytes) const {
    return address >= ram_base_ && bytes <= ram_size_ && address - ram_base_ <= ram_size_ - bytes;
}

// Cuts a range out of one conventional region and gives it the new type. Taking 2 pages at
// 0x104000 from 16 pages at 0x100000 leaves 4 free, 2 typed and 10 free. A range that crosses into
// a second region fails, even if that one is free too.
bool FakeFirmware::carve(uint64_t address, uint64_t count, uint32_t type, bool backed_only) {
    const uint64_t bytes = count * PAGE;
    for (size_t i = 0; i < regions_.size(); i++) {
        // A copy, because the entry is erased below while its values are still needed.
        EfiDescriptor r = regions_[i];
        uint64_t end = r.phys + r.pages * PAGE;
        if (r.type != EFI_CONVENTIONAL_MEMORY || address < r.phys || address + bytes > end) continue;
        if (backed_only && !backed(address, bytes)) return false;
        std::vector<EfiDescriptor> parts;
        if (address > r.phys) parts.push_back({r.type, r.phys, (address - r.phys) / PAGE, r.attribute});
        parts.push_back({type, address, count, r.attribute});
        if (address + bytes < end) parts.push_back({r.type, address + bytes, (end - address - bytes) / PAGE, r.attribute});
        // The parts go back in at the index of the region they replace, lowest first, which keeps
        // the list in address order.
        regions_.erase(regions_.begin() + long(i));
        regions_.insert(regions_.begin() + long(i), parts.begin(), parts.end());
        pages[address] = {address, count, type};
        map_key_++;
        return true;
    }
    return false;
}

// Relies on carve having left an entry with exactly this address and page count. In the example
// there, the freed 2 pages join the 4 before and the 10 after into 16 again.
void FakeFirmware::release(uint64_t address, uint64_t count) {
    for (auto& r : regions_)
        if (r.phys == address && r.pages == count) r.type = EFI_CONVENTIONAL_MEMORY;
    // Neighbours of one kind and attribute grow together again.
    for (size_t i = 1; i < regions_.size();) {
        EfiDescriptor& a = regions_[i - 1];
        const EfiDescriptor& b = regions_[i];
        if (a.type == EFI_CONVENTIONAL_MEMORY && b.type == EFI_CONVENTIONAL_MEMORY && a.attribute == b.attribute &&
            a.phys + a.pages * PAGE == b.phys) {
            // The index stays put after a merge, so the grown region is compared with its next
            // neighbour as well; this is how both sides of a freed range join in one pass.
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
    // The address is 64 bits wide on 32-bit firmware too, so it is read whole and not with
    // get_word.
    const uint64_t request = *reinterpret_cast<const uint64_t*>(memory);
    // Goes into the record that dispatch has just pushed, as a fifth argument. It has to be saved
    // now, since the result overwrites *Memory below.
    calls.back().args.push_back(request);   // what *Memory held on the way in
    const uint64_t bytes = count * PAGE;
    // An exact address may lie outside the RAM block, as long as the map shows it as conventional
    // memory; hence backed_only is false.
    if (kind == EFI_ALLOCATE_ADDRESS) {
        if (request % PAGE) return EFI_INVALID_PARAMETER;
        return carve(request, count, uint32_t(type), false) ? EFI_SUCCESS : EFI_NOT_FOUND;
    }
    // The limit is the highest address the allocation may touch, itself included. 32-bit firmware
    // never returns memory above 4 GiB, whatever was asked.
    uint64_t highest = kind == EFI_ALLOCATE_MAX_ADDRESS ? request : ~0ull;
    if (!efi64_) highest = std::min<uint64_t>(highest, 0xFFFFFFFF);
    // From the top down, as firmware usually does.
    for (size_t i = regions_.size(); i-- > 0;) {
        const EfiDescriptor r = regions_[i];
        if (r.type != EFI_CONVENTIONAL_MEMORY || !backed(r.phys, r.pages * PAGE)) continue;
        uint64_t end = r.phys + r.pages * PAGE;
        // The end is one past the limit, rounded down to a page: 0x1FFFFF gives 0x200000, but
        // 0x1FF800 gives 0x1FF000. The test for ~0 keeps the + 1 from wrapping to zero.
        if (highest != ~0ull && end > highest + 1) end = (highest + 1) & ~(PAGE - 1);
        if (end < r.phys + bytes) continue;
        uint64_t at = end - bytes;
        // The result needs no check: the range was just found to lie within a conventional region
        // that is backed.
        carve(at, count, uint32_t(type), true);
        put_u64(memory, at);
        return EFI_SUCCESS;
    }
    return EFI_OUT_OF_RESOURCES;
}

// Only a whole allocation can be freed. Another address, or a page count that differs from the
// allocated one, gives EFI_NOT_FOUND and changes nothing.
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
    // Written before the size check, so a first call with too small a buffer already learns the
    // descriptor size. Callers must step by this value, which the test chooses and which may
    // exceed the structure.
    if (desc_size) put_word(desc_size, desc_size_);
    if (version) *reinterpret_cast<uint32_t*>(version) = 1;
    // Comes before the null check on the buffer, so the usual query with size 0 and no buffer gets
    // the size it needs: 3 regions of 48 bytes report 144. The key is not written in this case.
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

// Hands out addresses upwards and never reuses them. The start is rounded up to 8: 0x1003 becomes
// 0x1008. The pool is one fixed region of the map, so these calls leave the map key valid.
uint64_t FakeFirmware::allocate_pool(const std::vector<uint64_t>& a) {
    const uint64_t type = a[0], size = a[1], out = a[2];
    uint64_t at = (pool_next_ + 7) & ~7ull;
    // Compared without a sum: a size near 2^64 must not wrap into the pool.
    const uint64_t end = pool_base_ + pool_size_;
    if (out == 0 || at > end || size > end - at) return EFI_OUT_OF_RESOURCES;
    pool_next_ = at + size;
    // Firmware pool is not cleared: stale bytes show up in what relies on it.
    std::memset(reinterpret_cast<void*>(at), 0xA5, size);
    pool[at] = {size, uint32_t(type)};
    put_word(out, at);
    return EFI_SUCCESS;
}

// Drops the record but neither clears nor reuses the bytes. Freeing the same address twice, or one
// that was never allocated, gives EFI_INVALID_PARAMETER.
uint64_t FakeFirmware::free_pool(const std::vector<uint64_t>& a) {
    if (!pool.erase(a[0])) return EFI_INVALID_PARAMETER;
    return EFI_SUCCESS;
}

uint64_t FakeFirmware::install_configuration_table(const std::vector<uint64_t>& a) {
    if (a[0] == 0) return EFI_INVALID_PARAMETER;
    efi_guid_t guid = read_guid(a[0]);
    auto it = std::find_if(config_.begin(), config_.end(), [&](auto& e) { return efi_guid_equal(e.first, guid); });
    // A null table removes the entry, as UEFI defines it. A known GUID is replaced in place, which
    // works at full capacity too; only a new GUID can run out of room.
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

// The loaded image is answered from its own flag and does not appear among the installed
// protocols. For the rest, the earliest installation of the GUID on that handle wins.
uint64_t FakeFirmware::handle_protocol(const std::vector<uint64_t>& a) {
    if (a[2] == 0) return EFI_INVALID_PARAMETER;
    const efi_guid_t guid = read_guid(a[1]);
    if (a[0] == image_handle_ && efi_guid_equal(guid, EFI_LOADED_IMAGE_PROTOCOL_GUID)) {
        if (!loaded_image_offered_) return EFI_UNSUPPORTED;
        put_word(a[2], loaded_image_);
        return EFI_SUCCESS;
    }
    for (const auto& p : installed_)
        if (p.handle == a[0] && efi_guid_equal(p.guid, guid)) {
            put_word(a[2], p.interface);
            return EFI_SUCCESS;
        }
    return EFI_UNSUPPORTED;
}

// The built-in RNG, memory attribute and accept protocols come before an installed one with the
// same GUID. When nothing is found the output pointer is left untouched.
uint64_t FakeFirmware::locate_protocol(const std::vector<uint64_t>& a) {
    if (a[2] == 0) return EFI_INVALID_PARAMETER;
    efi_guid_t guid = read_guid(a[0]);
    uint64_t found = 0;
    if (rng_offered_ && efi_guid_equal(guid, EFI_RNG_PROTOCOL_GUID)) found = rng_;
    if (memattr_offered_ && efi_guid_equal(guid, EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID)) found = memattr_;
    if (accept_offered_ && efi_guid_equal(guid, EFI_MEMORY_ACCEPT_PROTOCOL_GUID)) found = accept_;
    for (size_t i = 0; !found && i < installed_.size(); i++)
        if (efi_guid_equal(installed_[i].guid, guid)) found = installed_[i].interface;
    if (!found) return EFI_NOT_FOUND;
    put_word(a[2], found);
    return EFI_SUCCESS;
}

// Exit must not return to its caller, so the status leaves as an exception that unwinds through
// the stub to the test.
uint64_t FakeFirmware::exit(const std::vector<uint64_t>& a) { throw FirmwareExit{a[1]}; }

uint64_t FakeFirmware::exit_boot_services(const std::vector<uint64_t>& a) {
    // Any allocation or release of pages since the last GetMemoryMap has changed the key, so a
    // caller holding the old one has to read the map again.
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

// Reports no attributes for whatever range is asked and does not reflect earlier
// SetMemoryAttributes calls.
uint64_t FakeFirmware::get_memory_attributes(const std::vector<uint64_t>& a) {
    put_u64(a[3], 0);
    return EFI_SUCCESS;
}

uint64_t FakeFirmware::get_memory_space_descriptor(const std::vector<uint64_t>& a) {
    for (const auto& g : gcd_space) {
        // The base is compared before it is subtracted, so the difference cannot go negative. The
        // end is exclusive: base 0x1000 with length 0x1000 covers 0x1FFF but not 0x2000.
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

// Repeats the offered bytes to fill the request, so results are predictable: 1, 2, 3 with 5 bytes
// asked gives 1, 2, 3, 1, 2. The requested algorithm is not looked at.
uint64_t FakeFirmware::get_rng(const std::vector<uint64_t>& a) {
    auto* out = reinterpret_cast<uint8_t*>(a[3]);
    for (uint64_t i = 0; i < a[2]; i++) out[i] = rng_bytes_.empty() ? 0 : rng_bytes_[i % rng_bytes_.size()];
    return EFI_SUCCESS;
}

// ---- Handles, protocols, variables, events ----

uint64_t FakeFirmware::new_handle() { return world_.alloc(16, 8); }

// Nothing is checked or replaced. The order of installation decides which interface LocateProtocol
// and HandleProtocol return when a GUID occurs more than once.
void FakeFirmware::install_protocol(uint64_t handle, const efi_guid_t& guid, uint64_t interface) {
    installed_.push_back({handle, guid, interface});
}

// The path must include its end node, because path_body reads node after node until it meets one.
uint64_t FakeFirmware::install_device_path(uint64_t handle, const std::vector<uint8_t>& path) {
    uint64_t at = world_.place(path.data(), path.size(), 8);
    install_protocol(handle, EFI_DEVICE_PATH_PROTOCOL_GUID, at);
    return at;
}

void FakeFirmware::set_image_device(uint64_t handle) {
    if (efi64_)
        world_.at<efi_loaded_image_t<uint64_t>>(loaded_image_)->device_handle = handle;
    else
        world_.at<efi_loaded_image_t<uint32_t>>(loaded_image_)->device_handle = uint32_t(handle);
}

// Takes effect only for names without a case in run. A handler for, say, "AllocatePool" would
// never be asked; use fail to change such a service. A second handler for a name replaces the
// first.
void FakeFirmware::serve(const std::string& name, Handler handler) { served_[name] = std::move(handler); }

// Gives the address to put into a device's protocol structure. An unknown name throws, so a
// misspelling does not end up as a bad pointer.
uint64_t FakeFirmware::function(const std::string& name) const {
    for (int s = 0; s < ServiceCount; s++)
        if (name == service_name[s]) return entry(s);
    throw std::logic_error("no firmware function " + name);
}

// Calls the allocator directly and not through dispatch, so memory for the test's own devices
// neither appears among the recorded calls nor is hit by a scripted failure.
uint64_t FakeFirmware::firmware_pool(uint64_t size) {
    // Starts at zero because 32-bit firmware writes only the lower four bytes.
    uint64_t at = 0;
    if (allocate_pool({EFI_BOOT_SERVICES_DATA, size, reinterpret_cast<uint64_t>(&at)}) != EFI_SUCCESS)
        throw std::runtime_error("the fake firmware's pool is exhausted");
    if (!efi64_) at = uint32_t(at);
    return at;
}

// Lists each handle once, in the order of first installation, even if it carries the protocol
// twice.
std::vector<uint64_t> FakeFirmware::handles_with(const efi_guid_t& guid) const {
    std::vector<uint64_t> out;
    for (const auto& p : installed_)
        if (efi_guid_equal(p.guid, guid) && std::find(out.begin(), out.end(), p.handle) == out.end())
            out.push_back(p.handle);
    return out;
}

uint64_t FakeFirmware::locate_handle(const std::vector<uint64_t>& a) {
    const uint64_t kind = a[0], guid = a[1], size = a[3], buffer = a[4];
    if (kind != EFI_LOCATE_BY_PROTOCOL || guid == 0 || size == 0) return EFI_INVALID_PARAMETER;
    const std::vector<uint64_t> handles = handles_with(read_guid(guid));
    // Checked before the size, so a caller asking for the size of an empty list gets EFI_NOT_FOUND
    // rather than 0 bytes.
    if (handles.empty()) return EFI_NOT_FOUND;
    // Handles are as wide as a pointer: three of them need 24 bytes on 64-bit firmware and 12 on
    // 32-bit.
    const uint64_t width = efi64_ ? 8 : 4, bytes = handles.size() * width;
    if (get_word(size) < bytes) {
        put_word(size, bytes);
        return EFI_BUFFER_TOO_SMALL;
    }
    if (buffer == 0) return EFI_INVALID_PARAMETER;
    for (size_t i = 0; i < handles.size(); i++) put_word(buffer + i * width, handles[i]);
    put_word(size, bytes);
    return EFI_SUCCESS;
}

namespace {

// Bytes of the nodes of a device path before its end node.
size_t path_body(const uint8_t* p) {
    size_t at = 0;
    // The bound ends the walk on a path without an end node.
    for (int n = 0; n < 64; n++) {
        uint16_t length;
        std::memcpy(&length, p + at + 2, 2);
        // The node header alone takes 4 bytes, so a smaller length is malformed. Stopping there
        // also avoids standing still on a length of 0.
        if ((p[at] & 0x7F) == EFI_DEV_END_PATH || length < 4) return at;
        at += length;
    }
    return at;
}

}  // namespace

// The handle with the protocol whose device path is the longest node-wise
// prefix of *path; *path moves past that prefix.
uint64_t FakeFirmware::locate_device_path(const std::vector<uint64_t>& a) {
    if (a[0] == 0 || a[1] == 0 || a[2] == 0) return EFI_INVALID_PARAMETER;
    const uint64_t path = get_word(a[1]);
    if (path == 0) return EFI_INVALID_PARAMETER;
    const auto* wanted = reinterpret_cast<const uint8_t*>(path);
    const size_t wanted_body = path_body(wanted);
    uint64_t best = 0;
    size_t best_length = 0;
    for (uint64_t handle : handles_with(read_guid(a[0]))) {
        for (const auto& p : installed_) {
            if (p.handle != handle || !efi_guid_equal(p.guid, EFI_DEVICE_PATH_PROTOCOL_GUID)) continue;
            const auto* own = reinterpret_cast<const uint8_t*>(p.interface);
            const size_t body = path_body(own);
            // Comparing the candidate's whole body keeps the match on node boundaries. The test of
            // best lets a path with no nodes match at first; after that only a longer one replaces
            // it, so a partition wins over its disk and a tie keeps the earlier handle.
            if (body <= wanted_body && std::memcmp(own, wanted, body) == 0 && (!best || body > best_length)) {
                best = handle;
                best_length = body;
            }
        }
    }
    if (!best) return EFI_NOT_FOUND;
    // The caller's pointer now stands at the first node the handle does not cover, such as the
    // file name behind a volume, or at the end node after a full match.
    put_word(a[1], path + best_length);
    put_word(a[2], best);
    return EFI_SUCCESS;
}

// The event is just a unique address entered as open. Its type and notify function are only kept
// in the record and never acted on.
uint64_t FakeFirmware::create_event(const std::vector<uint64_t>& a) {
    if (a[4] == 0) return EFI_INVALID_PARAMETER;
    uint64_t event = world_.alloc(8, 8);
    open_events.insert(event);
    put_word(a[4], event);
    return EFI_SUCCESS;
}

// A queued key signals the console's event, else the first other event
// (a timer) fires.
uint64_t FakeFirmware::wait_for_event(const std::vector<uint64_t>& a) {
    const uint64_t count = a[0], events = a[1], index = a[2];
    if (count == 0 || events == 0 || index == 0) return EFI_INVALID_PARAMETER;
    // All events are checked before any may fire, so a closed one later in the list is noticed
    // even if the first would signal.
    for (uint64_t i = 0; i < count; i++)
        if (!open_events.count(get_word(events + i * (efi64_ ? 8 : 4)))) return EFI_INVALID_PARAMETER;
    for (uint64_t i = 0; i < count; i++) {
        const uint64_t e = get_word(events + i * (efi64_ ? 8 : 4));
        // True for the key event while keys are queued and for any other event while none are.
        // With the list {key, timer} the index is 0 if a key waits and 1 if not. The other event
        // fires without regard to SetTimer, so timeouts pass at once.
        if ((e == key_event_) == !keys_.empty()) {
            put_word(index, i);
            return EFI_SUCCESS;
        }
    }
    return EFI_UNSUPPORTED;   // nothing would ever fire
}

namespace {

std::u16string utf16_at(uint64_t address) {
    std::u16string s;
    for (auto* p = reinterpret_cast<const char16_t*>(address); *p; p++) s += *p;
    return s;
}

// The length is given explicitly because a GUID may contain zero bytes, at which a C string would
// end. set_variable and variable build the same key from the GUID's bytes.
std::string guid_key(uint64_t address) { return std::string(reinterpret_cast<const char*>(address), 16); }

}  // namespace

// The test's own way in: it is not recorded as a call, and empty data makes an empty variable,
// whereas the SetVariable service would delete it.
void FakeFirmware::set_variable(const std::u16string& name, const efi_guid_t& vendor, const std::vector<uint8_t>& data,
                                uint32_t attributes) {
    variables_[{name, std::string(reinterpret_cast<const char*>(vendor.b), 16)}] = {data, attributes};
}

const FakeFirmware::Variable* FakeFirmware::variable(const std::u16string& name, const efi_guid_t& vendor) const {
    auto it = variables_.find({name, std::string(reinterpret_cast<const char*>(vendor.b), 16)});
    return it == variables_.end() ? nullptr : &it->second;
}

uint64_t FakeFirmware::get_variable(const std::vector<uint64_t>& a) {
    const uint64_t name = a[0], vendor = a[1], attributes = a[2], size = a[3], data = a[4];
    if (name == 0 || vendor == 0 || size == 0) return EFI_INVALID_PARAMETER;
    auto it = variables_.find({utf16_at(name), guid_key(vendor)});
    if (it == variables_.end()) return EFI_NOT_FOUND;
    const Variable& v = it->second;
    // A 10-byte variable read with size 4 sets the size to 10 and fails. This precedes the null
    // check on data, so a caller can ask for the size without a buffer. Attributes are written
    // only on success.
    if (get_word(size) < v.data.size()) {
        put_word(size, v.data.size());
        return EFI_BUFFER_TOO_SMALL;
    }
    if (data == 0) return EFI_INVALID_PARAMETER;
    std::memcpy(reinterpret_cast<void*>(data), v.data.data(), v.data.size());
    if (attributes) *reinterpret_cast<uint32_t*>(attributes) = v.attributes;
    put_word(size, v.data.size());
    return EFI_SUCCESS;
}

uint64_t FakeFirmware::set_variable_service(const std::vector<uint64_t>& a) {
    const uint64_t name = a[0], vendor = a[1], attributes = a[2], size = a[3], data = a[4];
    if (name == 0 || vendor == 0) return EFI_INVALID_PARAMETER;
    const auto key = std::make_pair(utf16_at(name), guid_key(vendor));
    // UEFI deletes a variable by setting it with no data or no attributes. Deleting one that does
    // not exist gives EFI_NOT_FOUND.
    if (size == 0 || attributes == 0) return variables_.erase(key) ? EFI_SUCCESS : EFI_NOT_FOUND;
    const auto* bytes = reinterpret_cast<const uint8_t*>(data);
    // Replaces the old data and attributes as a whole; no attribute bit changes how the data is
    // stored.
    variables_[key] = {std::vector<uint8_t>(bytes, bytes + size), uint32_t(attributes)};
    return EFI_SUCCESS;
}

// Links the input protocol into the system table or sets the pointer to null, which imitates a
// machine without a console input.
void FakeFirmware::offer_con_in(bool offered) {
    const uint64_t at = offered ? con_in_ : 0;
    if (efi64_)
        world_.at<efi_system_table_64_t>(systab_)->con_in = at;
    else
        world_.at<efi_system_table_32_t>(systab_)->con_in = uint32_t(at);
}

void FakeFirmware::queue_key(uint16_t scan_code, uint16_t unicode_char) { keys_.push_back({scan_code, unicode_char}); }

// Keys come out in the order they were queued. Once the last one is read, wait_for_event no longer
// signals the key event.
uint64_t FakeFirmware::read_key_stroke(const std::vector<uint64_t>& a) {
    if (keys_.empty()) return EFI_NOT_READY;
    efi_input_key_t key{keys_.front().first, keys_.front().second};
    keys_.pop_front();
    std::memcpy(reinterpret_cast<void*>(a[1]), &key, sizeof key);
    return EFI_SUCCESS;
}

// ---- A stack below 4 GiB ----

void run_below_4g(const std::function<void()>& fn) {
    constexpr size_t STACK = 1 << 20;
    // 32-bit firmware takes four-byte pointers, so locals whose address the code under test hands
    // over must lie low. MAP_32BIT asks for that, and the thread below runs fn on this stack.
    void* stack = mmap(nullptr, STACK, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) throw std::runtime_error("no stack below 4 GiB");
    // Lives on the caller's stack, which is fine because the thread is joined before this function
    // returns.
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
    // The join comes before munmap, as the thread uses the stack until it ends.
    if (rc == 0) pthread_join(thread, nullptr);
    munmap(stack, STACK);
    if (rc != 0) throw std::runtime_error("cannot start a thread below 4 GiB");
    // Comes last, so the stack is already unmapped when fn has failed.
    if (job.error) std::rethrow_exception(job.error);
}

}  // namespace testing_support
