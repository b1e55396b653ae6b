// Measurements into PCR 9 through TCG2 or the CC protocol, the sizes of
// event-log events, and the copy of the log handed to the kernel proper.
#include <cstring>
#include <string>
#include <vector>

#include <tavik/efi_config_tables.h>

#include "efi_fixture.h"
#include "efi_stub/protocols.h"
#include "efi_stub/tcg_event_log.h"
#include "efi_stub/tpm.h"

namespace {

using efi_testing::EfiDevices;
using testing_support::FakeEventLog;

// Reads a T from a byte offset. Going through memcpy allows unaligned fields, such as the 32-bit
// PCR index at offset 10 of a tagged record. No bound is checked, so offset plus sizeof(T) must
// lie within the vector.
template <typename T>
T at(const std::vector<uint8_t>& b, size_t offset) {
    T v;
    std::memcpy(&v, b.data() + offset, sizeof v);
    return v;
}

// ---- Event sizes, on bytes built here ----

std::vector<uint8_t> spec_id_event(uint32_t algs_listed, std::vector<std::pair<uint16_t, uint16_t>> banks) {
    // The event starts with the fixed 32-byte TCG 1.2 header: PCR index at 0, event type at 4, a
    // 20-byte digest at 8 and the data size at 28. PCR and digest stay zero, as a Spec ID event
    // requires; the cases built with broken() spoil them one at a time.
    std::vector<uint8_t> e(32, 0);
    e[4] = 3;   // EV_NO_ACTION
    // The fixed part of the data is 28 bytes: a 16-byte signature counting its terminating zero, 8
    // bytes left zero, and the algorithm count at 24.
    std::vector<uint8_t> data(28, 0);
    std::memcpy(data.data(), "Spec ID Event03", 16);
    // The count comes from the caller and not from banks.size(), so that a header can claim 100
    // algorithms while it holds two.
    std::memcpy(data.data() + 24, &algs_listed, 4);
    for (auto [id, size] : banks) {
        data.push_back(uint8_t(id));
        data.push_back(uint8_t(id >> 8));
        data.push_back(uint8_t(size));
        data.push_back(uint8_t(size >> 8));
    }
    // A zero vendor-info length ends the data. With two banks the data is 28 + 2 * 4 + 1 = 37
    // bytes and the whole event 32 + 37 = 69.
    data.push_back(0);
    uint32_t n = uint32_t(data.size());
    std::memcpy(e.data() + 28, &n, 4);
    e.insert(e.end(), data.begin(), data.end());
    return e;
}

// Builds a crypto-agile event: PCR, type and digest count in the first 12 bytes, then each digest
// behind its 16-bit algorithm id, then a 32-bit data size and the data. count_adjust changes the
// stored count without adding a digest, so the count no longer agrees with the bytes behind it.
std::vector<uint8_t> agile_event(uint32_t type, std::vector<std::pair<uint16_t, uint16_t>> digests, uint32_t size,
                                 uint32_t count_adjust = 0) {
    std::vector<uint8_t> e(12, 0);
    e[0] = 9;
    std::memcpy(e.data() + 4, &type, 4);
    uint32_t count = uint32_t(digests.size()) + count_adjust;
    std::memcpy(e.data() + 8, &count, 4);
    for (auto [id, n] : digests) {
        e.push_back(uint8_t(id));
        e.push_back(uint8_t(id >> 8));
        e.insert(e.end(), n, 0xAB);
    }
    // Just the low 16 bits of size are stored, so size must stay below 65536 for this field to
    // match the data appended next.
    e.insert(e.end(), {uint8_t(size), uint8_t(size >> 8), 0, 0});
    e.insert(e.end(), size, 0xCD);
    return e;
}

TEST(TcgEventSize, CryptoAgileEvents) {
    const std::vector<std::pair<uint16_t, uint16_t>> banks = {{0x4, 20}, {0xB, 32}};
    const auto header = spec_id_event(2, banks);
    // An expected size of 0 means that the event must be refused, either for its own bytes or
    // because the header beside it is not a valid Spec ID event.
    struct Case {
        const char* what;
        std::vector<uint8_t> header;
        std::vector<uint8_t> event;
        uint64_t size;
    };
    // Changes one byte in a copy of the good header, so a refusal can be put down to that byte
    // alone. Offset 32 + 14 is the last digit of the signature, since the event data starts at 32.
    auto broken = [&](size_t offset, uint8_t value) {
        auto h = header;
        h[offset] = value;
        return h;
    };
    // Sizes add up the 12-byte start, a 2-byte id plus the digest for each bank, the 4-byte size
    // field and the data; the first case gives 12 + 22 + 34 + 4 + 10 = 82. Digests may come in
    // another order than the header lists them, but their number and their ids must match it.
    const Case cases[] = {
        {"SHA-1 and SHA-256 banks", header, agile_event(13, banks, 10), 12 + (2 + 20) + (2 + 32) + 4 + 10},
        {"banks in the other order", header, agile_event(13, {{0xB, 32}, {0x4, 20}}, 0), 12 + 22 + 34 + 4},
        {"an empty event of a real type", header, agile_event(13, banks, 0), 12 + 22 + 34 + 4},
        {"an empty no-op", header, agile_event(0, banks, 0), 0},
        {"fewer digests than banks", header, agile_event(13, {{0x4, 20}}, 4), 0},
        {"a count that disagrees", header, agile_event(13, banks, 4, 1), 0},
        {"an unlisted algorithm", header, agile_event(13, {{0x4, 20}, {0xC, 48}}, 4), 0},
        {"the header's PCR is not 0", broken(0, 1), agile_event(13, banks, 4), 0},
        {"the header is no EV_NO_ACTION", broken(4, 4), agile_event(13, banks, 4), 0},
        {"the header's digest is not zero", broken(8, 1), agile_event(13, banks, 4), 0},
        {"the header's signature differs", broken(32 + 14, '4'), agile_event(13, banks, 4), 0},
        {"no algorithms", spec_id_event(0, {}), agile_event(13, {}, 4), 0},
        // A list longer than the header's own event is no Spec ID event.
        {"the list overruns its event", spec_id_event(100, banks), agile_event(13, banks, 4), 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tcg_agile_event_size(c.event.data(), c.event.size(), c.header.data(), c.header.size()), c.size)
            << c.what;
        // One byte short of the event is never enough.
        if (c.size)
            EXPECT_EQ(tcg_agile_event_size(c.event.data(), c.size - 1, c.header.data(), c.header.size()), 0u)
                << c.what;
    }
}

// A TCG 1.2 event is its 32-byte header plus the size stored at offset 28, here 32 + 5 = 37. With
// 36 bytes available the data is cut short, and with 31 even the header does not fit; both give 0.
TEST(TcgEventSize, Tcg12Events) {
    std::vector<uint8_t> e(32 + 5, 0);
    e[28] = 5;
    EXPECT_EQ(tcg_event_size(e.data(), e.size()), 37u);
    EXPECT_EQ(tcg_event_size(e.data(), 36), 0u);
    EXPECT_EQ(tcg_event_size(e.data(), 31), 0u);
}

// ---- Measurements ----

class Measure : public EfiDevices {
protected:
    // The lambda captures by reference, so the status set inside run() reaches the caller. Tests
    // use this wrapper instead of calling efi_measure_event directly.
    efi_status_t measure(u64 data, u64 size, u32 index) {
        efi_status_t status = 0;
        run([&] { status = efi_measure_event(data, size, index); });
        return status;
    }
};

// Checks the tagged record byte by byte for both event kinds. The text begins at offset 26 and
// includes its terminating zero, so the sizes are 26 + 26 = 52 for the load options and 26 + 13 =
// 39 for the initrd.
TEST_P(Measure, TheTaggedEventRecords) {
    FakeEventLog log(*fw, true);
    dev->offer_tcg2(&log);
    std::vector<uint8_t> options(1000, 'a');
    ASSERT_EQ(measure(reinterpret_cast<u64>(options.data()), 1000, TPM_TAGGED_EVENT_LOAD_OPTIONS), EFI_SUCCESS);
    // The address and size are compared just as numbers here; the test puts no data behind
    // 0x123456.
    ASSERT_EQ(measure(0x123456, 77, TPM_TAGGED_EVENT_INITRD), EFI_SUCCESS);
    ASSERT_EQ(dev->measurements.size(), 2u);
    struct Want {
        u64 data, size;
        uint32_t record_size, id;
        std::string text;
    };
    const Want want[] = {
        {reinterpret_cast<u64>(options.data()), 1000, 52, 0x8F3B22ED, std::string("LOADED_IMAGE::LoadOptions", 26)},
        {0x123456, 77, 39, 0x8F3B22EC, std::string("Tavik initrd", 13)},
    };
    for (int i = 0; i < 2; i++) {
        const auto& m = dev->measurements[i];
        const auto& e = m.event;
        EXPECT_EQ(m.flags, 0u);
        EXPECT_EQ(m.data, want[i].data);
        EXPECT_EQ(m.size, want[i].size);
        // This must be an ASSERT: the reads below take fixed offsets up to 26 without a bounds
        // check, and a shorter record would send them past its end.
        ASSERT_EQ(e.size(), want[i].record_size);
        EXPECT_EQ(at<uint32_t>(e, 0), want[i].record_size);
        // The header size of 14 covers offsets 4 to 17: itself (4 bytes), the version (2), the PCR
        // index (4) and the event type (4). The tag id, text length and text follow it and are not
        // counted in it.
        EXPECT_EQ(at<uint32_t>(e, 4), 14u);
        EXPECT_EQ(at<uint16_t>(e, 8), 1u);
        EXPECT_EQ(at<uint32_t>(e, 10), 9u);
        EXPECT_EQ(at<uint32_t>(e, 14), 6u);
        EXPECT_EQ(at<uint32_t>(e, 18), want[i].id);
        EXPECT_EQ(at<uint32_t>(e, 22), want[i].text.size());
        EXPECT_EQ(std::string(e.begin() + 26, e.end()), want[i].text);
    }
    EXPECT_TRUE(fw->pool.empty());   // each record was freed after its call
    EXPECT_EQ(fw->console(), "");
}

// Through the CC protocol the stub asks for the register that belongs to PCR 9 and writes the
// answer, 2, at offset 10 where the TCG2 record holds the 9. Both ends are checked: the index
// passed in and the index recorded.
TEST_P(Measure, TheCcProtocolMapsThePcr) {
    FakeEventLog log(*fw, true);
    dev->offer_cc(&log, 2);
    ASSERT_EQ(measure(0x1000, 10, TPM_TAGGED_EVENT_INITRD), EFI_SUCCESS);
    ASSERT_EQ(dev->measurements.size(), 1u);
    EXPECT_EQ(at<uint32_t>(dev->measurements[0].event, 10), 2u);
    auto maps = fw->calls_to("MapPcrToMrIndex");
    ASSERT_EQ(maps.size(), 1u);
    EXPECT_EQ(maps[0].args[1], 9u);
}

// Each case makes one service fail and expects that status back unchanged, with one warning naming
// the event index and the full status in hex. The error bit is the top bit of 64, so code 11
// prints as 0x800000000000000b.
TEST_P(Measure, FailuresWarnAndReturnTheirStatus) {
    struct Case {
        bool cc;
        const char* service;
        u64 status;
        u32 index;
        std::string console;
    };
    const Case cases[] = {
        {true, "MapPcrToMrIndex", EFI_DEVICE_ERROR, 0,
         "EFI stub: WARNING: Failed to measure data for event 0: 0x8000000000000007\r\n"},
        {false, "AllocatePool", EFI_OUT_OF_RESOURCES, 1,
         "EFI stub: WARNING: Failed to measure data for event 1: 0x8000000000000009\r\n"},
        {false, "Tcg2HashLogExtendEvent", EFI_DEVICE_ERROR, 1,
         "EFI stub: WARNING: Failed to measure data for event 1: 0x8000000000000007\r\n"},
        {true, "CcHashLogExtendEvent", EFI_ERROR_BIT | 11, 0,
         "EFI stub: WARNING: Failed to measure data for event 0: 0x800000000000000b\r\n"},
    };
    for (const auto& c : cases) {
        // The console text and the pool are compared as a whole for each case, so nothing may
        // carry over from the one before.
        restart();
        FakeEventLog log(*fw, true);
        if (c.cc)
            dev->offer_cc(&log, 2);
        else
            dev->offer_tcg2(&log);
        fw->fail(c.service, c.status);
        EXPECT_EQ(measure(0x1000, 10, c.index), c.status) << c.service;
        EXPECT_EQ(fw->console(), c.console) << c.service;
        // The pool must be empty after a failed extend call too, so the record has to be freed on
        // the error paths as well as on success.
        EXPECT_TRUE(fw->pool.empty()) << c.service;
    }
}

// With no protocol offered the result is EFI_UNSUPPORTED and no warning. The total of two calls,
// both LocateProtocol, shows that no record is allocated before a protocol has been found.
TEST_P(Measure, NeitherProtocolIsSilent) {
    EXPECT_EQ(measure(0x1000, 10, TPM_TAGGED_EVENT_INITRD), EFI_UNSUPPORTED);
    EXPECT_EQ(fw->console(), "");
    EXPECT_EQ(fw->count("LocateProtocol"), 2u);
    EXPECT_EQ(fw->calls.size(), 2u);
}

// ---- The log's copy ----

class EventLogCopy : public EfiDevices {
protected:
    // Runs the publishing step and then finds its result as the kernel proper would, by GUID among
    // the configuration tables. Null means that no table was installed, which the failure tests
    // rely on.
    const tavik_efi_tpm_eventlog* publish() {
        run([] { efi_publish_tpm_event_log(); });
        return reinterpret_cast<const tavik_efi_tpm_eventlog*>(fw->config_table(TAVIK_EFI_EVENT_LOG_TABLE_GUID));
    }
    // Copies n bytes from a raw address, so the caller must know that the whole range is readable.
    static std::vector<uint8_t> bytes(u64 address, size_t n) {
        const auto* p = reinterpret_cast<const uint8_t*>(address);
        return std::vector<uint8_t>(p, p + n);
    }
    // A final-events table holding the events.
    u64 final_table(int64_t nr_events, const std::vector<std::vector<uint8_t>>& events) {
        // The table has a 16-byte header, with the version at 0 and the signed 64-bit event count
        // at 8, and the events are packed behind it. nr_events is independent of the events
        // passed, so a test can store zero or a negative count in front of valid ones.
        std::vector<uint8_t> t(16, 0);
        t[0] = 1;
        std::memcpy(t.data() + 8, &nr_events, 8);
        for (const auto& e : events) t.insert(t.end(), e.begin(), e.end());
        return fw->world().place(t.data(), t.size(), 8);
    }
};

TEST_P(EventLogCopy, ACryptoAgileLogIsCopiedWhole) {
    FakeEventLog log(*fw, true);
    // The last event has 17 bytes of data. GetEventLog reports where the last event starts and not
    // where the log ends, so the copy is complete only if that event is sized correctly.
    log.add(0, 1, std::vector<uint8_t>(40, 1));
    log.add(9, 13, std::vector<uint8_t>(17, 2));
    dev->offer_tcg2(&log);
    const auto* t = publish();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->version, 2);
    EXPECT_EQ(t->size, log.size());
    EXPECT_EQ(t->final_events_preboot_size, 0u);
    EXPECT_EQ(bytes(reinterpret_cast<u64>(t->log), t->size), bytes(log.location(), log.size()));
    EXPECT_EQ(fw->pool.at(reinterpret_cast<u64>(t)).type, EFI_ACPI_RECLAIM_MEMORY);
    // The log size + 12, all of it zeroed first: the 3 bytes past the log
    // (the 9-byte header, then the log) read zero, not the pool's old bytes.
    EXPECT_EQ(fw->pool.at(reinterpret_cast<u64>(t)).size, log.size() + 12);
    EXPECT_EQ(bytes(reinterpret_cast<u64>(t->log) + t->size, 3), std::vector<uint8_t>(3, 0));
}

