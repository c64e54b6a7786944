/*
 * Keeps the slots of outstanding requests in fixed-size blocks and tracks when each one times out.
 * Free slots form a linked list threaded through their cookie field: Take removes the head and
 * Release appends at the tail. Each distinct timeout has a class with a FIFO of deadlines, so arms
 * of one class expire roughly in order and no sorting is needed. Ended slots leave their deadlines
 * behind, and NextExpired and UntilNextDeadline drop them when they reach the front.
 */
#include "SlotTable.h"

#include <algorithm>
#include <cstdint>

namespace echo {

// While a slot is free its cookie holds the index of the next free slot, and kNone marks the tail.
// Appending at the tail means a released slot is reused after all those already free.
void SlotTable::AppendFree(uint32_t index)
{
    At(index).cookie = kNone;
    if (m_freeTail == kNone)
        m_freeHead = index;
    else
        At(m_freeTail).cookie = index;
    m_freeTail = index;
    ++m_freeCount;
}

uint32_t SlotTable::AddBlock()
{
    return AddBlocks(1);
}

// Appends the new slots alternating between the new blocks: for blocks 2 and 3 the order is slot 0
// of 2, slot 0 of 3, slot 1 of 2, and so on. Returns the number of the first new block.
uint32_t SlotTable::AddBlocks(uint32_t count)
{
    const auto first = static_cast<uint32_t>(m_blocks.size());
    for (uint32_t b = 0; b < count; ++b)
        m_blocks.push_back(std::make_unique<Slot[]>(kBlockSize));
    for (uint32_t i = 0; i < kBlockSize; ++i) {
        for (uint32_t b = first; b < first + count; ++b)
            AppendFree(b * kBlockSize + i);
    }
    return first;
}

// Rebuilds the free list over all blocks, old and new. No slot may be taken at this point, since
// each one is put on the list and its cookie overwritten.
void SlotTable::InterleaveFree()
{
    m_freeHead = m_freeTail = kNone;
    m_freeCount = 0;
    const auto blocks = static_cast<uint32_t>(m_blocks.size());
    for (uint32_t i = 0; i < kBlockSize; ++i) {
        for (uint32_t b = 0; b < blocks; ++b)
            AppendFree(b * kBlockSize + i);
    }
}

// Finds the coarsening that lets a slot's longest life fit a signed 32-bit count, which SentNs
// relies on. A life of 3,000,000,000 us is too large at shift 0, so shift 1 is used and stamps
// count units of 2 us.
uint32_t SlotTable::StampShift(uint32_t timeoutMs)
{
    const int64_t lifeUs = (int64_t { timeoutMs } * 1'000'000 + kMaxLifeAfterTimeoutNs) / 1000;
    uint32_t shift = 0;
    while ((lifeUs >> shift) >= INT32_MAX)
        ++shift;
    return shift;
}

namespace {

// `ns` in whole units of `unitNs`, rounded down (also before the clock's zero, as tests' clocks
// may be).
int64_t Units(int64_t ns, int64_t unitNs)
{
    // Plain division rounds toward zero; with a unit of 1000, -1500 must give -2, not -1.
    return ns >= 0 ? ns / unitNs : -((-ns + unitNs - 1) / unitNs);
}

} // namespace

// The unit depends on the slot's class, so the slot must have come from Take first.
void SlotTable::SetSent(uint32_t index, int64_t ns)
{
    Slot& slot = At(index);
    const int64_t unitNs = int64_t { 1000 } << m_classes[slot.timeoutClass].stampShift;
    slot.sentStamp = static_cast<uint32_t>(Units(ns, unitNs));
}

// Rebuilds the full time from the 32-bit stamp, rounded down to the class's unit. It works across
// a wrap: with now at 4294967300 units and a stamp of 4294967290, the low bits give 4 - 4294967290
// = 10 modulo 2^32, so the send was 10 units ago.
int64_t SlotTable::SentNs(uint32_t index, int64_t now) const
{
    const Slot& slot = At(index);
    const int64_t unitNs = int64_t { 1000 } << m_classes[slot.timeoutClass].stampShift;
    const int64_t nowUnits = Units(now, unitNs);
    // The stamp is the low 32 bits of the send's units: the difference to now's, read as
    // signed, is the age (negative for a send stamped after `now`, as a test's clock may).
    const auto age = static_cast<int32_t>(static_cast<uint32_t>(nowUnits) - slot.sentStamp);
    return (nowUnits - age) * unitNs;
}

// Returns the class for this timeout, reusing an unused one or adding one if needed, and kNone
// when all are in use. Classes are not removed, so the indexes stored in slots stay valid.
uint32_t SlotTable::ClassFor(uint32_t timeoutMs)
{
    uint32_t unused = kNone;
    for (uint32_t c = 0; c < m_classes.size(); ++c) {
        if (m_classes[c].timeoutMs == timeoutMs)
            return c;
        if (m_classes[c].taken == 0 && unused == kNone)
            unused = c;
    }
    if (unused != kNone) {
        // Every slot that named it ended: what its FIFO still holds is stale.
        TimeoutClass& timeout = m_classes[unused];
        // Changing the stamp unit here is harmless because no taken slot refers to the class.
        timeout = TimeoutClass {};
        timeout.timeoutMs = timeoutMs;
        timeout.stampShift = StampShift(timeoutMs);
        return unused;
    }
    if (m_classes.size() >= kMaxTimeoutClasses)
        return kNone;
    TimeoutClass& timeout = m_classes.emplace_back();
    timeout.timeoutMs = timeoutMs;
    timeout.stampShift = StampShift(timeoutMs);
    return static_cast<uint32_t>(m_classes.size() - 1);
}

// May itself create or rebind the class, so a Take with the same timeout directly afterwards finds
// it.
bool SlotTable::TimeoutRoom(uint32_t timeoutMs)
{
    return ClassFor(timeoutMs) != kNone;
}

// Needs a free slot and room for the timeout; neither is checked here.
uint32_t SlotTable::Take(uint32_t destination, uint32_t cookie, uint32_t source, uint32_t timeoutMs)
{
    const uint32_t index = m_freeHead;
    Slot& slot = At(index);
    // The link to the next free slot must be read before the cookie is overwritten below.
    m_freeHead = slot.cookie;
    if (m_freeHead == kNone)
        m_freeTail = kNone;
    --m_freeCount;
    const uint32_t timeoutClass = ClassFor(timeoutMs);
    ++m_classes[timeoutClass].taken;
    // The generation outlives the reset, so the step made in Release still tells this use from
    // earlier ones.
    const uint32_t gen = slot.gen;
    slot = Slot {};
    slot.gen = gen;
    slot.destination = destination;
    slot.cookie = cookie;
    slot.source = source;
    slot.timeoutClass = timeoutClass;
    slot.state = kQueued;
    return index;
}

// Deadlines of the slot stay queued; searching the FIFO for them would cost more than dropping
// them at the front.
void SlotTable::Release(uint32_t index)
{
    Slot& slot = At(index);
    --m_classes[slot.timeoutClass].taken;
    slot.state = kFree;
    ++slot.gen;
    AppendFree(index);
}

void SlotTable::Arm(uint32_t index, int64_t now)
{
    Slot& slot = At(index);
    // Advanced before Check is taken, so the deadline records the slot as it is after this arm.
    ++slot.arms;
    TimeoutClass& timeout = m_classes[slot.timeoutClass];
    timeout.fifo.push_back({ index, Check(slot) });
    // Sender threads report their sends a batch at a time, so arms come slightly out of order:
    // a bucket's last arm is the latest of its entries, which is what makes none expire early.
    if (timeout.buckets.empty() || now - timeout.buckets.back().firstNs >= kBucketNs)
        timeout.buckets.push_back({ now, now, 1 });
    else {
        Bucket& bucket = timeout.buckets.back();
        bucket.lastNs = std::max(bucket.lastNs, now);
        ++bucket.count;
    }
}

// The bucket counts add up to the FIFO's length, so both must shrink together for the front bucket
// to describe the front deadline.
void SlotTable::PopFront(TimeoutClass& timeout)
{
    timeout.fifo.pop_front();
    if (--timeout.buckets.front().count == 0)
        timeout.buckets.pop_front();
}

// Hands out one expired slot per call and removes its deadline, but does not release the slot.
bool SlotTable::NextExpired(int64_t now, uint32_t* index)
{
    for (TimeoutClass& timeout : m_classes) {
        const int64_t timeoutNs = int64_t { timeout.timeoutMs } * 1'000'000;
        while (!timeout.fifo.empty()) {
            const Deadline front = timeout.fifo.front();
            if (!Current(front)) {
                PopFront(timeout);
                continue;
            }
            // A bucket expires as a whole: with a 1000 ms timeout and a last arm at 5 ms, an entry
            // armed at 3 ms in the same bucket also waits until 1005 ms.
            if (timeout.buckets.front().lastNs + timeoutNs > now)
                break;
            PopFront(timeout);
            *index = front.slot;
            return true;
        }
    }
    return false;
}

// Nanoseconds until NextExpired has something to give: 0 when overdue, -1 when nothing is armed.
// Stale deadlines are dropped first, or the caller would wake for a slot that has already ended.
int64_t SlotTable::UntilNextDeadline(int64_t now)
{
    int64_t best = -1;
    for (TimeoutClass& timeout : m_classes) {
        while (!timeout.fifo.empty() && !Current(timeout.fifo.front()))
            PopFront(timeout);
        if (timeout.fifo.empty())
            continue;
        const int64_t due
            = timeout.buckets.front().lastNs + int64_t { timeout.timeoutMs } * 1'000'000;
        const int64_t wait = std::max<int64_t>(0, due - now);
        if (best < 0 || wait < best)
            best = wait;
    }
    return best;
}

// Counts queued elements, not the spare room their containers hold, so the result is a lower
// estimate.
size_t SlotTable::HeapBytes() const
{
    size_t bytes = m_blocks.size() * (kBlockSize * sizeof(Slot) + sizeof(m_blocks[0]));
    for (const TimeoutClass& timeout : m_classes)
        bytes += timeout.fifo.size() * sizeof(Deadline) + timeout.buckets.size() * sizeof(Bucket);
    return bytes;
}

} // namespace echo
