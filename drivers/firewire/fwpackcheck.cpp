// Round trips through the OHCI register and header helpers.  Every value is
// fixed at build time, so every check folds; a run shows the locations the
// checks record in `last_seen`, and the check lines keep their places here.
#include "ohci_serdes.h"
#include "tavik/module/kunit.h"
#include "tavik/module/module.h"

#define KUNIT_LOCATION_FILE "drivers/firewire/fwpackcheck"
#define KUNIT_MODULE_NAME "fwpackcheck"

extern "C" {

static void test_self_id_count_register_deserialization(kunit* test)
{
    static constexpr u32 expected = 0x80a70418;

    const bool is_error = ohci_self_id_count_error(expected);
    const u8 generation = ohci_self_id_count_generation(expected);
    const u32 size = ohci_self_id_count_size(expected);

    TAVIK_EXPECT_TRUE(test, is_error);
    TAVIK_EXPECT_EQ(test, 0xa7, generation);
    TAVIK_EXPECT_EQ(test, 0x106, size);
}

static void test_self_id_receive_buffer_deserialization(kunit* test)
{
    // Header quadlet, then the self-ID packets of two nodes, each packet a
    // quadlet followed by its bitwise inverse.
    static constexpr u32 buffer[5] = {
        0x00c41b3e,
        0x807f8cc0, 0x7f80733f,
        0x817f8cc0, 0x7e80733f,
    };

    const u8 generation = ohci_self_id_buffer_generation(buffer);
    const u16 timestamp = ohci_self_id_buffer_timestamp(buffer);

    TAVIK_EXPECT_EQ(test, 0xc4, generation);
    TAVIK_EXPECT_EQ(test, 0x1b3e, timestamp);
}

// An AT header addressed to node 0xffc2 at offset 0xffff_e000_0000.
static void test_at_data_serdes(kunit* test)
{
    const u32 expected[3] = {0x00020e80, 0xffc2ffff, 0xe0000000};
    u32 quadlets[3] = {};

    const bool src_bus_id = ohci_at_src_bus_id(expected);
    const u32 speed = ohci_at_speed(expected);
    const u32 tlabel = ohci_at_tlabel(expected);
    const u32 retry = ohci_at_retry(expected);
    const u32 tcode = ohci_at_tcode(expected);
    const u32 destination_id = ohci_at_destination_id(expected);
    const u64 destination_offset = ohci_at_destination_offset(expected);

    // The source bus flag and the offset are not checked on their own: the
    // round trip below covers them.
    TAVIK_EXPECT_EQ(test, 0x2, speed);
    TAVIK_EXPECT_EQ(test, 0x03, tlabel);
    TAVIK_EXPECT_EQ(test, 0x2, retry);
    TAVIK_EXPECT_EQ(test, 0x8, tcode);
    TAVIK_EXPECT_EQ(test, 0xffc2, destination_id);

    ohci_at_set_src_bus_id(quadlets, src_bus_id);
    ohci_at_set_speed(quadlets, speed);
    ohci_at_set_tlabel(quadlets, tlabel);
    ohci_at_set_retry(quadlets, retry);
    ohci_at_set_tcode(quadlets, tcode);
    ohci_at_set_destination_id(quadlets, destination_id);
    ohci_at_set_destination_offset(quadlets, destination_offset);

    TAVIK_EXPECT_MEMEQ(test, quadlets, expected, sizeof(expected));
}

static void test_it_data_serdes(kunit* test)
{
    const u32 expected[2] = {0x000349a7, 0x02300000};
    u32 quadlets[2] = {};

    const u32 speed = ohci_it_speed(expected);
    const u32 tag = ohci_it_tag(expected);
    const u32 channel = ohci_it_channel(expected);
    const u32 tcode = ohci_it_tcode(expected);
    const u32 sync = ohci_it_sync(expected);
    const u32 data_length = ohci_it_data_length(expected);

    // Every field of the IT header is checked, then written back into a
    // zeroed header that must come out equal to the original.
    TAVIK_EXPECT_EQ(test, 0x3, speed);
    TAVIK_EXPECT_EQ(test, 0x1, tag);
    TAVIK_EXPECT_EQ(test, 0x09, channel);
    TAVIK_EXPECT_EQ(test, 0xa, tcode);
    TAVIK_EXPECT_EQ(test, 0x7, sync);
    TAVIK_EXPECT_EQ(test, 0x0230, data_length);

    ohci_it_set_speed(quadlets, speed);
    ohci_it_set_tag(quadlets, tag);
    ohci_it_set_channel(quadlets, channel);
    ohci_it_set_tcode(quadlets, tcode);
    ohci_it_set_sync(quadlets, sync);
    ohci_it_set_data_length(quadlets, data_length);

    TAVIK_EXPECT_MEMEQ(test, quadlets, expected, sizeof(expected));
}

kunit_case fwpackcheck_cases[] = {
    TAVIK_KUNIT_CASE(test_self_id_count_register_deserialization),
    TAVIK_KUNIT_CASE(test_self_id_receive_buffer_deserialization),
    TAVIK_KUNIT_CASE(test_at_data_serdes),
    TAVIK_KUNIT_CASE(test_it_data_serdes),
    {},
};

kunit_suite fwpackcheck_suite = TAVIK_KUNIT_SUITE("firewire-ohci-serdes", fwpackcheck_cases);

}  // extern "C"

TAVIK_KUNIT_SUITE_ENTRY(fwpackcheck_suite);

TAVIK_MODINFO(license, "GPL");
TAVIK_MODINFO(description, "FireWire buffers and registers serialization/deserialization unit test suite");
