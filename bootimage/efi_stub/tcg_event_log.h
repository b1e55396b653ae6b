// Sizes of the events of a firmware's TPM event log (TCG PC Client
// formats).  The log lies in firmware memory: every read is checked against
// the bytes the caller says are there, and nothing is trusted to end.
#pragma once
#include <tavik/types.h>

// A TCG 1.2 event, and the first event of a crypto-agile log.
struct __attribute__((packed)) tcg_pcr_event {
    u32 pcr_idx;
    u32 event_type;
    u8 digest[20];
    u32 event_size;
    u8 event[];
};
static_assert(sizeof(tcg_pcr_event) == 32);

// The first event's data in a crypto-agile log.
struct __attribute__((packed)) tcg_efi_specid_event_head {
    u8 signature[16];
    u32 platform_class;
    u8 spec_version_minor;
    u8 spec_version_major;
    u8 spec_errata;
    u8 uintnsize;
    u32 num_algs;
};
static_assert(sizeof(tcg_efi_specid_event_head) == 28);

struct __attribute__((packed)) tcg_efi_specid_event_algs {
    u16 alg_id;
    u16 digest_size;
};

// A crypto-agile event: then count digests {alg_id u16, digest}, then
// event_size u32 and the event.
struct __attribute__((packed)) tcg_pcr_event2_head {
    u32 pcr_idx;
    u32 event_type;
    u32 count;
};
static_assert(sizeof(tcg_pcr_event2_head) == 12);

constexpr u32 TCG_EV_NO_ACTION = 3;

// The firmware's final-events table: version, nr_events, then the events.
struct __attribute__((packed)) efi_tcg2_final_events_table {
    u64 version;
    u64 nr_events;
    u8 events[];
};
static_assert(sizeof(efi_tcg2_final_events_table) == 16);

// Bytes of the TCG 1.2 event at `event` (its header and data); 0 when
// they do not fit in `room`.
u64 tcg_event_size(const u8* event, u64 room);

// Bytes of the crypto-agile event at `event`, whose log begins with the
// header event at `header`: from its first byte to the end of its data.  0 when
// the header is no crypto-agile header event, the event's digests do not match its
// algorithm list, the event is an empty no-op (type and size 0), or either
// does not fit in its room.
u64 tcg_agile_event_size(const u8* event, u64 event_room, const u8* header, u64 header_room);
