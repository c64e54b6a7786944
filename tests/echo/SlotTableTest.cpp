// The slot table without sockets: reuse order, generations, deadlines.

#include "SlotTable.h"
#include "EchoEngine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

constexpr int64_t kMs = 1'000'000;

TEST(SlotTableTest, FreedSlotsComeBackLastWithANewGeneration)
{
    echo::SlotTable table;
    table.AddBlock();
    ASSERT_EQ(table.FreeCount(), echo::SlotTable::kBlockSize);
    const uint32_t first = table.Take(1, 10, 0, 100);
    const echo::SlotRef ref = table.Ref(first);
    EXPECT_TRUE(table.Live(ref));
    table.Release(first);
    EXPECT_FALSE(table.Live(ref)); // a stale reference never reaches the next request
    const uint32_t second = table.Take(2, 20, 0, 100);
    EXPECT_NE(second, first); // the freed slot waits behind every other free one
    for (uint32_t i = 2; i < echo::SlotTable::kBlockSize; ++i)
        table.Take(3, i, 0, 100);
    EXPECT_EQ(table.Take(4, 0, 0, 100), first);
    EXPECT_FALSE(table.Live(ref));
    EXPECT_FALSE(table.Exists(echo::SlotTable::kBlockSize));
    EXPECT_EQ(table.AddBlock(), 1u);
    EXPECT_TRUE(table.Exists(echo::SlotTable::kBlockSize));
}

TEST(SlotTableTest, DeadlinesExpireInOrderPerTimeoutAndSkipEndedOrMovedOnes)
{
    echo::SlotTable table;
    table.AddBlock();
    // Two timeouts, sent interleaved.
    const uint32_t a = table.Take(1, 0, 0, 100); // sent at 0, due 100
    const uint32_t b = table.Take(2, 0, 0, 30); // sent at 10, due 40
    const uint32_t c = table.Take(3, 0, 0, 100); // sent at 20, due 120, ended early
    const uint32_t d = table.Take(4, 0, 0, 30); // sent at 30, due 60, sent again at 50: due 80
    table.Arm(a, 0);
    table.Arm(b, 10 * kMs);
    table.Arm(c, 20 * kMs);
    table.Arm(d, 30 * kMs);
    table.Release(c);
    table.Arm(d, 50 * kMs);
    EXPECT_EQ(table.UntilNextDeadline(0), 40 * kMs);

    std::vector<std::pair<int64_t, uint32_t>> expired;
    for (int64_t now = 0; now <= 200 * kMs; now += 5 * kMs) {
        uint32_t index = 0;
        while (table.NextExpired(now, &index)) {
            expired.emplace_back(now, index);
            table.Release(index);
        }
    }
    const std::vector<std::pair<int64_t, uint32_t>> want {
        { 40 * kMs, b },
        { 80 * kMs, d },
        { 100 * kMs, a },
    };
    EXPECT_EQ(expired, want);
    EXPECT_EQ(table.UntilNextDeadline(200 * kMs), -1);
}

TEST(SlotTableTest, SentSinceVisitsOnlyRecentLiveRequests)
{
    echo::SlotTable table;
    table.AddBlock();
    std::vector<uint32_t> slots;
    for (int i = 0; i < 5; ++i) {
        slots.push_back(table.Take(static_cast<uint32_t>(i), 0, 0, 1000));
        table.Arm(slots.back(), i * 10 * kMs);
    }
    table.Release(slots[3]);
    std::vector<uint32_t> seen;
    table.ForEachSentSince(20 * kMs, [&](uint32_t index) { seen.push_back(index); });
    EXPECT_EQ(seen, (std::vector<uint32_t> { slots[4], slots[2] }));
}

} // namespace

