// PVALIDATE and RMPADJUST in a host process: PVALIDATE raises SIGSEGV (a
// general-protection fault) and RMPADJUST SIGILL.  The handlers play the
// processor: they give RAX, RCX and RDX to fake_hw::on_pvalidate or
// fake_hw::on_rmpadjust (hw_fake.h), leave the return code in RAX (and, for
// PVALIDATE, the answer's "unchanged" in the carry flag with the other
// arithmetic flags clear, as the processor does) and step over the four
// bytes, so the boot image's own inline assembly runs unchanged.  Every
// other SIGSEGV or SIGILL goes to the handler that was installed before.
#pragma once

namespace fake_hw {

// Installs the handlers unless they are in place already.
void trap_snp_instructions();

}  // namespace fake_hw
