// Checks of the SCSI protocol definitions.  Every operand is a build-time
// constant, so the checks fold; a run shows the locations they record in
// `last_seen`, and the check lines keep their places in this file.
#include "scsi_proto.h"
#include "tavik/module/kunit.h"
#include "tavik/module/module.h"

#define KUNIT_LOCATION_FILE "drivers/scsi/cdbcheck"
#define KUNIT_MODULE_NAME "cdbcheck"

extern "C" {

static void test_scsi_proto(kunit* test)
{
    TAVIK_EXPECT_EQ(test, 16, sizeof(scsi_rw16_cdb));
    TAVIK_EXPECT_EQ(test, 2, offsetof(scsi_rw16_cdb, lba));
    TAVIK_EXPECT_EQ(test, 10, offsetof(scsi_rw16_cdb, transfer_length));
    TAVIK_EXPECT_EQ(test, 14, offsetof(scsi_rw16_cdb, group));
    TAVIK_EXPECT_EQ(test, 15, offsetof(scsi_rw16_cdb, control));
    TAVIK_EXPECT_EQ(test, 6, scsi_cdb_length(SCSI_READ_6));
    TAVIK_EXPECT_EQ(test, 10, scsi_cdb_length(SCSI_READ_10));
    TAVIK_EXPECT_EQ(test, 12, scsi_cdb_length(SCSI_READ_12));
    TAVIK_EXPECT_EQ(test, 16, scsi_cdb_length(SCSI_READ_16));

    // READ(16) of 0x200 blocks from LBA 0x0123456789abcdef, group number 0x15.
    const u8 read16[16] = {SCSI_READ_16, 0x00, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab,
                           0xcd,         0xef, 0x00, 0x00, 0x02, 0x00, 0xd5, 0x00};

    TAVIK_EXPECT_EQ(test, 0x0123456789abcdefull, scsi_rw16_lba(read16));
    TAVIK_EXPECT_EQ(test, 0x200, scsi_rw16_transfer_length(read16));
    // The top two bits of the group byte are not part of the group number.
    TAVIK_EXPECT_EQ(test, 0x15, scsi_rw16_group_number(read16));

    // Fixed-format sense: current error, ILLEGAL REQUEST, invalid field in CDB.
    const u8 sense[18] = {0x70, 0x00, SCSI_ILLEGAL_REQUEST, 0x00, 0x00, 0x00, 0x00, 0x0a, 0x00,
                          0x00, 0x00, 0x00, 0x24,                 0x00, 0x00, 0x00, 0x00, 0x00};

    TAVIK_EXPECT_EQ(test, SCSI_ILLEGAL_REQUEST, scsi_sense_key(sense));
    TAVIK_EXPECT_EQ(test, 0x2400, scsi_sense_asc_ascq(sense));
}

kunit_case cdbcheck_cases[] = {
    TAVIK_KUNIT_CASE(test_scsi_proto),
    {},
};

kunit_suite cdbcheck_suite = TAVIK_KUNIT_SUITE("scsi_proto", cdbcheck_cases);

}  // extern "C"

TAVIK_KUNIT_SUITE_ENTRY(cdbcheck_suite);

TAVIK_MODINFO(license, "GPL");
TAVIK_MODINFO(author, "Maren Tolvik <maren.tolvik@tavik.invalid>");
TAVIK_MODINFO(description, "<scsi/scsi_proto.h> unit tests");
