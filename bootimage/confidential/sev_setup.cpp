// The SEV set-up: what kind of SEV guest this is, the GHCB protocol, and
// under SEV-SNP the confidential-computing blob the firmware leaves (the
// SNP CPUID table and the secrets page, which names the SVSM when the
// guest runs below VMPL 0).
#include <tavik/efi.h>

#include "confidential/ghcb.h"
#include "confidential/page_state.h"
#include "confidential/sev.h"
#include "confidential/snp_cpuid.h"
#include "extractor/boot_params_ref.h"
#include "extractor/console.h"
#include "extractor/efi_tables.h"
#include "extractor/hw.h"
#include "extractor/ident_map.h"
#include "extractor/memory.h"
#include "extractor/setup_data_walk.h"

u8 snp_detected;

namespace {

constexpr u32 CC_BLOB_MAGIC = 0x45444D41;   // "AMDE"
constexpr efi_guid_t EFI_CC_BLOB_GUID =
    efi_guid(0x067b1f5f, 0xcf26, 0x44c5, 0x85, 0x54, 0x93, 0xd7, 0x77, 0x91, 0x2d, 0x42);

struct cc_blob_sev_info {
    u32 magic;
    u16 version;
    u16 reserved;
    u64 secrets_phys;
    u32 secrets_len;
    u32 rsvd1;
    u64 cpuid_phys;
    u32 cpuid_len;
    u32 rsvd2;
};
static_assert(sizeof(cc_blob_sev_info) == 40);
static_assert(offsetof(cc_blob_sev_info, cpuid_phys) == 24);

// A setup_data record of kind 7: the 16-byte header, then the blob's
// address.
constexpr u64 CC_SETUP_DATA_BLOB_ADDRESS = 16;

// The secrets page fields the set-up reads.
constexpr u64 SECRETS_SVSM_SIZE = 0x148, SECRETS_SVSM_CAA = 0x150, SECRETS_SVSM_GUEST_VMPL = 0x15C;
constexpr u32 SNP_SECRETS_LEN = 4096;

constexpr u32 MSR_SVSM_CAA = 0xC001F000;
constexpr u32 CPUID_SVSM_PRESENT = 1u << 28;
constexpr u64 HV_FEATURE_SNP = 1ull << 0, HV_FEATURE_SNP_AP_CREATION = 1ull << 5;
constexpr u32 RMPADJUST_VMPL1_NO_PERMISSIONS = 1;

// Whether this guest runs at VMPL 0: only there may it lower another
// VMPL's permissions on one of its own private pages (the GHCB page, still
// private here).
bool running_at_vmpl0() {
    return hw::rmpadjust(reinterpret_cast<u64>(&boot_ghcb_page), 0, RMPADJUST_VMPL1_NO_PERMISSIONS) == 0;
}

bool find_cc_blob_in_setup_data(u64 node, const setup_data& sd, void* context) {
    if (sd.type != SETUP_KIND_CC_BLOB) return true;
    u32 address;
    memcpy(&address, hw::phys<const u8>(node + CC_SETUP_DATA_BLOB_ADDRESS), sizeof address);
    *static_cast<u64*>(context) = address;
    return false;   // only the first record counts
}

u64 find_cc_blob(const boot_params* bp) {
    u64 table;
    u32 count;
    if (efi_config_table_locate(bp, &table, &count) == 0)
        if (u64 blob = efi_vendor_table_find(bp, table, count, EFI_CC_BLOB_GUID)) return blob;
    u64 blob = 0;
    setup_data_walk(bp, find_cc_blob_in_setup_data, &blob);
    return blob;
}

// The SNP CPUID table into the image's copy, with the three range maxima.
void copy_cpuid_table(const cc_blob_sev_info& blob) {
    if (!blob.cpuid_phys || blob.cpuid_len < 4096) sev_es_terminate(SEV_TERM_CPUID_TABLE);
    // Read once: the table is checked and used from the copy.
    memcpy(&snp_cpuid_copy, hw::phys<const void>(blob.cpuid_phys), sizeof snp_cpuid_copy);
    u32 count = snp_cpuid_copy.count;
    if (count < 1 || count > SNP_CPUID_COUNT_MAX) sev_es_terminate(SEV_TERM_CPUID_TABLE);
    for (u32 i = 0; i < count; i++) {
        const snp_cpuid_fn& e = snp_cpuid_copy.fn[i];
        if (e.eax_in == 0) snp_cpuid_std_max = e.eax;
        else if (e.eax_in == 0x40000000) snp_cpuid_hyp_max = e.eax;
        else if (e.eax_in == 0x80000000) snp_cpuid_ext_max = e.eax;
    }
}

// Below VMPL 0 the SVSM named by the secrets page does the validation.
void setup_svsm(const cc_blob_sev_info& blob) {
    if (!blob.secrets_phys || blob.secrets_len != SNP_SECRETS_LEN) sev_es_terminate(SEV_TERM_SECRETS_PAGE);
    const u8* secrets = hw::phys<const u8>(blob.secrets_phys);
    u64 size, caa;
    memcpy(&size, secrets + SECRETS_SVSM_SIZE, 8);
    memcpy(&caa, secrets + SECRETS_SVSM_CAA, 8);
    u8 vmpl = secrets[SECRETS_SVSM_GUEST_VMPL];
    if (!size) sev_es_terminate(SEV_TERM_NO_SVSM);
    if (!vmpl) sev_es_terminate(SEV_TERM_SVSM_VMPL0);
    svsm_vmpl = vmpl;
    if (caa & 0xFFF) sev_es_terminate(SEV_TERM_SVSM_CAA);
    svsm_ca_phys = svsm_ca_virt = caa;
    for (u32 i = 0; i < snp_cpuid_copy.count; i++)
        if (snp_cpuid_copy.fn[i].eax_in == 0x8000001F) snp_cpuid_copy.fn[i].eax |= CPUID_SVSM_PRESENT;
}

// The blob's address, or 0 when there is none; terminates on a blob that
// cannot be used.
u64 setup_from_cc_blob(boot_params* bp) {
    u64 address = find_cc_blob(bp);
    if (!address) return 0;
    cc_blob_sev_info blob;
    memcpy(&blob, hw::phys<const void>(address), sizeof blob);
    if (blob.magic != CC_BLOB_MAGIC) sev_es_terminate(SEV_TERM_SNP_UNSUPPORTED);
    copy_cpuid_table(blob);
    if (!running_at_vmpl0()) setup_svsm(blob);
    bp->cc_blob_address = static_cast<u32>(address);
    if (!sev_cpuid_reports_sev()) boot_error("SEV-SNP support indicated by CC blob, but not CPUID.");
    return address;
}

void check_snp() {
    if (ghcb_protocol_version < 2) sev_es_terminate(SEV_TERM_SNP_UNSUPPORTED);
    hw::wrmsr(MSR_SEV_ES_GHCB, GHCB_MSR_HV_FT_REQ);
    hw::vmgexit();
    u64 answer = hw::rdmsr(MSR_SEV_ES_GHCB);
    u64 features = answer >> 12;
    if ((answer & GHCB_MSR_INFO_MASK) != GHCB_MSR_HV_FT_RESP || !(features & HV_FEATURE_SNP))
        sev_es_terminate(SEV_TERM_SNP_UNSUPPORTED);
    if (!running_at_vmpl0() && (!svsm_vmpl || !(features & HV_FEATURE_SNP_AP_CREATION)))
        sev_es_terminate(SEV_TERM_NOT_VMPL0);
}

}  // namespace

