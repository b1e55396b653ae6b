// Fakes of protocols OVMF does not offer, installed into the running
// firmware before the image starts, so that the image's branches for them
// run on real firmware.  Each reports on the console what the image asked.
#pragma once

namespace harness {

// "Apple" as the firmware vendor, a device-properties protocol whose
// properties first come out too small for the buffer, and a set-OS protocol.
void fake_apple();
// A confidential-computing measurement protocol with an event log of its own.
void fake_cc_measurement();
// A UGA Draw device of 800x600 (for a machine without GOP).
void fake_uga();

}  // namespace harness
