// Measurement of what the stub takes from outside the image into PCR 9,
// and the copy of the firmware's event log handed to the kernel proper.
#pragma once
#include <tavik/efi.h>

// One kind of tagged event.
struct tpm_tagged_event_desc {
    u32 pcr;
    u32 event_id;
    u32 event_data_len;   // bytes of event_data used
    u8 event_data[52];
};
static_assert(sizeof(tpm_tagged_event_desc) == 64);

// Indices into tpm_tagged_event_table.
constexpr u32 TPM_TAGGED_EVENT_INITRD = 0;
constexpr u32 TPM_TAGGED_EVENT_LOAD_OPTIONS = 1;
extern const tpm_tagged_event_desc tpm_tagged_event_table[2];

// The event handed to HashLogExtendEvent: the TCG2 event header, then a
// tagged event.
struct __attribute__((packed)) efi_tagged_event_record {
    u32 size;             // the whole record
    u32 header_size;      // 14
    u16 header_version;   // 1
    u32 pcr_index;        // or the CC measurement register
    u32 event_type;       // EV_EVENT_TAG
    u32 tagged_event_id;
    u32 tagged_event_data_size;
    u8 tagged_event_data[];
};
static_assert(sizeof(efi_tagged_event_record) == 26);
static_assert(offsetof(efi_tagged_event_record, pcr_index) == 10);
static_assert(offsetof(efi_tagged_event_record, tagged_event_id) == 18);

constexpr u32 TCG_EV_EVENT_TAG = 6;
// header_size to event_type.
constexpr u32 EFI_TCG2_EVENT_HEADER_SIZE = 14;

// Measures size bytes at data as event `index` through the TCG2 protocol,
// else the CC measurement protocol.  EFI_UNSUPPORTED (silently) when the
// firmware has neither; a failure warns.
efi_status_t efi_measure_event(u64 data, u64 size, u32 index);

// Installs a copy of the firmware's event log as tavik_efi_tpm_eventlog.
void efi_publish_tpm_event_log();
