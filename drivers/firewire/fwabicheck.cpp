// Layout of the FireWire character-device event records, as user programs
// see them.  Every check is decided at build time; what a run shows is the
// sequence of locations the checks record in `last_seen`, so the check lines
// are observable and keep their places in this file.  Nothing here may call
// the framework: the module depends on no other module.
#include "fw_cdev_events.h"
#include "tavik/module/kunit.h"
#include "tavik/module/module.h"

#define KUNIT_LOCATION_FILE "drivers/firewire/fwabicheck"
#define KUNIT_MODULE_NAME "fwabicheck"

extern "C" {

static void structure_layout_event_response(kunit* test)
{
    // The payload begins inside the tail padding: data[] at 20 of 24 bytes.
    using rec = fw_cdev_event_response;
    TAVIK_EXPECT_EQ(test, 24, sizeof(rec));

    // Members in declaration order.
    TAVIK_EXPECT_EQ(test, 0, offsetof(rec, closure));
    TAVIK_EXPECT_EQ(test, 8, offsetof(rec, type));
    TAVIK_EXPECT_EQ(test, 12, offsetof(rec, rcode));
    TAVIK_EXPECT_EQ(test, 16, offsetof(rec, length));
    TAVIK_EXPECT_EQ(test, 20, offsetof(rec, data));
}

static void structure_layout_event_request3(kunit* test)
{
    using rec = fw_cdev_event_request3;
    TAVIK_EXPECT_EQ(test, 56, sizeof(rec));

    TAVIK_EXPECT_EQ(test, 0, offsetof(rec, closure));
    TAVIK_EXPECT_EQ(test, 8, offsetof(rec, type));
    TAVIK_EXPECT_EQ(test, 12, offsetof(rec, tcode));
    TAVIK_EXPECT_EQ(test, 16, offsetof(rec, offset));
    TAVIK_EXPECT_EQ(test, 24, offsetof(rec, source_node_id));
    TAVIK_EXPECT_EQ(test, 28, offsetof(rec, destination_node_id));
    TAVIK_EXPECT_EQ(test, 32, offsetof(rec, card));
    TAVIK_EXPECT_EQ(test, 36, offsetof(rec, generation));
    TAVIK_EXPECT_EQ(test, 40, offsetof(rec, handle));
    TAVIK_EXPECT_EQ(test, 44, offsetof(rec, length));
    TAVIK_EXPECT_EQ(test, 48, offsetof(rec, tstamp));
    TAVIK_EXPECT_EQ(test, 56, offsetof(rec, data));
}

static void structure_layout_event_response2(kunit* test)
{
    using rec = fw_cdev_event_response2;
    TAVIK_EXPECT_EQ(test, 32, sizeof(rec));

    TAVIK_EXPECT_EQ(test, 0, offsetof(rec, closure));
    TAVIK_EXPECT_EQ(test, 8, offsetof(rec, type));
    TAVIK_EXPECT_EQ(test, 12, offsetof(rec, rcode));
    TAVIK_EXPECT_EQ(test, 16, offsetof(rec, length));
    TAVIK_EXPECT_EQ(test, 20, offsetof(rec, request_tstamp));
    TAVIK_EXPECT_EQ(test, 24, offsetof(rec, response_tstamp));
    TAVIK_EXPECT_EQ(test, 32, offsetof(rec, data));
}

static void structure_layout_event_phy_packet2(kunit* test)
{
    using rec = fw_cdev_event_phy_packet2;
    TAVIK_EXPECT_EQ(test, 24, sizeof(rec));

    TAVIK_EXPECT_EQ(test, 0, offsetof(rec, closure));
    TAVIK_EXPECT_EQ(test, 8, offsetof(rec, type));
    TAVIK_EXPECT_EQ(test, 12, offsetof(rec, rcode));
    TAVIK_EXPECT_EQ(test, 16, offsetof(rec, length));
    TAVIK_EXPECT_EQ(test, 20, offsetof(rec, tstamp));
    TAVIK_EXPECT_EQ(test, 24, offsetof(rec, data));
}

kunit_case structure_layout_test_cases[] = {
    TAVIK_KUNIT_CASE(structure_layout_event_response),
    TAVIK_KUNIT_CASE(structure_layout_event_request3),
    TAVIK_KUNIT_CASE(structure_layout_event_response2),
    TAVIK_KUNIT_CASE(structure_layout_event_phy_packet2),
    {},
};

kunit_suite structure_layout_test_suite =
    TAVIK_KUNIT_SUITE("firewire-uapi-structure-layout", structure_layout_test_cases);

}  // extern "C"

TAVIK_KUNIT_SUITE_ENTRY(structure_layout_test_suite);

TAVIK_MODINFO(license, "GPL");
TAVIK_MODINFO(description, "FireWire UAPI unit test suite");