extern "C" void sev_enable_setup(boot_params* bp) {
    if (bp) bp->cc_blob_address = 0;
    if (!sev_cpuid_reports_sev()) return;
    bool blob = bp && setup_from_cc_blob(bp);

    u32 cbit = hw::cpuid(0x8000001F, 0).ebx & 0x3F;
    sev_status = hw::rdmsr(MSR_SEV_STATUS);
    if (!(sev_status & SEV_STATUS_ENABLED)) return;
    if (sev_status & SEV_STATUS_ES_ENABLED) sev_es_negotiate_protocol();
    if (sev_status & SEV_STATUS_SNP_ENABLED) check_snp();
    else if (blob) boot_error("SEV-SNP supported indicated by CC blob, but not SEV status MSR.");
    mem_encrypt_mask = 1ull << cbit;
}

u64 snp_unsupported_features(u64 status) {
    if (!(status & SEV_STATUS_SNP_ENABLED)) return 0;
    return status & ~SNP_SUPPORTED_FEATURES;
}

extern "C" u64 sev_map_cc_tables_and_verify(u64 top_table) {
    const boot_params* bp = boot_params_ref;
    // Nothing to map without a blob: address 0 is no blob.
    if ((sev_status & SEV_STATUS_SNP_ENABLED) && bp && bp->cc_blob_address) {
        u64 address = bp->cc_blob_address;
        identity_map_add(address, address + sizeof(cc_blob_sev_info));
        const cc_blob_sev_info* blob = hw::phys<const cc_blob_sev_info>(address);
        u64 cpuid_phys = blob->cpuid_phys;
        u32 cpuid_len = blob->cpuid_len;
        if (cpuid_phys) identity_map_add(cpuid_phys, cpuid_phys + cpuid_len);
    }
    return sev_verify_cbit(top_table);
}

bool snp_detect_cached() {
    if (snp_detected) return true;
    if (!sev_cpuid_reports_sev() || !(hw::rdmsr(MSR_SEV_STATUS) & SEV_STATUS_SNP_ENABLED)) return false;
    snp_detected = 1;
    if (!svsm_vmpl && (hw::cpuid(0x8000001F, 0).eax & CPUID_SVSM_PRESENT)) {
        svsm_ca_phys = svsm_ca_virt = hw::rdmsr(MSR_SVSM_CAA);
        svsm_vmpl = 0xFF;
    }
    return true;
}
