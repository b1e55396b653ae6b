// Random bytes through the instruction decoder in both modes: no read
// outside the buffer (ASan sees the exact-size copy), never past end_kaddr,
// a decoded length of at most 15 that matches the parts, and every step
// entry point safe to call on its own.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "confidential/insn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool installed = false;
    if (!installed) {
        inat_tables_install();
        installed = true;
    }
    uint8_t* buf = static_cast<uint8_t*>(std::malloc(size ? size : 1));
    std::memcpy(buf, data, size);
    for (int mode : {INSN_MODE_32, INSN_MODE_64, INSN_MODE_KERN}) {
        insn in;
        int r = insn_decode(&in, buf, size, mode);
        if (in.next_byte < in.kaddr || in.next_byte > in.end_kaddr) std::abort();
        if (in.end_kaddr - in.kaddr > INSN_MAX_LENGTH) std::abort();
        if (r != 0 && r != INSN_ENODATA && r != INSN_EINVAL) std::abort();
        if (r == 0) {
            if (in.length == 0 || in.length > INSN_MAX_LENGTH || in.length > size) std::abort();
            int parts = in.emulate_prefix_size + in.prefixes.nbytes + in.rex_prefix.nbytes + in.vex_prefix.nbytes +
                        in.opcode.nbytes + in.modrm.nbytes + in.sib.nbytes + in.displacement.nbytes +
                        in.immediate.nbytes + in.immediate2.nbytes;
            if (parts != in.length) std::abort();
        }
        // The steps one at a time, in an order that skips ahead.
        insn step;
        insn_init(&step, buf, size, mode != INSN_MODE_32);
        insn_get_displacement(&step);
        insn_rip_relative(&step);
        insn_get_prefixes(&step);
        insn_get_length(&step);
        if (step.next_byte > step.end_kaddr) std::abort();
        if (r == 0 && step.length != in.length) std::abort();
    }
    std::free(buf);
    return 0;
}
