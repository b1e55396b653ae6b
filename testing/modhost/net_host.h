// The module host's networking side as tests and the host program drive
// it: the record of the calls modules make, failure injection, processors,
// the device and link-kind registries, the host's link creation, socket
// buffers, interrupt lines and the log.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tavik/module/net_services.h"

namespace modhost {

// Every service call a module makes, in order, as "name(arguments)", while
// recording is on.  Off by default.
void record_calls(bool on);
std::vector<std::string> take_calls();
// Appends one entry when recording is on (services use it).
void note_call(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Failure injection: the nth call (1-based, counted from now) of `service`
// fails with `value` (a negative error number; for services that return a
// pointer, NULL; for skb_defer_rx_timestamp, the host takes the buffer).
void inject_failure(std::string_view service, int nth, long value = -err_nomem);
void clear_failures();
// For services: whether this call is the one to fail, and with what.
bool failure_due(const char* service, long* value);

// Each host thread that calls into a module acts as one processor: its GS
// base points at that processor's area.  The thread that loads a module is
// processor 0 unless it chose another.
inline constexpr int max_processors = 32;
// Where `this_cpu_off` lies in a processor's area: the "address" the host
// gives that symbol, reached through GS.
inline constexpr uintptr_t this_cpu_off_address = 8;
void enter_processor(int cpu);
int current_processor();  // -1 when the thread is none
// Address of processor `cpu`'s copy of a per-processor object.
void* per_cpu(const void* ptr, int cpu);

// Log lines modules printed, with their levels (0-7), oldest first.
struct log_line {
    int level;
    std::string text;
};
std::vector<log_line> take_log();
// Whether log lines also go to standard output (on by default).
void echo_log(bool on);
// A module misused a service (unbalanced enable, a freed buffer used, a
// registered device freed): logged at level 3 and counted.
void host_error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
long host_errors();

// Registered devices, in registration order.
std::vector<net_device*> devices();
net_device* find_device(std::string_view name);
bool link_kind_registered(std::string_view kind);

// The host's link interface: create a device of `kind` the way a link
// request does (validate, default creation, registration), with the
// address attribute when `address` is given.  Returns 0 or the negative
// error; `out` gets the device.
int new_link(std::string_view kind, const nlattr* address, net_device** out);
// Deletes a device of a kind, as a link request does.
void delete_link(net_device* dev);

// The device's multicast list, as the host's address lists keep it.
void add_multicast(net_device* dev, const u8 addr[6]);
void clear_multicast(net_device* dev);

// Brings a device up (its open operation under RTNL, then running) and
// down again.
int open_device(net_device* dev);
void close_device(net_device* dev);
// The host's transmit path: hands `skb` to the device's start-transmit
// operation unless queue 0 is stopped (then NETDEV_TX_BUSY and the buffer
// stays the caller's).
netdev_tx_t transmit(net_device* dev, sk_buff* skb);
// The device's counters through whichever statistics operation it has.
rtnl_link_stats64 device_stats(net_device* dev);

// A buffer of `len` bytes filled with `fill` for a device to transmit;
// `sw_stamp` asks for a software transmit time stamp.
sk_buff* make_tx_skb(net_device* dev, unsigned len, u8 fill, bool sw_stamp);

// What the host has counted since start.
struct skb_counts {
    long live;                // buffers allocated and not yet freed
    long consumed;            // freed as consumed
    long dropped;             // freed for another reason
    long stamped;             // software transmit stamps taken
    long unstamped_consumed;  // freed while a requested stamp was missing
    long stale;               // calls on a buffer already freed
};
skb_counts skb_counters();
// Host objects alive now: devices allocated, per-processor blocks.
struct live_counts {
    long devices;
    long percpu_blocks;
};
live_counts live_objects();

// Frames a device passed up through netif_rx, oldest first.
struct received_frame {
    std::vector<u8> bytes;  // from the Ethernet header on
    u16 protocol;           // as eth_type_trans set it (network order)
};
std::vector<received_frame> take_received(net_device* dev);
// Files a frame the host took from a device (netif_rx).
void deliver(net_device* dev, received_frame frame);

// Per-processor blocks: zeroed in every processor's unit; the result is
// processor 0's copy.
void* alloc_percpu(size_t size);
void free_percpu(void* p);
long percpu_live();

// Interrupt lines: the disable depth of a line (masked above 0).
int irq_disable_depth(unsigned irq);

// Device models behind port ranges: a module's IN and OUT on a port in
// [base, base + size) become calls of `handler` (write, offset from base,
// value, width in bytes) on the thread that ran the instruction.
using port_handler = std::function<u32(bool write, u16 offset, u32 value, unsigned width)>;
void map_ports(u16 base, u16 size, port_handler handler);
void unmap_ports(u16 base);
// For the fault handler: emulates the port instruction that faulted.
bool emulate_port_access(void* ucontext);

// Interrupt handlers board drivers request, and delivery of an interrupt
// on a line: the handler runs on the calling thread as interrupt context
// unless the line is disabled, in which case the interrupt stays pending.
// Answers whether a handler ran, and its result in `result`.
bool raise_irq(unsigned line, irqreturn_t* result = nullptr);
bool irq_pending(unsigned line);

// The host's tick counter.
void advance_jiffies(unsigned long ticks);

}  // namespace modhost
