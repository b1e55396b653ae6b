// Processors, per-processor memory, interrupt state, spin locks, interrupt
// lines and time, as the host presents them to modules.  Each thread that
// calls into a module is one processor: its GS base points at the
// processor's area, whose `this_cpu_off` is the distance from processor 0's
// copy of a per-processor object to this processor's copy.
#include <asm/prctl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "host.h"
#include "net_host.h"

namespace modhost {

struct processor_area {
    processor_area* self;
    unsigned long this_cpu_off;  // at the address the modules' symbol names
    int number;
};
static_assert(offsetof(processor_area, this_cpu_off) == this_cpu_off_address);

namespace {

processor_area areas[max_processors];
thread_local int this_processor = -1;
thread_local bool irqs_off = false;  // the processor's interrupt flag, cleared

// Per-processor memory: one unit per processor, the same layout in each.
constexpr size_t unit_size = 64 << 10;
std::mutex percpu_lock;
u8* percpu_base = nullptr;
std::map<size_t, size_t> percpu_blocks;  // offset in a unit -> size

struct irq_line {
    int depth = 0;
    std::mutex running;  // held while the line's handler runs
    irq_handler_t handler = nullptr;
    void* dev_id = nullptr;
    bool pending = false;
};
std::mutex lines_lock;
std::map<unsigned, irq_line> lines;

irq_line& line(unsigned irq)
{
    std::lock_guard g(lines_lock);
    return lines[irq];
}

}  // namespace

void enter_processor(int cpu)
{
    if (cpu < 0 || cpu >= max_processors) {
        std::fprintf(stderr, "modhost: no processor %d\n", cpu);
        std::abort();
    }
    processor_area& a = areas[cpu];
    a.self = &a;
    a.this_cpu_off = unit_size * size_t(cpu);
    a.number = cpu;
    if (syscall(SYS_arch_prctl, ARCH_SET_GS, &a) != 0) {
        std::perror("modhost: arch_prctl(ARCH_SET_GS)");
        std::abort();
    }
    this_processor = cpu;
}

int current_processor() { return this_processor; }

void* per_cpu(const void* ptr, int cpu)
{
    return const_cast<u8*>(static_cast<const u8*>(ptr)) + unit_size * size_t(cpu);
}

// A zeroed block in every processor's unit; returns processor 0's copy.
void* alloc_percpu(size_t size)
{
    std::lock_guard g(percpu_lock);
    if (!percpu_base) {
        void* p = mmap(nullptr, unit_size * max_processors, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return nullptr;
        percpu_base = static_cast<u8*>(p);
    }
    size = (size + 63) & ~size_t(63);
    size_t at = 0;
    for (const auto& [off, sz] : percpu_blocks) {
        if (off - at >= size) break;
        at = off + sz;
    }
    if (at + size > unit_size) return nullptr;
    percpu_blocks[at] = size;
    for (int c = 0; c < max_processors; ++c) std::memset(percpu_base + unit_size * c + at, 0, size);
    return percpu_base + at;
}

void free_percpu(void* p)
{
    if (!p) return;
    std::lock_guard g(percpu_lock);
    percpu_blocks.erase(size_t(static_cast<u8*>(p) - percpu_base));
}

long percpu_live()
{
    std::lock_guard g(percpu_lock);
    return long(percpu_blocks.size());
}

int irq_disable_depth(unsigned irq) { return line(irq).depth; }

bool irq_pending(unsigned irq) { return line(irq).pending; }

bool raise_irq(unsigned irq, irqreturn_t* result)
{
    irq_line& l = line(irq);
    if (!l.handler) return false;
    if (l.depth > 0) {
        l.pending = true;
        return false;
    }
    std::lock_guard g(l.running);
    l.pending = false;
    const bool was_off = irqs_off;
    irqs_off = true;
    const irqreturn_t r = l.handler(int(irq), l.dev_id);
    irqs_off = was_off;
    if (result) *result = r;
    return true;
}

void advance_jiffies(unsigned long ticks) { jiffies = jiffies + ticks; }

}  // namespace modhost

using modhost::line;

extern "C" {

volatile unsigned long jiffies = 100000;

void __const_udelay(unsigned long xloops)
{
    // Time in the host is the tick counter; a busy wait only shows in the
    // record, in microseconds.
    modhost::note_call("__const_udelay(%lu us)", (xloops + udelay_per_us - 1) / udelay_per_us);
}

void cond_resched(void)
{
    modhost::note_call("cond_resched()");
    sched_yield();
}

int request_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char* name, void* dev_id)
{
    modhost::note_call("request_irq(%u, %s, 0x%lx)", irq, name ? name : "(null)", flags);
    long v;
    if (modhost::failure_due("request_irq", &v)) return int(v);
    auto& l = line(irq);
    if (l.handler) return -err_busy;
    l.handler = handler;
    l.dev_id = dev_id;
    return 0;
}

const void* free_irq(unsigned int irq, void* dev_id)
{
    modhost::note_call("free_irq(%u)", irq);
    auto& l = line(irq);
    if (!l.handler || l.dev_id != dev_id) {
        modhost::host_error("free_irq(%u): no handler of this device", irq);
        return nullptr;
    }
    std::lock_guard g(l.running);
    l.handler = nullptr;
    l.dev_id = nullptr;
    l.pending = false;
    return nullptr;
}

void disable_irq(unsigned int irq)
{
    modhost::note_call("disable_irq(%u)", irq);
    auto& l = line(irq);
    ++l.depth;
    // Waits for a handler that runs on another processor.
    std::lock_guard g(l.running);
}

void disable_irq_nosync(unsigned int irq)
{
    modhost::note_call("disable_irq_nosync(%u)", irq);
    ++line(irq).depth;
}

void enable_irq(unsigned int irq)
{
    modhost::note_call("enable_irq(%u)", irq);
    auto& l = line(irq);
    if (l.depth == 0) {
        modhost::host_error("enable_irq(%u): unbalanced enable", irq);
        return;
    }
    --l.depth;
}

void _raw_spin_lock(spinlock_t* lock)
{
    modhost::note_call("spin_lock(%p)", static_cast<void*>(lock));
    auto* word = reinterpret_cast<std::atomic<u32>*>(&lock->raw);
    for (unsigned spins = 0; word->exchange(1, std::memory_order_acquire); ++spins)
        if (spins > 1000) sched_yield();
}

void _raw_spin_unlock(spinlock_t* lock)
{
    modhost::note_call("spin_unlock(%p)", static_cast<void*>(lock));
    reinterpret_cast<std::atomic<u32>*>(&lock->raw)->store(0, std::memory_order_release);
}

unsigned long _raw_spin_lock_irqsave(spinlock_t* lock)
{
    const unsigned long flags = modhost::irqs_off ? 0 : 0x200;  // the interrupt flag as it was
    modhost::irqs_off = true;
    _raw_spin_lock(lock);
    return flags;
}

void _raw_spin_unlock_irqrestore(spinlock_t* lock, unsigned long flags)
{
    _raw_spin_unlock(lock);
    modhost::irqs_off = !(flags & 0x200);
}

}  // extern "C"
