// A fresh fake PC and a setup program whose zero-initialised data are zero,
// as the entry code leaves them.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "host/fake_pc.h"
#include "setup/console.h"
#include "setup/setup.h"
#include "setup/video.h"

namespace setup_testing {

void reset_setup();

// The loaded header as setup_main copies it.
void load_header();

// Text printed through the BIOS teletype and on the serial port at base.
std::string serial_text(uint16_t base = 0x3F8);

// Runs setup_main to its end: the jump to protected mode.
fake_pc::Jumped run_setup_main();

class SetupTest : public ::testing::Test {
protected:
    void SetUp() override { reset_setup(); }
};

}  // namespace setup_testing
