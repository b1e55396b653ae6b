// Common set-up for host tests of extractor code: a fresh fake machine, the
// plain port accessors, and the console's state cleared.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "host/hw_fake.h"

namespace testing_support {

// Resets the fake hardware and every process-wide extractor variable that
// tests touch (console, heap, boot_params_ref).
void reset_extractor_state();

// Turns the serial console on at base (no UART programming: the console
// only needs serial_base).
void serial_on(unsigned base = 0x3F8);

// What the serial console sent so far.
std::string serial_text(unsigned base = 0x3F8);

class ExtractorTest : public ::testing::Test {
protected:
    void SetUp() override { reset_extractor_state(); }
};

}  // namespace testing_support

#include "extractor/payload.h"

namespace testing_support {
// What image_payload() answers in host builds.
extern packed_payload current_payload;
}  // namespace testing_support
