// The symbols the host offers to modules: its own services, the
// framework's routines, and the exports of the modules loaded so far.
#include <list>
#include <mutex>

#include "host.h"
#include "net_host.h"
#include "tavik/module/host_services.h"
#include "tavik/module/module.h"

// Resolves symbol names by walking a constant table first, then the records of modules registered
// at run time, oldest first. Adding a module copies its export names and addresses into a record,
// and removing it drops the record. A mutex covers the records, while the table never changes and
// is read without it. Entries handed out point into the table or a record, so a module's entry
// lasts until that module is removed.
#define TAVIK_THUNKS(X) \
    X(rax) X(rbx) X(rcx) X(rdx) X(rsi) X(rdi) X(rbp) X(r8) X(r9) X(r10) X(r11) X(r12) X(r13) X(r14) X(r15)

extern "C" {
#define TAVIK_DECLARE_THUNK(reg) void __x86_indirect_thunk_##reg(void);
TAVIK_THUNKS(TAVIK_DECLARE_THUNK)
void __x86_return_thunk(void);
}

namespace modhost {
namespace {

// X(rax) becomes the row for "__x86_indirect_thunk_rax". The comma belongs to the macro because
// the register list puts nothing between its items.
#define TAVIK_THUNK_EXPORT(reg) {"__x86_indirect_thunk_" #reg, reinterpret_cast<const void*>(&__x86_indirect_thunk_##reg), ""},
#define HOST(sym) {#sym, reinterpret_cast<const void*>(&sym), ""}

const export_entry exports[] = {
    TAVIK_THUNKS(TAVIK_THUNK_EXPORT)
    {"__x86_return_thunk", reinterpret_cast<const void*>(&__x86_return_thunk), ""},
    HOST(int_pow),
    HOST(sized_strscpy),
    HOST(_printk),
    HOST(param_ops_int),
    // Network services.
    HOST(alloc_netdev_mqs),
    HOST(ether_setup),
    HOST(free_netdev),
    HOST(register_netdevice),
    HOST(dev_addr_mod),
    HOST(netif_carrier_on),
    HOST(netif_carrier_off),
    HOST(dev_lstats_read),
    HOST(eth_mac_addr),
    HOST(eth_validate_addr),
    HOST(ethtool_op_get_ts_info),
    HOST(__rtnl_link_register),
    HOST(__rtnl_link_unregister),
    HOST(rtnl_link_unregister),
    HOST(rtnl_lock),
    HOST(rtnl_unlock),
    HOST(down_write),
    HOST(up_write),
    HOST(pernet_ops_rwsem),
    HOST(__netdev_alloc_skb),
    HOST(skb_put),
    HOST(eth_type_trans),
    HOST(skb_defer_rx_timestamp),
    HOST(netif_rx),
    HOST(dev_kfree_skb_any_reason),
    HOST(consume_skb),
    HOST(skb_clone_tx_timestamp),
    HOST(skb_tstamp_tx),
    HOST(netif_tx_wake_queue),
    HOST(dev_trans_start),
    {"jiffies", const_cast<const unsigned long*>(&jiffies), ""},
    HOST(__const_udelay),
    HOST(cond_resched),
    HOST(disable_irq),
    HOST(disable_irq_nosync),
    HOST(enable_irq),
    HOST(_raw_spin_lock),
    HOST(_raw_spin_unlock),
    HOST(_raw_spin_lock_irqsave),
    HOST(_raw_spin_unlock_irqrestore),
    HOST(netdev_err),
    HOST(netdev_warn),
    HOST(netdev_notice),
    HOST(__dynamic_netdev_dbg),
    HOST(crc32_le),
    HOST(byte_rev_table),
    HOST(get_random_bytes),
    HOST(request_irq),
    HOST(free_irq),
    HOST(unregister_netdevice),
    // A per-processor variable: its "address" is its place in the area GS
    // points at.
    {"this_cpu_off", reinterpret_cast<const void*>(this_cpu_off_address), ""},
    {"__kunit_do_failed_assertion", reinterpret_cast<const void*>(&__kunit_do_failed_assertion), kunit_module_name},
    {"kunit_binary_assert_format", reinterpret_cast<const void*>(&kunit_binary_assert_format), kunit_module_name},
    {"kunit_mem_assert_format", reinterpret_cast<const void*>(&kunit_mem_assert_format), kunit_module_name},
};

// Modules that are running, with their exports.
struct running_module {
    std::string name;
    // Entries keep raw pointers into these strings. A vector would move them as it grew, and short
    // text stored inside a string object would move too.
    std::list<std::string> names;  // stable storage for the entries' names
    std::vector<export_entry> entries;
};
std::mutex modules_lock;
// List nodes stay put when other modules come and go, so owner pointers and entries handed out
// earlier keep their addresses.
std::list<running_module> running;

}  // namespace

// The first match wins, so a module exporting a name already in the table cannot replace the
// host's symbol.
const export_entry* find_export(std::string_view name)
{
    for (const auto& e : exports)
        if (name == e.name) return &e;
    std::lock_guard g(modules_lock);
    for (const auto& m : running)
        for (const auto& e : m.entries)
            if (name == e.name) return &e;
    return nullptr;
}

bool module_loaded(std::string_view name)
{
    // The framework has no record in the running list, so its name is answered here.
    if (name == kunit_module_name) return true;
    std::lock_guard g(modules_lock);
    for (const auto& m : running)
        if (m.name == name) return true;
    return false;
}

void add_running(const loaded_module& m)
{
    std::lock_guard g(modules_lock);
    auto& r = running.emplace_back();
    // Set before the loop, because each entry takes its owner from this string's buffer.
    r.name = m.name;
    for (const auto& [sym, address] : m.exports) {
        r.names.push_back(sym);
        r.entries.push_back({r.names.back().c_str(), address, r.name.c_str()});
    }
}

// Frees the name strings along with the entries. Matching is by name, so every record with that
// name goes, and an unknown name changes nothing.
void remove_running(const loaded_module& m)
{
    std::lock_guard g(modules_lock);
    running.remove_if([&](const running_module& r) { return r.name == m.name; });
}

}  // namespace modhost