TEST_P(EventLogCopy, TheFinalEventsAlreadyThereAreCounted) {
    struct Case {
        const char* what;
        int64_t nr_events;
        int valid;   // of the three events, how many lead (then one that cannot be sized)
        uint32_t want;
    };
    // This log is never offered to the stub; it serves to build event bytes in the crypto-agile
    // layout.
    FakeEventLog shape(*fw, true);
    const auto e1 = shape.event_bytes(9, 13, std::vector<uint8_t>(5, 1));
    const auto e2 = shape.event_bytes(9, 13, std::vector<uint8_t>(50, 2));
    // An event without data still counts, because its type is not the no-op type 0.
    const auto e3 = shape.event_bytes(9, 13, {});
    const uint32_t sum = uint32_t(e1.size() + e2.size() + e3.size());
    std::vector<uint8_t> bad = e3;
    // Offset 8 is the low byte of the digest count, behind the PCR index and the type.
    bad[8] = 7;   // a digest count that disagrees
    const Case cases[] = {
        {"three valid events", 3, 3, sum},
        {"none", 0, 3, 0},
        {"a negative count", -3, 3, 0},
        {"the second cannot be sized", 3, 1, uint32_t(e1.size())},
    };
    for (const auto& c : cases) {
        restart();
        FakeEventLog log(*fw, true);
        log.add(9, 13, {1, 2, 3});
        dev->offer_tcg2(&log);
        // The count stays 3 when the second event is bad, so counting has to stop at the first
        // event that cannot be sized and keep the bytes before it, here e1 alone.
        std::vector<std::vector<uint8_t>> events = {e1, c.valid >= 2 ? e2 : bad, c.valid >= 3 ? e3 : bad};
        fw->add_config_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, final_table(c.nr_events, events));
        const auto* t = publish();
        ASSERT_NE(t, nullptr) << c.what;
        EXPECT_EQ(t->final_events_preboot_size, c.want) << c.what;
    }
}

