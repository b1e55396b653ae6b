/*
 * Gathers seed bytes from the firmware's RNG and a stored variable, appends those of an earlier
 * seed table, and installs the result as a configuration table. The pieces are packed one after
 * another into a single pool allocation, with the running count serving as both offset and final
 * size. The old table is wiped only after the new one is installed, so a failure leaves it in
 * place.
 */
#include "efi_stub/random_seed.h"

#include <tavik/efi_config_tables.h>

#include "efi_stub/efi_call.h"
#include "efi_stub/memory_map.h"
#include "efi_stub/messages.h"
#include "efi_stub/protocols.h"
#include "efi_stub/secure_boot.h"
#include "extractor/memory.h"

namespace {

// Spelled out in 16-bit units with its terminator, since wchar_t may be wider than the firmware's
// characters.
constexpr u16 RANDOM_SEED[] = {'R', 'a', 'n', 'd', 'o', 'm', 'S', 'e', 'e', 'd', 0};

efi_status_t get_rng(u64 rng, const efi_guid_t* algorithm, u8* out) {
    return efi_protocol_call<efi_rng_protocol_t>(rng, EFI_MEMBER(get_rng), efi_arg(algorithm),
                                                 efi_arg(EFI_RANDOM_SEED_SIZE), efi_arg(out));
}

// Reads the variable into out (room bytes) and deletes it: a seed that
// cannot be deleted would be used again on the next boot.  The bytes it
// yielded, 0 when either step failed (its room is then cleared).
u64 consume_variable(u8* out, u64 room) {
    u64 size = room;
    // The order matters: deletion is tried only after a complete read. Setting the variable with
    // no attributes and size 0 deletes it.
    bool used = efi_read_variable(RANDOM_SEED, TAVIK_EFI_SEED_TABLE_GUID, nullptr, &size, out) == EFI_SUCCESS &&
                size <= room &&
                efi_rt_call(EFI_MEMBER(set_variable), efi_arg(RANDOM_SEED), efi_arg(&TAVIK_EFI_SEED_TABLE_GUID),
                            efi_arg(0), efi_arg(0), efi_arg(0)) == EFI_SUCCESS;
    if (used) return size;
    memset(out, 0, room);
    return 0;
}

void wipe_and_free(u64 at, u64 size) {
    // Wiping must come before freeing, after which the memory may belong to someone else.
    memset(hw::phys<void>(at), 0, size);
    efi_bs_call(EFI_MEMBER(free_pool), efi_arg(at));
}

}  // namespace

void efi_publish_random_seed() {
    u64 rng = 0;
    if (efi_bs_call(EFI_MEMBER(locate_protocol), efi_arg(&EFI_RNG_PROTOCOL_GUID), efi_arg(0), efi_out(&rng)) !=
        EFI_SUCCESS)
        rng = 0;
    // With no room given, an existing variable fails as too small but reports its size; a missing
    // one leaves 0. The status is therefore not needed.
    u64 var_size = 0;
    efi_read_variable(RANDOM_SEED, TAVIK_EFI_SEED_TABLE_GUID, nullptr, &var_size, nullptr);
    if (!rng && var_size == 0) return;

    const u64 prev = efi_find_config_table(TAVIK_EFI_SEED_TABLE_GUID);
    u64 prev_size = prev ? hw::phys<const tavik_efi_random_seed>(prev)->size : 0;
    // An oversized table counts as empty: it is neither merged nor wiped.
    if (prev_size > EFI_RANDOM_SEED_MAX_KEPT) prev_size = 0;

    const u64 fixed = sizeof(tavik_efi_random_seed) + (rng ? EFI_RANDOM_SEED_SIZE : 0) + prev_size;
    const u64 size = var_size > ~0ull - fixed ? ~0ull : fixed + var_size;   // an overflow asks for too much
    u64 at = 0;
    bool installed = false;
    // This memory type is kept by the operating system after boot services end, so the kernel can
    // still read the table.
    if (efi_bs_call(EFI_MEMBER(allocate_pool), efi_arg(EFI_ACPI_RECLAIM_MEMORY), efi_arg(size), efi_out(&at)) !=
        EFI_SUCCESS) {
        efi_log_printf(EFI_WARNING "Failed to allocate memory for RNG seed.\n");
    } else {
        auto* seed = hw::phys<tavik_efi_random_seed>(at);
        u64 used = 0;
        if (rng) {
            efi_status_t status = get_rng(rng, &EFI_RNG_ALGORITHM_RAW, seed->bits);
            // A null algorithm asks for the firmware's default when raw output is not offered.
            if (status == EFI_UNSUPPORTED) status = get_rng(rng, nullptr, seed->bits);
            if (status == EFI_SUCCESS) used = EFI_RANDOM_SEED_SIZE;
        }
        // If the RNG failed, used is still 0 and the variable overwrites its room: a 32-byte
        // variable and a 64-byte old seed then give 32, then 96.
        if (var_size > 0) used += consume_variable(seed->bits + used, var_size);
        // An old seed alone does not justify a new table; at least one fresh source must have
        // answered.
        if (used > 0) {
            if (prev_size > 0) {
                memcpy(seed->bits + used, hw::phys<const tavik_efi_random_seed>(prev)->bits, prev_size);
                used += prev_size;
            }
            seed->size = static_cast<u32>(used);
            installed = efi_bs_call(EFI_MEMBER(install_configuration_table), efi_arg(&TAVIK_EFI_SEED_TABLE_GUID),
                                    efi_arg(at)) == EFI_SUCCESS;
        }
        if (installed) {
            // The loader's seed now lives on in the new table only.
            if (prev_size > 0) wipe_and_free(prev, sizeof(tavik_efi_random_seed) + prev_size);
            return;
        }
        wipe_and_free(at, size);
        efi_log_printf(EFI_WARNING "Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\n");
    }
    if (prev) efi_log_printf(EFI_WARNING "Retaining bootloader-supplied seed only");
}
