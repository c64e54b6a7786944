#pragma once
// What the engine does about requests that may have been lost on the way: it watches what was
// sent while the path was congested, decides at a deadline between "no answer" and asking once
// more, finds timing probes that went unanswered, and resends what a receive queue of ours may
// have dropped. No sockets and no clock of its own: every call is given the time, as Pacer is.
//
// Rules:
// - A request is asked again only where the evidence explains its loss: its last send went out
//   while the pacer counts the sending suspect (congestion or loss was seen around it). Each
//   re-ask is judged the same way from its own send, so a row is asked again as often as its
//   sends fell into suspect sending, at most kMaxAsks times; a re-ask sent while the path was
//   free and still unanswered is a silent host, as a first request would be. One request per
//   host stays the rule where nothing was lost.
// - A second or third re-ask needs more: that the rows asked again answer. A row whose re-ask
//   went unanswered is a silent host as often as a lost one, and on a sparse range (one host
//   in four or in 256 answering) it nearly always is: asking it twice more would multiply the
//   sending of a slow path. So re-asks are counted: those answered, and those found stale
//   unanswered; further asks go only while at least kYieldSamples were answered and at least
//   one in kYieldShare of them was (the path answers, and its re-asks are lost, not silent: on
//   a sparse range far fewer answer, while on a path that answers the re-asks sent into an
//   overflow at the start of a run may be lost more often than not). Where loss paces the path,
//   a re-ask is explained wherever it went out: the loss rule's groups leave re-asks out, so
//   their verdict says nothing of them.
// - Where loss paces the path, a watched request waits for the loss rule's verdict on it before
//   it is judged (Pacer::Undecided): a request the rule later finds lost would otherwise be
//   asked again only at its deadline.
// - Re-asks go through the engine's send queue, at the pacer's rate, and a further re-ask of the
//   same row waits its stale time from the last send (where loss paces the path, four times as
//   long for each time it was asked already, and the second and third asks at least a quarter of
//   kLastAskWaitNs and kLastAskWaitNs: WatchNs): never a burst into the queue that just
//   overflowed, and where the first burst of a run overflowed a policer or a reply budget before
//   the pacer knew the path, a row's three asks are not all spent within that overflow.
// - A request whose deadline passes ends with no answer, unless it was sent while the pacer
//   counts the sending suspect and may be asked again: then it is queued once more with a
//   deadline counted from that send (its row keeps waiting). Before deadlines and looks the loss
//   rule judges what grew too old to be answered (Pacer::JudgeStale): where the wire passed
//   nothing to the end of the sending, no answer came to judge it, and nothing was suspect.
// - While the path has been seen congested, a request still out StaleAfterNs (and a probe
//   interval, since a lost probe makes the requests before it suspect) after its send, and sent
//   in a suspect span, is asked again then rather than at its deadline. One not suspect then is
//   looked at once more after twice that time (a probe lost after it, found a stale time after
//   it left, makes the requests of the probe intervals before it suspect) and once the pacer's
//   loss rule has judged the group of answers it lies in (a group short of answers is suspect),
//   or Pacer::kUndecidedMaxNs after it left (the last group of a run never fills).
// - Until the first answer the stale time means nothing (the round trip is not known, and the
//   first burst may still be on its way): what was sent is watched until the path's round trip
//   is known, and judged then. So the losses of a first burst are asked again a few round trips
//   after they left, not at their deadline. (Kept for at most kUnknownPathWatch requests: past
//   that, the oldest are left to their deadline.)
// - A timing probe unanswered after StaleAfterNs is lost: the pacer hears of it, the probe ends.
// - When a receive queue of ours overflowed with our own answers, its requests sent in the last
//   kResendWindowNs are sent again (keeping their deadline), and the pacer counts the window
//   suspect, since the burst may have overflowed a queue we cannot count (the kernel's backlog).
//   The drop counter says how many packets were dropped, not whose: the packets read around the
//   overflow (the engine passes the last few thousand) say it. When most of them were not answers
//   of ours (a flood of forged or foreign ICMP), the overflow is foreign and nothing is asked
//   again, or whoever floods us could multiply our requests. A request sent again after an
//   overflow is not asked again for any cause, nor one asked again after a loss resent after an
//   overflow: a flood that keeps our queues full can make the engine send at most twice what it
//   would have. Nor is a re-ask asked again after loss when it was sent in the kResendWindowNs
//   before a foreign overflow of its socket: the flood drops answers of ours with its own, and
//   the loss rule reads them as the path's loss; a row lost there is asked once more, not up to
//   kMaxAsks times (a flood that kept a small queue full made the engine send two and a half
//   requests per row).