TEST_P(EventLogCopy, WithoutTheAgileFormatATcg12Copy) {
    FakeEventLog log(*fw, false);
    log.add(0, 1, std::vector<uint8_t>(12, 1));
    log.add(9, 6, std::vector<uint8_t>(30, 2));
    dev->offer_tcg2(&log, false);
    FakeEventLog shape(*fw, true);
    // A valid final event is present on purpose. The expected preboot size is still 0, because
    // final events are not counted for a log in the TCG 1.2 format.
    fw->add_config_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, final_table(1, {shape.event_bytes(9, 13, {})}));
    const auto* t = publish();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->version, 1);
    EXPECT_EQ(t->size, log.size());
    // Two 32-byte headers plus 12 and 30 bytes of data, 106 in all.
    EXPECT_EQ(t->size, 2 * 32 + 12 + 30u);
    EXPECT_EQ(t->final_events_preboot_size, 0u);
    EXPECT_EQ(bytes(reinterpret_cast<u64>(t->log), t->size), bytes(log.location(), log.size()));
}

TEST_P(EventLogCopy, AnAgileAnswerWithoutALogFallsBackToTcg12) {
    FakeEventLog log(*fw, false);
    log.add(9, 6, std::vector<uint8_t>(3, 2));
    dev->offer_tcg2(&log);
    // The first request alone gets this hollow success. The TCG 1.2 request after it must reach
    // the log, whose single event is 32 + 3 = 35 bytes.
    fw->fail("Tcg2GetEventLog", EFI_SUCCESS, 1);   // success, location left 0
    const auto* t = publish();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->version, 1);
    EXPECT_EQ(t->size, 35u);
}

