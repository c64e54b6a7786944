#pragma once
// The sources an engine serves: the inbox other threads submit to, the I/O thread's table of
// sources with their outcomes waiting for delivery, cancelling, delivering and retiring. The
// requests themselves live in the SlotTable; a source only counts how many it has out.

#include "EchoEngine.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace echo {

struct SourceEntry {
    std::shared_ptr<EchoSource> source;
    uint32_t outstanding = 0; // requests taken and not ended
    std::vector<EchoOutcome> pending; // ended, not delivered yet
    bool cancelSeen = false; // the I/O thread saw the cancel: nothing more is pulled or delivered
};

class SourceSet final {
public:
    // Any thread.
    void Submit(std::shared_ptr<EchoSource> source);

    // I/O thread only from here on.
    // Moves what was submitted into the table.
    void TakeInbox();
    // The sources cancelled since the last call that still have requests out: their requests
    // end at once, so a new run need not wait for their slots. Their waiting outcomes are
    // dropped.
    std::vector<uint32_t> TakeCancelled();
    // Hands every source its waiting outcomes, in one batch each.
    void Deliver();
    // Frees the entries of sources that are done (exhausted or cancelled, nothing out).
    void Retire();
    // No source is being served.
    bool Idle() const { return m_free.size() == m_entries.size(); }

    size_t Size() const { return m_entries.size(); }
    SourceEntry& operator[](uint32_t index) { return m_entries[index]; }
    // A request of the source ended: its outcome is kept for delivery unless it was cancelled.
    void Ended(uint32_t index, const EchoOutcome& outcome);

private:
    std::mutex m_inboxMutex;
    std::vector<std::shared_ptr<EchoSource>> m_inbox; // guarded by m_inboxMutex
    std::vector<SourceEntry> m_entries;
    std::vector<uint32_t> m_free;
};

} // namespace echo
