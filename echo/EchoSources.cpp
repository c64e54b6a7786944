/*
 * Carries echo sources from the threads that submit them to the I/O thread, and hands their
 * outcomes back in batches. An entry collects outcomes through Ended until Deliver passes them on,
 * and Retire frees it once nothing is out or waiting. Until then its index stays with the source,
 * because slots name their source by it.
 */
#include "EchoSources.h"

#include "SlotTable.h"

#include <iterator>

namespace echo {

void SourceSet::Submit(std::shared_ptr<EchoSource> source)
{
    std::lock_guard lock(m_inboxMutex);
    m_inbox.push_back(std::move(source));
}

void SourceSet::TakeInbox()
{
    // Swapping the inbox out keeps the lock short: submitters need not wait while the table is
    // filled.
    std::vector<std::shared_ptr<EchoSource>> taken;
    {
        std::lock_guard lock(m_inboxMutex);
        taken.swap(m_inbox);
    }
    for (size_t i = 0; i < taken.size(); ++i) {
        auto& source = taken[i];
        uint32_t index = 0;
        if (m_free.empty() && m_entries.size() >= kMaxSourceIndex) {
            // A slot names its source in kSourceBits: the rest wait until a source retires.
            std::lock_guard lock(m_inboxMutex);
            // The leftovers go back in front, so they stay ahead of sources submitted since the
            // swap.
            m_inbox.insert(m_inbox.begin(), std::make_move_iterator(taken.begin() + i),
                std::make_move_iterator(taken.end()));
            break;
        }
        if (!m_free.empty()) {
            index = m_free.back();
            m_free.pop_back();
        } else {
            index = static_cast<uint32_t>(m_entries.size());
            m_entries.emplace_back();
        }
        m_entries[index] = SourceEntry {};
        m_entries[index].source = std::move(source);
    }
}

std::vector<uint32_t> SourceSet::TakeCancelled()
{
    std::vector<uint32_t> cancelled;
    for (uint32_t i = 0; i < m_entries.size(); ++i) {
        SourceEntry& entry = m_entries[i];
        if (entry.source && !entry.cancelSeen && entry.source->Cancelled()) {
            entry.cancelSeen = true;
            entry.pending.clear();
            if (entry.outstanding > 0)
                cancelled.push_back(i);
        }
    }
    return cancelled;
}

void SourceSet::Ended(uint32_t index, const EchoOutcome& outcome)
{
    SourceEntry& entry = m_entries[index];
    if (!entry.cancelSeen && !entry.source->Cancelled())
        entry.pending.push_back(outcome);
    // Cancelled sources are counted down too, since Retire waits for zero; one call too many would
    // wrap the count.
    --entry.outstanding;
}

void SourceSet::Deliver()
{
    for (SourceEntry& entry : m_entries) {
        if (!entry.source || entry.pending.empty())
            continue;
        // A cancel may have come after Ended stored these outcomes, so it is checked again.
        if (!entry.cancelSeen && !entry.source->Cancelled())
            entry.source->Deliver(entry.pending.data(), entry.pending.size());
        entry.pending.clear();
    }
}

void SourceSet::Retire()
{
    for (uint32_t i = 0; i < m_entries.size(); ++i) {
        SourceEntry& entry = m_entries[i];
        if (!entry.source || entry.outstanding != 0 || !entry.pending.empty())
            continue;
        if (entry.cancelSeen || entry.source->Exhausted()) {
            entry = SourceEntry {};
            m_free.push_back(i);
        }
    }
}

} // namespace echo
