/*
 * Installs simulated firmware protocols for an EFI image under test: Apple properties and set-os,
 * a confidential-computing measurement log, and UGA Draw. Each public function fills a
 * namespace-scope interface record with function addresses, passes it to install under its GUID
 * and prints the outcome. The image then calls back through those slots, and the set-os and
 * measurement handlers print what they were given. Handlers share static state: a query counter
 * for the properties, and a log buffer with its fill offsets, which must be started before its
 * protocol is installed.
 */
#include "fakes.h"

#include "firmware.h"

namespace harness {

namespace {

constexpr efi_guid_t APPLE_PROPERTIES_GUID =
    efi_guid(0x91bd12fe, 0xf6c3, 0x44fb, 0xa5, 0xb7, 0x51, 0x22, 0xab, 0x30, 0x3a, 0xe0);
constexpr efi_guid_t APPLE_SET_OS_GUID =
    efi_guid(0xc5c5da95, 0x7d5c, 0x45e6, 0xb2, 0xf1, 0x3f, 0xd5, 0x2b, 0xb1, 0x00, 0x77);
constexpr efi_guid_t CC_MEASUREMENT_GUID =
    efi_guid(0x96751a3d, 0x72f4, 0x41a6, 0xa7, 0x94, 0xed, 0x5d, 0x0e, 0x67, 0xae, 0x6b);
constexpr efi_guid_t UGA_DRAW_GUID =
    efi_guid(0x982c298b, 0xf4fa, 0x41cb, 0xb8, 0x38, 0x77, 0xaa, 0x68, 0x8f, 0xb8, 0x39);

constexpr u16 APPLE_VENDOR[] = {'A', 'p', 'p', 'l', 'e', 0};
constexpr char PROPERTIES[] = "apple-properties";   // 16 bytes handed out
// Leaves out the terminating NUL, so 17 array bytes give 16.
constexpr u32 PROPERTIES_SIZE = sizeof PROPERTIES - 1;

void copy(void* to, const void* from, u64 n) {
    for (u64 i = 0; i < n; i++) static_cast<u8*>(to)[i] = static_cast<const u8*>(from)[i];
}

// ---- Apple ----

struct apple_properties_protocol {
    // Function slots are plain 64-bit integers; their order is the interface layout the image
    // calls through.
    u64 version;
    u64 get, set, remove, get_all;
};
struct apple_set_os_protocol {
    u64 version;
    u64 set_os_version, set_os_vendor;
};
apple_properties_protocol properties;
apple_set_os_protocol set_os;
// Never reset, so only the first call since start-up can see the understated size.
u32 properties_queries;

// The first answer understates the size, so that the image has to grow its
// buffer once.
EFIAPI efi_status_t properties_get_all(apple_properties_protocol*, void* buffer, u32* size) {
    // With a caller that resizes as told, call 1 reports 8, call 2 with 8 bytes is still too small
    // and reports 16, and call 3 copies the data. A first call that already brings 16 bytes
    // succeeds at once.
    const u32 reported = properties_queries++ == 0 ? PROPERTIES_SIZE / 2 : PROPERTIES_SIZE;
    if (!buffer || *size < PROPERTIES_SIZE) {
        *size = reported;
        return EFI_BUFFER_TOO_SMALL;
    }
    copy(buffer, PROPERTIES, PROPERTIES_SIZE);
    *size = PROPERTIES_SIZE;
    return EFI_SUCCESS;
}

EFIAPI efi_status_t set_os_version(const char* text) {
    print("harness: set-os version ");
    print(text);
    print("\n");
    return EFI_SUCCESS;
}

EFIAPI efi_status_t set_os_vendor(const char* text) {
    print("harness: set-os vendor ");
    print(text);
    print("\n");
    return EFI_SUCCESS;
}

// ---- Confidential-computing measurement ----

struct cc_measurement_protocol {
    u64 get_capability, get_event_log, hash_log_extend_event, map_pcr_to_mr_index;
};
cc_measurement_protocol cc;

constexpr u16 ALG_SHA384 = 0x000C;
constexpr u32 DIGEST_SIZE = 48;
constexpr u32 EV_NO_ACTION = 3;
constexpr u32 LOG_FORMAT_CRYPTO_AGILE = 2;

alignas(8) u8 event_log[8192];
// Offset of the first free byte in event_log.
u64 log_used;
// Offset of the newest event's record; 0 means none yet, which is unambiguous because the header
// occupies offset 0.
u64 last_event;

template <typename T>
void put_at(u64 off, T v) {
    // Copies bytewise because log fields are packed: the first event starts at offset 65, which is
    // unaligned.
    copy(event_log + off, &v, sizeof v);
}

// The log opens with the header event that names the one digest bank.
void start_log() {
    put_at<u32>(0, 0);                    // PCR
    put_at<u32>(4, EV_NO_ACTION);
    // 20 zero digest bytes at 8
    put_at<u32>(28, 33);                  // size of the header event
    copy(event_log + 32, "Spec ID Event03", 16);
    put_at<u32>(48, 0);                   // platform class
    event_log[52] = 0;                    // version 0.2, errata 0
    event_log[53] = 2;
    event_log[54] = 0;
    event_log[55] = 2;                    // UINTN of 8 bytes
    put_at<u32>(56, 1);                   // one algorithm
    put_at<u16>(60, ALG_SHA384);
    put_at<u16>(62, DIGEST_SIZE);
    event_log[64] = 0;                    // no vendor information
    // The 32 bytes before the header event's data plus its 33 bytes of data.
    log_used = 65;
    last_event = 0;
}

EFIAPI efi_status_t cc_get_capability(cc_measurement_protocol*, void*) { return EFI_UNSUPPORTED; }

EFIAPI efi_status_t cc_get_event_log(cc_measurement_protocol*, u32 format, u64* location, u64* last, u8* truncated) {
    // Another format is refused before any output is written.
    if (format != LOG_FORMAT_CRYPTO_AGILE) return EFI_INVALID_PARAMETER;
    *location = reinterpret_cast<u64>(event_log);
    *last = last_event ? reinterpret_cast<u64>(event_log) + last_event : 0;
    *truncated = 0;
    return EFI_SUCCESS;
}

// Logs the event the image describes; the digest stays zero (the harness
// checks what is logged, not the hash).
EFIAPI efi_status_t cc_hash_log_extend_event(cc_measurement_protocol*, u64, u64, u64 length, const u8* event) {
    // The fields are packed, with the register index at offset 10, so they are copied out rather
    // than read through a struct.
    u32 size, header_size, mr, type;
    copy(&size, event, 4);
    copy(&header_size, event + 4, 4);
    copy(&mr, event + 10, 4);
    copy(&type, event + 14, 4);
    const u32 data_size = size - 4 - header_size;
    // A record takes 66 bytes plus its data: 10 data bytes need 76, moving log_used from 65 to
    // 141.
    const u64 need = 12 + 2 + DIGEST_SIZE + 4 + data_size;
    // Both checks come before the first write, so a refused event leaves the log and its offsets
    // unchanged.
    if (size < 4 + header_size || log_used + need > sizeof event_log) return EFI_OUT_OF_RESOURCES;
    const u64 at = log_used;
    // The caller's register index is logged as given; no PCR mapping happens here.
    put_at<u32>(at, mr);
    put_at<u32>(at + 4, type);
    put_at<u32>(at + 8, 1);
    put_at<u16>(at + 12, ALG_SHA384);
    // Cleared explicitly, since start_log rewinds the offsets without wiping records from an
    // earlier run.
    for (u32 i = 0; i < DIGEST_SIZE; i++) event_log[at + 14 + i] = 0;
    put_at<u32>(at + 14 + DIGEST_SIZE, data_size);
    copy(event_log + at + 18 + DIGEST_SIZE, event + 4 + header_size, data_size);
    last_event = at;
    log_used = at + need;
    print("harness: cc extend mr=");
    print_dec(mr);
    print(" type=");
    print_dec(type);
    print(" hashed=");
    print_dec(length);
    print("\n");
    return EFI_SUCCESS;
}

// Registers as a guest whose firmware measures into the PCR's register:
// PCR 0 to 0, 1 and 7 to 1, 2-6 to 2, 8-15 to 3.
EFIAPI efi_status_t cc_map_pcr_to_mr_index(cc_measurement_protocol*, u32 pcr, u32* mr) {
    // The order of the tests matters: 0, 1 and 7 are settled before pcr < 8, so 5 yields 2 while 7
    // yields 1.
    if (pcr > 15) return EFI_INVALID_PARAMETER;
    *mr = pcr == 0 ? 0 : pcr == 1 || pcr == 7 ? 1 : pcr < 8 ? 2 : 3;
    return EFI_SUCCESS;
}

// ---- UGA Draw ----

struct uga_draw_protocol {
    u64 get_mode, set_mode, blt;
};
uga_draw_protocol uga;

EFIAPI efi_status_t uga_get_mode(uga_draw_protocol*, u32* width, u32* height, u32* depth, u32* refresh) {
    *width = 800;
    *height = 600;
    *depth = 32;
    *refresh = 60;
    return EFI_SUCCESS;
}

// Declares no parameters and reads none, so it can fill slots whose signatures differ.
EFIAPI efi_status_t uga_unsupported() { return EFI_UNSUPPORTED; }

template <typename F>
u64 fn(F* f) {
    // Turns a handler's address into the integer form the interface slots hold.
    return reinterpret_cast<u64>(f);
}

// A failed install is only printed; the harness carries on.
void report(const char* what, efi_status_t status) {
    print(what);
    print(status == EFI_SUCCESS ? " installed\n" : " NOT installed\n");
}

}  // namespace

void fake_apple() {
    // The vendor string changes in the system table itself, so it stays Apple even if an install
    // below fails.
    st->fw_vendor = reinterpret_cast<u64>(APPLE_VENDOR);
    properties.version = 0x10000;
    properties.get = properties.set = properties.remove = fn(uga_unsupported);
    properties.get_all = fn(properties_get_all);
    report("harness: apple properties", install(APPLE_PROPERTIES_GUID, &properties));
    set_os.version = 2;
    set_os.set_os_version = fn(set_os_version);
    set_os.set_os_vendor = fn(set_os_vendor);
    report("harness: apple set-os", install(APPLE_SET_OS_GUID, &set_os));
}

void fake_cc_measurement() {
    // Must precede the install, or the image could be handed a log without its header event.
    start_log();
    cc.get_capability = fn(cc_get_capability);
    cc.get_event_log = fn(cc_get_event_log);
    cc.hash_log_extend_event = fn(cc_hash_log_extend_event);
    cc.map_pcr_to_mr_index = fn(cc_map_pcr_to_mr_index);
    report("harness: cc measurement", install(CC_MEASUREMENT_GUID, &cc));
}

void fake_uga() {
    uga.get_mode = fn(uga_get_mode);
    uga.set_mode = uga.blt = fn(uga_unsupported);
    report("harness: uga draw", install(UGA_DRAW_GUID, &uga));
}

}  // namespace harness
