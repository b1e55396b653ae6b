/*
 * Keeps the control registers, exception table register and cache operations as plain variables
 * and logs, so paging code can run without touching the host's own. Loading cr3 translates
 * nothing; only read_through_table can show a different view of memory. This state is cleared by
 * reset_paging, which reset does not call.
 */
#include "host/hw_fake_paging.h"

namespace fake_hw {

uint64_t cr2, cr3, cr4;
std::vector<uint64_t> cr3_writes;
std::vector<uint64_t> cr4_writes;
std::function<uint64_t(uint64_t, const volatile void*)> table_view;
hw::table_pointer idtr;
size_t idt_loads;
std::function<void()> on_load_idt;
size_t mfences;
std::vector<uintptr_t> flushed_lines;

void reset_paging() {
    cr2 = cr3 = cr4 = 0;
    cr3_writes.clear();
    cr4_writes.clear();
    table_view = nullptr;
    idtr = {};
    idt_loads = 0;
    on_load_idt = nullptr;
    mfences = 0;
    flushed_lines.clear();
}

}  // namespace fake_hw

namespace hw {

u64 read_cr2() { return fake_hw::cr2; }
u64 read_cr3() { return fake_hw::cr3; }
void write_cr3(u64 value) {
    fake_hw::cr3 = value;
    fake_hw::cr3_writes.push_back(value);
}
u64 read_cr4() { return fake_hw::cr4; }
void write_cr4(u64 value) {
    fake_hw::cr4 = value;
    fake_hw::cr4_writes.push_back(value);
}
u64 read_through_table(u64 table, const volatile u64* p) {
    // The hook gets the table and address and decides what is seen; without it the table is
    // ignored.
    return fake_hw::table_view ? fake_hw::table_view(table, p) : *p;
}
void load_idt(const table_pointer& ptr) {
    fake_hw::idtr = ptr;
    fake_hw::idt_loads++;
    if (fake_hw::on_load_idt) fake_hw::on_load_idt();
}
void mfence() { fake_hw::mfences++; }
void clflush(const void* line) { fake_hw::flushed_lines.push_back(reinterpret_cast<uintptr_t>(line)); }

}  // namespace hw
