// A simulated SEV hypervisor for host tests: it answers VMGEXIT as the
// published GHCB standard defines the GHCB MSR protocol and the GHCB page
// exits the boot image uses, over the fake processor's MSRs (hw_fake.h).
// It keeps a record of what the guest asked, and hooks let a test make it
// hostile.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "confidential/ghcb.h"

namespace fake_hv {

struct Termination {
    uint32_t set, code;
    bool through_ghcb;     // a GHCB termination exit, not the MSR request
    uint64_t exit_info_2;  // the GHCB exit's second word
    bool operator==(const Termination&) const = default;
};

// One GHCB page exit as the hypervisor received it.
struct GhcbExit {
    uint64_t exit_code, exit_info_1, exit_info_2;
    uint64_t rax;           // 0 unless marked valid
    bool rax_valid;
    uint16_t protocol_version;
    std::vector<uint8_t> data;   // string I/O out: the elements sent
};

struct PortAccess {
    char kind;     // 'i' in, 'o' out
    uint16_t port;
    uint32_t size; // bytes
    uint32_t value;
    bool operator==(const PortAccess&) const = default;
};

struct Hypervisor {
    // Protocol versions offered (SEV information request).
    uint16_t min_version = 1, max_version = 2;
    // Hypervisor feature bitmap (bit 0 SNP, bit 5 guests below VMPL 0).
    uint64_t features = 1 | 1ull << 5;
    // Answer of port reads; the default answers 0xFFFFFFFF masked to size.
    std::function<uint32_t(uint16_t port, uint32_t size)> port_in;
    uint64_t tsc = 0x123456789A, tsc_aux = 7;

    // Hostile hooks: rewrite the MSR protocol's answer to a request, or the
    // page after the exit is handled.
    std::function<void(uint64_t request, uint64_t* answer)> tamper_msr;
    std::function<void(ghcb* page)> tamper_ghcb;

    // Record.
    std::vector<uint64_t> msr_requests;
    std::vector<GhcbExit> exits;
    std::vector<PortAccess> ports;
    std::optional<Termination> terminated;
    uint64_t registered_gfn = 0;

    // Points the fake processor's VMGEXIT at this hypervisor.
    void install();
    void vmgexit();

private:
    uint64_t msr_protocol(uint64_t request);
    void page_exit(ghcb* g);
};

// The fake CPUID answers (fake_hw::cpuid_answers) of a processor that
// reports SEV with the C-bit at position cbit.
void cpu_with_sev(uint32_t cbit);

}  // namespace fake_hv
