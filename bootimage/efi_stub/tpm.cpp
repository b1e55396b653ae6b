/*
 * Measures data through the firmware's TCG2 protocol, or through the CC measurement protocol when
 * TCG2 is absent, and copies the firmware's event log into a configuration table. Both jobs look
 * the protocols up afresh in that same order and keep nothing between calls. A measurement hands
 * the firmware the data together with a pool record that describes it, freed once the call
 * returns. Publishing finds the log, sizes it from the position of its last event, then allocates,
 * fills and installs the copy.
 */
#include "efi_stub/tpm.h"

#include <tavik/efi_config_tables.h>

#include "efi_stub/efi_call.h"
#include "efi_stub/memory_map.h"
#include "efi_stub/messages.h"
#include "efi_stub/protocols.h"
#include "efi_stub/tcg_event_log.h"
#include "extractor/memory.h"

// The lengths count the closing NUL: "Tavik initrd" has 12 characters, so 13 bytes go into the
// record. The order of the rows must match the TPM_TAGGED_EVENT_ indices in the header.
const tpm_tagged_event_desc tpm_tagged_event_table[2] = {
    {9, 0x8F3B22EC, 13, "Tavik initrd"},
    {9, 0x8F3B22ED, 26, "LOADED_IMAGE::LoadOptions"},
};

namespace {

// The log's bytes are not counted in advance: reads of it are bounded only
// by the end of the address space.
constexpr u64 UNBOUNDED = ~0ull;

// The table is allocated with 12 bytes besides the log, the room its 9-byte
// header takes as an unpacked record (u32, u32, u8 at 4-byte alignment): a
// reader that sizes the table that way stays inside it.  The 3 bytes past
// the log are zero.
constexpr u64 EVENT_LOG_TABLE_HEADER_ROOM = 12;
static_assert(EVENT_LOG_TABLE_HEADER_ROOM >= sizeof(tavik_efi_tpm_eventlog));

// Returns 0 both for an absent protocol and for a failed lookup; callers test for it before they
// use the address.
u64 locate(const efi_guid_t& guid) {
    u64 protocol = 0;
    if (efi_bs_call(EFI_MEMBER(locate_protocol), efi_arg(&guid), efi_arg(0), efi_out(&protocol)) != EFI_SUCCESS)
        return 0;
    return protocol;
}

// One body serves both protocols, whose calls take the same arguments here. The outputs are zeroed
// first, so a second query starts without what the first one left in them.
template <template <typename> class Protocol>
efi_status_t get_event_log(u64 protocol, u32 format, u64* location, u64* last_entry) {
    u8 truncated = 0;
    *location = *last_entry = 0;
    return efi_protocol_call<Protocol>(protocol, EFI_MEMBER(get_event_log), efi_arg(format), efi_arg(location),
                                       efi_arg(last_entry), efi_arg(&truncated));
}

// 2^64 - address: from 0xFFFFFFFFFFFFF000 there are 0x1000 bytes left.
u64 room_from(u64 address) { return UNBOUNDED - address + 1; }

// Bytes of the events in the final-events table, each sized against the
// main log's first event.
u32 final_events_size(u64 table, u64 header) {
    if (!table) return 0;
    const auto* t = hw::phys<const efi_tcg2_final_events_table>(table);
    // Read as signed, so a count of 0x80000000 or more turns negative and no event is walked.
    const s32 events = static_cast<s32>(t->nr_events);
    u64 at = table + sizeof *t, total = 0;
    for (s32 i = 0; i < events; i++) {
        u64 size = tcg_agile_event_size(hw::phys<const u8>(at), room_from(at), hw::phys<const u8>(header),
                                        room_from(header));
        // An event that cannot be sized stops the walk where it stands:
        // every later round would size the same bytes again.
        if (size == 0) break;
        total += size;
        at += size;
    }
    return static_cast<u32>(total);
}

}  // namespace

