/*
 * Replaces the processor's port I/O, CPUID, FPU, MSR and VMGEXIT operations with ordinary
 * functions over global state, so boot code can run inside a host program. A test puts answers and
 * hooks into fake_hw and runs the code, whose hw calls consult them and leave logs and counters to
 * inspect. That state is shared by the whole process and lasts until reset, which also runs
 * reset_cpu and reset_sev. Reset before the first use too: until then cr0, flags_writable and
 * fpu_present are plain zeros.
 */
#include "host/hw_fake.h"

#include <map>

#include "extractor/hw.h"

namespace fake_hw {

std::vector<PortEvent> port_log;
std::function<uint8_t(uint16_t)> read8;
size_t pause_count;
size_t halt_count;
size_t thunk_calls;
std::vector<std::string> efi_cpu_acts;
uint16_t efi_gdt_limit;
uint64_t efi_gdt_base;
uint64_t trampoline_code, trampoline_root;

namespace {
struct Mapping {
    void* host;
    size_t len;
};
// Keyed by start address. The function-local static is built on first use, so it is ready whatever
// order global objects are constructed in.
std::map<uint64_t, Mapping>& mappings() {
    static std::map<uint64_t, Mapping> m;
    return m;
}
}  // namespace

// Keeps only the pointer, so the buffer must outlive the mapping; a second call with the same
// start replaces the first.
void map_phys(uint64_t phys, void* host, size_t len) { mappings()[phys] = {host, len}; }

void reset() {
    port_log.clear();
    read8 = nullptr;
    pause_count = 0;
    halt_count = 0;
    thunk_calls = 0;
    efi_cpu_acts.clear();
    efi_gdt_limit = 0;
    efi_gdt_base = trampoline_code = trampoline_root = 0;
    mappings().clear();
    reset_cpu();
    reset_sev();
}

std::string bytes_written_to(uint16_t port) {
    std::string s;
    for (const auto& e : port_log)
        if (e.kind == 'w' && e.port == port) s += char(e.value);
    return s;
}

}  // namespace fake_hw

namespace hw {

u8 in8(u16 port) {
    // The hook runs before the read is logged, so it sees only earlier events in port_log.
    u8 v = fake_hw::read8 ? fake_hw::read8(port) : 0xFF;
    fake_hw::port_log.push_back({'r', port, v});
    return v;
}

void out8(u8 value, u16 port) { fake_hw::port_log.push_back({'w', port, value}); }
void out16(u16 value, u16 port) { fake_hw::port_log.push_back({'W', port, value}); }
void pause() { fake_hw::pause_count++; }

void halt_forever() {
    fake_hw::halt_count++;
    throw fake_hw::Halted{};
}

void* phys_ptr(u64 addr) {
    auto& m = fake_hw::mappings();
    // Steps back from the first range above addr to the nearest one starting at or below it. With
    // 0x1000 mapped for 0x100 bytes, 0x1080 gives host + 0x80, while 0x1100 has offset 0x100 and
    // misses. Only that one range is tried, so ranges should not overlap.
    auto it = m.upper_bound(addr);
    if (it != m.begin()) {
        --it;
        if (addr - it->first < it->second.len)
            return static_cast<char*>(it->second.host) + (addr - it->first);
    }
    return reinterpret_cast<void*>(addr);
}

}  // namespace hw

// ---- Processor identification, FPU presence, randomness and timing ----
namespace fake_hw {

std::map<std::pair<uint32_t, uint32_t>, CpuidAnswer> cpuid_answers;
size_t cpuid_count;
uint64_t flags;
uint64_t flags_writable;
uint64_t cr0;
size_t cr0_writes;
bool fpu_present;
size_t fpu_traps;
std::function<bool(uint64_t*)> rdrand;
size_t rdrand_count;
std::function<uint64_t()> rdtsc;
size_t rdtsc_count;

namespace {
uint64_t tsc_counter;
// Neither value is one that fpu_init leaves, so a store without a successful init before it stands
// out.
uint16_t fpu_status = 0xFFFF, fpu_control = 0xFFFF;
bool fpu_traps_now() { return (cr0 & (hw::CR0_EM | hw::CR0_TS)) != 0; }
}  // namespace

void reset_cpu() {
    cpuid_answers.clear();
    cpuid_count = 0;
    flags = 0x2;                 // bit 1 always reads as one
    flags_writable = 0x200000;   // the ID flag
    cr0 = 0x80050033;            // PG, AM, WP, NE, ET, MP, PE
    cr0_writes = 0;
    fpu_present = true;
    fpu_traps = 0;
    rdrand = nullptr;
    rdrand_count = 0;
    rdtsc = nullptr;
    rdtsc_count = 0;
    tsc_counter = 0;
    fpu_status = fpu_control = 0xFFFF;
}

}  // namespace fake_hw

