/*
 * Mixes the build identification and the boot parameters into one 64-bit word, xors in hardware
 * values and folds the result through a multiplication. boot_params_ref must be set before the
 * call, since the record is read through it. The timer is tried only when neither RDRAND nor the
 * time-stamp counter gave a value.
 */
#include "extractor/boot_random.h"

#include <tavik/boot_params.h>

#include "extractor/boot_params_ref.h"
#include "extractor/build_ident.h"
#include "extractor/cpu_features.h"
#include "extractor/hw.h"
#include "extractor/port_io.h"

namespace {

// n must lie within 1 to 63, as a shift by 64 is undefined.
u64 rotate_right(u64 v, u32 n) { return (v >> n) | (v << (64 - n)); }

u64 mix_words(u64 h, const void* area, size_t bytes) {
    const u8* p = static_cast<const u8*>(area);
    // Takes whole 8-byte words only: of a 20-byte area, the last 4 bytes do not enter.
    for (size_t i = 0; i + 8 <= bytes; i += 8) h = rotate_right(h, 7) ^ *reinterpret_cast<const u64_unaligned*>(p + i);
    return h;
}

// Timer count through the port accessors.  On the UEFI road nobody installs
// them, and there nothing is read: an empty accessor slot is never called.
bool pit_count(u64* count) {
    if (!port_io_ops.read8 || !port_io_ops.write8) return false;
    for (u32 i = 0; i < PIT_READBACK_TRIES; i++) {
        port_io_ops.write8(PIT_READBACK_COUNTER0, PIT_CONTROL_PORT);
        u8 status = port_io_ops.read8(PIT_COUNTER0_PORT);
        u8 lo = port_io_ops.read8(PIT_COUNTER0_PORT);
        u8 hi = port_io_ops.read8(PIT_COUNTER0_PORT);
        // Status, low and high byte are all read before this test, so a retry does not start with
        // latched bytes left unread.
        if (status & PIT_STATUS_NULL_COUNT) continue;
        *count = lo + 256u * hi;
        return true;
    }
    return false;
}

}  // namespace

u64 boot_random_fold(u64 h) {
    unsigned __int128 p = static_cast<unsigned __int128>(h) * BOOT_RANDOM_MULTIPLIER;
    // Adding the high half lets the product's upper bits affect the result too.
    return static_cast<u64>(p) + static_cast<u64>(p >> 64);
}

u64 boot_random_u64(const char*) {
    u64 h = mix_words(0, boot_build_ident, boot_build_ident_size);
    h = mix_words(h, boot_params_ref, sizeof(boot_params));

    bool have_random = false;
    if (has_cpu_feature(CPU_FEATURE_RDRAND)) {
        for (u32 i = 0; i < RDRAND_TRIES; i++) {
            u64 v;
            if (hw::rdrand64(&v)) {
                h ^= v;
                have_random = true;
                break;
            }
        }
    }
    bool have_tsc = has_cpu_feature(CPU_FEATURE_TSC);
    if (have_tsc) h ^= hw::rdtsc();
    if (!have_random && !have_tsc) {
        u64 count;
        if (pit_count(&count)) h ^= count;
    }
    return boot_random_fold(h);
}
