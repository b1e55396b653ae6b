// A UEFI firmware of our own for host tests of the EFI stub: a system table
// with boot services, a text console, a loaded-image record with load
// options, a configurable memory map (descriptor stride 48 as OVMF uses, or
// 40), page and pool allocation, configuration tables, and the protocols
// the stub looks for (RNG, memory attributes, memory acceptance) and the
// DXE services table, all of which a test may leave out.  Every call is
// recorded; any call can be scripted to fail.
//
// 64-bit firmware: the tables hold the addresses of functions in the UEFI
// (ms_abi) convention.  32-bit firmware: the tables lie below 4 GiB and
// hold 32-bit addresses of functions reached through the fake
// efi_call_thunk32 with their eight argument slots; they write only the
// low halves of UINTN and pointer out-parameters and answer 32-bit
// statuses.  Stub code that runs against 32-bit firmware must run on a
// stack below 4 GiB (run_below_4g) in a program linked without PIE.
//
// Memory is host memory at its own address (Backing::host of
// FirmwareWorld): the stub writes to what it allocates.
#pragma once
#include <cstdint>
#include <functional>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <tavik/efi.h>

#include "host/firmware_world.h"

namespace testing_support {

// Thrown by the firmware's Exit: the image handed control back.
struct FirmwareExit {
    uint64_t status;   // as the firmware received it
};

struct FirmwareCall {
    std::string name;
    std::vector<uint64_t> args;   // 64-bit values whole, however they travelled; AllocatePages
                                  // adds the address *Memory held on the way in
    uint64_t status;              // as the firmware answered (64-bit form)
    bool after_exit_boot_services;
    std::vector<uint32_t> slots;  // 32-bit firmware: the argument slots as the thunk passed them
};

struct GcdDescriptor {
    uint64_t base, length, capabilities, attributes;
    uint32_t type;
};

struct PageAllocation {
    uint64_t address, pages;
    uint32_t type;
};

struct PoolBlock {
    uint64_t size;
    uint32_t type;
};

class FakeFirmware {
public:
    // The firmware's map starts as its tables (runtime data), its pool
    // (boot-services data) and ram_size bytes of conventional memory at a
    // 16 MiB boundary.  32-bit firmware's memory lies below 4 GiB, 64-bit
    // firmware's where the host puts it unless below_4g asks for low memory.
    explicit FakeFirmware(bool efi64, uint32_t desc_size = 48, size_t ram_size = 96u << 20, bool below_4g = false);
    ~FakeFirmware();
    FakeFirmware(const FakeFirmware&) = delete;
    FakeFirmware& operator=(const FakeFirmware&) = delete;

    bool efi64() const { return efi64_; }
    uint64_t systab() const { return systab_; }
    uint64_t image_handle() const { return image_handle_; }
    uint64_t loaded_image() const { return loaded_image_; }
    uint64_t memory_attribute_protocol() const { return memattr_; }
    uint64_t dxe_services() const { return dxe_; }
    uint64_t ram_base() const { return ram_base_; }
    uint64_t ram_size() const { return ram_size_; }
    FirmwareWorld& world() { return world_; }

    // ---- Set-up ----
    // Replaces the whole memory map.  Conventional memory outside the
    // world's RAM is never backed: AllocateAddress may hand it out (for tests
    // of the placement) but AllocateMaxAddress only hands out RAM.
    void set_memory_map(const std::vector<EfiDescriptor>& descriptors);
    void add_descriptor(const EfiDescriptor& d);
    // Conventional memory of the given size (a multiple of 16 MiB, at a
    // 16 MiB boundary) where the host maps it above 4 GiB, whatever the
    // firmware's width: memory a 32-bit firmware may describe but never
    // hands out itself (AllocateAddress may).  Its address.
    uint64_t add_memory_above_4g(size_t bytes);
    void set_signature(uint64_t signature);
    void set_revision(uint32_t revision);
    void set_vendor(const std::u16string& vendor);
    void set_load_options(const std::vector<uint8_t>& bytes);
    void set_load_options_text(const std::u16string& text);
    void offer_loaded_image(bool offered) { loaded_image_offered_ = offered; }
    void offer_rng(const std::vector<uint8_t>& bytes);
    void offer_memory_attribute(bool offered) { memattr_offered_ = offered; }
    void offer_dxe_services(const std::vector<GcdDescriptor>& space, uint64_t signature = EFI_DXE_SERVICES_SIGNATURE);
    void offer_memory_accept(uint64_t status);
    void add_config_table(const efi_guid_t& guid, uint64_t table);