TEST_P(EventLogCopy, AnEmptyLogStillGetsATable) {
    FakeEventLog log(*fw, false);   // no events: the last entry is 0
    dev->offer_tcg2(&log);
    const auto* t = publish();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->size, 0u);
    EXPECT_EQ(t->version, 1);
    EXPECT_EQ(fw->pool.at(reinterpret_cast<u64>(t)).size, 12u);
    // The header is written out in full: two zero 32-bit sizes, the version at offset 8, and three
    // zero bytes that pad the table to 12.
    EXPECT_EQ(bytes(reinterpret_cast<u64>(t), 12), std::vector<uint8_t>({0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}));
}

TEST_P(EventLogCopy, TheCcProtocolsLogAndFinalEvents) {
    FakeEventLog log(*fw, true);
    log.add(2, 13, {5, 6});
    dev->offer_cc(&log, 2);
    const auto e = log.event_bytes(2, 13, {7});
    // The two tables hold different counts, 1 and 2, so the expected 2 * e.size() proves that a
    // log from the CC protocol is paired with the CC table and not with the TCG2 one.
    fw->add_config_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, final_table(1, {e, e}));
    fw->add_config_table(EFI_CC_FINAL_EVENTS_TABLE_GUID, final_table(2, {e, e}));
    const auto* t = publish();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->version, 2);
    EXPECT_EQ(t->size, log.size());
    EXPECT_EQ(t->final_events_preboot_size, 2 * e.size());
}

