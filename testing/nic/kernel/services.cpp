// The host services the NS8390 core and the board driver import, as the
// test kernel provides them: one processor, interrupt lines on the 8259s,
// devices and buffers from fixed pools, log lines on the serial port.
// The Ethernet rules, CRC-32 and bit reversal are the module host's own
// (net_common.h); what rests on threads and the C++ library there is
// written here again for one processor without a library.
#include "services.h"

#include "extractor/format.h"
#include "extractor/text.h"
#include "machine.h"
#include "net_common.h"

namespace {

// Devices: one board, with room to spare.
alignas(64) u8 device_pool[4][4096];
// Only ever goes up, since free_netdev gives nothing back: after four successful allocations
// alloc_netdev_mqs answers null for good.
int devices_made;
net_device* registered[4];

// Buffers: fixed slots, each a record and 2 KiB of data with the shared
// information after it.
constexpr unsigned slots = 64;
constexpr unsigned slot_data = 2048;
constexpr unsigned head_room = 64;
// The skb's end offset is set to slot_data, so the shared information lies exactly where the
// usable data stops. The record and its data share one lifetime, marked by used.
struct slot {
    sk_buff skb;
    alignas(64) u8 data[slot_data + sizeof(skb_shared_info)];
    bool used;
};
slot pool[slots];
// Indexed like pool: the offset from skb->head to the Ethernet header. eth_type_trans moves
// skb->data past the header, so frame_start needs this to find it again.
unsigned mac_offsets[slots];

// Frames passed up, oldest first, until the test takes them.
constexpr unsigned queue_size = 64;
sk_buff* volatile queue[queue_size];
// Both counters run freely and are reduced modulo queue_size only when indexing. Tail minus head
// is the number of frames waiting, even after the counters wrap, because 64 divides their range.
// Equal means empty and a difference of 64 means full, so no entry is wasted. netif_rx alone moves
// the tail, take_received alone the head.
volatile unsigned queue_head, queue_tail;
unsigned long queue_drops;

struct line_state {
    irq_handler_t handler;
    void* dev_id;
    // Number of disable_irq calls not yet matched by enable_irq.
    int depth;
};
line_state lines[16];

slot* slot_of(sk_buff* skb)
{
    for (auto& s : pool)
        if (&s.skb == skb) return &s;
    return nullptr;
}

// Gives a slot back to the pool. A pointer from outside the pool or a slot already free ends the
// run; the last statement relies on exit_qemu not returning, as s may be null there.
void release(sk_buff* skb)
{
    slot* s = slot_of(skb);
    if (!s || !s->used) {
        print("NICTEST: buffer %p freed twice or never allocated\n", static_cast<void*>(skb));
        exit_qemu(false);
    }
    s->used = false;
}

void device_line(const net_device* dev, const char* fmt, va_list ap)
{
    print("%s: ", dev && dev->name[0] ? dev->name : "(unnamed net_device)");
    vprint(fmt, ap);
}

// Stands between set_line_handler and the driver's handler. The table is looked up at each
// interrupt, so one that arrives after free_irq finds a null handler and is ignored.
void call_handler(unsigned line, void*)
{
    if (lines[line].handler) lines[line].handler(int(line), lines[line].dev_id);
}

}  // namespace

net_device* registered_device(int i) { return i < 4 ? registered[i] : nullptr; }

// The entry is read before the head moves, because moving it lets netif_rx reuse the entry from an
// interrupt. The caller then owns the buffer and must free it, or its slot stays used.
sk_buff* take_received()
{
    if (queue_head == queue_tail) return nullptr;
    sk_buff* skb = queue[queue_head % queue_size];
    queue_head = queue_head + 1;
    return skb;
}

unsigned long received_drops() { return queue_drops; }

// The bytes are not cleared: they hold what the slot's last user left. Null when every slot is
// taken or len is over 1984, the slot size less the head room.
sk_buff* new_buffer(net_device* dev, unsigned len)
{
    sk_buff* skb = __netdev_alloc_skb(dev, len, 0);
    if (skb) skb_put(skb, len);
    return skb;
}

unsigned buffers_in_use()
{
    unsigned n = 0;
    for (const auto& s : pool) n += s.used;
    return n;
}

// For a fresh buffer passed through eth_type_trans the header is at offset 64 and skb->data at 78;
// this answers head + 64. A buffer from outside the pool has no recorded offset, so its data
// pointer is used.
const u8* frame_start(sk_buff* skb)
{
    slot* s = slot_of(skb);
    return s ? skb->head + mac_offsets[s - pool] : skb->data;
}

