// The 64-bit #VC handlers: CPUID only while no GHCB page exists, then full
// emulation of CPUID, port I/O (with string and repeat forms), RDTSC and
// RDTSCP through the GHCB page.  What cannot be emulated ends the guest.
#include "confidential/ghcb.h"
#include "confidential/insn.h"
#include "confidential/sev.h"
#include "confidential/snp_cpuid.h"
#include "extractor/hw.h"
#include "extractor/hw_paging.h"
#include "extractor/memory.h"

namespace {

// Tells whether XGETBV may be executed; with the bit clear the instruction raises #UD.
constexpr u64 CR4_OSXSAVE = 1ull << 18;
constexpr u64 FLAGS_DF = 1ull << 10;

// IOIO exit information.
constexpr u64 IOIO_TYPE_IN = 1ull << 0;
constexpr u64 IOIO_TYPE_STR = 1ull << 2;
constexpr u64 IOIO_REP = 1ull << 3;
constexpr u64 IOIO_DATA_8 = 1ull << 4;
constexpr u64 IOIO_DATA_16 = 1ull << 5;
constexpr u64 IOIO_DATA_32 = 1ull << 6;
constexpr u64 IOIO_ADDR_16 = 1ull << 7;
constexpr u64 IOIO_ADDR_32 = 1ull << 8;
constexpr u64 IOIO_ADDR_64 = 1ull << 9;
// ES is encoded as 0 in the segment field, so this constant adds no bits and only makes the string
// forms readable.
constexpr u64 IOIO_SEG_ES = 0ull << 10;
constexpr u64 IOIO_SEG_DS = 3ull << 10;

// CPUID results the early handlers insist on: SEV's leaf must exist and
// report SEV, or the guest runs on a hypervisor that lies about it.
bool cpuid_range_ok(const cpuid_leaf& leaf) {
    if (leaf.fn == 0x80000000 && leaf.eax < 0x8000001F) return false;
    // Bit 1 of EAX in this leaf is the SEV feature bit.
    if (leaf.fn == 0x8000001F && !(leaf.eax & 2)) return false;
    return true;
}

void write_cpuid_results(pt_regs* regs, const cpuid_leaf& leaf) {
    regs->ax = leaf.eax;
    regs->bx = leaf.ebx;
    regs->cx = leaf.ecx;
    regs->dx = leaf.edx;
}

// Answers from the SNP table when one is in force. Only SNP_CPUID_NO_TABLE leads on to the
// hypervisor; another failure is final, so a bad table lookup is never replaced by a hypervisor
// answer.
es_result handle_cpuid(ghcb* g, es_em_ctxt* ctxt) {
    pt_regs* regs = ctxt->regs;
    // The opcode value holds the bytes in little-endian order: 0F A2 reads as 0xA20F.
    if (insn_opcode_value(&ctxt->insn) != 0xA20F) return ES_UNSUPPORTED;
    u64 cr4 = hw::read_cr4();
    cpuid_leaf leaf = {static_cast<u32>(regs->ax), static_cast<u32>(regs->cx), 0, 0, 0, 0};
    int r = snp_cpuid(g, ctxt, &leaf);
    if (r == 0) {
        write_cpuid_results(regs, leaf);
        return ES_OK;
    }
    if (r != SNP_CPUID_NO_TABLE) return ES_VMM_ERROR;

    g->save.rax = regs->ax;
    g->save.rcx = regs->cx;
    // Some CPUID leaves depend on XCR0, so the hypervisor needs its value. Without OSXSAVE it
    // cannot be read, and 1 (x87 state only) is its reset value.
    g->save.xcr0 = (cr4 & CR4_OSXSAVE) ? hw::xgetbv(0) : 1;
    ghcb_mark_valid(g, GHCB_RAX);
    ghcb_mark_valid(g, GHCB_RCX);
    ghcb_mark_valid(g, GHCB_XCR0);
    es_result e = sev_es_ghcb_hv_call(g, ctxt, SVM_EXIT_CPUID, 0, 0);
    if (e != ES_OK) return e;
    const ghcb_reply& reply = ctxt->reply;
    // A register the hypervisor did not mark valid carries no answer, so all four are required
    // before the guest's registers change.
    if (!ghcb_reply_valid(reply, GHCB_RAX) || !ghcb_reply_valid(reply, GHCB_RBX) ||
        !ghcb_reply_valid(reply, GHCB_RCX) || !ghcb_reply_valid(reply, GHCB_RDX))
        return ES_VMM_ERROR;
    regs->ax = reply.rax;
    regs->bx = reply.rbx;
    regs->cx = reply.rcx;
    regs->dx = reply.rdx;
    return ES_OK;
}

// The instruction bytes must agree with the exit code: RDTSC is 0F 31, and RDTSCP is 0F 01 with
// ModRM F9. RDTSCP also returns TSC_AUX in RCX, so that register is required and copied for it
// alone.
es_result handle_rdtsc(ghcb* g, es_em_ctxt* ctxt, u64 exit_code) {
    bool rdtscp = exit_code == SVM_EXIT_RDTSCP;
    u32 opcode = insn_opcode_value(&ctxt->insn);
    if (rdtscp ? (opcode != 0x010F || ctxt->insn.modrm.nbytes != 1 || ctxt->insn.modrm.bytes[0] != 0xF9)
               : opcode != 0x310F)
        return ES_UNSUPPORTED;
    es_result e = sev_es_ghcb_hv_call(g, ctxt, exit_code, 0, 0);
    if (e != ES_OK) return e;
    const ghcb_reply& reply = ctxt->reply;
    if (!ghcb_reply_valid(reply, GHCB_RAX) || !ghcb_reply_valid(reply, GHCB_RDX) ||
        (rdtscp && !ghcb_reply_valid(reply, GHCB_RCX)))
        return ES_VMM_ERROR;
    ctxt->regs->ax = reply.rax;
    ctxt->regs->dx = reply.rdx;
    if (rdtscp) ctxt->regs->cx = reply.rcx;
    return ES_OK;
}

// The exit information of an I/O instruction; false for other opcodes.
bool ioio_exit_info(es_em_ctxt* ctxt, u64* info) {
    insn* in = &ctxt->insn;
    u64 dx_port = ctxt->regs->dx & 0xFFFF, imm_port = in->immediate.bytes[0];
    // Port I/O has no 64-bit form, so an operand size other than 2 means a 32-bit access. The byte
    // opcodes ignore this value.
    u64 sized = in->opnd_bytes == 2 ? IOIO_DATA_16 : IOIO_DATA_32;
    u64 i;
    switch (insn_opcode_value(in)) {
    // The port goes in bits 16 to 31. For example, IN AL, DX with DX 0x3F8 and 64-bit addressing
    // ends as 0x03F80211: port, ADDR_64, DATA_8 and TYPE_IN.
    case 0x6C: i = IOIO_TYPE_IN | IOIO_TYPE_STR | IOIO_SEG_ES | IOIO_DATA_8 | dx_port << 16; break;
    case 0x6D: i = IOIO_TYPE_IN | IOIO_TYPE_STR | IOIO_SEG_ES | sized | dx_port << 16; break;
    case 0x6E: i = IOIO_TYPE_STR | IOIO_SEG_DS | IOIO_DATA_8 | dx_port << 16; break;
    case 0x6F: i = IOIO_TYPE_STR | IOIO_SEG_DS | sized | dx_port << 16; break;
    case 0xE4: i = IOIO_TYPE_IN | IOIO_DATA_8 | imm_port << 16; break;
    case 0xE5: i = IOIO_TYPE_IN | sized | imm_port << 16; break;
    case 0xE6: i = IOIO_DATA_8 | imm_port << 16; break;
    case 0xE7: i = sized | imm_port << 16; break;
    case 0xEC: i = IOIO_TYPE_IN | IOIO_DATA_8 | dx_port << 16; break;
    case 0xED: i = IOIO_TYPE_IN | sized | dx_port << 16; break;
    case 0xEE: i = IOIO_DATA_8 | dx_port << 16; break;
    case 0xEF: i = sized | dx_port << 16; break;
    default: return false;
    }
    if (in->addr_bytes == 2) i |= IOIO_ADDR_16;
    else if (in->addr_bytes == 4) i |= IOIO_ADDR_32;
    else if (in->addr_bytes == 8) i |= IOIO_ADDR_64;
    insn_get_prefixes(in);
    // A zero byte ends the prefix list. F2 and F3 both count as a repeat.
    for (int k = 0; k < 4 && in->prefixes.bytes[k]; k++)
        if (in->prefixes.bytes[k] == 0xF2 || in->prefixes.bytes[k] == 0xF3) i |= IOIO_REP;
    *info = i;
    return true;
}

u32 ioio_size(u64 info) { return info & IOIO_DATA_8 ? 1 : info & IOIO_DATA_16 ? 2 : 4; }

// For example, size 2 gives (1 << 16) - 1 = 0xFFFF.
u64 size_mask(u32 size) { return size == 4 ? 0xFFFFFFFFull : (1ull << (8 * size)) - 1; }

// Moves string data through the GHCB's shared buffer, since the hypervisor cannot read the guest's
// private memory. OUTS fills the buffer before the call, INS empties it afterwards.
es_result handle_string_io(ghcb* g, es_em_ctxt* ctxt, u64 info) {
    pt_regs* regs = ctxt->regs;
    u32 s = ioio_size(info);
    bool in = info & IOIO_TYPE_IN, rep = info & IOIO_REP, down = regs->flags & FLAGS_DF;
    u64 count = 1;
    // One exit moves at most what the shared buffer holds; the rest waits for the next #VC.
    if (rep) count = regs->cx < GHCB_SHARED_BUFFER_SIZE / s ? regs->cx : GHCB_SHARED_BUFFER_SIZE / s;
    u64 step = count * s;

    if (!in) {
        for (u64 i = 0; i < count; i++) {
            // The buffer is filled upwards even when DF makes memory run downwards: with SI 0x1000
            // and 2-byte items, slots 0, 1 and 2 come from 0x1000, 0xFFE and 0xFFC.
            u64 from = down ? regs->si - i * s : regs->si + i * s;
            memcpy(g->shared_buffer + i * s, reinterpret_cast<const void*>(from), s);
        }
    }
    g->save.sw_scratch = reinterpret_cast<u64>(g->shared_buffer);
    ghcb_mark_valid(g, GHCB_SW_SCRATCH);
    es_result e = sev_es_ghcb_hv_call(g, ctxt, SVM_EXIT_IOIO, info, count);
    if (e != ES_OK) return e;
    if (in) {
        for (u64 i = 0; i < count; i++) {
            u64 to = down ? regs->di - i * s : regs->di + i * s;
            memcpy(reinterpret_cast<void*>(to), g->shared_buffer + i * s, s);
        }
        regs->di = down ? regs->di - step : regs->di + step;
    } else {
        regs->si = down ? regs->si - step : regs->si + step;
    }
    if (rep) {
        // SI or DI and CX now stand as after a partly finished REP instruction, which lets the
        // retry pick up at the next item.
        regs->cx -= count;
        // The next #VC of the same instruction continues the transfer.
        if (regs->cx) return ES_RETRY;
    }
    return ES_OK;
}

es_result handle_ioio(ghcb* g, es_em_ctxt* ctxt) {
    u64 info;
    if (!ioio_exit_info(ctxt, &info)) return ES_DECODE_FAILED;
    if (info & IOIO_TYPE_STR) return handle_string_io(g, ctxt, info);

    pt_regs* regs = ctxt->regs;
    u64 mask = size_mask(ioio_size(info));
    bool in = info & IOIO_TYPE_IN;
    // Only the bytes being written are shown to the hypervisor, and nothing of RAX for a read.
    g->save.rax = in ? 0 : regs->ax & mask;
    ghcb_mark_valid(g, GHCB_RAX);
    es_result e = sev_es_ghcb_hv_call(g, ctxt, SVM_EXIT_IOIO, info, 0);
    if (e != ES_OK) return e;
    if (in) {
        if (!ghcb_reply_valid(ctxt->reply, GHCB_RAX)) return ES_VMM_ERROR;
        regs->ax = ctxt->reply.rax & mask;
    }
    return ES_OK;
}

}  // namespace