    // ---- Handles, protocols and devices ----
    uint64_t new_handle();
    // Installs the interface under guid on the handle.  LocateHandle lists
    // handles in the order their first protocol was installed.
    void install_protocol(uint64_t handle, const efi_guid_t& guid, uint64_t interface);
    // A device path (its nodes, end node included) on the handle; its address.
    uint64_t install_device_path(uint64_t handle, const std::vector<uint8_t>& path);
    // The device the loaded image came from.
    void set_image_device(uint64_t handle);
    // Protocol members served by fakes of our own: handler(args) runs when
    // the member at function(name) is called (names as in calls).
    using Handler = std::function<uint64_t(const std::vector<uint64_t>&)>;
    void serve(const std::string& name, Handler handler);
    uint64_t function(const std::string& name) const;
    // Pool memory the firmware hands out by itself (the information
    // records of QueryMode, a converted device path): freed with FreePool.
    uint64_t firmware_pool(uint64_t size);
    // A firmware word (8 bytes, or 4 on 32-bit firmware) at the address.
    uint64_t word(uint64_t address) const { return get_word(address); }
    void set_word(uint64_t address, uint64_t value) const { put_word(address, value); }
    std::vector<uint64_t> disconnected;   // DisconnectController's handles, in order

    // ---- Variables ----
    struct Variable {
        std::vector<uint8_t> data;
        uint32_t attributes;
    };
    void set_variable(const std::u16string& name, const efi_guid_t& vendor, const std::vector<uint8_t>& data,
                      uint32_t attributes = 7);
    const Variable* variable(const std::u16string& name, const efi_guid_t& vendor) const;

    // ---- Console input and timers ----
    void offer_con_in(bool offered);
    void queue_key(uint16_t scan_code, uint16_t unicode_char);
    std::set<uint64_t> open_events;   // created and not closed

    // The nth call (from 1) of the named service answers status instead of
    // running; nth 0 makes every call fail.
    void fail(const std::string& service, uint64_t status, int nth = 1);
    // Runs before each call is served (after it is recorded): a test may
    // change the world under the stub's feet.
    std::function<void(const FirmwareCall&)> before_call;

    // ---- What happened ----
    std::vector<FirmwareCall> calls;
    std::vector<FirmwareCall> calls_to(const std::string& service) const;
    size_t count(const std::string& service) const { return calls_to(service).size(); }
    // Calls made after the first ExitBootServices other than GetMemoryMap
    // and ExitBootServices.
    size_t calls_after_exit() const;
    // What reached the console, UTF-16 units as UTF-8, and the units of each
    // OutputString call.
    std::string console() const;
    std::vector<std::u16string> console_calls;
    bool boot_services_exited() const { return exited_; }
    uint64_t map_key() const { return map_key_; }
    std::vector<EfiDescriptor> memory_map() const { return regions_; }
    std::map<uint64_t, PageAllocation> pages;   // live page allocations by address
    std::map<uint64_t, PoolBlock> pool;         // live pool blocks by address
    std::vector<std::pair<efi_guid_t, uint64_t>> config_tables() const { return config_; }
    uint64_t config_table(const efi_guid_t& guid) const;
    std::vector<GcdDescriptor> gcd_space;

