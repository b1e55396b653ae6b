// The one way the EFI stub reaches the firmware.  Every firmware table read
// and every firmware call goes through these templates, which pick the
// firmware's word size at run time: on 64-bit firmware the 64-bit table
// layouts and a direct call in the UEFI (Microsoft x64) convention; on 32-bit
// firmware the 32-bit layouts and efi_call_thunk32, with 64-bit values split
// into two argument slots, the upper halves of out-values cleared before the
// call (the firmware writes 32 bits) and the 32-bit status widened.
//
// A call site names the member once, for both layouts:
//     efi_bs_call(EFI_MEMBER(allocate_pool), efi_arg(EFI_LOADER_DATA), efi_arg(size), efi_out(&buffer));
#pragma once
#include <tavik/efi.h>

#include "extractor/hw.h"

extern "C" {
// 1: 64-bit firmware, called directly; 0: 32-bit firmware.  Initialised data
// (1 in the image); only the mixed-mode entries clear it.
extern u8 efi_firmware_64bit;

// Calls the 32-bit firmware function at `function` with eight 32-bit stack
// arguments; only the low 32 bits of the result are meaningful.
u32 efi_call_thunk32(u32 function, u32 a1, u32 a2, u32 a3, u32 a4, u32 a5, u32 a6, u32 a7, u32 a8);
}

// Every call into 32-bit firmware: through the thunk with the eight slots
// (efi_stub/call32.cpp; a test image links a variant that also checks the
// processor state around each call).
u32 efi_call_firmware32(u32 function, const u32* slots);

// The firmware system table of this boot (its address).
extern u64 efi_systab_ptr;

inline bool efi_is_64bit() { return efi_firmware_64bit != 0; }

// A 32-bit status as a 64-bit one: bit 31, the error bit, moves to bit 63.
constexpr efi_status_t efi_status_widen(u32 status) {
    return (u64(status) & 0x7FFFFFFF) | (u64(status >> 31) << 63);
}

// A status handed to the firmware: on 32-bit firmware the upper half is ORed
// into the lower one, so that the error bit lands on bit 31.
inline u64 efi_status_for_firmware(efi_status_t status) {
    return efi_is_64bit() ? status : u32(status) | u32(status >> 32);
}

// ---- Arguments ----
// A pointer or UINTN: one argument slot.
struct efi_word {
    u64 value;
};
// A 64-bit value (physical address, UINT64 length or mask): two slots on
// 32-bit firmware, low half first.
struct efi_wide {
    u64 value;
};

inline efi_word efi_arg(u64 value) { return {value}; }
template <typename T>
inline efi_word efi_arg(T* pointer) { return {reinterpret_cast<u64>(pointer)}; }
inline efi_wide efi_arg64(u64 value) { return {value}; }

// An out-parameter that the firmware fills through a UINTN or pointer: on
// 32-bit firmware only the low half is written, so the variable starts at 0.
template <typename T>
inline efi_word efi_out(T* variable) {
    if (!efi_is_64bit()) *variable = T{};
    return {reinterpret_cast<u64>(variable)};
}

namespace efi_detail {
template <typename A>
inline constexpr unsigned slot_count = 1;
template <>
inline constexpr unsigned slot_count<efi_wide> = 2;
template <typename A>
using as_u64 = u64;

inline void push(u32* slots, unsigned& n, efi_word a) { slots[n++] = u32(a.value); }
inline void push(u32* slots, unsigned& n, efi_wide a) {
    slots[n++] = u32(a.value);
    slots[n++] = u32(a.value >> 32);
}
}  // namespace efi_detail

// Calls the firmware function at `function` with the arguments.
template <typename... A>
efi_status_t efi_call(u64 function, A... args) {
    static_assert((efi_detail::slot_count<A> + ... + 0u) <= 8, "the thunk carries eight argument slots");
    if (efi_is_64bit()) {
        using fn = efi_status_t(__attribute__((ms_abi)) *)(efi_detail::as_u64<A>...);
        return reinterpret_cast<fn>(function)(args.value...);
    }
    u32 s[8] = {};
    unsigned n = 0;
    (efi_detail::push(s, n, args), ...);
    return efi_status_widen(efi_call_firmware32(u32(function), s));
}

// ---- Tables ----
// Names a member of a firmware table in whichever layout it is read with.
#define EFI_MEMBER(member) [](const auto& table) { return u64(table.member); }

// Reads the firmware table at `table` (an address) in the firmware's
// layout: Table is one of the templates of <tavik/efi.h>, pick a generic
// lambda that takes what it needs from either layout.
template <template <typename> class Table, typename Pick>
auto efi_table_read(u64 table, Pick pick) {
    if (efi_is_64bit()) return pick(*hw::phys<const Table<u64>>(table));
    return pick(*hw::phys<const Table<u32>>(table));
}

template <typename Pick>
u64 efi_systab_read(Pick pick) {
    return efi_table_read<efi_system_table_t>(efi_systab_ptr, pick);
}

// A boot service, a runtime service, or a member of a protocol instance
// (which receives the instance as its first argument).
template <typename Pick, typename... A>
efi_status_t efi_bs_call(Pick pick, A... args) {
    u64 services = efi_systab_read(EFI_MEMBER(boottime));
    return efi_call(efi_table_read<efi_boot_services_t>(services, pick), args...);
}

template <typename Pick, typename... A>
efi_status_t efi_rt_call(Pick pick, A... args) {
    u64 services = efi_systab_read(EFI_MEMBER(runtime));
    return efi_call(efi_table_read<efi_runtime_services_t>(services, pick), args...);
}

template <template <typename> class Protocol, typename Pick, typename... A>
efi_status_t efi_protocol_call(u64 instance, Pick pick, A... args) {
    return efi_call(efi_table_read<Protocol>(instance, pick), efi_arg(instance), args...);
}

// Bytes of one record of a firmware table in the firmware's layout (the
// stride of an array of them).
template <template <typename> class Table>
u64 efi_table_size() {
    return efi_is_64bit() ? sizeof(Table<u64>) : sizeof(Table<u32>);
}