#include "EngineCounters.h"
#include "IcmpStatus.h"
#include "Pacer.h"
#include "SlotTable.h"

#include <array>
#include <cstdint>
#include <deque>
#include <vector>

namespace echo {

// The source of the engine's timing probes: their outcomes go to the pacer only.
constexpr uint32_t kProbeSource = kMaxSourceIndex;

// What recovery asks of the engine.
class RecoveryActions {
public:
    // Queue the request to be sent once more.
    virtual void SendAgain(SlotRef ref) = 0;
    // End the request with no answer (it frees the slot).
    virtual void EndUnanswered(uint32_t index) = 0;
    // The socket whose block holds the request.
    virtual uint32_t SocketOf(uint32_t index) const = 0;

protected:
    ~RecoveryActions() = default;
};

class Recovery final {
public:
    static constexpr int64_t kResendWindowNs = 250'000'000;
    static constexpr uint8_t kMaxAsks = 3; // re-asks of one row after losses on the path
    static constexpr size_t kUnknownPathWatch = 262'144;
    static constexpr uint32_t kYieldSamples = 8;
    static constexpr uint32_t kReaskBackoffShift = 2; // each further ask waits four times as long
    static constexpr int64_t kLastAskWaitNs = 400'000'000;
    static constexpr uint32_t kYieldShare = 4; // further asks while one re-ask in this answers
    static constexpr int64_t kHeldLookNs = 1'000'000;
    static constexpr size_t kFloodSpans = 64; // kept per socket, the latest

    Recovery(SlotTable& table, Pacer& pacer, EngineCounters& counters)
        : m_table(table)
        , m_pacer(pacer)
        , m_counters(counters)
    {
    }
    Recovery(const Recovery&) = delete;
    Recovery& operator=(const Recovery&) = delete;