extern "C" {

volatile unsigned long jiffies;
const u8 byte_rev_table[256] = {NET_COMMON_BYTE_REVERSAL};
// Nothing sets parameters here: the record only has to exist.
const kernel_param_ops param_ops_int = {0, nullptr, nullptr, nullptr};

net_device* alloc_netdev_mqs(int sizeof_priv, const char* name, unsigned char name_assign_type,
                             void (*setup)(net_device*), unsigned int txqs, unsigned int rxqs)
{
    // Rounds the private size up to a multiple of netdev_align, which must be a power of two: with
    // an alignment of 32, 100 becomes 128.
    const u64 priv = (u64(sizeof_priv) + netdev_align - 1) & ~u64(netdev_align - 1);
    // One block holds the device, its private area and a single transmit queue, in that order,
    // which is why more than one transmit queue is refused.
    if (devices_made == 4 || txqs != 1 || sizeof(net_device) + priv + sizeof(netdev_queue) > sizeof device_pool[0])
        return nullptr;
    u8* block = device_pool[devices_made++];
    memset(block, 0, sizeof device_pool[0]);
    auto* dev = reinterpret_cast<net_device*>(block);
    dev->_tx = reinterpret_cast<netdev_queue*>(block + sizeof(net_device) + priv);
    dev->_tx->dev = dev;
    dev->num_tx_queues = txqs;
    dev->num_rx_queues = rxqs;
    dev->name_assign_type = name_assign_type;
    // Copied through "%s" so that a pattern such as "eth%d" stays unexpanded until
    // register_netdevice knows the number.
    snprintf(dev->name, ifnamsiz, "%s", name);
    if (setup) setup(dev);
    return dev;
}

void ether_setup(net_device* dev) { net_common::ethernet_defaults(dev); }

void free_netdev(net_device*) {}

// Takes the first free place, and its index becomes the number in the name: "eth%d" in place 0
// turns into "eth0". If ndo_init fails, its error is returned and the place stays free.
int register_netdevice(net_device* dev)
{
    for (int i = 0; i < 4; i++) {
        if (registered[i]) continue;
        if (strchr(dev->name, '%')) {
            // snprintf must not read its format from the buffer it is writing, hence the copy.
            char pattern[ifnamsiz];
            memcpy(pattern, dev->name, ifnamsiz);
            snprintf(dev->name, ifnamsiz, pattern, i);
        }
        if (dev->netdev_ops && dev->netdev_ops->ndo_init) {
            const int err = dev->netdev_ops->ndo_init(dev);
            if (err) return err;
        }
        dev->state |= 1ul << LINK_STATE_PRESENT;
        registered[i] = dev;
        return 0;
    }
    return -err_nomem;
}

void unregister_netdevice(net_device* dev)
{
    for (auto& r : registered)
        if (r == dev) r = nullptr;
}

int dev_addr_mod(net_device* dev, unsigned int offset, const void* addr, size_t len)
{
    // Tested in two steps because offset + len could wrap: offset 4 with the largest size_t would
    // add up to 3 and pass a simple comparison.
    if (offset > max_addr_len || len > max_addr_len - offset) return -err_inval;
    memcpy(dev->dev_addr + offset, addr, len);
    return 0;
}

int eth_mac_addr(net_device* dev, void* p)
{
    const auto* sa = static_cast<const link_sockaddr*>(p);
    if (!is_valid_ether_addr(sa->sa_data)) return -err_addrnotavail;
    memcpy(dev->dev_addr, sa->sa_data, eth_alen);
    return 0;
}

int eth_validate_addr(net_device* dev) { return is_valid_ether_addr(dev->dev_addr) ? 0 : -err_addrnotavail; }

void rtnl_lock(void) {}
void rtnl_unlock(void) {}

sk_buff* __netdev_alloc_skb(net_device* dev, unsigned int length, unsigned int)
{
    if (length + head_room > slot_data) return nullptr;
    for (auto& s : pool) {
        if (s.used) continue;
        s.used = true;
        memset(&s.skb, 0, sizeof s.skb);
        memset(s.data + slot_data, 0, sizeof(skb_shared_info));
        s.skb.dev = dev;
        s.skb.head = s.data;
        s.skb.data = s.data + head_room;
        // tail and end are offsets from head, not pointers, so an empty buffer has its tail at 64,
        // level with data.
        s.skb.tail = head_room;
        s.skb.end = slot_data;
        mac_offsets[&s - pool] = head_room;
        return &s.skb;
    }
    return nullptr;
}

void* skb_put(sk_buff* skb, unsigned int len)
{
    // Widened to 64 bits so that a huge len cannot wrap past the check. In a fresh buffer 1984
    // bytes fit and 1985 end the run.
    if (skb->tail + u64(len) > skb->end) {
        print("NICTEST: skb_put(%u) past the end of the buffer\n", len);
        exit_qemu(false);
    }
    u8* at = skb_tail_pointer(skb);
    skb->tail += len;
    skb->len += len;
    return at;
}

// The header's offset must be recorded before data moves on. Afterwards data and len cover the
// payload alone: a 60-byte frame leaves 46.
u16 eth_type_trans(sk_buff* skb, net_device* dev)
{
    if (slot* s = slot_of(skb)) mac_offsets[s - pool] = unsigned(skb->data - skb->head);
    const u8* h = skb->data;
    skb->dev = dev;
    skb->pkt_type = net_common::packet_kind(h, dev->dev_addr);
    skb->data += eth_hlen;
    skb->len -= eth_hlen;
    skb->protocol = net_common::frame_protocol(h);
    return skb->protocol;
}

// False tells the caller that the buffer was not kept for a timestamp, so it goes on to pass the
// frame up itself.
bool skb_defer_rx_timestamp(sk_buff*) { return false; }

// Called from the interrupt handler: the test loop takes the frame later.
int netif_rx(sk_buff* skb)
{
    // The queue owns the buffer from here on in either case: a full queue frees it at once, so the
    // caller must not touch it again.
    if (queue_tail - queue_head == queue_size) {
        queue_drops++;
        release(skb);
        return 1;
    }
    queue[queue_tail % queue_size] = skb;
    // Moved only after the entry is filled, so that take_received never sees an empty one.
    queue_tail = queue_tail + 1;
    return 0;
}

void dev_kfree_skb_any_reason(sk_buff* skb, int) { release(skb); }
void consume_skb(sk_buff* skb) { release(skb); }
void skb_clone_tx_timestamp(sk_buff*) {}
void skb_tstamp_tx(sk_buff* skb, void*) { skb->tstamp = jiffies; }

void netif_tx_wake_queue(netdev_queue* queue)
{
    // Clears the driver's stop bit and leaves the others alone. As one locked instruction it
    // cannot be split by an interrupt that changes the same word. The parameter hides the receive
    // queue of the same name.
    asm volatile("lock btrq %1, %0" : "+m"(queue->state) : "Ir"(u64(QUEUE_STATE_DRV_XOFF)) : "memory", "cc");
}

unsigned long dev_trans_start(net_device* dev) { return dev->_tx->trans_start; }

// Time is only counted here: a tick per millisecond waited.
void __const_udelay(unsigned long xloops)
{
    static unsigned long us_waited;
    // Rounds up, so any wait above zero counts at least 1 µs. The running sum keeps the
    // remainders: a hundred waits of 10 µs advance jiffies by one.
    const unsigned long us = (xloops + udelay_per_us - 1) / udelay_per_us;
    for (unsigned long i = 0; i < us * 20; i++) asm volatile("pause");
    us_waited += us;
    jiffies = us_waited / 1000;
}

int request_irq(unsigned int irq, irq_handler_t handler, unsigned long, const char*, void* dev_id)
{
    // A line has one handler and is not shared. The entry is filled before the line is unmasked,
    // or a waiting interrupt would find no handler and be lost.
    if (irq >= 16 || lines[irq].handler) return -err_busy;
    lines[irq] = {handler, dev_id, 0};
    set_line_handler(irq, call_handler, nullptr);
    mask_line(irq, false);
    return 0;
}

const void* free_irq(unsigned int irq, void*)
{
    if (irq < 16) {
        // Masked first, so no interrupt meets a half-cleared entry. Clearing also resets the
        // disable depth for the next owner.
        mask_line(irq, true);
        lines[irq] = {};
    }
    return nullptr;
}

// One processor: no handler runs elsewhere to wait for.
void disable_irq(unsigned int irq)
{
    // Only the first of nested calls masks the line, and only the matching last enable_irq unmasks
    // it. The index is not checked: irq must be below 16.
    if (lines[irq].depth++ == 0) mask_line(irq, true);
}

void disable_irq_nosync(unsigned int irq) { disable_irq(irq); }

void enable_irq(unsigned int irq)
{
    // An enable without a disable is ignored, so the depth stays at zero or above.
    if (lines[irq].depth > 0 && --lines[irq].depth == 0) mask_line(irq, false);
}

void _raw_spin_lock(spinlock_t* lock)
{
    // With one processor a held lock can only be a deadlock.
    if (lock->raw) {
        print("NICTEST: spin lock %p taken twice\n", static_cast<void*>(lock));
        exit_qemu(false);
    }
    lock->raw = 1;
}

void _raw_spin_unlock(spinlock_t* lock) { lock->raw = 0; }

unsigned long _raw_spin_lock_irqsave(spinlock_t* lock)
{
    const unsigned long flags = read_flags();
    // Interrupts go off before the lock is taken: a handler wanting the same lock in between would
    // find it held and end the run.
    disable_interrupts();
    _raw_spin_lock(lock);
    return flags;
}

void _raw_spin_unlock_irqrestore(spinlock_t* lock, unsigned long flags)
{
    _raw_spin_unlock(lock);
    // 0x200 is the interrupt flag in the saved flags. A caller that already had interrupts off
    // gets them back off, so sections can nest.
    if (flags & 0x200) enable_interrupts();
}

int _printk(const char* fmt, ...)
{
    // Skips the log level, a \001 byte and one character: "\0013text" prints as "text". Checking
    // fmt[1] keeps the skip from passing the terminator.
    if (fmt[0] == '\001' && fmt[1]) fmt += 2;
    va_list ap;
    va_start(ap, fmt);
    vprint(fmt, ap);
    va_end(ap);
    return 0;
}

void netdev_err(const net_device* dev, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    device_line(dev, fmt, ap);
    va_end(ap);
}

void netdev_warn(const net_device* dev, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    device_line(dev, fmt, ap);
    va_end(ap);
}

void netdev_notice(const net_device* dev, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    device_line(dev, fmt, ap);
    va_end(ap);
}

void __dynamic_netdev_dbg(_ddebug* descriptor, const net_device* dev, const char* fmt, ...)
{
    if (!(descriptor->flags & ddebug_flag_print)) return;
    va_list ap;
    va_start(ap, fmt);
    device_line(dev, fmt, ap);
    va_end(ap);
}

u32 crc32_le(u32 crc, const u8* p, size_t len) { return net_common::crc32_reflected(crc, p, len); }

}  // extern "C"