// index goes straight into the table, so callers must pass one of the TPM_TAGGED_EVENT_ indices.
// Later steps run only while status is EFI_SUCCESS: a failed register mapping or allocation falls
// through to the warning and is returned.
efi_status_t efi_measure_event(u64 data, u64 size, u32 index) {
    const tpm_tagged_event_desc& d = tpm_tagged_event_table[index];
    u32 register_index = d.pcr;
    efi_status_t status = EFI_SUCCESS;
    u64 protocol = locate(EFI_TCG2_PROTOCOL_GUID);
    const bool cc = protocol == 0;
    if (cc) {
        protocol = locate(EFI_CC_MEASUREMENT_PROTOCOL_GUID);
        if (!protocol) return EFI_UNSUPPORTED;
        // CC measurement registers have their own numbering, so the firmware translates the PCR.
        // On the TCG2 path register_index keeps the PCR itself.
        status = efi_protocol_call<efi_cc_measurement_protocol_t>(protocol, EFI_MEMBER(map_pcr_to_mr_index),
                                                                  efi_arg(d.pcr), efi_arg(&register_index));
    }
    u64 record = 0;
    if (status == EFI_SUCCESS)
        status = efi_bs_call(EFI_MEMBER(allocate_pool), efi_arg(EFI_LOADER_DATA),
                             efi_arg(sizeof(efi_tagged_event_record) + d.event_data_len), efi_out(&record));
    if (status == EFI_SUCCESS) {
        auto* r = hw::phys<efi_tagged_event_record>(record);
        // For the initrd event 26 + 13 = 39 bytes: the fixed fields, then the text with its NUL.
        r->size = sizeof *r + d.event_data_len;
        r->header_size = EFI_TCG2_EVENT_HEADER_SIZE;
        r->header_version = 1;
        r->pcr_index = register_index;
        r->event_type = TCG_EV_EVENT_TAG;
        r->tagged_event_id = d.event_id;
        r->tagged_event_data_size = d.event_data_len;
        memcpy(r->tagged_event_data, d.event_data, d.event_data_len);
        if (cc)
            status = efi_protocol_call<efi_cc_measurement_protocol_t>(
                protocol, EFI_MEMBER(hash_log_extend_event), efi_arg64(0), efi_arg64(data), efi_arg64(size),
                efi_arg(record));
        else
            status = efi_protocol_call<efi_tcg2_protocol_t>(protocol, EFI_MEMBER(hash_log_extend_event), efi_arg64(0),
                                                            efi_arg64(data), efi_arg64(size), efi_arg(record));
        // Freed whether or not the measurement succeeded; status keeps the measurement's result,
        // not this call's.
        efi_bs_call(EFI_MEMBER(free_pool), efi_arg(record));
    }
    if (status != EFI_SUCCESS)
        efi_log_printf(EFI_WARNING "Failed to measure data for event %d: 0x%lx\n", index, status);
    return status;
}

void efi_publish_tpm_event_log() {
    u64 location = 0, last_entry = 0, final_table = 0;
    u8 version = TAVIK_EVENT_LOG_CRYPTO_AGILE;
    if (u64 tcg2 = locate(EFI_TCG2_PROTOCOL_GUID)) {
        efi_status_t status =
            get_event_log<efi_tcg2_protocol_t>(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, &location, &last_entry);
        if (status == EFI_SUCCESS && location != 0) {
            final_table = efi_find_config_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID);
        } else {
            // Without a crypto-agile log the older format is asked for. final_table stays 0 on
            // this path, so the final events' size comes out as 0.
            version = TAVIK_EVENT_LOG_TCG_1_2;
            if (get_event_log<efi_tcg2_protocol_t>(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, &location, &last_entry) !=
                EFI_SUCCESS)
                return;
        }
    } else if (u64 cc = locate(EFI_CC_MEASUREMENT_PROTOCOL_GUID)) {
        if (get_event_log<efi_cc_measurement_protocol_t>(cc, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, &location,
                                                         &last_entry) != EFI_SUCCESS)
            return;
        final_table = efi_find_config_table(EFI_CC_FINAL_EVENTS_TABLE_GUID);
    } else {
        return;
    }
    // A last event before the log's start is no log.
    if (location == 0 || (last_entry != 0 && last_entry < location)) return;

    u64 log_size = 0;
    // With last_entry 0 the log is empty: log_size stays 0 and a table with no events is still
    // installed.
    if (last_entry != 0) {
        // last_entry is where the last event starts, so that event's own size is added below. A
        // log at 0x1000 whose last event starts at 0x1400 and takes 0x60 bytes gives 0x400 + 0x60
        // = 0x460.
        log_size = last_entry - location;
        const u8* last = hw::phys<const u8>(last_entry);
        if (version == TAVIK_EVENT_LOG_TCG_1_2)
            log_size += tcg_event_size(last, room_from(last_entry));
        else
            log_size += tcg_agile_event_size(last, room_from(last_entry), hw::phys<const u8>(location),
                                             room_from(location));
    }

    u64 at = 0;
    // Memory of this type is kept after boot services end until the operating system reclaims it,
    // so the kernel can still read the copy.
    if (efi_bs_call(EFI_MEMBER(allocate_pool), efi_arg(EFI_ACPI_RECLAIM_MEMORY),
                    efi_arg(log_size + EVENT_LOG_TABLE_HEADER_ROOM), efi_out(&at)) != EFI_SUCCESS) {
        efi_log_printf(EFI_ERROR "Unable to allocate memory for event log\n");
        return;
    }
    u32 final_size = final_events_size(final_table, location);
    auto* t = hw::phys<tavik_efi_tpm_eventlog>(at);
    memset(t, 0, EVENT_LOG_TABLE_HEADER_ROOM + log_size);
    t->size = static_cast<u32>(log_size);
    t->final_events_preboot_size = final_size;
    t->version = version;
    memcpy(t->log, hw::phys<const void>(location), log_size);
    // Once installed, the configuration table points at this allocation, so it is freed only when
    // the installation fails.
    if (efi_bs_call(EFI_MEMBER(install_configuration_table), efi_arg(&TAVIK_EFI_EVENT_LOG_TABLE_GUID), efi_arg(at)) !=
        EFI_SUCCESS)
        efi_bs_call(EFI_MEMBER(free_pool), efi_arg(at));
}