// A log that does not begin with a Spec ID event cannot size its last event.
TEST_P(EventLogCopy, WithoutASpecIdEventTheLastEventIsLeftOut) {
    FakeEventLog log(*fw, true, {});   // a Spec ID event with no algorithms: no valid header
    const u64 last = log.add(9, 13, {1, 2, 3, 4});
    dev->offer_tcg2(&log);
    const auto* t = publish();
    ASSERT_NE(t, nullptr);
    // The copy ends where the last event starts, so everything before that event is kept.
    EXPECT_EQ(t->size, last - log.location());
}

// A GetEventLog answer whose last entry lies before the log's start is no
// log: nothing is allocated, copied or installed.  The bytes in front of
// the log are zero (no event can be sized there) or, in the TCG 1.2 format,
// an event reaching 36 bytes past the log's start, so that a size taken
// from them would wrap back to a small one.  A last entry at the start
// itself is a log of one event (in the TCG 1.2 format, where that event can
// be sized).
TEST_P(EventLogCopy, ALastEntryBeforeTheStartIsNoLog) {
    struct Case {
        const char* what;
        bool cc, agile;
        uint64_t before;   // bytes in front of the log; the last entry is their first
        uint32_t reach;    // TCG 1.2: the event_size of the event at the last entry
        bool published;
    };
    const Case cases[] = {
        {"crypto-agile, 64 bytes before", false, true, 64, 0, false},
        {"crypto-agile through CC, 64 bytes before", true, true, 64, 0, false},
        {"TCG 1.2, 16 bytes before, reaching into the log", false, false, 16, 20, false},
        {"TCG 1.2, 4096 bytes before", false, false, 4096, 0, false},
        {"TCG 1.2, at the start", false, false, 0, 0, true},
    };
    for (const auto& c : cases) {
        restart();
        SCOPED_TRACE(c.what);
        FakeEventLog log(*fw, c.agile);
        // The TCG 1.2 log needs an event of its own, 32 + 12 = 44 bytes, for the case that is
        // published.
        if (!c.agile) log.add(0, 1, std::vector<uint8_t>(12, 1));   // the agile log holds its header event
        std::vector<uint8_t> image(c.before, 0);
        const auto events = bytes(log.location(), log.size());
        image.insert(image.end(), events.begin(), events.end());
        // Offset 28 is the size field of the event at the last entry. With 16 bytes in front, that
        // event spans 32 + 20 = 52 bytes, and -16 + 52 in unsigned arithmetic wraps to 36, which
        // looks like a plausible log size. The order of the two addresses must therefore be
        // checked before any size is added.
        if (c.reach) std::memcpy(image.data() + 28, &c.reach, 4);
        const u64 first = fw->world().place(image.data(), image.size(), 8);
        const u64 location = first + c.before;
        if (c.cc)
            dev->offer_cc(&log, 2);
        else
            dev->offer_tcg2(&log, c.agile);
        // Takes over GetEventLog so that the last entry can be placed freely. The arguments used
        // are the format and the addresses for the log's start, its last entry and the truncated
        // flag. The other format is refused, so a fallback cannot find a log and hide the result.
        fw->serve(c.cc ? "CcGetEventLog" : "Tcg2GetEventLog", [&](const std::vector<uint64_t>& a) -> uint64_t {
            if ((a[1] == EFI_TCG2_EVENT_LOG_FORMAT_TCG_2) != c.agile) return EFI_INVALID_PARAMETER;
            std::memcpy(reinterpret_cast<void*>(a[2]), &location, 8);
            std::memcpy(reinterpret_cast<void*>(a[3]), &first, 8);
            *reinterpret_cast<uint8_t*>(a[4]) = 0;
            return EFI_SUCCESS;
        });
        const auto* t = publish();
        EXPECT_EQ(fw->console(), "");
        if (c.published) {
            ASSERT_NE(t, nullptr);
            EXPECT_EQ(t->size, log.size());
            EXPECT_EQ(bytes(reinterpret_cast<u64>(t->log), t->size), events);
            continue;
        }
        EXPECT_EQ(t, nullptr);
        EXPECT_EQ(fw->count("AllocatePool"), 0u);
        EXPECT_EQ(fw->count("InstallConfigurationTable"), 0u);
        EXPECT_TRUE(fw->pool.empty());
    }
}