namespace hw {

cpuid_regs cpuid(u32 leaf, u32 subleaf) {
    fake_hw::cpuid_count++;
    // The sub-leaf must match exactly; there is no fallback to sub-leaf 0.
    auto it = fake_hw::cpuid_answers.find({leaf, subleaf});
    if (it == fake_hw::cpuid_answers.end()) return {0, 0, 0, 0};
    return {it->second.eax, it->second.ebx, it->second.ecx, it->second.edx};
}

u64 read_flags() { return fake_hw::flags; }

void write_flags(u64 flags) {
    // With flags 0x2 and the default mask, writing 0x200000 gives 0x200002. With a mask of 0 the
    // ID flag cannot be toggled, which is how a processor without CPUID behaves.
    fake_hw::flags = (fake_hw::flags & ~fake_hw::flags_writable) | (flags & fake_hw::flags_writable);
}

u64 read_cr0() { return fake_hw::cr0; }

void write_cr0(u64 value) {
    fake_hw::cr0 = value;
    fake_hw::cr0_writes++;
}

void fpu_init() {
    if (fake_hw::fpu_traps_now()) {
        fake_hw::fpu_traps++;
        return;
    }
    if (fake_hw::fpu_present) {
        fake_hw::fpu_status = 0;
        fake_hw::fpu_control = 0x037F;
    }
}

void fpu_store_status(u16* status) {
    if (fake_hw::fpu_traps_now()) {
        fake_hw::fpu_traps++;
        return;
    }
    if (fake_hw::fpu_present) *status = fake_hw::fpu_status;
}

void fpu_store_control(u16* control) {
    if (fake_hw::fpu_traps_now()) {
        fake_hw::fpu_traps++;
        return;
    }
    if (fake_hw::fpu_present) *control = fake_hw::fpu_control;
}

bool rdrand64(u64* value) {
    fake_hw::rdrand_count++;
    uint64_t v = 0;
    // The hook fills a local, so a value it leaves behind while failing never reaches the caller.
    bool ok = fake_hw::rdrand ? fake_hw::rdrand(&v) : false;
    *value = ok ? v : 0;
    return ok;
}

u64 rdtsc() {
    fake_hw::rdtsc_count++;
    if (fake_hw::rdtsc) return fake_hw::rdtsc();
    // The first read after a reset returns 1000, the next 2000, so loops that wait for time to
    // pass come to an end.
    fake_hw::tsc_counter += 1000;
    return fake_hw::tsc_counter;
}

}  // namespace hw

// ---- Model-specific registers, extended state, hypervisor exits ----
namespace fake_hw {

std::map<uint32_t, uint64_t> msrs;
std::vector<std::pair<uint32_t, uint64_t>> msr_writes;
uint64_t xcr0;
std::function<void()> on_vmgexit;
size_t vmgexit_count;
std::function<void(const volatile void*)> on_shared_load;
uint64_t halt_stack;
bool svsm_call;
uint64_t svsm_rax, svsm_rcx;
std::function<PvalidateResult(uint64_t, uint64_t, uint64_t)> on_pvalidate;
std::function<uint32_t(uint64_t, uint64_t, uint64_t)> on_rmpadjust;
std::vector<SnpInsnRegs> snp_insn_calls;

void reset_sev() {
    msrs.clear();
    msr_writes.clear();
    xcr0 = 0;
    on_vmgexit = nullptr;
    vmgexit_count = 0;
    on_shared_load = nullptr;
    halt_stack = 0;
    svsm_call = false;
    svsm_rax = svsm_rcx = 0;
    on_pvalidate = nullptr;
    on_rmpadjust = nullptr;
    snp_insn_calls.clear();
}

}  // namespace fake_hw

namespace hw {

u64 rdmsr(u32 msr) {
    auto it = fake_hw::msrs.find(msr);
    return it == fake_hw::msrs.end() ? 0 : it->second;
}

void wrmsr(u32 msr, u64 value) {
    // Stored for later reads as well as logged; values placed directly in msrs do not show up in
    // msr_writes.
    fake_hw::msrs[msr] = value;
    fake_hw::msr_writes.emplace_back(msr, value);
}

u64 xgetbv(u32) { return fake_hw::xcr0; }

void vmgexit() {
    fake_hw::vmgexit_count++;
    if (fake_hw::on_vmgexit) fake_hw::on_vmgexit();
}

u64 shared_load64(const volatile u64* p) {
    // Loaded before the hook runs, so a rewrite by the hook shows only in the next load.
    u64 v = *p;
    if (fake_hw::on_shared_load) fake_hw::on_shared_load(p);
    return v;
}

u64 svsm_vmgexit(u64 rax, u64 rcx) {
    // Raised only around the exit, so the hypervisor can tell an SVSM call from a plain VMGEXIT.
    // svsm_rax carries the call in and the answer out; if nothing answers, the caller gets its own
    // rax back.
    fake_hw::svsm_call = true;
    fake_hw::svsm_rax = rax;
    fake_hw::svsm_rcx = rcx;
    vmgexit();
    fake_hw::svsm_call = false;
    return fake_hw::svsm_rax;
}

void halt_forever_with_stack(u64 sp) {
    fake_hw::halt_stack = sp;
    halt_forever();
}

}  // namespace hw
