/*
 * Exercises a boot heap that hands out blocks in address order, then the extractor's own move,
 * copy and set routines. The heap tests read boot_heap_state next to the returned pointers,
 * because space comes back only when the live count drops to zero, not block by block. The memory
 * tests switch the serial console on first, so that an overlap warning, or its absence, can be
 * checked as text.
 */
#include <cstring>
#include <vector>

#include "extractor/boot_heap.h"
#include "extractor/console.h"
#include "host/extractor_fixture.h"

using testing_support::ExtractorTest;

namespace {

class BootHeap : public ExtractorTest {
protected:
    void SetUp() override {
        ExtractorTest::SetUp();
        boot_heap_setup();
    }
    uptr start() const { return boot_heap_state.heap_start; }
};

TEST_F(BootHeap, AllocationsAreEightByteAlignedAndSequential) {
    auto* a = static_cast<u8*>(heap_alloc(3));
    // Nine bytes occupy 16 after rounding up to eight, so the next block starts at 8 + 16 = 24.
    auto* b = static_cast<u8*>(heap_alloc(9));
    auto* c = static_cast<u8*>(heap_alloc(0));
    EXPECT_EQ(reinterpret_cast<uptr>(a), start());
    EXPECT_EQ(reinterpret_cast<uptr>(b), start() + 8);
    EXPECT_EQ(reinterpret_cast<uptr>(c), start() + 24);  // size 0 still counts as a live block
    EXPECT_EQ(boot_heap_state.heap_live_count, 3);
}

TEST_F(BootHeap, RewindsWhenTheLastBlockIsReleased) {
    void* a = heap_alloc(100);
    void* b = heap_alloc(100);
    heap_free(a);
    EXPECT_NE(boot_heap_state.heap_next, start());
    heap_free(b);
    EXPECT_EQ(boot_heap_state.heap_next, start());
    EXPECT_EQ(heap_alloc(1), reinterpret_cast<void*>(start()));
}

TEST_F(BootHeap, LimitIsExclusiveAndFailureSticksUntilRewind) {
    void* keep = heap_alloc(8);
    // Ending exactly at heap_end fails.
    EXPECT_EQ(heap_alloc(static_cast<s32>(BOOT_HEAP_SIZE - 8)), nullptr);
    // The advanced pointer stays: even a small request fails now.
    EXPECT_EQ(heap_alloc(1), nullptr);
    EXPECT_EQ(boot_heap_state.heap_live_count, 1);
    // Freeing the only live block rewinds the heap and so clears the stuck state. The failed
    // requests were not counted, or the count would not reach zero here.
    heap_free(keep);
    EXPECT_NE(heap_alloc(static_cast<s32>(BOOT_HEAP_SIZE - 1)), nullptr);
}

TEST_F(BootHeap, NegativeSizeFailsWithoutMoving) {
    heap_alloc(16);
    uptr next = boot_heap_state.heap_next;
    // Unlike a request that is too large, a negative one leaves heap_next alone, so later requests
    // can still succeed.
    EXPECT_EQ(heap_alloc(-1), nullptr);
    EXPECT_EQ(boot_heap_state.heap_next, next);
    EXPECT_EQ(boot_heap_state.heap_live_count, 1);
}

TEST_F(BootHeap, NoLimitWhenEndIsZero) {
    boot_heap_state.heap_end = 0;
    // With the limit in force this size would end exactly at heap_end and fail.
    EXPECT_NE(heap_alloc(static_cast<s32>(BOOT_HEAP_SIZE)), nullptr);
    EXPECT_EQ(boot_heap_state.heap_next, start() + BOOT_HEAP_SIZE);
}

class MemoryRoutines : public ExtractorTest {
protected:
    void SetUp() override {
        ExtractorTest::SetUp();
        testing_support::serial_on();
    }
};

constexpr const char* overlap_warning = "\r\n\r\nAvoiding potentially unsafe overlapping memcpy()!\r\n\r\n";

TEST_F(MemoryRoutines, MoveShiftsUpAcrossOverlap) {
    u8 buf[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    // A plain forward byte copy would read bytes it had already overwritten and fill the range
    // with 1s.
    tavik_memmove(buf + 1, buf, 8);
    const u8 want[] = {1, 1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(std::memcmp(buf, want, sizeof want), 0);
    EXPECT_EQ(testing_support::serial_text(), "");
}

TEST_F(MemoryRoutines, CopyWarnsOnceOnHarmfulOverlapAndStillCopies) {
    u8 buf[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    // The destination lies 1 byte above the source, less than the length of 8, which is the
    // harmful direction.
    tavik_memcpy(buf + 1, buf, 8);
    const u8 want[] = {1, 1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(std::memcmp(buf, want, sizeof want), 0);
    EXPECT_EQ(testing_support::serial_text(), overlap_warning);
}

TEST_F(MemoryRoutines, CopyDownwardsOrInPlaceIsSilent) {
    u8 buf[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    tavik_memcpy(buf, buf + 1, 8);
    const u8 want[] = {2, 3, 4, 5, 6, 7, 8, 9, 9};
    EXPECT_EQ(std::memcmp(buf, want, sizeof want), 0);
    tavik_memcpy(buf, buf, 8);
    EXPECT_EQ(testing_support::serial_text(), "");
}

// Every length and overlap distance up to a few words, against a model.
TEST_F(MemoryRoutines, MoveMatchesModelForAllSmallOverlaps) {
    for (int n = 0; n <= 40; n++) {
        for (int shift = -20; shift <= 20; shift++) {
            std::vector<u8> buf(128), model;
            // Since 7 is odd, all 128 byte values differ, so a byte copied from the wrong place
            // shows up.
            for (size_t i = 0; i < buf.size(); i++) buf[i] = u8(i * 7 + 1);
            model = buf;
            int src = 40, dst = 40 + shift;
            std::memmove(model.data() + dst, model.data() + src, n);
            tavik_memmove(buf.data() + dst, buf.data() + src, n);
            ASSERT_EQ(buf, model) << "n=" << n << " shift=" << shift;
        }
    }
}

TEST_F(MemoryRoutines, SetStoresLowByte) {
    u8 buf[19];
    std::memset(buf, 0, sizeof buf);
    // Offset 1 and length 17 make both ends unaligned, and the zero bytes on either side catch a
    // stray write.
    tavik_memset(buf + 1, 0x1AB, 17);
    EXPECT_EQ(buf[0], 0);
    for (int i = 1; i <= 17; i++) EXPECT_EQ(buf[i], 0xAB);
    EXPECT_EQ(buf[18], 0);
}

}  // namespace
