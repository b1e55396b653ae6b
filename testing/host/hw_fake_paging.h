// Host side of bootimage/extractor/hw_paging.h.
#pragma once
#include <cstdint>
#include <functional>
#include <vector>

#include "extractor/hw_paging.h"

namespace fake_hw {

extern uint64_t cr2, cr3, cr4;
extern std::vector<uint64_t> cr3_writes;
extern std::vector<uint64_t> cr4_writes;
// What a read through another top-level table sees (default: the memory as
// it is).
extern std::function<uint64_t(uint64_t table, const volatile void* p)> table_view;
extern hw::table_pointer idtr;
extern size_t idt_loads;
// Called on every load of the exception table register, after it is stored.
extern std::function<void()> on_load_idt;
extern size_t mfences;
extern std::vector<uintptr_t> flushed_lines;

void reset_paging();

}  // namespace fake_hw
