/*
 * Measures single events of a TPM log so that a caller can step from one to the next. The old
 * format needs just its size field; the crypto-agile one takes its digest sizes from the algorithm
 * list in the log's first event. Sizes are summed in 64 bits and compared with the room given, and
 * 0 means the event cannot be measured.
 */
#include "efi_stub/tcg_event_log.h"

#include "extractor/text.h"

namespace {

constexpr u8 SPEC_ID_SIGNATURE[16] = {'S', 'p', 'e', 'c', ' ', 'I', 'D', ' ',
                                      'E', 'v', 'e', 'n', 't', '0', '3', 0};

// Log fields may lie at odd addresses, as events have arbitrary lengths, so both readers use
// unaligned types.
u16 read_u16(const u8* p) { return *reinterpret_cast<const u16_unaligned*>(p); }
u32 read_u32(const u8* p) { return *reinterpret_cast<const u32_unaligned*>(p); }

// The algorithm list of a Spec ID event, or nullptr when header is none.
// The list must lie inside the event's own data.
const u8* spec_id_algorithms(const u8* header, u64 room, u32* count) {
    if (room < sizeof(tcg_pcr_event) + sizeof(tcg_efi_specid_event_head)) return nullptr;
    const auto* h = reinterpret_cast<const tcg_pcr_event*>(header);
    if (read_u32(header) != 0 || read_u32(header + 4) != TCG_EV_NO_ACTION) return nullptr;
    for (u8 b : h->digest)
        if (b) return nullptr;
    if (memcmp(h->event, SPEC_ID_SIGNATURE, sizeof SPEC_ID_SIGNATURE) != 0) return nullptr;
    const u64 event_size = read_u32(header + offsetof(tcg_pcr_event, event_size));
    const u32 n = read_u32(h->event + offsetof(tcg_efi_specid_event_head, num_algs));
    // Two algorithms need 28 + 2 * 4 = 36 bytes. Widening n first keeps a huge count from wrapping
    // to a small size.
    const u64 list = sizeof(tcg_efi_specid_event_head) + u64(n) * sizeof(tcg_efi_specid_event_algs);
    if (n == 0 || list > event_size || list > room - sizeof(tcg_pcr_event)) return nullptr;
    *count = n;
    return h->event + sizeof(tcg_efi_specid_event_head);
}

}  // namespace

u64 tcg_event_size(const u8* event, u64 room) {
    if (room < sizeof(tcg_pcr_event)) return 0;
    u64 size = sizeof(tcg_pcr_event) + u64(read_u32(event + offsetof(tcg_pcr_event, event_size)));
    return size <= room ? size : 0;
}

u64 tcg_agile_event_size(const u8* event, u64 event_room, const u8* header, u64 header_room) {
    u32 algs = 0;
    const u8* list = spec_id_algorithms(header, header_room, &algs);
    if (!list || event_room < sizeof(tcg_pcr_event2_head)) return 0;
    const auto* e = reinterpret_cast<const tcg_pcr_event2_head*>(event);
    if (read_u32(event + offsetof(tcg_pcr_event2_head, count)) != algs) return 0;

    u64 at = sizeof(tcg_pcr_event2_head);
    for (u32 i = 0; i < algs; i++) {
        // at never exceeds event_room here, so the subtraction cannot wrap; the check after each
        // digest keeps it so.
        if (event_room - at < 2) return 0;
        const u16 id = read_u16(event + at);
        // List entries are 4 bytes, id first and digest size at offset 2. An id not listed has no
        // known size, so the event cannot be measured.
        u32 k = 0;
        while (k < algs && read_u16(list + 4 * k) != id) k++;
        if (k == algs) return 0;
        at += 2 + u64(read_u16(list + 4 * k + 2));
        if (at > event_room) return 0;
    }
    if (event_room - at < 4) return 0;
    const u32 event_size = read_u32(event + at);
    if (read_u32(reinterpret_cast<const u8*>(e) + offsetof(tcg_pcr_event2_head, event_type)) == 0 && event_size == 0)
        return 0;
    // With 20-byte and 32-byte digests and 10 bytes of data: 12 + 22 + 34 = 68, then 4 + 10 more
    // gives 82.
    at += 4 + u64(event_size);
    return at <= event_room ? at : 0;
}
