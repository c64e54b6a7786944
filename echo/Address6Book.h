#pragma once
// The IPv6 engine's addresses of its slots: a slot keeps only Fold6 of its address (the 32 bits
// its tag is taken over), and the whole address sits here under the slot's index, allocated a
// block of the slot table at a time as the slots are used. The IPv4 engine has none.

#include "Address6.h"
#include "SlotTable.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace echo {

class Address6Book {
public:
    void Set(uint32_t index, const base::Address6& address)
    {
        const uint32_t block = index / SlotTable::kBlockSize;
        if (block >= m_blocks.size())
            m_blocks.resize(block + 1);
        if (!m_blocks[block])
            m_blocks[block] = std::make_unique<base::Address6[]>(SlotTable::kBlockSize);
        m_blocks[block][index % SlotTable::kBlockSize] = address;
    }
    // The address last set for the slot (all zeros for one never set).
    const base::Address6& At(uint32_t index) const
    {
        static const base::Address6 kNone {};
        const uint32_t block = index / SlotTable::kBlockSize;
        if (block >= m_blocks.size() || !m_blocks[block])
            return kNone;
        return m_blocks[block][index % SlotTable::kBlockSize];
    }

private:
    std::vector<std::unique_ptr<base::Address6[]>> m_blocks;
};

} // namespace echo
