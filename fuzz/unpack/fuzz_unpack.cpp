// The unpack routine's ELF and relocation stages on arbitrary content: the
// input, wrapped in a zstd frame of raw blocks (so the fuzzer's bytes are
// what unpacks), is placed and relocated into a buffer sized as the boot
// roads size it.  Faults must end in the routine's messages, never in a
// read or write outside the buffer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "extractor/boot_heap.h"
#include "extractor/unpack.h"
#include "host/hw_fake.h"

namespace {

packed_payload current;
void ignore(const char*) {}

// The content is at most 1 MiB and the zero-initialised area adds at most
// 1 MiB, so the boot roads' buffer is always 2 MiB.  It and the frame stay
// allocated across inputs: a fresh 2 MiB allocation per input cost most of
// the time.  Leftover bytes of an earlier input behind the content are only
// ever read by relocations into the zero-initialised area, whose results
// nothing reads back.
constexpr size_t MAX_CONTENT = 1u << 20;
constexpr size_t BUFFER = 2u << 20;
std::vector<u8> frame;

void raw_frame(const u8* data, size_t n) {
    frame.assign({0x28, 0xB5, 0x2F, 0xFD, 0x00, (27 - 10) << 3});  // no checksum, 2^27 window
    size_t at = 0;
    do {
        size_t len = n - at < 0x20000 ? n - at : 0x20000;
        u32 last = at + len == n;
        u32 header = last | (u32(len) << 3);
        frame.push_back(u8(header));
        frame.push_back(u8(header >> 8));
        frame.push_back(u8(header >> 16));
        frame.insert(frame.end(), data + at, data + at + len);
        at += len;
    } while (at < n);
    for (int i = 0; i < 4; i++) frame.push_back(u8(n >> (8 * i)));
}

}  // namespace

packed_payload image_payload() { return current; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The first 8 bytes choose the build values; the rest is the content.
    if (size < 8 + 64 || size > MAX_CONTENT) return 0;
    static u8* out = static_cast<u8*>(std::aligned_alloc(1u << 21, BUFFER));
    u32 bss_choice, delta_choice;
    std::memcpy(&bss_choice, data, 4);
    std::memcpy(&delta_choice, data + 4, 4);
    const u8* content = data + 8;
    size_t n = size - 8;
    raw_frame(content, n);
    u32 mem = u32(n + (bss_choice & 0xFFFFF));
    current = {frame.data(), u32(frame.size()), u32(n), u32(bss_choice % (mem + 1)), mem};
    size_t buffer = ((n > mem ? n : mem) + (1u << 21) - 1) & ~size_t((1u << 21) - 1);
    if (buffer != BUFFER) __builtin_trap();   // the buffer ASan guards is the one the routine may use
    boot_heap_state = {};
    u64 delta = u64(delta_choice & 0xFF) << 21;
    try {
        unpack_kernel_image(reinterpret_cast<u64>(out), kernel_phys_base + delta, ignore);
    } catch (const fake_hw::Halted&) {
    }
    fake_hw::reset();
    return 0;
}
