// The slot table without sockets: reuse order, generations, deadlines.

#include "SlotTable.h"

#include <gtest/gtest.h>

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
