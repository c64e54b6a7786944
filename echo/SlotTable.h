#pragma once
// The engine's table of outstanding requests: slots in blocks of 65,536 (one tag block each),
// the free list, and the deadlines. No sockets, no clock of its own: times are passed in.
//
// What an outstanding request costs is what bounds a sweep at a million requests a second (five
// million out at a 5 s timeout), so a slot keeps only what neither the tag nor the table can
// give back: 24 bytes, and 8 a deadline entry.
// - The send time is a 32-bit stamp in units of a microsecond (SetSent, SentNs), read back
//   against the time of reading: a request is read only within its life (its timeout and the
//   lateness of its expiry), and a timeout class whose life does not fit 2^31 units counts in
//   coarser units (2, 4, ... microseconds: a timeout of hours needs no finer round trip).
// - The free list runs through the free slots themselves (a free slot's cookie names the next),
//   so it costs nothing; it is a FIFO: a slot is reused last, so a tag comes back as late as
//   possible.
// - The timeout is not kept per slot: a slot names its timeout class (one per distinct timeout
//   of the requests out, at most kMaxTimeoutClasses at once), and the class holds the deadline
//   FIFO of that timeout. Requests with the same timeout expire in the order they left.
// - The deadline is not kept per slot either: the FIFO's entries are grouped in buckets of the
//   requests armed within kBucketNs, and a bucket is due at its latest arm plus the timeout. So
//   a request expires at most kBucketNs after its own deadline, never before it. An entry whose
//   slot ended otherwise, or whose request was armed again by a later send, is stale and skipped.

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

namespace echo {

enum SlotState : uint8_t {
    kFree,
    kQueued, // waiting for its first send
    kOut, // sent, waiting for an answer or its deadline
    kResend, // out, and queued to go once more (its answer is still accepted)
};

// The source index a slot can name (the engine's timing probes use the highest).
constexpr uint32_t kSourceBits = 24;
constexpr uint32_t kMaxSourceIndex = (1u << kSourceBits) - 1;

struct Slot {
    // The last real send, the base of the round-trip time: SlotTable::SetSent and SentNs.
    uint32_t sentStamp = 0;
    // The low half of the engine's send counter at the last send (for the pacer; FullOrder
    // gives the whole counter back while fewer than 2^32 requests left since).
    uint32_t sentOrder = 0;
    uint32_t destination = 0; // network byte order
    uint32_t cookie = 0; // the source's; while the slot is free, the next free slot
    uint32_t source : kSourceBits = 0;
    uint32_t timeoutClass : 8 = 0; // SlotTable::TimeoutMs gives the timeout
    // Counts the requests this slot held (18 bits: a stale reference lives a few seconds, a
    // stale deadline entry as long as its timeout, and a slot is reused once every table's worth
    // of requests, so 2^18 reuses of one slot take 2^34 requests).
    uint32_t gen : 18 = 0;
    uint32_t arms : 4 = 0; // deadlines given so far (its deadline entries name the one that counts)
    uint32_t state : 2 = kFree; // SlotState
    uint32_t resends : 2 = 0; // sent again after a receive drop
    uint32_t sendTries : 2 = 0;
    uint32_t recovered : 2 = 0; // times asked again after a loss on the path (Recovery::kMaxAsks)
    uint32_t rearm : 1 = 0; // the next send gives a new deadline
    uint32_t handed : 1 = 0; // in a batch a sender thread has not reported on yet
};

static_assert(sizeof(Slot) == 24);

// The whole send counter `current` had when its low half was `low`.
inline uint64_t FullOrder(uint64_t current, uint32_t low)
{
    return current - static_cast<uint32_t>(static_cast<uint32_t>(current) - low);
}

struct SlotRef {
    uint32_t slot;
    uint32_t gen;
};

class SlotTable {
public:
    static constexpr uint32_t kBlockSize = 65536;
    static constexpr uint32_t kMaxTimeoutClasses = 256;
    static constexpr int64_t kBucketNs = 1'000'000;

    uint32_t Blocks() const { return static_cast<uint32_t>(m_blocks.size()); }
    // Adds a block of free slots; its index.
    uint32_t AddBlock();
    // Adds `count` blocks whose slots are taken in turn (the first of each, the second of
    // each, ...); the index of the first.
    uint32_t AddBlocks(uint32_t count);
    size_t FreeCount() const { return m_freeCount; }
    // Orders the free list so that slots are taken from every block in turn (block 0's first,
    // block 1's first, ...): call while no slot is taken.
    void InterleaveFree();
    // A request with this timeout can be taken: its class exists, or one is free (false only
    // while kMaxTimeoutClasses other timeouts have requests out).
    bool TimeoutRoom(uint32_t timeoutMs);

    // Takes the free slot reused longest ago for a new request (state kQueued). FreeCount() > 0
    // and TimeoutRoom(timeoutMs). `source` is at most kMaxSourceIndex.
    uint32_t Take(uint32_t destination, uint32_t cookie, uint32_t source, uint32_t timeoutMs);
    void Release(uint32_t index);

