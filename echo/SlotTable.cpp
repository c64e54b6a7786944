#include "SlotTable.h"

#include <algorithm>

namespace echo {

uint32_t SlotTable::AddBlock()
{
    const auto block = static_cast<uint32_t>(m_blocks.size());
    m_blocks.push_back(std::make_unique<Slot[]>(kBlockSize));
    for (uint32_t i = 0; i < kBlockSize; ++i)
        m_free.push_back(block * kBlockSize + i);
    return block;
}

uint32_t SlotTable::AddBlocks(uint32_t count)
{
    const auto first = static_cast<uint32_t>(m_blocks.size());
    for (uint32_t b = 0; b < count; ++b)
        m_blocks.push_back(std::make_unique<Slot[]>(kBlockSize));
    for (uint32_t i = 0; i < kBlockSize; ++i) {
        for (uint32_t b = first; b < first + count; ++b)
            m_free.push_back(b * kBlockSize + i);
    }
    return first;
}

void SlotTable::InterleaveFree()
{
    m_free.clear();
    const auto blocks = static_cast<uint32_t>(m_blocks.size());
    for (uint32_t i = 0; i < kBlockSize; ++i) {
        for (uint32_t b = 0; b < blocks; ++b)
            m_free.push_back(b * kBlockSize + i);
    }
}

uint32_t SlotTable::Take(uint32_t destination, uint32_t cookie, uint32_t source, uint32_t timeoutMs)
{
    const uint32_t index = m_free.front();
    m_free.pop_front();
    Slot& slot = At(index);
    const uint32_t gen = slot.gen;
    slot = Slot {};
    slot.gen = gen;
    slot.destination = destination;
    slot.cookie = cookie;
    slot.source = source;
    slot.timeoutMs = timeoutMs;
    slot.state = kQueued;
    return index;
}

void SlotTable::Release(uint32_t index)
{
    Slot& slot = At(index);
    slot.state = kFree;
    ++slot.gen;
    m_free.push_back(index);
}

void SlotTable::Arm(uint32_t index, int64_t now)
{
    Slot& slot = At(index);
    slot.deadlineNs = now + int64_t { slot.timeoutMs } * 1'000'000;
    ++slot.arms;
    m_deadlines[slot.timeoutMs].push_back({ index, Check(slot) });
}

bool SlotTable::NextExpired(int64_t now, uint32_t* index)
{
    for (auto& [timeout, fifo] : m_deadlines) {
        while (!fifo.empty()) {
            const Deadline front = fifo.front();
            if (!Current(front)) {
                fifo.pop_front();
                continue;
            }
            if (At(front.slot).deadlineNs > now)
                break;
            fifo.pop_front();
            *index = front.slot;
            return true;
        }
    }
    return false;
}

int64_t SlotTable::UntilNextDeadline(int64_t now)
{
    int64_t best = -1;
    for (auto& [timeout, fifo] : m_deadlines) {
        while (!fifo.empty() && !Current(fifo.front()))
            fifo.pop_front();
        if (fifo.empty())
            continue;
        const int64_t wait = std::max<int64_t>(0, At(fifo.front().slot).deadlineNs - now);
        if (best < 0 || wait < best)
            best = wait;
    }
    return best;
}

} // namespace echo