// Runs without a GHCB page, so it reads the opcode bytes directly and handles CPUID alone. The
// table answers first; the MSR protocol is used only when no table is in force.
extern "C" void do_vc_no_ghcb(pt_regs* regs, u64 exit_code) {
    const u8* ip = reinterpret_cast<const u8*>(regs->ip);
    if (exit_code != SVM_EXIT_CPUID || ip[0] != 0x0F || ip[1] != 0xA2) sev_es_terminate(SEV_TERM_GENERAL);
    cpuid_leaf leaf = {static_cast<u32>(regs->ax), static_cast<u32>(regs->cx), 0, 0, 0, 0};
    int r = snp_cpuid(nullptr, nullptr, &leaf);
    if (r == SNP_CPUID_NO_TABLE) r = __sev_cpuid_hv_msr(&leaf);
    if (r) sev_es_terminate(SEV_TERM_GENERAL);
    write_cpuid_results(regs, leaf);
    if (!cpuid_range_ok(leaf)) sev_es_terminate(SEV_TERM_GENERAL);
    // Steps over the two bytes of CPUID; otherwise the same instruction would fault again.
    regs->ip += 2;
}

// Sets up the GHCB page on first use, decodes the faulting instruction and hands it to the handler
// for the exit code. RIP moves on only after ES_OK, and a result other than ES_OK or ES_RETRY ends
// the guest.
extern "C" void vc_handler_stage2(pt_regs* regs, u64 exit_code) {
    if (!ghcb_ptr && !ghcb_page_setup()) sev_es_terminate(SEV_TERM_GENERAL);
    ghcb* g = ghcb_ptr;
    // Must come before the handlers, which mark just the fields they fill; marks left from an
    // earlier exit would present old values as current.
    ghcb_invalidate(g);
    es_em_ctxt ctxt;
    memset(&ctxt, 0, sizeof ctxt);
    ctxt.regs = regs;

    if (exit_code >= SVM_EXIT_EXCP_FIRST && exit_code <= SVM_EXIT_EXCP_LAST) sev_es_terminate(SEV_TERM_GENERAL);
    u8 bytes[INSN_MAX_LENGTH];
    memcpy(bytes, reinterpret_cast<const void*>(regs->ip), sizeof bytes);
    if (insn_decode(&ctxt.insn, bytes, sizeof bytes, INSN_MODE_64)) sev_es_terminate(SEV_TERM_GENERAL);

    es_result r;
    switch (exit_code) {
    case SVM_EXIT_CPUID: r = handle_cpuid(g, &ctxt); break;
    case SVM_EXIT_IOIO: r = handle_ioio(g, &ctxt); break;
    case SVM_EXIT_RDTSC:
    case SVM_EXIT_RDTSCP: r = handle_rdtsc(g, &ctxt, exit_code); break;
    default: r = ES_UNSUPPORTED; break;
    }
    // RIP stays on the instruction, so it runs again and raises the next #VC with the reduced
    // count.
    if (r == ES_RETRY) return;
    if (r != ES_OK) sev_es_terminate(SEV_TERM_GENERAL);
    regs->ip += ctxt.insn.length;
}
