// SCSI protocol definitions that commands and their replies are built from:
// operation codes, the length of a command descriptor block (CDB) by its
// operation code's group, the READ(16)/WRITE(16) CDB, and fixed-format sense
// data.  Multi-byte CDB fields are big-endian on the wire.
#pragma once
#include "tavik/types.h"

enum scsi_opcode : u8 {
    SCSI_READ_6 = 0x08,
    SCSI_WRITE_6 = 0x0a,
    SCSI_READ_10 = 0x28,
    SCSI_WRITE_10 = 0x2a,
    SCSI_VARIABLE_LENGTH_CMD = 0x7f,
    SCSI_READ_16 = 0x88,
    SCSI_WRITE_16 = 0x8a,
    SCSI_REPORT_LUNS = 0xa0,
    SCSI_READ_12 = 0xa8,
    SCSI_WRITE_12 = 0xaa,
};

// CDB length by group code (the top three bits of the operation code); 0 for
// the groups whose length is not fixed (variable-length and vendor groups).
inline constexpr u8 scsi_cdb_length_by_group[8] = {6, 10, 10, 0, 16, 12, 0, 0};

constexpr u8 scsi_cdb_length(u8 opcode) { return scsi_cdb_length_by_group[opcode >> 5]; }

// READ(16) and WRITE(16).
struct scsi_rw16_cdb {
    u8 opcode;
    u8 flags;             // protection, DPO, FUA
    u8 lba[8];
    u8 transfer_length[4];
    u8 group;             // bits 5:0 group number
    u8 control;
};
static_assert(sizeof(scsi_rw16_cdb) == 16);

constexpr u64 scsi_be_field(const u8* p, unsigned bytes)
{
    u64 v = 0;
    for (unsigned i = 0; i < bytes; ++i) v = (v << 8) | p[i];
    return v;
}

constexpr u64 scsi_rw16_lba(const u8* cdb) { return scsi_be_field(cdb + offsetof(scsi_rw16_cdb, lba), 8); }
constexpr u32 scsi_rw16_transfer_length(const u8* cdb)
{
    return u32(scsi_be_field(cdb + offsetof(scsi_rw16_cdb, transfer_length), 4));
}
constexpr u8 scsi_rw16_group_number(const u8* cdb) { return cdb[offsetof(scsi_rw16_cdb, group)] & 0x3f; }

// Fixed-format sense data (response codes 0x70 current, 0x71 deferred).
inline constexpr unsigned scsi_sense_key_byte = 2;
inline constexpr unsigned scsi_sense_asc_byte = 12;
inline constexpr unsigned scsi_sense_ascq_byte = 13;

enum scsi_sense_key : u8 {
    SCSI_NO_SENSE = 0x0,
    SCSI_NOT_READY = 0x2,
    SCSI_MEDIUM_ERROR = 0x3,
    SCSI_ILLEGAL_REQUEST = 0x5,
    SCSI_UNIT_ATTENTION = 0x6,
};

constexpr u8 scsi_sense_key(const u8* sense) { return sense[scsi_sense_key_byte] & 0x0f; }
// Additional sense code and qualifier as one 16-bit value, code in the top byte.
constexpr u16 scsi_sense_asc_ascq(const u8* sense)
{
    return u16((sense[scsi_sense_asc_byte] << 8) | sense[scsi_sense_ascq_byte]);
}
