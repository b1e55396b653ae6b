/*
 * Plays the hypervisor, and the SVSM behind it, for guest code running in a host program. After
 * install, each VMGEXIT reads the GHCB MSR: a request code there goes to msr_protocol, and a bare
 * address goes to page_exit. SVSM calls arrive by either path and share validate with the guest's
 * own PVALIDATE, so the reverse map stays consistent across all routes. Requests are recorded as
 * they are handled, and the tamper hooks run afterwards, so the records show what the guest really
 * sent.
 */
#include "host/sev_hypervisor.h"

#include <cstring>

#include "host/hw_fake.h"
#include "host/snp_traps.h"

namespace fake_hv {

namespace {

// One bit per field, 64 to a word: field 70 is bit 6 of word 1.
bool valid(const ghcb* g, ghcb_field f) { return (g->save.valid_bitmap[f / 64] >> (f % 64)) & 1; }

void set(ghcb* g, u64* field, ghcb_field f, uint64_t v) {
    *field = v;
    ghcb_mark_valid(g, f);
}

// The processor's answer; leaves listed for sub-leaf 0 only ignore ECX.
fake_hw::CpuidAnswer cpuid_of(uint32_t leaf, uint32_t subleaf) {
    auto it = fake_hw::cpuid_answers.find({leaf, subleaf});
    if (it == fake_hw::cpuid_answers.end()) it = fake_hw::cpuid_answers.find({leaf, 0});
    return it == fake_hw::cpuid_answers.end() ? fake_hw::CpuidAnswer{0, 0, 0, 0} : it->second;
}

constexpr uint32_t PVALIDATE_FAIL_INPUT = 1, PVALIDATE_FAIL_PERMISSION = 6;

// Sizes are 1, 2 or 4 bytes, giving 0xFF, 0xFFFF and 0xFFFFFFFF.
uint64_t mask_of(uint32_t size) { return size == 4 ? 0xFFFFFFFFull : (1ull << (8 * size)) - 1; }

}  // namespace

// The hooks capture this object's address, so it must stay alive and in place until they are
// replaced or fake_hw::reset clears them.
void Hypervisor::install() {
    fake_hw::on_vmgexit = [this] { vmgexit(); };
    fake_hw::trap_snp_instructions();
    fake_hw::on_pvalidate = [this](uint64_t rax, uint64_t rcx, uint64_t rdx) {
        if (guest_vmpl) return fake_hw::PvalidateResult{PVALIDATE_FAIL_PERMISSION, false};
        // The reverse map holds 4 KiB pages only (ECX 0); EDX is 1 to
        // validate, 0 to rescind.
        uint32_t size = static_cast<uint32_t>(rcx), v = static_cast<uint32_t>(rdx);
        if (size != 0 || v > 1) return fake_hw::PvalidateResult{PVALIDATE_FAIL_INPUT, false};
        // Recorded before the outcome is known, so validations also lists attempts that validate
        // refuses.
        validations.emplace_back(rax & ~0xFFFull, v);
        return validate(rax & ~0xFFFull, v);
    };
    fake_hw::on_rmpadjust = [this](uint64_t rax, uint64_t rcx, uint64_t rdx) -> uint32_t {
        if (guest_vmpl) return PVALIDATE_FAIL_PERMISSION;
        // A 4 KiB page (ECX 0) of the guest's validated memory, and a target
        // VMPL (EDX bits 0-7) other than the guest's own 0.
        if (static_cast<uint32_t>(rcx) != 0 || (rdx & 0xFF) == 0 || state(rax) != PageState::Validated)
            return PVALIDATE_FAIL_INPUT;
        // Only the checks are modelled; the permissions asked for are not stored.
        return 0;
    };
}

PageState Hypervisor::state(uint64_t page) const {
    // Any address within a page finds its entry: 0x5123 looks up 0x5000.
    auto it = rmp.find(page & ~0xFFFull);
    return it == rmp.end() ? default_state : it->second;
}

fake_hw::PvalidateResult Hypervisor::validate(uint64_t page, bool v) {
    PageState st = state(page);
    if (st == PageState::Shared) return {PVALIDATE_FAIL_INPUT, false};
    // The page is already in the state asked for. This still returns code 0, and only the
    // unchanged flag tells the caller; validating twice is counted, since it can hide a page
    // swapped underneath the guest.
    if ((st == PageState::Validated) == v) {
        if (v) double_validations++;
        return {0, true};
    }
    rmp[page] = v ? PageState::Validated : PageState::Private;
    return {0, false};
}

// The SVSM's core PVALIDATE call: entries from cur_index on, at VMPL 0.
void Hypervisor::svsm() {
    svsm_calls.push_back(fake_hw::svsm_rcx);
    // RCX points 8 bytes into the area: the pending byte is at offset 0, the entry count at 8, the
    // index at 10 and the 8-byte entries from 16.
    auto* ca = reinterpret_cast<uint8_t*>(fake_hw::svsm_rcx - 8);
    if (!svsm_leaves_pending) ca[0] = 0;
    // Each call uses up one scripted answer, oldest first, and leaves the reverse map alone.
    if (!svsm_script.empty()) {
        fake_hw::svsm_rax = svsm_script.front();
        svsm_script.erase(svsm_script.begin());
        return;
    }
    if (fake_hw::svsm_rax != 1) {
        fake_hw::svsm_rax = 0x80000002;   // unknown call
        return;
    }
    uint16_t n, index;
    std::memcpy(&n, ca + 8, 2);
    std::memcpy(&index, ca + 10, 2);
    for (; index < n; index++) {
        uint64_t entry;
        std::memcpy(&entry, ca + 16 + 8 * index, 8);
        // The low bits of an entry are flags: 4 asks to validate, and 8 accepts a page that is
        // already in that state. Entry 0x5004 on a validated page 0x5000 fails, while 0x500C
        // passes. Entries handled before a failure keep their effect.
        uint64_t page = entry & ~0xFFFull;
        bool v = entry & 4;
        svsm_validations.emplace_back(page, v);
        fake_hw::PvalidateResult r = validate(page, v);
        if (r.rc || (r.unchanged && !(entry & 8))) {
            fake_hw::svsm_rax = SVSM_ERR_PVALIDATE_FAIL_INPUT;
            return;
        }
    }
    fake_hw::svsm_rax = 0;
}

void Hypervisor::vmgexit() {
    uint64_t v = fake_hw::msrs[MSR_SEV_ES_GHCB];
    // No GHCB page lies at 0: an exit with 0 in the MSR is an unknown
    // request (as after a termination request, below).
    if ((v & GHCB_MSR_INFO_MASK) || v == 0) {
        msr_requests.push_back(v);
        uint64_t answer = msr_protocol(v);
        // Runs before the answer is stored, so the guest sees only the altered value.
        if (tamper_msr) tamper_msr(v, &answer);
        fake_hw::msrs[MSR_SEV_ES_GHCB] = answer;
        return;
    }
    // The MSR value is used directly as a host pointer, without going through map_phys ranges.
    ghcb* g = reinterpret_cast<ghcb*>(v);
    page_exit(g);
    if (tamper_ghcb) tamper_ghcb(g);
}

uint64_t Hypervisor::msr_protocol(uint64_t request) {
    switch (request & GHCB_MSR_INFO_MASK) {
    case GHCB_MSR_SEV_INFO_REQ:
        // With the default versions this is 0x0002000133000000 plus the response code: maximum 2,
        // minimum 1, and 51 as 0x33.
        return uint64_t(max_version) << 48 | uint64_t(min_version) << 32 | 51ull << 24 | GHCB_MSR_SEV_INFO_RESP;
    case GHCB_MSR_CPUID_REQ: {
        // The leaf is in the high half and the register number in bits 30-31. The request has no
        // room for a sub-leaf, so 0 is used.
        uint32_t fn = static_cast<uint32_t>(request >> 32), reg = (request >> 30) & 3;
        fake_hw::CpuidAnswer a = cpuid_of(fn, 0);
        uint32_t value = reg == 0 ? a.eax : reg == 1 ? a.ebx : reg == 2 ? a.ecx : a.edx;
        return uint64_t(value) << 32 | uint64_t(reg) << 30 | GHCB_MSR_CPUID_RESP;
    }
    case GHCB_MSR_REG_GPA_REQ:
        registered_gfn = request >> 12;
        return (request & ~GHCB_MSR_INFO_MASK) | GHCB_MSR_REG_GPA_RESP;
    case GHCB_MSR_PSC_REQ: {
        // The operation sits in bits 52-55, above the page address: 0x0020000000005000 plus the
        // request code makes page 0x5000 shared (operation 2). Unknown operations are recorded
        // too, then answered with an error in the high half.
        uint64_t page = request & 0xFFFFFFFFFF000ull, op = (request >> 52) & 0xF;
        page_state_changes.emplace_back(page, op);
        // Making a private page private again changes nothing.
        if (op == 1 && state(page) == PageState::Shared) rmp[page] = PageState::Private;
        else if (op == 2) rmp[page] = PageState::Shared;
        else if (op != 1) return 1ull << 32 | GHCB_MSR_PSC_RESP;
        return GHCB_MSR_PSC_RESP;
    }
    case GHCB_MSR_VMPL_REQ:
        // Only the bare request code, which names VMPL 0, is accepted.
        if (request != GHCB_MSR_VMPL_REQ) return 1ull << 32 | GHCB_MSR_VMPL_RESP;
        if (fake_hw::svsm_call) svsm();
        return GHCB_MSR_VMPL_RESP;
    case GHCB_MSR_HV_FT_REQ:
        return features << 12 | GHCB_MSR_HV_FT_RESP;
    case GHCB_MSR_TERM_REQ:
        // The set is in bits 12-15 and the code in bits 16-23, so 0x21000 plus the request code
        // means set 1, code 2.
        terminated = Termination{static_cast<uint32_t>((request >> 12) & 0xF), static_cast<uint32_t>((request >> 16) & 0xFF),
                                 false, 0};
        // Nothing answers a termination request.  Should the guest run
        // again, the MSR holds what the hypervisor left there, not the
        // request: a guest that asks again must write the request again.
        return 0;
    default:
        return 0;   // unknown request: an answer code no request expects
    }
}

void Hypervisor::page_exit(ghcb* g) {
    GhcbExit e{};
    e.exit_code = g->save.sw_exit_code;
    e.exit_info_1 = g->save.sw_exit_info_1;
    e.exit_info_2 = g->save.sw_exit_info_2;
    e.rax_valid = valid(g, GHCB_RAX);
    e.rax = e.rax_valid ? g->save.rax : 0;
    e.protocol_version = g->protocol_version;
    uint64_t result = 0;   // sw_exit_info_1 of the answer

    // The answer carries only what the hypervisor fills in.
    uint64_t in_bitmap[2] = {g->save.valid_bitmap[0], g->save.valid_bitmap[1]};
    // Only the valid bits are cleared. The guest's register values stay in the page, and the cases
    // below still read them, checking was_valid where a field is required.
    g->save.valid_bitmap[0] = g->save.valid_bitmap[1] = 0;
    auto was_valid = [&](ghcb_field f) { return (in_bitmap[f / 64] >> (f % 64)) & 1; };

    switch (e.exit_code) {
    case SVM_EXIT_CPUID: {
        if (!was_valid(GHCB_RAX) || !was_valid(GHCB_RCX) || !was_valid(GHCB_XCR0)) {
            result = 2;
            break;
        }
        // Looked up before the answers go in, because they overwrite the RAX and RCX that select
        // the leaf.
        fake_hw::CpuidAnswer a = cpuid_of(static_cast<uint32_t>(g->save.rax), static_cast<uint32_t>(g->save.rcx));
        set(g, &g->save.rax, GHCB_RAX, a.eax);
        set(g, &g->save.rbx, GHCB_RBX, a.ebx);
        set(g, &g->save.rcx, GHCB_RCX, a.ecx);
        set(g, &g->save.rdx, GHCB_RDX, a.edx);
        break;
    }
    // The counter is split across two registers: the default 0x123456789A gives RAX 0x3456789A and
    // RDX 0x12.
    case SVM_EXIT_RDTSC:
    case SVM_EXIT_RDTSCP:
        set(g, &g->save.rax, GHCB_RAX, tsc & 0xFFFFFFFF);
        set(g, &g->save.rdx, GHCB_RDX, tsc >> 32);
        if (e.exit_code == SVM_EXIT_RDTSCP) set(g, &g->save.rcx, GHCB_RCX, tsc_aux);
        break;
    case SVM_EXIT_IOIO: {
        uint64_t info = e.exit_info_1;
        // An info word of 0x03F80010 is a one-byte write to port 0x3F8: bit 4 gives the size and
        // bit 0 is clear. With neither size bit set the access is 4 bytes.
        uint16_t port = static_cast<uint16_t>(info >> 16);
        uint32_t size = info & (1 << 4) ? 1 : info & (1 << 5) ? 2 : 4;
        bool in = info & 1;
        auto read_port = [&] {
            uint32_t v = port_in ? port_in(port, size) : 0xFFFFFFFF;
            v &= static_cast<uint32_t>(mask_of(size));
            ports.push_back({'i', port, size, v});
            return v;
        };
        if (info & (1 << 2)) {
            // String I/O: the elements lie in the shared buffer named by
            // sw_scratch, e.exit_info_2 of them.
            uint64_t count = e.exit_info_2;
            uint8_t* buf = reinterpret_cast<uint8_t*>(g->save.sw_scratch);
            // Checked before the loop, so a refused string exit touches no port and no memory.
            if (!was_valid(GHCB_SW_SCRATCH) || buf != g->shared_buffer || count * size > GHCB_SHARED_BUFFER_SIZE) {
                result = 2;
                break;
            }
            for (uint64_t i = 0; i < count; i++) {
                if (in) {
                    uint32_t v = read_port();
                    std::memcpy(buf + i * size, &v, size);
                } else {
                    // Starts at zero because the copy fills only the low size bytes.
                    uint32_t v = 0;
                    std::memcpy(&v, buf + i * size, size);
                    ports.push_back({'o', port, size, v});
                    e.data.insert(e.data.end(), buf + i * size, buf + (i + 1) * size);
                }
            }
        } else if (in) {
            set(g, &g->save.rax, GHCB_RAX, read_port());
        } else {
            if (!was_valid(GHCB_RAX)) {
                result = 2;
                break;
            }
            ports.push_back({'o', port, size, static_cast<uint32_t>(g->save.rax & mask_of(size))});
        }
        break;
    }
    case SVM_VMGEXIT_SNP_RUN_VMPL:
        if (fake_hw::svsm_call) svsm();
        else result = 2;
        break;
    case SVM_VMGEXIT_TERM_REQUEST:
        // Packed differently from the MSR request: the set is in bits 0-3 and the code in bits
        // 4-11, so 0x21 is set 1, code 2.
        terminated = Termination{static_cast<uint32_t>(e.exit_info_1 & 0xF),
                                 static_cast<uint32_t>((e.exit_info_1 >> 4) & 0xFF), true, e.exit_info_2};
        break;
    default:
        result = 2;
        break;
    }
    // 0 reports success and 2 a refused request. This overwrites the guest's exit words, which is
    // why they were copied into e first.
    g->save.sw_exit_info_1 = result;
    g->save.sw_exit_info_2 = 0;
    exits.push_back(e);
}

void cpu_with_sev(uint32_t cbit) {
    fake_hw::cpuid_answers[{0x80000000, 0}] = {0x80000021, 0, 0, 0};
    // The position shares EBX with the bit 0x40, so cbit must be below 64: 51 gives 0x73. The
    // entry above reports a highest extended leaf that covers this one.
    fake_hw::cpuid_answers[{0x8000001F, 0}] = {0x1000F, 0x40 | cbit, 0, 0};
}

}  // namespace fake_hv