    Slot& At(uint32_t index) { return m_blocks[index / kBlockSize][index % kBlockSize]; }
    const Slot& At(uint32_t index) const
    {
        return m_blocks[index / kBlockSize][index % kBlockSize];
    }
    uint32_t TimeoutMs(uint32_t index) const { return m_classes[At(index).timeoutClass].timeoutMs; }

    // The request of this slot left (again) at `ns`: the base of its round-trip time.
    void SetSent(uint32_t index, int64_t ns);
    // When it left, read at `now` (any time within its life, kMaxLifeAfterTimeoutNs past its
    // timeout at most): the time given to SetSent, less than one unit earlier (a microsecond,
    // or UnitNs of its timeout class).
    int64_t SentNs(uint32_t index, int64_t now) const;
    // The unit of the send stamps of slots of this timeout.
    static int64_t UnitNs(uint32_t timeoutMs) { return int64_t { 1000 } << StampShift(timeoutMs); }
    // How long past its timeout a request may still be read: its expiry comes up to kBucketNs
    // late, later still while the engine's loop is held up.
    static constexpr int64_t kMaxLifeAfterTimeoutNs = 600'000'000'000;
    bool Exists(uint32_t index) const { return index / kBlockSize < m_blocks.size(); }
    SlotRef Ref(uint32_t index) const { return { index, At(index).gen }; }
    // The request the reference was taken for is still outstanding.
    bool Live(SlotRef ref) const
    {
        if (!Exists(ref.slot))
            return false;
        const Slot& slot = At(ref.slot);
        return slot.gen == ref.gen && slot.state != kFree;
    }

    // The request left (again) at `now`: its deadline is now + its timeout.
    void Arm(uint32_t index, int64_t now);
    // The next live request whose deadline is at or before `now`, or false. Its slot is
    // still taken: the caller ends it.
    bool NextExpired(int64_t now, uint32_t* index);
    // Nanoseconds until the earliest live deadline, or -1 when nothing is armed.
    int64_t UntilNextDeadline(int64_t now);

    // Calls f(index) for every live request armed at or after `since` (and those armed up to
    // kBucketNs before it), newest first.
    template <typename F> void ForEachSentSince(int64_t since, F&& f)
    {
        for (TimeoutClass& timeout : m_classes) {
            auto entry = timeout.fifo.rbegin();
            for (auto bucket = timeout.buckets.rbegin();
                 bucket != timeout.buckets.rend() && bucket->lastNs >= since; ++bucket) {
                for (uint32_t k = 0; k < bucket->count; ++k, ++entry) {
                    if (Current(*entry))
                        f(entry->slot);
                }
            }
        }
    }

    // Calls f(index) for every taken slot.
    template <typename F> void ForEachTaken(F&& f)
    {
        for (uint32_t b = 0; b < m_blocks.size(); ++b) {
            for (uint32_t s = 0; s < kBlockSize; ++s) {
                if (m_blocks[b][s].state != kFree)
                    f(b * kBlockSize + s);
            }
        }
    }

    // Bytes the table holds on the heap: slots, deadline entries and buckets.
    size_t HeapBytes() const;

private:
    static constexpr uint32_t kNone = UINT32_MAX;

    // A deadline entry names its slot and, in `check`, the slot's generation and arm count when
    // it was given: the entry counts while both are unchanged.
    struct Deadline {
        uint32_t slot;
        uint32_t check;
    };
    // The entries armed within kBucketNs of the first: due at the last one's arm + timeout.
    struct Bucket {
        int64_t firstNs;
        int64_t lastNs;
        uint32_t count;
    };
    struct TimeoutClass {
        uint32_t timeoutMs = 0;
        uint32_t taken = 0; // slots of this class not released
        uint32_t stampShift = 0; // StampShift(timeoutMs)
        std::deque<Deadline> fifo;
        std::deque<Bucket> buckets; // the fifo's entries, oldest first
    };
    // The send stamps of a timeout count in units of 2^shift microseconds: the smallest shift
    // under which a request's whole life spans less than 2^31 units.
    static uint32_t StampShift(uint32_t timeoutMs);
    static uint32_t Check(const Slot& slot) { return uint32_t { slot.gen } << 4 | slot.arms; }
    bool Current(const Deadline& entry) const
    {
        const Slot& slot = At(entry.slot);
        return slot.state != kFree && Check(slot) == entry.check;
    }
    // The class for a new request with this timeout, or kNone.
    uint32_t ClassFor(uint32_t timeoutMs);
    static void PopFront(TimeoutClass& timeout);
    void AppendFree(uint32_t index);

    std::vector<std::unique_ptr<Slot[]>> m_blocks;
    uint32_t m_freeHead = kNone;
    uint32_t m_freeTail = kNone;
    size_t m_freeCount = 0;
    std::vector<TimeoutClass> m_classes;
};

} // namespace echo
