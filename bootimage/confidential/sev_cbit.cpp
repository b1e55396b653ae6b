// The two values that describe the boot image's memory encryption, and the
// 64-bit check that new page tables map encrypted memory.
#include "confidential/ghcb.h"
#include "confidential/sev.h"
#include "extractor/boot_data.h"
#include "extractor/hw.h"
#include "extractor/hw_paging.h"

u64 sev_status BOOT_DATA;
u64 mem_encrypt_mask BOOT_DATA;
// Initialised data lies in encrypted memory: a value written here must read
// back the same through tables that carry the encryption bit.
u64 cbit_check_scratch BOOT_DATA;

namespace {

constexpr u64 CR4_PGE = 1ull << 7;
// A stack pointer no handler can use: anything that interrupts the halt
// shuts the processor down instead of running on memory of doubtful
// encryption.
constexpr u64 UNUSABLE_STACK = 0xFFFFFFFFFFFFF000;

}  // namespace

bool sev_cpuid_reports_sev() {
    if (hw::cpuid(0x80000000, 0).eax < 0x8000001F) return false;
    return hw::cpuid(0x8000001F, 0).eax & 2;
}

u64 sev_status_read() { return sev_cpuid_reports_sev() ? hw::rdmsr(MSR_SEV_STATUS) : 0; }

bool snp_active() { return sev_status & SEV_STATUS_SNP_ENABLED; }

extern "C" u64 sev_verify_cbit(u64 table) {
    if (!mem_encrypt_mask || !sev_status) return table;
    u64 cr4 = hw::read_cr4();
    hw::write_cr4(cr4 & ~CR4_PGE);
    u64 value;
    while (!hw::rdrand64(&value)) {
    }
    *static_cast<volatile u64*>(&cbit_check_scratch) = value;
    u64 seen = hw::read_through_table(table, &cbit_check_scratch);
    hw::write_cr4(cr4);
    if (seen != value) hw::halt_forever_with_stack(UNUSABLE_STACK);
    return table;
}
