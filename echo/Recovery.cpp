#include "Recovery.h"

#include <algorithm>

namespace echo {

void Recovery::Sent(SlotRef ref, int64_t sentNs)
{
    if (MayAskAgain(m_table.At(ref.slot))) {
        const Slot& slot = m_table.At(ref.slot);
        m_watch[slot.recovered].push_back({ m_table.SentNs(ref.slot, sentNs), ref });
    }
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
    // Where nothing came back since, no answer judged the requests out (a wire passing
    // nothing): judged now, a request the loss rule finds lost is asked again, not ended.
    m_pacer.JudgeStale(now);
    uint32_t index = 0;
    while (m_table.NextExpired(now, &index)) {
        const Slot& slot = m_table.At(index);
        if (slot.rearm)
            continue; // asked once more: its deadline counts from that send
        const int64_t sentNs = m_table.SentNs(index, now);
        // A re-ask whose deadline came before its look is found unanswered here, and counts
        // against the yield as at its look (where loss paces a long round trip, a re-ask's look
        // comes after its deadline, and the yield would count only the answered ones).
        if (slot.recovered > 0 && slot.recovered < kMaxAsks && slot.source != kProbeSource
            && now - sentNs < WatchNs(slot.recovered))
            ++m_reaskStale;
        if (slot.source != kProbeSource && Explained(slot, actions.SocketOf(index), sentNs)
            && LostInSuspect(slot, sentNs))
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
        while (m_watch[0].size() > kUnknownPathWatch)
            m_watch[0].pop_front();
        return;
    }
    m_pacer.JudgeStale(now);
    for (size_t level = 0; level < m_watch.size(); ++level)
        LookAt(level, now, actions);
    // Those not suspect at their look, once more when their group was judged.
    const int64_t late = LateWatchNs();
    while (
        !m_late.empty() && m_late.front().sentNs + late <= now && LossJudged(m_late.front(), now)) {
        const Watch entry = m_late.front();
        m_late.pop_front();
        if (!m_table.Live(entry.ref))
            continue;
        const Slot& slot = m_table.At(entry.ref.slot);
        if (slot.state != kOut || m_table.SentNs(entry.ref.slot, now) != entry.sentNs)
            continue;
        if (m_pacer.CongestionSeen()
            && Explained(slot, actions.SocketOf(entry.ref.slot), entry.sentNs)
            && LostInSuspect(slot, entry.sentNs))
            Recover(entry.ref.slot, actions);
    }
}

void Recovery::LookAt(size_t level, int64_t now, RecoveryActions& actions)
{
    std::deque<Watch>& watch = m_watch[level];
    const int64_t watched = WatchNs(level);
    while (!watch.empty() && watch.front().sentNs + watched <= now) {
        const Watch entry = watch.front();
        // Where loss paces the path, a request is suspect or not by its group's verdict: one
        // given up before it would be asked again only at its deadline. The watch is in the
        // order requests left, as the verdicts are.
        // (Re-asks are left out of the groups: no verdict comes for them.)
        if (level == 0 && m_pacer.Undecided(now, entry.sentNs) && m_table.Live(entry.ref)
            && m_table.At(entry.ref.slot).state == kOut) {
            m_held = true;
            break;
        }
        if (level == 0)
            m_held = false;
        watch.pop_front();
        if (!m_table.Live(entry.ref))
            continue;
        const Slot& slot = m_table.At(entry.ref.slot);
        const int64_t sentNs = m_table.SentNs(entry.ref.slot, now);
        if (slot.state != kOut || sentNs != entry.sentNs)
            continue;
        if (slot.recovered > 0)
            ++m_reaskStale;
        if (m_pacer.CongestionSeen() && Explained(slot, actions.SocketOf(entry.ref.slot), sentNs)
            && slot.source != kProbeSource && LostInSuspect(slot, sentNs))
            Recover(entry.ref.slot, actions);
        else if (slot.source != kProbeSource)
            m_late.push_back(entry);
    }
}

bool Recovery::AfterOverflow(
    uint32_t sock, uint32_t read, uint32_t ours, int64_t now, RecoveryActions& actions)
{
    if (uint64_t { ours } * 2 < read) {
        EngineCounters::Add(m_counters.foreignOverflows);
        if (m_flooded.size() <= sock)
            m_flooded.resize(sock + 1);
        std::deque<Span>& spans = m_flooded[sock];
        if (!spans.empty() && spans.back().toNs >= now - kResendWindowNs) {
            spans.back().toNs = std::max(spans.back().toNs, now);
        } else {
            spans.push_back({ now - kResendWindowNs, now });
            if (spans.size() > kFloodSpans)
                spans.pop_front();
        }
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

bool Recovery::Flooded(uint32_t sock, int64_t sentNs) const
{
    if (sock >= m_flooded.size())
        return false;
    const std::deque<Span>& spans = m_flooded[sock];
    return std::any_of(spans.rbegin(), spans.rend(),
        [sentNs](const Span& span) { return span.fromNs <= sentNs && sentNs <= span.toNs; });
}

int64_t Recovery::UntilNextLookNs(int64_t now) const
{
    int64_t wait = -1;
    if (ProbeWaiting()) {
        wait = std::max<int64_t>(
            0, m_table.SentNs(m_probeRef.slot, now) + m_pacer.StaleAfterNs() - now);
    }
    for (size_t level = 0; level < m_watch.size(); ++level) {
        if (m_watch[level].empty() || !m_pacer.CongestionSeen() || !PathKnown())
            continue;
        // A request waiting for its verdict is looked at again soon: the answer that judges it
        // wakes the loop, the end of the answers does not.
        const int64_t next = level == 0 && m_held
            ? kHeldLookNs
            : std::max<int64_t>(0, m_watch[level].front().sentNs + WatchNs(level) - now);
        wait = wait < 0 ? next : std::min(wait, next);
    }
    if (!m_late.empty() && m_pacer.CongestionSeen() && PathKnown()) {
        // (Not yet judged: the next answer's judging, or the longest hold, decides.)
        const int64_t at = LossJudged(m_late.front(), now)
            ? m_late.front().sentNs + LateWatchNs()
            : m_late.front().sentNs + std::max(LateWatchNs(), Pacer::kUndecidedMaxNs);
        const int64_t next = std::max<int64_t>(0, at - now);
        wait = wait < 0 ? next : std::min(wait, next);
    }
    return wait;
}

} // namespace echo
