/*
 * Puts the fake processor and the global platform state into known values, and predicts the boot
 * hash so that a test can choose the random outcome. steer_hash patches the record so that
 * hash_reference gives a wanted hash, rdrand_value_for searches for a value to go with that hash,
 * and script_rdrand queues such values. The scripting has to happen before the code under test
 * runs.
 */
#include "platform_fixture.h"

#include <cstring>
#include <deque>
#include <memory>

#include "extractor/acpi.h"
#include "extractor/boot_random.h"
#include "extractor/build_ident.h"
#include "extractor/cpu_features.h"
#include "extractor/ident_map.h"
#include "extractor/load_address.h"

namespace testing_support {

void reset_platform_state() {
    boot_cpu_features = {};
    std::memset(boot_cpu_vendor, 0, sizeof(boot_cpu_vendor));
    cpu_features_probed = 0;
    load_choice = {};
    std::memset(immovable_ranges, 0, sizeof(immovable_ranges));
    five_level_paging = 0;
}

void script_cpu(bool rdrand, bool tsc) {
    fake_hw::cpuid_answers[{0, 0}] = {1, 0x756e6547, 0x6c65746e, 0x49656e69};
    fake_hw::cpuid_answers[{1, 0}] = {0x000306A9, 0, rdrand ? (1u << 30) : 0u, 1u | (tsc ? (1u << 4) : 0u)};
}

uint64_t hash_reference(const boot_params& bp) {
    uint64_t h = 0;
    auto mix = [&](const void* p, size_t bytes) {
        // Whole words only: up to seven trailing bytes stay out of the hash.
        for (size_t i = 0; i + 8 <= bytes; i += 8) {
            uint64_t w;
            std::memcpy(&w, static_cast<const uint8_t*>(p) + i, 8);
            h = ((h >> 7) | (h << 57)) ^ w;
        }
    };
    mix(boot_build_ident, std::strlen(boot_build_ident) + 1);
    mix(&bp, sizeof(bp));
    return h;
}

void steer_hash(boot_params& bp, uint64_t want) {
    uint64_t last;
    std::memcpy(&last, reinterpret_cast<const uint8_t*>(&bp) + sizeof(bp) - 8, 8);
    // The last word enters last: the hash is the rest's hash (rotated) XOR it.
    uint64_t rest = hash_reference(bp) ^ last;
    last = rest ^ want;
    std::memcpy(reinterpret_cast<uint8_t*>(&bp) + sizeof(bp) - 8, &last, 8);
}

// Needs residue below modulus; otherwise no x can match and the search never ends.
uint64_t rdrand_value_for(uint64_t h, uint64_t residue, uint64_t modulus) {
    for (uint64_t x = 0;; x++)
        if (boot_random_fold(h ^ x) % modulus == residue) return x;
}

void script_rdrand(std::vector<uint64_t> values) {
    // Shared, so that copies of the handler drain one queue instead of each replaying it.
    auto queue = std::make_shared<std::deque<uint64_t>>(values.begin(), values.end());
    fake_hw::rdrand = [queue](uint64_t* v) {
        if (queue->empty()) return false;
        *v = queue->front();
        queue->pop_front();
        return true;
    };
}

}  // namespace testing_support
