// A simulated TDX module for host tests: TDCALL raises SIGILL in a user
// process, and the signal handler answers it from the saved registers as
// the TDX module and the VMM behind it would, then steps over the
// instruction, so the real TDCALL wrappers run unchanged.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <vector>

namespace fake_tdx {

struct PortAccess {
    char kind;   // 'i' in, 'o' out
    uint16_t port;
    uint32_t size;
    uint32_t value;
    bool operator==(const PortAccess&) const = default;
};

struct Acceptance {
    uint64_t address;
    unsigned level;   // 0 4 KiB, 1 2 MiB, 2 1 GiB
    bool accepted;
    bool operator==(const Acceptance&) const = default;
};

struct Module {
    // Port reads answer this (default 0xFF for every port); a port in
    // refused_ports gets a non-zero VMM status.
    std::function<uint32_t(uint16_t port, uint32_t size)> port_in;
    std::set<uint16_t> refused_ports;
    // The TDX module itself refuses VM calls (non-zero RAX).
    bool refuse_vmcalls = false;
    // Acceptances the module refuses (level 0 4 KiB, 1 2 MiB, 2 1 GiB);
    // nullptr refuses none.
    std::function<bool(uint64_t address, unsigned level)> refuses;

    // Record.
    std::vector<PortAccess> ports;
    std::vector<Acceptance> acceptances;
    // Accepted memory as disjoint ranges (start -> end); accepting a page
    // twice is refused and counted.
    std::map<uint64_t, uint64_t> accepted;
    unsigned double_acceptances = 0;
    bool is_accepted(uint64_t start, uint64_t end) const;
    // RCX (the exposed-register mask) of the last VM call.
    uint64_t last_vmcall_rcx = 0;
    // A leaf the module does not know: it records the thirteen argument
    // registers (in tdx_module_args order), answers an error and leaves
    // 0xA0 + n in the n-th of the six a TDCALL returns in (RCX, RDX,
    // R8-R11), or for an odd leaf in all thirteen, as a VM call may.
    uint64_t seen_args[13] = {};

    // Routes SIGILL at a TDCALL to this module until uninstall().
    void install();
    void uninstall();
};

}  // namespace fake_tdx
