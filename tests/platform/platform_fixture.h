// Fixture of the platform tests: a fresh fake machine with the serial console
// on, the feature record, the load-choice state and the SRAT ranges cleared,
// and helpers that script the processor.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/extractor_fixture.h"
#include "host/firmware_world.h"

namespace testing_support {

void reset_platform_state();

// A processor with CPUID leaves 0 and 1 (and the ID flag toggling): RDRAND
// and the time-stamp counter as asked.
void script_cpu(bool rdrand, bool tsc);

// The hash the randomness routine starts from: the build text, then the
// record as it is now, each word XORed into the hash rotated right by 7.
uint64_t hash_reference(const boot_params& bp);

// Sets the record's last word (padding) so that hash_reference gives want.
void steer_hash(boot_params& bp, uint64_t want);

// An RDRAND value x for which the randomness routine, hashing to h before
// the hardware value, returns a value congruent to residue modulo modulus
// (searched through the routine's own fold, which its tests check).
uint64_t rdrand_value_for(uint64_t h, uint64_t residue, uint64_t modulus);

// RDRAND answers the values in order (each successfully), then fails.
void script_rdrand(std::vector<uint64_t> values);

class PlatformTest : public ExtractorTest {
protected:
    void SetUp() override { new_world(); }
    // Starts over on a fresh machine: fake hardware, extractor and platform
    // state reset, the serial console on, an empty world.
    void new_world(uint64_t arena_phys = 0x7E000000, size_t arena_size = 4 << 20) {
        world_.reset();
        reset_extractor_state();
        reset_platform_state();
        serial_on();
        world_ = std::make_unique<FirmwareWorld>(arena_phys, arena_size);
    }
    FirmwareWorld& world() { return *world_; }
    boot_params& bp() { return world_->bp(); }
    std::string console() const { return serial_text(); }

private:
    std::unique_ptr<FirmwareWorld> world_;
};

}  // namespace testing_support
