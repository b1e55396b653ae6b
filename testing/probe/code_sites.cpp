// Relocation sites produced by the compiler under the kernel code model:
// address constants become sign-extended 32-bit immediates (the 32-bit run)
// and a table of function pointers holds 64-bit absolute pointers.
#include <tavik/types.h>

extern "C" char probe_target_data[];
extern "C" char probe_target_bss[];
extern "C" void probe_main(void*);

extern "C" u64 probe_code_site_data() { return reinterpret_cast<u64>(probe_target_data + 16); }
extern "C" u64 probe_code_site_bss() { return reinterpret_cast<u64>(probe_target_bss + 64); }
extern "C" u64 probe_code_site_text() { return reinterpret_cast<u64>(&probe_main); }

extern "C" {
using site_fn = u64 (*)();
site_fn probe_code_site_table[] = {probe_code_site_data, probe_code_site_bss, probe_code_site_text};
}
