#pragma once
// The engine's table of outstanding requests: slots in blocks of 65,536 (one tag block each),
// the free list, and the deadlines. No sockets, no clock of its own: times are passed in.
//
// A slot is reused last (the free list is a FIFO), so a tag comes back as late as possible.
// Deadlines are kept in one FIFO per distinct timeout: requests with the same timeout expire
// in the order they left. An entry whose slot ended otherwise, or whose deadline was moved by a
// later send, is stale and skipped.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <vector>

namespace echo {

enum SlotState : uint8_t {
    kFree,
    kQueued, // waiting for its first send
    kOut, // sent, waiting for an answer or its deadline
    kResend, // out, and queued to go once more (its answer is still accepted)
};

struct Slot {
    int64_t sentNs = 0; // last real send, the base of the round-trip time
    int64_t deadlineNs = 0; // the deadline that counts (0 before the first send)
    // The low half of the engine's send counter at the last send (for the pacer; FullOrder
    // gives the whole counter back while fewer than 2^32 requests left since).
    uint32_t sentOrder = 0;
    uint32_t destination = 0; // network byte order
    uint32_t cookie = 0;
    uint32_t source = 0;
    uint32_t timeoutMs = 0;
    uint32_t gen = 0;
    uint8_t state = kFree;
    uint8_t resends = 0; // sent again after a receive drop
    uint8_t sendTries = 0;
    uint8_t arms = 0; // deadlines given so far (its deadline entries name the one that counts)
    uint8_t recovered = 0; // times asked again after a loss on the path (Recovery::kMaxAsks)
    bool rearm = false; // the next send gives a new deadline
    bool handed = false; // in a batch a sender thread has not reported on yet
};

// 48 bytes a slot, 8 a deadline entry and 4 a free-list entry: what an outstanding request
// costs the table (the blocks are allocated as the requests need them).
static_assert(sizeof(Slot) == 48);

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

    uint32_t Blocks() const { return static_cast<uint32_t>(m_blocks.size()); }
    // Adds a block of free slots; its index.
    uint32_t AddBlock();
    // Adds `count` blocks whose slots are taken in turn (the first of each, the second of
    // each, ...); the index of the first.
    uint32_t AddBlocks(uint32_t count);
    size_t FreeCount() const { return m_free.size(); }
    // Orders the free list so that slots are taken from every block in turn (block 0's first,
    // block 1's first, ...): call while no slot is taken.
    void InterleaveFree();

    // Takes the free slot reused longest ago for a new request (state kQueued). FreeCount() > 0.
    uint32_t Take(uint32_t destination, uint32_t cookie, uint32_t source, uint32_t timeoutMs);
    void Release(uint32_t index);

    Slot& At(uint32_t index) { return m_blocks[index / kBlockSize][index % kBlockSize]; }
    const Slot& At(uint32_t index) const
    {
        return m_blocks[index / kBlockSize][index % kBlockSize];
    }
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

    // Calls f(index) for every live request sent at or after `since`, newest first.
    template <typename F> void ForEachSentSince(int64_t since, F&& f)
    {
        for (auto& [timeout, fifo] : m_deadlines) {
            const int64_t timeoutNs = int64_t { timeout } * 1'000'000;
            for (auto it = fifo.rbegin(); it != fifo.rend(); ++it) {
                if (!Current(*it))
                    continue;
                if (At(it->slot).deadlineNs - timeoutNs < since)
                    break;
                f(it->slot);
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

private:
    // A deadline entry names its slot and, in `check`, the slot's generation (its low 24 bits)
    // and arm count when it was given: the entry counts while both are unchanged, and the
    // deadline itself is the slot's.
    struct Deadline {
        uint32_t slot;
        uint32_t check;
    };
    static uint32_t Check(const Slot& slot) { return slot.gen << 8 | slot.arms; }
    bool Current(const Deadline& entry) const
    {
        const Slot& slot = At(entry.slot);
        return slot.state != kFree && Check(slot) == entry.check;
    }

    std::vector<std::unique_ptr<Slot[]>> m_blocks;
    std::deque<uint32_t> m_free;
    std::map<uint32_t, std::deque<Deadline>> m_deadlines; // by timeout in ms
};

} // namespace echo