    // The request left at `sentNs`.
    void Sent(SlotRef ref, int64_t sentNs);
    // The timing probe left (at most one is out).
    void ProbeSent(SlotRef ref);
    // Ends or asks again every request whose deadline is at or before `now`.
    void Expire(int64_t now, RecoveryActions& actions);
    // Lost timing probes, and suspect requests unanswered for their stale time.
    void LookAtStale(int64_t now, RecoveryActions& actions);
    // The receive queue of socket `sock` overflowed (seen at `now`) while `read` packets were
    // read from it, `ours` of them answers to our requests. true when the overflow was ours
    // (and what it may have lost is asked again), false when it was foreign.
    bool AfterOverflow(
        uint32_t sock, uint32_t read, uint32_t ours, int64_t now, RecoveryActions& actions);
    // The request was sent again already, for any cause: an overflow does not resend it.
    static bool AskedAgain(const Slot& slot) { return slot.recovered > 0 || slot.resends > 0; }
    // A loss on the path may ask the request again: not after an overflow resend, and at most
    // kMaxAsks times.
    static bool MayAskAgain(const Slot& slot)
    {
        return slot.resends == 0 && slot.recovered < kMaxAsks;
    }
    // Nanoseconds until LookAtStale has something to do, -1 when nothing is watched.
    int64_t UntilNextLookNs(int64_t now) const;
    // An answer of `status` to the request paces the path (goes to the pacer as a round trip).
    // Only echo replies: an ICMP error may come from a hop before the bottleneck, without the
    // queue behind it, and would read as a path that is free. And only replies to a request
    // sent once (Karn's rule): a reply to a request sent again may answer the earlier send, and
    // timed from the later one it reads as a round trip far below the path's, which poisons the
    // pacer's base round trip (every later answer then looks queued, and the rate collapses).
    static bool Paces(const Slot& slot, uint32_t status)
    {
        return status == IP_SUCCESS && slot.recovered == 0 && slot.resends == 0;
    }
    // The request was answered by its host (an echo reply).
    void Answered(const Slot& slot)
    {
        if (slot.recovered > 0)
            ++m_reaskAnswers;
    }
    // No run and nothing out: forget what was watched.
    void Forget()
    {
        for (std::deque<Watch>& watch : m_watch)
            watch.clear();
        m_late.clear();
        m_reaskAnswers = m_reaskStale = 0;
        m_held = false;
        m_flooded.clear();
    }

private:
    // A request sent at sentNs, looked at again after the pacer's stale time.
    struct Watch {
        int64_t sentNs;
        SlotRef ref;
    };
    void Recover(uint32_t index, RecoveryActions& actions);
    // How long a sent request stays watched: its stale time, and a probe interval more, since
    // a lost probe makes the requests sent before it suspect too.
    // Where loss paces the path, a request asked again `level` times already waits four times
    // longer for each (TCP's backoff of its retransmission timer): where the first asks were
    // lost in an overflow (the first burst, before the pacer knows the path), a re-ask sent at
    // once is sent into the same overflow, and three of them are spent within it. (Where delay
    // paces it, the suspect spans end where the queue drained: no backoff is needed.)
    int64_t WatchNs(size_t level = 0) const
    {
        const int64_t base = m_pacer.StaleAfterNs() + m_pacer.ProbeIntervalNs();
        if (!m_pacer.LossLimited())
            return base;
        // The last ask waits for the end of a first burst's overflow at least, however short
        // the round trip (the pacer takes a few hundred milliseconds to find the rate there),
        // and the one before it a quarter of that: on a short round trip its stale time is a
        // few milliseconds while the first burst's rate is still high, and the second ask was
        // sent into the same overflow as the first, leaving one ask for the rest of the run.
        // (level indexes m_watch: under kMaxAsks.)
        const size_t asked = std::min<size_t>(level, kMaxAsks - 1);
        const int64_t wait = base << (kReaskBackoffShift * asked);
        if (asked == 0)
            return wait;
        return std::max(wait, kLastAskWaitNs >> (kReaskBackoffShift * (kMaxAsks - 1 - asked)));
    }
    void LookAt(size_t level, int64_t now, RecoveryActions& actions);
    // A lost probe is found a stale time after it left and makes suspect what left since the
    // answered probe before the last answered one, and the loss rule marks a group short of
    // answers once the group is judged: a request not suspect at its look is watched that much
    // longer and until its group was judged, or a span opened after its look would have it asked
    // again only at its deadline, a whole timeout later.
    int64_t LateWatchNs() const { return 2 * WatchNs(); }
    // The loss rule has judged the group the request lies in, or judges none on this path, or
    // the request waited for it as long as the pacer holds any (Pacer::kUndecidedMaxNs): the
    // last group of a run never fills, and where one host in 256 answers a group takes some
    // 4,000 requests, so that the last requests of a suspect span were asked again only at
    // their deadline, a whole timeout after the rest of the run.
    bool LossJudged(const Watch& entry, int64_t now) const
    {
        const int64_t judged = m_pacer.LossJudgedToNs();
        return judged == INT64_MIN || entry.sentNs <= judged
            || now - entry.sentNs >= Pacer::kUndecidedMaxNs;
    }
    bool ProbeWaiting() const;
    // The request, lost in suspect sending, may be asked again: its first re-ask always, a
    // further one where the rows asked again are seen to answer.
    // A re-ask, sent at `sentNs` on socket `sock`, is not asked again when a foreign overflow
    // may have dropped its answer.
    bool Explained(const Slot& slot, uint32_t sock, int64_t sentNs) const
    {
        return MayAskAgain(slot)
            && (slot.recovered == 0
                || (m_reaskAnswers >= kYieldSamples && kYieldShare * m_reaskAnswers >= m_reaskStale
                    && !Flooded(sock, sentNs)));
    }
    // A foreign overflow of socket `sock` came within kResendWindowNs after `sentNs`.
    bool Flooded(uint32_t sock, int64_t sentNs) const;
    // The request, sent at `sentNs`, went out where loss explains that it was not answered: in
    // sending the pacer counts suspect, or, for a re-ask, anywhere on a path where loss paces
    // (re-asks are left out of the loss rule's groups, whose verdict then says nothing of them;
    // their own yield does, in Explained).
    bool LostInSuspect(const Slot& slot, int64_t sentNs) const
    {
        return m_pacer.Suspect(sentNs) || (slot.recovered > 0 && m_pacer.LossLimited());
    }
    // An answer came back in this run: the stale time is counted in its round trips.
    bool PathKnown() const { return m_pacer.MinRttNs() != INT64_MAX; }

    SlotTable& m_table;
    Pacer& m_pacer;
    EngineCounters& m_counters;
    // By the times the request was asked again (its later asks wait longer: Watch).
    std::array<std::deque<Watch>, kMaxAsks> m_watch;
    std::deque<Watch> m_late; // not suspect at their look: watched until LateWatchNs
    bool m_probeOut = false;
    SlotRef m_probeRef {};
    uint64_t m_reaskAnswers = 0; // re-asked rows that were answered
    uint64_t m_reaskStale = 0; // re-asks found stale unanswered
    bool m_held = false; // the oldest watched request waits for the pacer's verdict
    // Per socket: the sending whose answers a foreign overflow may have dropped (the
    // kResendWindowNs before each, overlapping spans merged), oldest first.
    struct Span {
        int64_t fromNs;
        int64_t toNs;
    };
    std::vector<std::deque<Span>> m_flooded;
};

} // namespace echo