extern "C" {
// The list is expanded twice, for the declarations and for the table entries, so the two cannot
// drift apart.
#define THUNKS(X) X(rax) X(rbx) X(rcx) X(rdx) X(rsi) X(rdi) X(rbp) X(r8) X(r9) X(r10) X(r11) X(r12) X(r13) X(r14) X(r15)
#define DECLARE_THUNK(reg) void __x86_indirect_thunk_##reg(void);
THUNKS(DECLARE_THUNK)
void __x86_return_thunk(void);
}

// Built at run time: the kernel runs where it was placed, so the addresses
// come from RIP-relative references, never from relocated data.
u64 kernel_services(kernel_symbol_entry* out, u64 room)
{
    u64 n = 0;
    // Entries beyond room are dropped without a sign; a returned count equal to room can mean the
    // table was cut short.
    auto add = [&](const char* name, const void* a) {
        if (n < room) out[n++] = {name, a};
    };
#define SERVICE(sym) add(#sym, reinterpret_cast<const void*>(&sym));
#define THUNK_SERVICE(reg) add("__x86_indirect_thunk_" #reg, reinterpret_cast<const void*>(&__x86_indirect_thunk_##reg));
    THUNKS(THUNK_SERVICE)
    SERVICE(__x86_return_thunk)
    SERVICE(alloc_netdev_mqs)
    SERVICE(ether_setup)
    SERVICE(free_netdev)
    SERVICE(register_netdevice)
    SERVICE(unregister_netdevice)
    SERVICE(dev_addr_mod)
    SERVICE(eth_mac_addr)
    SERVICE(eth_validate_addr)
    SERVICE(rtnl_lock)
    SERVICE(rtnl_unlock)
    SERVICE(__netdev_alloc_skb)
    SERVICE(skb_put)
    SERVICE(eth_type_trans)
    SERVICE(skb_defer_rx_timestamp)
    SERVICE(netif_rx)
    SERVICE(dev_kfree_skb_any_reason)
    SERVICE(consume_skb)
    SERVICE(skb_clone_tx_timestamp)
    SERVICE(skb_tstamp_tx)
    SERVICE(netif_tx_wake_queue)
    SERVICE(dev_trans_start)
    SERVICE(__const_udelay)
    SERVICE(request_irq)
    SERVICE(free_irq)
    SERVICE(disable_irq)
    SERVICE(disable_irq_nosync)
    SERVICE(enable_irq)
    SERVICE(_raw_spin_lock)
    SERVICE(_raw_spin_unlock)
    SERVICE(_raw_spin_lock_irqsave)
    SERVICE(_raw_spin_unlock_irqrestore)
    SERVICE(_printk)
    SERVICE(netdev_err)
    SERVICE(netdev_warn)
    SERVICE(netdev_notice)
    SERVICE(__dynamic_netdev_dbg)
    SERVICE(crc32_le)
    add("byte_rev_table", byte_rev_table);
    // The cast drops volatile only to fit the table's pointer type; importers get the address of
    // the live counter.
    add("jiffies", const_cast<const unsigned long*>(&jiffies));
    add("param_ops_int", &param_ops_int);
    return n;
}