    // Service bodies, one per firmware function (public for the entry
    // points; tests call the stub instead).
    uint64_t dispatch(int service, const std::vector<uint64_t>& args, const std::vector<uint32_t>& slots = {});

private:
    struct Installed {
        uint64_t handle;
        efi_guid_t guid;
        uint64_t interface;
    };
    uint64_t get_word(uint64_t address) const;
    void put_word(uint64_t address, uint64_t value) const;
    void put_u64(uint64_t address, uint64_t value) const;
    uint64_t run(int service, const std::vector<uint64_t>& args);
    void write_tables();
    void write_config_tables();
    bool carve(uint64_t address, uint64_t pages, uint32_t type, bool backed_only);
    void release(uint64_t address, uint64_t pages);
    bool backed(uint64_t address, uint64_t bytes) const;

    uint64_t allocate_pages(const std::vector<uint64_t>& a);
    uint64_t free_pages(const std::vector<uint64_t>& a);
    uint64_t get_memory_map(const std::vector<uint64_t>& a);
    uint64_t allocate_pool(const std::vector<uint64_t>& a);
    uint64_t free_pool(const std::vector<uint64_t>& a);
    uint64_t install_configuration_table(const std::vector<uint64_t>& a);
    uint64_t handle_protocol(const std::vector<uint64_t>& a);
    uint64_t locate_protocol(const std::vector<uint64_t>& a);
    uint64_t exit(const std::vector<uint64_t>& a);
    uint64_t exit_boot_services(const std::vector<uint64_t>& a);
    uint64_t output_string(const std::vector<uint64_t>& a);
    uint64_t get_memory_attributes(const std::vector<uint64_t>& a);
    uint64_t get_memory_space_descriptor(const std::vector<uint64_t>& a);
    uint64_t get_rng(const std::vector<uint64_t>& a);
    uint64_t locate_handle(const std::vector<uint64_t>& a);
    uint64_t locate_device_path(const std::vector<uint64_t>& a);
    uint64_t create_event(const std::vector<uint64_t>& a);
    uint64_t wait_for_event(const std::vector<uint64_t>& a);
    uint64_t get_variable(const std::vector<uint64_t>& a);
    uint64_t set_variable_service(const std::vector<uint64_t>& a);
    uint64_t read_key_stroke(const std::vector<uint64_t>& a);
    std::vector<uint64_t> handles_with(const efi_guid_t& guid) const;

    bool efi64_;
    uint32_t desc_size_;
    FirmwareWorld world_;
    uint64_t systab_ = 0, boot_services_ = 0, runtime_ = 0, con_out_ = 0, loaded_image_ = 0;
    uint64_t rng_ = 0, memattr_ = 0, accept_ = 0, dxe_ = 0, config_array_ = 0, vendor_ = 0, con_in_ = 0;
    uint64_t key_event_ = 0;
    std::vector<Installed> installed_;
    std::map<std::string, Handler> served_;
    std::map<std::pair<std::u16string, std::string>, Variable> variables_;
    std::deque<std::pair<uint16_t, uint16_t>> keys_;
    uint64_t image_handle_ = 0;
    uint64_t pool_base_ = 0, pool_size_ = 0, pool_next_ = 0;
    uint64_t ram_base_ = 0, ram_size_ = 0;
    uint64_t map_key_ = 1;
    bool exited_ = false;
    bool loaded_image_offered_ = true, memattr_offered_ = false;
    std::vector<uint8_t> rng_bytes_;
    bool rng_offered_ = false, accept_offered_ = false;
    uint64_t accept_status_ = EFI_SUCCESS;
    std::vector<EfiDescriptor> regions_;
    std::vector<std::pair<efi_guid_t, uint64_t>> config_;
    struct Script {
        std::string service;
        uint64_t status;
        int nth;
    };
    std::vector<Script> scripts_;
};

// Runs fn on a thread whose stack lies below 4 GiB, and passes on what it
// throws.
void run_below_4g(const std::function<void()>& fn);

// The text of a UTF-16 string, as UTF-16 units.
std::u16string utf16(const std::string& ascii);

}  // namespace testing_support
