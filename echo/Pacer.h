#pragma once
// How fast the engine sends: learned from what comes back. No sockets and no clock of its own;
// every call is given the time (CLOCK_MONOTONIC nanoseconds in the engine, a simulated clock
// in tests).
//
// Rules:
// - A run starts at kStartRate requests/s and doubles the rate every kRampNs while nothing
//   says the path is full; past kFreeRate nothing limits the sending but the local socket
//   (a fast path sees no slow-down; a silent range, which answers nothing, ramps up the same
//   way in a few milliseconds).
// - The signal is queueing delay: an answer's round-trip time above the smallest one of the
//   run. When the last three answers all waited more than kTargetDelayNs, the path is
//   congested (one slow host or a late read is not): the rate falls to what the path delivered
//   (requests sent between two answered requests over the time between their answers; silent
//   hosts' requests cross the bottleneck too), times 0.8, or times 0.5 when the delay is above
//   four targets. Only answers to requests sent after a decrease can cause the next one.
// - Once per interval (about one smoothed round trip, at least kMinIntervalNs) whose smallest
//   delay is at or below the target, the rate grows by 5%, or by 25% when that delay is below
//   half the target, and is free again past kFreeRate.
// - Only answers move the rate. A request that is never answered neither holds the sending
//   back nor counts as lost: silent hosts are the common case of a sweep.
// - From the send time of the last answer with a small delay before congestion, until the send
//   time of an answer with a small delay again (sent after the decrease), sending is suspect:
//   a request sent then may have been dropped in the queue. The engine asks such a request once
//   more (at the learned rate) when it is still unanswered after StaleAfterNs, instead of
//   giving "no answer".
// - Timing probes: while requests go out, one request every ProbeIntervalNs (5 ms, two round
//   trips, or 64 requests at the current rate, whichever is longest, up to 200 ms) goes to a
//   host that already answered in this run, and never before kProbeEvery requests have left
//   since the last probe: a probe is a request like any other (it counts against the cap), so
//   at a low rate (a cap of a few a second) the count, not the time, spaces them. A probe
//   unanswered after StaleAfterNs is a loss that proves congestion even on a queue too short to
//   show delay. Everything sent since the answered probe before the last answered one is suspect
//   (one probe may slip through a dropping queue). Unless the delay has caused a decrease in this
//   run already (then it paces the path and the loss only marks what may be lost), the rate halves
//   (once per decrease, as above) and from then on grows by 1% an interval, since the delay did not
//   warn. Probe answers are delay samples too.
// - A receive queue of ours that overflowed (MarkSuspect) makes the requests sent shortly before
//   suspect too: the rate stays, since the engine's receive pacing handles its own queue.
// - A rate cap (SetMaxRate) bounds everything above.
// - Restart forgets the path (the engine calls it when it has no run and nothing out).

#include <cstdint>
#include <deque>
#include <vector>

namespace echo {

class Pacer {
public:
    static constexpr double kStartRate = 10'000; // requests/s
    static constexpr int64_t kRampNs = 1'000'000;
    static constexpr double kFreeRate = 2'000'000;
    static constexpr double kMinRate = 200;
    static constexpr int64_t kTargetDelayNs = 1'000'000;
    static constexpr int64_t kMinIntervalNs = 1'000'000;
    static constexpr uint64_t kUnlimited = UINT64_MAX;
    static constexpr uint64_t kProbeEvery = 64; // requests of the run between two probes

    // At most `perSecond` requests a second from now on; 0: no cap.
    void SetMaxRate(uint32_t perSecond);

    // Requests that may leave at `now` (kUnlimited when nothing limits).
    uint64_t Allowance(int64_t now);
    // `count` requests left at `now`; the send counter advances by count.
    void OnSent(int64_t now, uint64_t count);
    // The send counter: the order of the next request to leave.
    uint64_t SentOrder() const { return m_sentOrder; }
    // When Allowance will be at least 1 again (now when it is already).
    int64_t NextSendNs(int64_t now);

    // An answer (reply or ICMP error) arrived at `now` for the request sent at `sentNs` as
    // number `sentOrder`, `rttNs` after it left.
    void OnAnswer(int64_t now, int64_t sentNs, uint64_t sentOrder, int64_t rttNs);

    // Timing probes: a request to a host that answered already in this run, at most one out at
    // a time, one every ProbeIntervalNs while requests go out. Its loss proves congestion even
    // where the queue is too short to show a delay.
    bool WantProbe(int64_t now) const;
    void OnProbeSent(int64_t now);
    void OnProbeAnswered(int64_t sentNs);
    // The probe sent at `sentNs` was not answered within StaleAfterNs.
    void OnProbeLost(int64_t now, int64_t sentNs);
    // The probe ended otherwise (its deadline, a late or refused send).
    void OnProbeEnded();
    int64_t ProbeIntervalNs() const;

    // A request sent at `sentNs` went out while the path was congested.
    bool Suspect(int64_t sentNs) const;
    // Requests sent from `from` to `to` may have been lost on this machine (a receive queue of
    // ours overflowed: the same burst can overflow a queue the engine cannot see, such as the
    // kernel's backlog): they count as suspect, with no change to the rate.
    void MarkSuspect(int64_t from, int64_t to);
    // How long a suspect request waits for its answer before it is asked once more.
    int64_t StaleAfterNs() const;
    bool CongestionSeen() const { return m_congestionSeen; }

    void Restart();

    // The current rate in requests/s (0 when free: no limit but the cap).
    double Rate() const;
    int64_t MinRttNs() const { return m_minRtt; }

private:
    enum class Phase : uint8_t { Ramp, Control, Free };
    void Refill(int64_t now);
    double Limit(int64_t now) const; // requests/s, 0: none
    void Decrease(int64_t now, int64_t delay);
    void Grow(int64_t now);
    void StartInterval(int64_t now);
    double DeliveryRate() const;
    double SendRate(int64_t now) const;

    uint32_t m_maxRate = 0;
    Phase m_phase = Phase::Ramp;
    bool m_started = false;
    int64_t m_startNs = 0;
    double m_rate = kStartRate; // Control only
    double m_tokens = 0;
    int64_t m_refillNs = 0;
    uint64_t m_sentOrder = 0;

    int64_t m_minRtt = INT64_MAX;
    int64_t m_srtt = 0;

    int64_t m_intervalStart = 0;
    uint64_t m_intervalOrder = 0; // send counter when the interval started
    int64_t m_intervalMinDelay = INT64_MAX;
    static constexpr uint32_t kDelaySamples = 3;
    int64_t m_lastDelays[kDelaySamples] {};
    uint32_t m_delayCount = 0;
    int64_t m_decreasedNs = 0; // when the rate was last lowered

    struct Answer {
        int64_t arrivalNs;
        uint64_t sentOrder;
    };
    std::deque<Answer> m_recent; // the last answers, oldest first

    bool m_congestionSeen = false;
    int64_t m_lastLowSentNs = -1; // send time of the newest answer with a small delay
    struct Span {
        int64_t from;
        int64_t to; // INT64_MAX while open
    };
    std::vector<Span> m_suspect;

    bool m_probeOut = false;
    bool m_lossLimited = false; // a lost probe cut the rate: growth stays at 1%
    bool m_delayWarned = false; // the delay caused a decrease in this run
    int64_t m_lastProbeNs = 0;
    uint64_t m_probeOrder = 0; // the send counter just past the last probe
    int64_t m_lastGoodProbeSentNs = -1;
    int64_t m_olderGoodProbeSentNs = -1;
};

} // namespace echo
