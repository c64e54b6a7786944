#include "Recovery.h"

#include <algorithm>

namespace echo {

void Recovery::Sent(SlotRef ref, int64_t sentNs)
{
    if (MayAskAgain(m_table.At(ref.slot)))
        m_watch.push_back({ m_table.SentNs(ref.slot, sentNs), ref });
}

void Recovery::ProbeSent(SlotRef ref)
{
    m_probeOut = true;
    m_probeRef = ref;
}

void Recovery::Recover(uint32_t index, RecoveryActions& actions)
{
    Slot& slot = m_table.At(index);
    ++slot.recovered;
    slot.state = kResend;
    slot.rearm = true;
    EngineCounters::Add(m_counters.recovered);
    actions.SendAgain(m_table.Ref(index));
}

void Recovery::Expire(int64_t now, RecoveryActions& actions)
{
    uint32_t index = 0;
    while (m_table.NextExpired(now, &index)) {
        const Slot& slot = m_table.At(index);
        if (slot.rearm)
            continue; // asked once more: its deadline counts from that send
        if (slot.source != kProbeSource && Explained(slot)
            && m_pacer.Suspect(m_table.SentNs(index, now)))
            Recover(index, actions);
        else
            actions.EndUnanswered(index);
    }
}

bool Recovery::ProbeWaiting() const
{
    return m_probeOut && m_table.Live(m_probeRef) && m_table.At(m_probeRef.slot).state == kOut;
}

void Recovery::LookAtStale(int64_t now, RecoveryActions& actions)
{
    if (m_probeOut && m_table.Live(m_probeRef)) {
        const Slot& probe = m_table.At(m_probeRef.slot);
        const int64_t probeSentNs = m_table.SentNs(m_probeRef.slot, now);
        if (probe.state == kOut && probeSentNs + m_pacer.StaleAfterNs() <= now) {
            EngineCounters::Add(m_counters.probesLost);
            m_probeOut = false;
            m_pacer.OnProbeLost(now, probeSentNs);
            actions.EndUnanswered(m_probeRef.slot);
        }
    } else {
        m_probeOut = false;
    }
    if (!PathKnown()) {
        // Nothing is judged before the path's round trip is known; the oldest beyond the bound
        // are left to their deadline.
        while (m_watch.size() > kUnknownPathWatch)
            m_watch.pop_front();
        return;
    }
    const int64_t watched = WatchNs();
    while (!m_watch.empty() && m_watch.front().sentNs + watched <= now) {
        const Watch entry = m_watch.front();
        m_watch.pop_front();
        if (!m_table.Live(entry.ref))
            continue;
        const Slot& slot = m_table.At(entry.ref.slot);
        const int64_t sentNs = m_table.SentNs(entry.ref.slot, now);
        if (slot.state != kOut || sentNs != entry.sentNs)
            continue;
        if (slot.recovered > 0)
            ++m_reaskStale;
        if (m_pacer.CongestionSeen() && Explained(slot) && slot.source != kProbeSource
            && m_pacer.Suspect(sentNs))
            Recover(entry.ref.slot, actions);
        else if (slot.source != kProbeSource)
            m_late.push_back(entry);
    }
    const int64_t late = LateWatchNs();
    while (!m_late.empty() && m_late.front().sentNs + late <= now && LossJudged(m_late.front())) {
        const Watch entry = m_late.front();
        m_late.pop_front();
        if (!m_table.Live(entry.ref))
            continue;
        const Slot& slot = m_table.At(entry.ref.slot);
        if (slot.state != kOut || m_table.SentNs(entry.ref.slot, now) != entry.sentNs)
            continue;
        if (m_pacer.CongestionSeen() && Explained(slot) && m_pacer.Suspect(entry.sentNs))
            Recover(entry.ref.slot, actions);
    }
}

bool Recovery::AfterOverflow(
    uint32_t sock, uint32_t read, uint32_t ours, int64_t now, RecoveryActions& actions)
{
    if (uint64_t { ours } * 2 < read) {
        EngineCounters::Add(m_counters.foreignOverflows);
        return false;
    }
    m_table.ForEachSentSince(now - kResendWindowNs, [&](uint32_t index) {
        Slot& slot = m_table.At(index);
        if (slot.state != kOut || actions.SocketOf(index) != sock || AskedAgain(slot))
            return;
        ++slot.resends;
        slot.state = kResend;
        EngineCounters::Add(m_counters.overflowResent);
        actions.SendAgain(m_table.Ref(index));
    });
    // The burst that overflowed this queue may have overflowed one we cannot see (the kernel's
    // backlog drops requests and replies without a count of ours): what was sent meanwhile and
    // stays unanswered is asked once more before it is given up.
    m_pacer.MarkSuspect(now - kResendWindowNs, now);
    return true;
}

int64_t Recovery::UntilNextLookNs(int64_t now) const
{
    int64_t wait = -1;
    if (ProbeWaiting()) {
        wait = std::max<int64_t>(
            0, m_table.SentNs(m_probeRef.slot, now) + m_pacer.StaleAfterNs() - now);
    }
    if (!m_watch.empty() && m_pacer.CongestionSeen() && PathKnown()) {
        const int64_t next = std::max<int64_t>(0, m_watch.front().sentNs + WatchNs() - now);
        wait = wait < 0 ? next : std::min(wait, next);
    }
    if (!m_late.empty() && m_pacer.CongestionSeen() && PathKnown()) {
        // (Not yet judged: the next answer's judging, or the deadline, decides.)
        if (LossJudged(m_late.front())) {
            const int64_t next = std::max<int64_t>(0, m_late.front().sentNs + LateWatchNs() - now);
            wait = wait < 0 ? next : std::min(wait, next);
        }
    }
    return wait;
}

} // namespace echo