namespace {

// Several ping sockets send in parallel only when consecutive requests fall into different
// blocks: after InterleaveFree the slots are taken from every block in turn.
TEST(SlotTableTest, InterleavedSlotsAreTakenFromEveryBlockInTurn)
{
    echo::SlotTable table;
    for (int b = 0; b < 3; ++b)
        table.AddBlock();
    table.InterleaveFree();
    ASSERT_EQ(table.FreeCount(), 3 * echo::SlotTable::kBlockSize);
    std::vector<uint32_t> taken;
    for (int i = 0; i < 7; ++i)
        taken.push_back(table.Take(static_cast<uint32_t>(i), 0, 0, 1000));
    constexpr uint32_t kB = echo::SlotTable::kBlockSize;
    EXPECT_EQ(taken, (std::vector<uint32_t> { 0, kB, 2 * kB, 1, kB + 1, 2 * kB + 1, 2 }));
}

// Blocks added together during a run (one per ping sender) are taken in turn as well, after the
// free slots there were.
TEST(SlotTableTest, BlocksAddedTogetherAreTakenInTurn)
{
    echo::SlotTable table;
    table.AddBlock();
    for (uint32_t i = 0; i + 1 < echo::SlotTable::kBlockSize; ++i)
        table.Take(i, 0, 0, 1000);
    ASSERT_EQ(table.AddBlocks(2), 1u);
    constexpr uint32_t kB = echo::SlotTable::kBlockSize;
    std::vector<uint32_t> taken;
    for (int i = 0; i < 5; ++i)
        taken.push_back(table.Take(static_cast<uint32_t>(i), 0, 0, 1000));
    EXPECT_EQ(taken, (std::vector<uint32_t> { kB - 1, kB, 2 * kB, kB + 1, 2 * kB + 1 }));
}

// A deadline entry names the slot's generation and arm count, not the deadline: a re-armed
// request expires at its new deadline only, a slot taken again is not expired by the entry of
// the request it held before.
TEST(SlotTableTest, OnlyTheLastDeadlineOfTheCurrentRequestCounts)
{
    echo::SlotTable table;
    table.AddBlock();
    const uint32_t moved = table.Take(1, 0, 0, 100);
    table.Arm(moved, 0);
    table.Arm(moved, 50 * kMs); // sent again with a new deadline: 150 ms
    const uint32_t reused = table.Take(2, 0, 0, 100);
    table.Arm(reused, 10 * kMs); // 110 ms
    table.Release(reused);
    // Take the same slot again (the free list is a FIFO: run through the rest of the block).
    uint32_t again = 0;
    do {
        again = table.Take(3, 0, 0, 100);
    } while (again != reused);
    table.Arm(again, 90 * kMs); // 190 ms
    uint32_t index = 0;
    EXPECT_FALSE(table.NextExpired(149 * kMs, &index)) << "expired " << index;
    ASSERT_TRUE(table.NextExpired(150 * kMs, &index));
    EXPECT_EQ(index, moved);
    EXPECT_FALSE(table.NextExpired(189 * kMs, &index)) << "expired " << index;
    ASSERT_TRUE(table.NextExpired(190 * kMs, &index));
    EXPECT_EQ(index, again);
}

// What an outstanding request costs is what bounds a sweep at a million requests a second: a
// slot, a deadline entry and nothing for the free list.
TEST(SlotTableTest, AnArmedRequestCostsAtMost32Bytes)
{
    EXPECT_LE(sizeof(echo::Slot), 24u);
    echo::SlotTable table;
    table.AddBlock();
    const size_t empty = table.HeapBytes();
    EXPECT_LE(empty, size_t { echo::SlotTable::kBlockSize } * 24 + 64) << "the free list is free";
    for (uint32_t i = 0; i < echo::SlotTable::kBlockSize; ++i)
        table.Arm(table.Take(i, i, 0, 5000), int64_t { i } * 1000);
    EXPECT_LE(table.HeapBytes(), size_t { echo::SlotTable::kBlockSize } * 32 + 64 * 1024);
}

// The engine's default table: bounded by memory (at the 32 bytes an armed request costs above,
// 180 MiB at most, so that a sweep stays under 200 MiB), yet large enough that 1.15 million
// requests a second at a 5 s timeout still find a free slot.
TEST(SlotTableTest, TheDefaultTableIsBoundedByMemoryYetHoldsAMillionASecond)
{
    const uint64_t slots
        = uint64_t { echo::EngineOptions {}.maxBlocks } * echo::SlotTable::kBlockSize;
    EXPECT_LE(slots * 32, uint64_t { 180 } << 20);
    EXPECT_GE(slots, uint64_t { 1'150'000 } * 5);
}

// A send time comes back from its 32-bit stamp at any time of the request's life: across the
// stamp's wrap, before the clock's zero, read before the send (a test's clock), and for a
// timeout of days (in coarser units); never later than it was, less than a unit earlier.
TEST(SlotTableTest, SendTimesComeBackFromTheirStamps)
{
    constexpr int64_t kUs = 1'000;
    constexpr int64_t kWrapNs = (int64_t { 1 } << 32) * kUs; // the stamp's wrap at microseconds
    constexpr uint32_t kDaysMs = 2'147'483'647; // the longest timeout
    const struct {
        const char* name;
        uint32_t timeoutMs;
        int64_t sentNs;
        int64_t readNs;
    } cases[] = {
        { "at_once", 5000, 1'000 * kMs + 123, 1'000 * kMs + 123 },
        { "a_round_trip_later", 5000, 7 * kMs + 999, 47 * kMs },
        { "at_the_timeout", 5000, 3 * kMs, 5'003 * kMs },
        { "across_the_wrap", 5000, kWrapNs - 2 * kMs, kWrapNs + 4'000 * kMs },
        { "many_wraps_on", 5000, 37 * kWrapNs + 5, 37 * kWrapNs + 5'000 * kMs },
        { "before_the_zero", 5000, -3 * kMs - 7, 1'000 * kMs },
        { "read_before_the_send", 5000, 900 * kMs, 880 * kMs },
        { "half_an_hour", 1'800'000, 5 * kWrapNs, 5 * kWrapNs + 1'800'100 * kMs },
        { "days_past_the_timeout", kDaysMs, 9 * kWrapNs + 77,
            9 * kWrapNs + 77 + int64_t { kDaysMs } * kMs
                + echo::SlotTable::kMaxLifeAfterTimeoutNs },
    };
    for (const auto& c : cases) {
        echo::SlotTable table;
        table.AddBlock();
        const uint32_t index = table.Take(0x0100007F, 1, 0, c.timeoutMs);
        table.SetSent(index, c.sentNs);
        table.Arm(index, c.sentNs);
        const int64_t unit = echo::SlotTable::UnitNs(c.timeoutMs);
        const int64_t read = table.SentNs(index, c.readNs);
        EXPECT_LE(read, c.sentNs) << c.name;
        EXPECT_GT(read, c.sentNs - unit) << c.name;
        EXPECT_EQ(read, table.SentNs(index, c.sentNs)) << c.name << ": the same whenever read";
    }
    EXPECT_EQ(echo::SlotTable::UnitNs(5000), kUs);
    EXPECT_EQ(echo::SlotTable::UnitNs(1'500'000), kUs) << "25 minutes still in microseconds";
    EXPECT_LE(echo::SlotTable::UnitNs(kDaysMs), 1024 * kUs) << "days: about a millisecond";
}

// Deadlines are kept per bucket of arms: a request expires at its deadline or up to a bucket
// later, never before; and every one of a burst expires, in order.
TEST(SlotTableTest, BucketedDeadlinesNeverExpireEarly)
{
    const struct {
        const char* name;
        std::vector<int64_t> armedAt; // ns, in arm order
    } cases[] = {
        { "one", { 0 } },
        { "same_bucket", { 0, 300'000, 999'999 } },
        { "bucket_edges", { 0, 999'999, 1'000'000, 1'000'001, 2'500'000 } },
        { "out_of_order_by_a_sender", { 10'000, 5'000, 20'000, 1'005'000, 1'001'000 } },
        { "sparse", { 0, 7 * kMs, 7 * kMs + 1, 40 * kMs } },
    };
    constexpr uint32_t kTimeoutMs = 30;
    for (const auto& c : cases) {
        echo::SlotTable table;
        table.AddBlock();
        std::vector<uint32_t> slots;
        for (const int64_t at : c.armedAt) {
            slots.push_back(table.Take(1, 0, 0, kTimeoutMs));
            table.Arm(slots.back(), at);
        }
        std::vector<int64_t> expiredAt(slots.size(), -1);
        size_t expired = 0;
        for (int64_t now = 0; now <= 100 * kMs && expired < slots.size(); now += 1000) {
            uint32_t index = 0;
            while (table.NextExpired(now, &index)) {
                const size_t k = static_cast<size_t>(
                    std::find(slots.begin(), slots.end(), index) - slots.begin());
                ASSERT_LT(k, slots.size()) << c.name;
                expiredAt[k] = now;
                ++expired;
                table.Release(index);
            }
        }
        for (size_t k = 0; k < slots.size(); ++k) {
            const int64_t due = c.armedAt[k] + kTimeoutMs * kMs;
            EXPECT_GE(expiredAt[k], due) << c.name << " request " << k << " expired early";
            // A bucket's last arm may be up to a bucket after this one's; the loop looks every
            // 1 us of 1000 ns steps.
            EXPECT_LE(expiredAt[k], due + echo::SlotTable::kBucketNs + 1000)
                << c.name << " request " << k << " expired late";
        }
        EXPECT_EQ(table.UntilNextDeadline(100 * kMs), -1) << c.name;
    }
}

// A slot names its timeout by a class of the table, one per distinct timeout out at once: a
// class whose requests all ended is reused for another timeout, and a new timeout waits for
// room only while every class has requests out.
TEST(SlotTableTest, TimeoutClassesAreReusedAndBounded)
{
    echo::SlotTable table;
    table.AddBlock();
    // Many distinct timeouts one after another (a window changing its timeout between runs).
    for (uint32_t timeout = 1; timeout <= 3 * echo::SlotTable::kMaxTimeoutClasses; ++timeout) {
        ASSERT_TRUE(table.TimeoutRoom(timeout)) << timeout;
        const uint32_t index = table.Take(1, 0, 0, timeout);
        EXPECT_EQ(table.TimeoutMs(index), timeout);
        table.Arm(index, 0);
        table.Release(index);
    }
    // As many distinct timeouts out at once as there are classes: no room for one more, but
    // room for one of theirs; room again once one of them ended.
    std::vector<uint32_t> out;
    for (uint32_t k = 0; k < echo::SlotTable::kMaxTimeoutClasses; ++k) {
        ASSERT_TRUE(table.TimeoutRoom(10'000 + k)) << k;
        out.push_back(table.Take(1, 0, 0, 10'000 + k));
        table.Arm(out.back(), 0);
    }
    EXPECT_FALSE(table.TimeoutRoom(5));
    EXPECT_TRUE(table.TimeoutRoom(10'000));
    const uint32_t same = table.Take(2, 0, 0, 10'000);
    EXPECT_EQ(table.TimeoutMs(same), 10'000u);
    table.Release(out[7]);
    ASSERT_TRUE(table.TimeoutRoom(5));
    const uint32_t other = table.Take(3, 0, 0, 5);
    EXPECT_EQ(table.TimeoutMs(other), 5u);
    EXPECT_EQ(table.TimeoutMs(out[8]), 10'008u) << "the other classes keep their timeouts";
    // The reused class's old entry is stale: only the new request expires, at its own time.
    table.Arm(other, 0);
    uint32_t index = 0;
    ASSERT_TRUE(table.NextExpired(5 * kMs, &index));
    EXPECT_EQ(index, other);
    EXPECT_FALSE(table.NextExpired(9 * kMs, &index)) << "expired " << index;
}

// The pacer's send counter is kept in 32 bits per slot; the whole of it comes back across a
// wrap of the low half.
TEST(SlotTableTest, TheWholeSendOrderComesBackFromItsLowHalf)
{
    const struct {
        const char* name;
        uint64_t current;
        uint64_t sent;
    } cases[] = {
        { "same", 5, 5 },
        { "small", 1'000, 10 },
        { "across_a_wrap", 0x1'0000'0010ULL, 0xFFFF'FFF0ULL },
        { "far_up", 0x7'1234'5678ULL, 0x7'0000'0001ULL },
    };
    for (const auto& c : cases)
        EXPECT_EQ(echo::FullOrder(c.current, static_cast<uint32_t>(c.sent)), c.sent) << c.name;
}

} // namespace