// Each failure must leave no table and an empty pool. When InstallConfigurationTable refuses, the
// copy already exists, so this case checks that it is freed. Only the failed allocation prints an
// error.
TEST_P(EventLogCopy, WhatEndsTheStep) {
    struct Case {
        const char* what;
        const char* service;
        u64 status;
        std::string console;
    };
    const Case cases[] = {
        {"no pool", "AllocatePool", EFI_OUT_OF_RESOURCES, "EFI stub: ERROR: Unable to allocate memory for event log\r\n"},
        {"refused", "InstallConfigurationTable", EFI_OUT_OF_RESOURCES, ""},
        {"no log", "Tcg2GetEventLog", EFI_DEVICE_ERROR, ""},
    };
    for (const auto& c : cases) {
        restart();
        FakeEventLog log(*fw, true);
        dev->offer_tcg2(&log);
        fw->fail(c.service, c.status, 0);
        EXPECT_EQ(publish(), nullptr) << c.what;
        EXPECT_EQ(fw->console(), c.console) << c.what;
        EXPECT_TRUE(fw->pool.empty()) << c.what;
    }
    // After this restart no protocol is offered, so the step ends after looking for each of the
    // two.
    restart();
    EXPECT_EQ(publish(), nullptr);
    EXPECT_EQ(fw->calls.size(), 2u);   // two look-ups, nothing else
}

// Every test of the two fixtures runs twice, once for each value of the boolean parameter, and
// width_name supplies the suffix.
INSTANTIATE_TEST_SUITE_P(Widths, Measure, ::testing::Bool(), efi_testing::width_name);
INSTANTIATE_TEST_SUITE_P(Widths, EventLogCopy, ::testing::Bool(), efi_testing::width_name);

}  // namespace
