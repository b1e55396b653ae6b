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
#include "host/hw_fake.h"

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

// A 4 KiB page in the reverse map: shared, assigned to the guest but not
// validated, or validated (private).
enum class PageState { Shared, Private, Validated };

// The SVSM's answers to a failed validation.
constexpr uint64_t SVSM_ERR_PVALIDATE_FAIL_INPUT = 0x80001000;

struct Hypervisor {
    // Protocol versions offered (SEV information request).
    uint16_t min_version = 1, max_version = 2;
    // Hypervisor feature bitmap (bit 0 SNP, bit 5 guests below VMPL 0).
    uint64_t features = 1 | 1ull << 5;
    // Answer of port reads; the default answers 0xFFFFFFFF masked to size.
    std::function<uint32_t(uint16_t port, uint32_t size)> port_in;
    uint64_t tsc = 0x123456789A, tsc_aux = 7;

    // The reverse map: pages not listed are in default_state (the guest's
    // own memory starts validated).
    std::map<uint64_t, PageState> rmp;
    PageState default_state = PageState::Validated;
    PageState state(uint64_t page) const;
    // The guest's VMPL: below 0 PVALIDATE and RMPADJUST are refused, and
    // only the SVSM validates.
    unsigned guest_vmpl = 0;
    // An SVSM answers calls that reach it; scripted answers are given (and
    // nothing done) before it does the work; it may leave call_pending set.
    std::vector<uint64_t> svsm_script;
    bool svsm_leaves_pending = false;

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
    std::vector<std::pair<uint64_t, uint64_t>> page_state_changes;   // (page, operation)
    std::vector<std::pair<uint64_t, bool>> validations;              // (page, validate), done by the guest
    std::vector<uint64_t> svsm_calls;                                // RCX of each call reaching the SVSM
    std::vector<std::pair<uint64_t, bool>> svsm_validations;         // (page, validate), done by the SVSM
    unsigned double_validations = 0;   // validations of a validated page

    // Points the fake processor's VMGEXIT at this hypervisor.
    void install();
    void vmgexit();

private:
    uint64_t msr_protocol(uint64_t request);
    void page_exit(ghcb* g);
    // PVALIDATE semantics on the reverse map: the return code and whether
    // nothing changed.
    fake_hw::PvalidateResult validate(uint64_t page, bool validate);
    void svsm();
};

// The fake CPUID answers (fake_hw::cpuid_answers) of a processor that
// reports SEV with the C-bit at position cbit.
void cpu_with_sev(uint32_t cbit);

}  // namespace fake_hv
