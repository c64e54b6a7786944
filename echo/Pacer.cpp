#include "Pacer.h"

#include <algorithm>
#include <cmath>

namespace echo {
namespace {

constexpr size_t kRecentAnswers = 16;
constexpr size_t kRecentKept = 8; // times kRecentAnswers, probes' answers among them
constexpr size_t kMaxSpans = 256;
constexpr int64_t kBurstNs = 500'000; // tokens kept for at most this much sending
// and at least this many: a loop that wakes a little late for its next request (it read
// answers meanwhile) does not lose it, which at a low rate is a good part of the rate
constexpr double kMinBurst = 2;
constexpr int64_t kReorderNs = 3'000'000; // answers of one read turn, from several sockets
// A queue of ours that a delay decrease drains falls under this share of the delay it was cut
// for; another flow's standing queue stays near it, however the jitter target moves.
constexpr double kDrainedShare = 0.5;

} // namespace

void Pacer::SetMaxRate(uint32_t perSecond)
{
    m_maxRate = perSecond;
}

double Pacer::Limit(int64_t now) const
{
    double rate = 0;
    switch (m_phase) {
    case Phase::Ramp:
        (void)now;
        rate = m_rampRate < kFreeRate ? m_rampRate : 0;
        break;
    case Phase::Control:
        rate = m_rate;
        break;
    case Phase::Free:
        rate = 0;
        break;
    }
    if (m_maxRate != 0 && (rate == 0 || rate > m_maxRate))
        rate = m_maxRate;
    return rate;
}

void Pacer::Refill(int64_t now)
{
    if (!m_started) {
        m_started = true;
        m_startNs = now;
        m_refillNs = now;
        m_intervalStart = now;
        m_intervalOrder = m_sentOrder;
        m_tokens = 1;
    }
    if (m_phase == Phase::Ramp && now > m_refillNs) {
        // Blind until the first answer; then once per base round trip, which is the soonest
        // the path can say that it is full.
        const int64_t base = BaseRttNs();
        const int64_t period = base == INT64_MAX ? kRampNs : std::max(kRampNs, base);
        m_rampRate
            *= std::exp2(static_cast<double>(now - m_refillNs) / static_cast<double>(period));
        // Never more than kStartupGain times what the path was seen to deliver, where that is
        // little: a slow path is not sent a round trip's worth of several times its rate while
        // its loss or delay is still on the way back.
        if (StartupGated())
            m_rampRate = std::min(m_rampRate, kStartupGain * m_maxDelivered);
        if (m_rampRate >= kFreeRate)
            m_phase = Phase::Free;
    }
    const double rate = Limit(now);
    if (rate == 0) {
        m_refillNs = now;
        return;
    }
    const double burst = std::max(kMinBurst, rate * kBurstNs / 1e9);
    if (now > m_refillNs)
        m_tokens = std::min(burst, m_tokens + rate * static_cast<double>(now - m_refillNs) / 1e9);
    m_refillNs = std::max(m_refillNs, now);
}

namespace {

// Doublings of the first window `elapsed` after the first request left, the first answer
// having come `answered` after it (INT64_MAX: none yet).
double FirstDoublings(int64_t elapsed, int64_t answered)
{
    const int64_t silent = std::min(elapsed, answered);
    return static_cast<double>(silent) / Pacer::kFirstWindowNs
        + static_cast<double>(elapsed - silent) / Pacer::kAnsweredWindowNs;
}

} // namespace

double Pacer::FirstWindow(int64_t now) const
{
    const int64_t answered = m_firstAnswerNs == INT64_MIN ? INT64_MAX : m_firstAnswerNs - m_startNs;
    return static_cast<double>(kFirstWindow)
        * std::exp2(std::min(40.0, FirstDoublings(now - m_startNs, answered)));
}

uint64_t Pacer::Allowance(int64_t now)
{
    Refill(now);
    uint64_t allowed = kUnlimited;
    if (Limit(now) != 0)
        allowed = m_tokens >= 1 ? static_cast<uint64_t>(m_tokens) : 0;
    if (Draining(now))
        allowed = 0;
    if (!FirstWindowDone()) {
        const double window = FirstWindow(now);
        if (window < 1e15) {
            const auto cap = static_cast<uint64_t>(window);
            allowed = std::min(allowed, cap > m_sentOrder ? cap - m_sentOrder : 0);
        }
    }
    return allowed;
}

void Pacer::OnSent(int64_t now, uint64_t count)
{
    Refill(now);
    if (count > 0) {
        for (uint64_t b = m_sentOrder / kBucketSize; b <= (m_sentOrder + count - 1) / kBucketSize;
             ++b) {
            Bucket& bucket = m_buckets[b % kBuckets];
            if (bucket.index != b)
                bucket = Bucket { b, 0, now, now };
            bucket.lastSentNs = std::max(bucket.lastSentNs, now);
        }
    }
    m_sentOrder += count;
    if (Limit(now) != 0)
        m_tokens -= static_cast<double>(count);
}

int64_t Pacer::NextSendNs(int64_t now)
{
    Refill(now);
    const double rate = Limit(now);
    int64_t at = now;
    if (rate != 0 && m_tokens < 1)
        at = now + static_cast<int64_t>(std::ceil((1 - m_tokens) / rate * 1e9));
    if (Draining(now))
        at = std::max(at, m_drainUntilNs); // (or sooner: an answer may end the drain)
    if (!FirstWindowDone() && FirstWindow(now) < static_cast<double>(m_sentOrder + 1)) {
        // When the first window has grown by one more request.
        const double need = std::log2(static_cast<double>(m_sentOrder + 1) / kFirstWindow);
        const int64_t answered
            = m_firstAnswerNs == INT64_MIN ? INT64_MAX : m_firstAnswerNs - m_startNs;
        const double silent = static_cast<double>(answered) / kFirstWindowNs;
        const double after = need <= silent
            ? need * kFirstWindowNs
            : static_cast<double>(answered) + (need - silent) * kAnsweredWindowNs;
        at = std::max(at, m_startNs + static_cast<int64_t>(std::ceil(after)));
    }
    return at;
}

double Pacer::DeliveryRate() const
{
    if (m_recent.size() < 2)
        return 0;
    const Answer& first = m_recent.front();
    const Answer& last = m_recent.back();
    uint64_t low = UINT64_MAX;
    uint64_t high = 0;
    for (const Answer& a : m_recent) {
        if (a.again)
            continue;
        low = std::min(low, a.sentOrder);
        high = std::max(high, a.sentOrder);
    }
    const int64_t span = last.arrivalNs - first.arrivalNs;
    if (span < 100'000)
        return 0;
    // Only delivered requests count: fewer answered than while the path was free means the rest
    // were dropped on the way. Answers to rows asked again count as delivered too: where loss is
    // asked again they take their part of what the path carries. (Probes' answers are not of the
    // range's share: they count by their order only.)
    uint64_t counted = 0;
    int64_t countedFrom = 0;
    int64_t countedTo = 0;
    for (const Answer& a : m_recent) {
        if (a.probe)
            continue;
        if (counted++ == 0)
            countedFrom = a.arrivalNs;
        countedTo = a.arrivalNs;
    }
    const double answered = m_freeShare > 0 && counted >= 2 && countedTo - countedFrom >= 100'000
        ? static_cast<double>(counted - 1) * 1e9 / static_cast<double>(countedTo - countedFrom)
            / m_freeShare
        : 0;
    if (low == UINT64_MAX || high <= low + 2)
        return answered;
    const double rate = static_cast<double>(high - low) * 1e9 / static_cast<double>(span);
    return answered > 0 ? std::min(rate, answered) : rate;
}

double Pacer::SendRate(int64_t now) const
{
    if (now - m_intervalStart <= 0)
        return 0;
    return static_cast<double>(m_sentOrder - m_intervalOrder) * 1e9
        / static_cast<double>(now - m_intervalStart);
}

void Pacer::OnAnswer(int64_t now, int64_t sentNs, uint64_t sentOrder, int64_t rttNs, bool probe)
{
    Refill(now);
    rttNs = std::max<int64_t>(rttNs, 0);
    if (m_minRtt == INT64_MAX && m_phase != Phase::Control && now > m_startNs) {
        // The first answer: the ramp goes on from what was sent so far, a round trip at a time
        // (blind, it may have grown past kFreeRate: only the first window held it).
        m_phase = Phase::Ramp;
        m_firstAnswerNs = now;
        m_rampRate = std::max(kStartRate,
            static_cast<double>(m_sentOrder) * 1e9 / static_cast<double>(now - m_startNs));
    }
    m_minRtt = std::min(m_minRtt, rttNs);
    if (m_phase == Phase::Ramp)
        RampAnswer(now, sentNs, sentOrder);

    if (m_baseRotateNs == 0)
        m_baseRotateNs = now;
    if (now - m_baseRotateNs >= kBaseWindowNs / 2) {
        m_basePrev = m_baseCur;
        m_baseCur = INT64_MAX;
        m_baseRotateNs = now;
    }
    m_baseCur = std::min(m_baseCur, rttNs);
    m_srtt = m_srtt == 0 ? rttNs : (7 * m_srtt + rttNs) / 8;
    // Jitter as RTP reckons it: the smoothed difference of consecutive round trips. A queue
    // that fills moves them little from one answer to the next; jitter moves them much.
    // Where few hosts answer, less the trend of those differences: consecutive answers left
    // milliseconds apart, and a queue of ours that fills (or drains) between them moves each
    // round trip by as much, always the same way; read as jitter, it widened the target over the
    // queue that the delay was to show. (Never more than the difference itself: where the trend
    // turns, as when a cut drains the queue, it would add to it.)
    if (m_lastRtt >= 0) {
        const int64_t diff = rttNs - m_lastRtt;
        const int64_t moved
            = Sparse() ? std::min(std::abs(diff), std::abs(diff - m_rttTrend)) : std::abs(diff);
        m_jitter += (moved - m_jitter) / 16;
        m_rttTrend += (diff - m_rttTrend) / 16;
    }
    m_lastRtt = rttNs;
    // A timing probe goes to a host known to answer: its answer is a delay sample, not one of
    // the range's answers. Counted in the answers per request (and in what the path delivered,
    // read as answers over that share), probes would make up most of a sparse range's answers,
    // and their share falls as the rate rises (one in 64 requests at a low rate, one every 5 ms
    // at a high one), which reads as loss that grows with the rate.
    // (The probe's request is left out of its bucket as a re-ask is; a lost probe stays in it,
    // lost as any request.)
    Bucket& bucket = m_buckets[(sentOrder / kBucketSize) % kBuckets];
    const bool counted = bucket.index == sentOrder / kBucketSize;
    // (It stays among the recent answers by its order: the ramp reads what was delivered from
    // them before a sparse range has answered a handful, kRecentAnswers of the range's own kept.)
    if (probe) {
        m_lastAnswerNs = std::max(m_lastAnswerNs, now);
        if (counted)
            ++bucket.askedAgain;
        m_recent.push_back({ now, sentOrder, false, true });
        ++m_recentProbes;
    } else {
        ++m_rangeAnswers;
        CountDelivered(now);
        m_recent.push_back({ now, sentOrder, false, false });
        if (counted) {
            ++bucket.answers;
            UndoLateCut(now, sentOrder / kBucketSize);
        }
    }
    TrimRecent();
    m_maxAnsweredOrder
        = m_maxAnsweredOrder == UINT64_MAX ? sentOrder : std::max(m_maxAnsweredOrder, sentOrder);
    JudgeBuckets(now);

    // Where the round trips hardly jitter, three answers in a row above the target are a queue
    // already: no need to wait for the window (a short queue fills within it).
    const int64_t delay = rttNs - BaseRttNs();
    // The newest request known to have found the queue short: a window's smallest says nothing
    // of its later answers.
    if (delay <= TargetDelayNs()) {
        m_lastLowSentNs = std::max(m_lastLowSentNs, sentNs);
        // Where few hosts answer, a window takes many requests to fill, and every silent host
        // sent while the span stays open is asked again: one answer that found the queue short
        // after a delay decrease ends the span there (a drop-tail queue drops nothing while it
        // is short, and jitter only ever adds to a delay).
        const bool open = !m_suspect.empty() && m_suspect.back().to == INT64_MAX;
        if (open && m_checkDecrease && !m_checkLoss && sentNs >= m_decreasedNs && Sparse()
            && m_suspect.back().from <= sentNs)
            m_suspect.back().to = sentNs;
    }
    m_lastDelays[m_delayCount % kDelaySamples] = delay;
    m_lastDelaySent[m_delayCount % kDelaySamples] = sentNs;
    ++m_delayCount;
    if (m_windowsClosed > 0 && Spread() <= kTargetDelayNs / 4 && !m_checkDecrease && !m_competing
        && m_delayCount >= kDelaySamples) {
        int64_t smallest = INT64_MAX;
        int64_t oldest = INT64_MAX;
        for (uint32_t i = 0; i < kDelaySamples; ++i) {
            smallest = std::min(smallest, m_lastDelays[i]);
            oldest = std::min(oldest, m_lastDelaySent[i]);
        }
        if (smallest > TargetDelayNs() && oldest >= m_decreasedNs) {
            DelayDecrease(now, smallest);
            m_window = Window {};
            return;
        }
    }

    Window& w = m_window;
    if (w.count == 0)
        w.startNs = now;
    ++w.count;
    w.minRtt = std::min(w.minRtt, rttNs);
    w.sumRtt += rttNs;
    w.oldestSentNs = std::min(w.oldestSentNs, sentNs);
    w.newestSentNs = std::max(w.newestSentNs, sentNs);
    w.lowOrder = std::min(w.lowOrder, sentOrder);
    w.highOrder = std::max(w.highOrder, sentOrder);
    if (w.count >= kWindowAnswers && now - w.startNs >= std::max(kMinIntervalNs / 2, m_srtt / 2))
        CloseWindow(now);
}

bool Pacer::AskAgainForRoundTrip(int64_t rttNs)
{
    // Where round trips jitter, one answer's says little of a queue (and ping's own strays as
    // far); behind another flow's standing queue, every answer waits in a queue not ours.
    if (BaseRttNs() == INT64_MAX || m_competing || Spread() > kTargetDelayNs)
        return false;
    if (rttNs - BaseRttNs() <= std::max(TargetDelayNs(), kRoundTripSlackNs))
        return false;
    if (m_roundTripAsks >= m_delayCount / kRoundTripAskShare + kRoundTripAskFloor)
        return false;
    ++m_roundTripAsks;
    return true;
}

int64_t Pacer::TargetDelayNs() const
{
    return std::max(kTargetDelayNs, 4 * Spread());
}

void Pacer::CloseWindow(int64_t now)
{
    const Window w = m_window;
    m_window = Window {};
    const int64_t standing = w.minRtt - BaseRttNs();
    m_mostStanding = std::max(m_mostStanding, standing);
    m_windowNs = now - w.startNs;
    ++m_windowsClosed;
    const int64_t previousOldest = m_prevWindowOldestSentNs;
    m_prevWindowOldestSentNs = w.oldestSentNs;
    const int64_t target = TargetDelayNs();
    const bool afterDecrease = w.oldestSentNs >= m_decreasedNs;

    if (m_checkDecrease && afterDecrease) {
        // The last answers' rate reads low where jitter spreads them; the last slot's is the
        // longer measure. Sending above both is above what the path delivers.
        const double delivered = std::max(DeliveryRate(), Carried());
        if (standing <= std::min<int64_t>(target, kDrainedShare * m_decreaseDelay)) {
            m_checkDecrease = false; // drained: the queue was ours
        } else if (standing > target && delivered > 0 && SendRate(now) > 1.05 * delivered) {
            // Still sending more than the path delivers: the queue is ours and does not drain.
            DelayDecrease(now, standing);
            return;
        } else if (w.oldestSentNs >= m_checkAtNs && standing <= m_decreaseDelay + target) {
            // (A delay that grew after the cut is ours whatever the time: the cut left the rate
            // above the path's, which a delivered rate read from bunched answers can do. It is
            // cut again below.)
            m_checkDecrease = false;
            if (4 * standing >= 3 * m_decreaseDelay) {
                // Long enough at the lower rate to drain a queue of ours, and the delay stands:
                // it is not ours. The path's round trip grew, or another flow keeps a standing
                // queue there.
                m_baseCur = w.minRtt;
                m_basePrev = w.minRtt;
                m_baseRotateNs = now;
                // The rate before the cut comes back as far as the path delivered it in the
                // last slots (twice the floor): the other flow's queue held the first cut in the
                // ramp, at a rate the path never carried for us.
                m_rate = std::max(m_rate, std::min(m_rateBefore, 2 * Floor()));
                // From now on the delay is not the signal: a queue that does not answer our cuts
                // would hold us at the floor while the other flow takes everything. Loss is
                // (lost probes, answers per request halved), as for a path that shows no delay.
                m_competing = true;
                m_delayWarned = false;
                // Nothing warns before the shared hop overflows (its queue stands full of the
                // other flow's packets): the rate grows as where loss paces, on evidence, and
                // what loss has not yet cleared is suspect.
                m_lossLimited = true;
                StartInterval(now);
                return;
            }
        } else if (standing <= m_decreaseDelay + target) {
            return; // draining as the decrease asked, or not ours: no further cut meanwhile
        }
    }
    if (m_competing && afterDecrease && standing > std::max(4 * target, m_decreaseDelay)) {
        // Another flow's queue stands; it does not grow with our sending to several times what
        // it was when it was found not ours. One that does is ours after all (the proof above
        // can be fooled where answers come bunched and the delivered rate reads high): the delay
        // paces again, and this window cuts the rate.
        m_competing = false;
    }
    // Where the round trips jitter, one window's smallest may still be high by chance; two in a
    // row are a queue that stands.
    const bool jittery = Spread() > kTargetDelayNs;
    m_highWindows = standing > target ? m_highWindows + 1 : 0;
    if (afterDecrease && standing > target && !m_competing && (!jittery || m_highWindows >= 2)) {
        DelayDecrease(now, standing);
        return;
    }
    (void)previousOldest;
    if (standing <= target) {
        // The queue was short when these requests left: what was sent before them got through.
        if (!m_suspect.empty() && m_suspect.back().to == INT64_MAX && afterDecrease && !m_checkLoss)
            m_suspect.back().to = w.oldestSentNs;
        m_intervalMinDelay = std::min(m_intervalMinDelay, standing);
    }
    if (m_competing)
        m_intervalMinDelay = std::min(m_intervalMinDelay, standing);
    const int64_t interval = std::clamp<int64_t>(m_srtt, kMinIntervalNs, 100'000'000);
    if (now - m_intervalStart >= interval)
        Grow(now);
}

int64_t Pacer::LossHeardNs() const
{
    return 2 * m_srtt + 4 * Spread() + kReorderNs + m_readLagNs;
}

double Pacer::Floor() const
{
    // Half of the most the path delivered in the last few slots: a cut never starves the sweep
    // far below what the path was seen to carry for it (behind another flow's queue every
    // answer is late, and where jitter fools the delay a cut would follow a cut down to
    // nothing), and a path whose rate dropped is followed within a few slots.
    const double share = m_freeShare > 0 ? m_freeShare : 1;
    double most = *std::max_element(m_slotRates.begin(), m_slotRates.end());
    // Before the first slot is whole (on a long path it takes two round trips), the part of it
    // that passed counts: a cut there would otherwise have no floor but kMinRate, and the first
    // burst's losses, asked again at that rate, come back as answers that do not pace.
    const int64_t partNs = m_lastAnswerNs - m_slotStartNs;
    if (m_slotNext == 0 && m_slotStartNs != 0 && partNs >= kPartSlotNs
        && m_slotAnswers >= kWindowAnswers)
        most = static_cast<double>(m_slotAnswers) * 1e9 / static_cast<double>(partNs);
    return std::max(kMinRate, 0.5 * most / share);
}

double Pacer::Carried() const
{
    // The last whole slot: answers come bunched (a reply budget lets them out every 20 ms), and
    // the last few answers' rate may read many times too high or too low.
    if (m_slotNext == 0)
        return 0;
    const double share = m_freeShare > 0 ? m_freeShare : 1;
    return m_slotRates[(m_slotNext - 1) % m_slotRates.size()] / share;
}

bool Pacer::FirstWindowDone() const
{
    // Until the answers per request are known (the first group judged), the first answers'
    // rate says little of the path: a path that drops two requests in three and a range where
    // one host in three answers look alike.
    return m_freeGroups > 0 || m_phase == Phase::Control;
}

bool Pacer::Draining(int64_t now)
{
    if (m_drainUntilNs == 0)
        return false;
    // Out: sent and not yet answered, past the newest request answered (silent hosts' requests
    // among them: they cross the path too).
    const uint64_t answered = m_maxAnsweredOrder == UINT64_MAX ? 0 : m_maxAnsweredOrder + 1;
    const uint64_t out = m_sentOrder > answered ? m_sentOrder - answered : 0;
    if (now >= m_drainUntilNs || static_cast<double>(out) <= m_drainOut) {
        m_drainUntilNs = 0;
        return false;
    }
    return true;
}

bool Pacer::LongQuiet() const
{
    return Spread() <= kTargetDelayNs && BaseRttNs() != INT64_MAX && BaseRttNs() >= kLongPathNs
        && !Sparse() && !m_competing && !m_lossLimited && !m_lossPaced && !m_checkLoss;
}

bool Pacer::QueueStands() const
{
    if (m_delayCount < kDelaySamples)
        return false;
    int64_t smallest = INT64_MAX;
    for (uint32_t i = 0; i < kDelaySamples; ++i)
        smallest = std::min(smallest, m_lastDelays[i]);
    return smallest > TargetDelayNs();
}

bool Pacer::StartupGated() const
{
    // Jitter spreads the first answers over its own width: their rate then says nothing.
    return m_maxDelivered > 0 && kStartupGain * m_maxDelivered < kFreeRate / 4
        && Spread() < 2 * kTargetDelayNs;
}

void Pacer::RampAnswer(int64_t now, int64_t sentNs, uint64_t sentOrder)
{
    // (m_recent holds the answers before this one: what it delivered is judged as it stood.)
    m_maxDelivered = std::max(m_maxDelivered, DeliveryRate());
    // BBR's bottleneck bandwidth: the answers of the last half round trip (at least
    // kPipeSampleNs), each sample no more than their requests were sent at. (The last few
    // answers' rate reads a bucket's burst, or a stalled wire's backlog, as the path's.)
    m_rampAnswers.push_back({ now, sentNs, sentOrder });
    const int64_t span = std::max(kPipeSampleNs, m_srtt / 2);
    while (m_rampAnswers.size() > 1 && now - m_rampAnswers.front().arrivalNs > span)
        m_rampAnswers.pop_front();
    const RampSample& oldest = m_rampAnswers.front();
    if (m_rampAnswers.size() > kWindowAnswers && 2 * (now - oldest.arrivalNs) >= span
        && sentNs > oldest.sentNs && sentOrder > oldest.order) {
        const double delivered = static_cast<double>(m_rampAnswers.size() - 1) * 1e9
            / static_cast<double>(now - oldest.arrivalNs);
        const double sent = static_cast<double>(sentOrder - oldest.order) * 1e9
            / static_cast<double>(sentNs - oldest.sentNs);
        m_rampBandwidth = std::max(m_rampBandwidth, std::min(delivered, sent));
    }
    const int64_t round = std::max(kRampNs, m_srtt);
    if (m_roundStartNs == 0) {
        m_roundStartNs = now;
        m_fullDelivered = m_maxDelivered;
        return;
    }
    if (now - m_roundStartNs < round)
        return;
    m_roundStartNs = now;
    // BBR's full pipe: three rounds without the delivered rate growing by a quarter, while
    // the sending outgrew it, say the path carries no more. The ramp ends at that rate.
    if (m_maxDelivered >= 1.25 * m_fullDelivered) {
        m_fullDelivered = m_maxDelivered;
        m_fullRounds = 0;
        return;
    }
    if (++m_fullRounds < 3 || !StartupGated() || SendRate(now) < 1.5 * m_maxDelivered)
        return;
    m_phase = Phase::Control;
    m_rate = std::max(kMinRate, m_maxDelivered);
    m_decreasedNs = now;
    m_ceiling = m_rate / 0.8;
    // The sending outgrew what the path delivered, and the last answers show a queue: what left
    // above that rate since the queue was last seen short may be lost in it. Where the whole range
    // left in the ramp (a slow path, a short range), no window is ever of requests sent after this
    // end, so no delay decrease would say so, and those requests would end unanswered instead of
    // being asked again.
    if (QueueStands()) {
        OpenSuspect(m_lastLowSentNs >= 0 ? m_lastLowSentNs : m_startNs);
        m_congestionSeen = true;
    }
    StartInterval(now);
}

void Pacer::JudgeBuckets(int64_t now, int64_t settleNs)
{
    const uint64_t complete = m_sentOrder / kBucketSize; // buckets whose requests all left
    if (complete > m_judged + kBuckets)
        m_judged = complete - kBuckets; // the older ones were overwritten unjudged
    const int64_t settle = std::max(settleNs, StaleAfterNs() + m_readLagNs);
    while (m_judged < complete) {
        const Bucket& bucket = m_buckets[m_judged % kBuckets];
        if (bucket.index == m_judged) {
            // Judged once answers to requests sent well after it came (a path keeps the order
            // of what it carries, give or take the sockets the answers are read from), or once
            // its requests are too old to be answered.
            // Jitter reorders answers by up to its size, and the sockets are read in turn (an
            // answer read now may have come a read turn before one of another socket): both
            // are waited for.
            // (A look's judging, settleNs given, goes by age only: the answers that come judge
            // by them, and one read after the look would have been missed.)
            const bool passed = settleNs == 0 && m_maxAnsweredOrder != UINT64_MAX
                && m_maxAnsweredOrder >= (m_judged + kJudgeAfterBuckets) * kBucketSize
                && now >= bucket.lastSentNs + LossHeardNs();
            if (!passed && bucket.lastSentNs + settle > now)
                return;
            // Re-asks go to rows that gave no answer, most of them silent hosts on a sparse range:
            // their share says nothing of the path, and their replies do not pace. They are left
            // out of the bucket's count, not the bucket: where loss is asked again, re-asks go
            // out between nearly all first asks, and leaving out every bucket that holds one
            // would leave the loss rule blind while the rate grows.
            const uint64_t firstAsks
                = kBucketSize - std::min<uint64_t>(kBucketSize, bucket.askedAgain);
            if (firstAsks < kBucketSize / 2) {
                // Its first asks are not judged for the rate, but what they lost is asked again.
                SuspectIfShort(firstAsks, bucket.answers, bucket.firstSentNs, bucket.lastSentNs);
                ++m_judged;
                continue;
            }
            // A group is of requests sent on one side of a decrease. The part sent before it is
            // too small to judge the rate by, but its losses are asked again: on a busy machine
            // a decrease (its noise read as delay, a lost probe) comes every few groups, and the
            // requests such a part lost would end unanswered.
            if (m_group.requests > 0 && m_group.firstSentNs < m_decreasedNs
                && bucket.firstSentNs >= m_decreasedNs) {
                SuspectIfShort(
                    m_group.requests, m_group.answers, m_group.firstSentNs, m_group.lastSentNs);
                m_group = Group {};
            }
            if (m_group.requests == 0)
                m_group.firstBucket = m_judged;
            m_group.lastBucket = m_judged;
            // (Only a look's judging by age. The stale judging that answers bring judges a slow
            // path's groups while their answers still queue; taken for no proof there, it kept a
            // sparse range behind a slow hop at a fraction of its rate for minutes.)
            m_group.settled = !passed && settleNs != 0;
            m_group.requests += firstAsks;
            m_group.reasks += kBucketSize - firstAsks;
            m_group.answers += bucket.answers;
            if (firstAsks == kBucketSize)
                m_group.bestBucket = std::max(m_group.bestBucket, bucket.answers);
            m_group.firstSentNs = std::min(m_group.firstSentNs, bucket.firstSentNs);
            m_group.lastSentNs = std::max(m_group.lastSentNs, bucket.lastSentNs);
        }
        ++m_judged;
        const double expected = m_freeShare > 0
            ? m_freeShare * static_cast<double>(m_group.requests)
            : static_cast<double>(m_group.answers);
        if (m_group.requests >= 2 * kBucketSize
            && (expected >= kGroupAnswers || m_group.requests >= 65536)) {
            // Judged only now: what the group sent is cleared or made suspect together.
            m_judgedToNs = std::max(m_judgedToNs, m_group.lastSentNs);
            JudgeGroup(now);
            m_groupJudgedToNs = std::max(m_groupJudgedToNs, m_group.lastSentNs);
            m_group = Group {};
        }
    }
}

void Pacer::JudgeGroup(int64_t now)
{
    const Group& g = m_group;
    const auto requests = static_cast<double>(g.requests);
    const double share = static_cast<double>(g.answers) / requests;
    // Answers missing against the free path's share, beyond what chance gives a range where
    // only some hosts answer (binomial: none at all where every host answers).
    const double expected = m_freeShare * requests;
    const double spread = std::sqrt(requests * m_freeShare * std::max(0.0, 1 - m_freeShare));
    const double missing = expected - static_cast<double>(g.answers);
    const bool known = m_freeGroups >= 2;
    const bool lost = known && missing > 1.5 * spread + 0.5;
    const bool cut = known && missing > 3 * spread + 1 && share < 0.9 * m_freeShare;
    const bool afterDecrease = g.firstSentNs >= m_decreasedNs;
    const int64_t from = std::min(g.firstSentNs, m_prevGroupSentNs);
    m_prevGroupSentNs = g.firstSentNs;
    if (m_checkLoss && afterDecrease) {
        m_checkLoss = false;
        // Sent at the lower rate and still as few answers: the loss did not answer the cut, so
        // it was no loss of ours. The range holds fewer hosts here: that is its share now.
        // Behind a rate limit still above the path's rate, the share rises only by what the cut
        // took off the sending (the path passes as many as before): a cut to 0.9 of what was
        // delivered raises it by less than a quarter, and a reply budget's loss read as a
        // sparser range would hold the sending above the budget for the rest of the run. So the
        // share must rise by the geometric middle of 1 (not ours) and the fall (ours), or by
        // kNotOursRise: a cut to a rate still above a budget raises the share by the fall, but
        // re-asks and the budget's bunches take some of it, and a share that rose 2.5 times after
        // a fall of 4.3 (the first burst's cut) was read as not ours half-way.
        double fell = m_lossCutRate > 0 ? std::max(1.0, m_rateBefore / m_lossCutRate) : 1.25;
        // (By what the group was sent at, where it left faster than the cut allowed: the sending
        // of a first burst still queued went on at many times the rate the cut set, and a share
        // that doubled read as not ours against a fall of 50.)
        const int64_t spanNs = g.lastSentNs - g.firstSentNs;
        if (spanNs > 0 && m_rateBefore > 0) {
            const double sentAt
                = static_cast<double>(g.requests + g.reasks) * 1e9 / static_cast<double>(spanNs);
            fell = std::max(1.0, std::min(fell, m_rateBefore / sentAt));
        }
        const double rise = std::max(kNotOursRise, std::sqrt(fell));
        // A cut that fell by less than kNotOursMinFall proves nothing: behind a rate limit the
        // share rises by the fall itself, which lies near kNotOursRise, and a budget's loss of
        // ours would read as a sparser range (the loss rule then stops pacing, and the rate
        // grows by a quarter an interval, to several times the budget). Its loss stays ours.
        // (Nor where rows asked again took much of what the path passed: after a first burst
        // lost much, they are a third of the sending, and the share after a cut read as not ours
        // where it had risen by a quarter.)
        const bool proves = fell >= kNotOursMinFall
            && static_cast<double>(g.reasks) <= kNotOursReasks * static_cast<double>(g.requests);
        // (Only where the path answered requests sent after the group: a wire that passes
        // nothing for a while, a software wire fallen behind, leaves the group after the cut as
        // short as the one before, and read as a sparser range its losses would go unasked.)
        if (cut && proves && !g.settled && share <= rise * m_lossShare + 2 / requests) {
            m_freeShare = share;
            m_rate = std::max(m_rate, m_rateBefore);
            m_ceiling = 0;
            m_lossLimited = false;
            m_lossPaced = false;
            if (!m_suspect.empty() && m_suspect.back().to == INT64_MAX)
                m_suspect.back().to = g.firstSentNs;
            return;
        }
    }
    if (cut && afterDecrease && !m_checkDecrease) {
        // Answers of a free path are missing and no queue paced it: a policer, a host's reply
        // budget or a queue too short to show delay drops them. Everything the group holds may
        // be lost, and the group before it may have lost its last requests already.
        m_lateUndo = LateUndo { true, g.firstBucket, g.lastBucket, m_phase, m_rate, m_freeShare,
            m_ceiling, m_lossPoint, m_lossLimited, m_lossPaced, m_decreasedNs, 0 };
        OpenSuspect(from);
        m_rateBefore = Rate() > 0 ? Rate() : SendRate(now);
        const bool severe = share < m_freeShare / 2;
        const bool paced = LossHolds();
        Decrease(now, (severe ? 5 : 2) * TargetDelayNs(), true);
        if (paced) {
            // Loss paced the path already: what got through of the group's sending is what the
            // path passes (a budget or a policer passes its rate however much more is sent), a
            // longer measure than the last answers', which a budget's bunches make read far
            // too low or too high. The rate goes there and is held near it.
            const double passed = m_rateBefore * share / m_freeShare;
            m_rate = std::max(m_rate, std::min(passed, m_rateBefore));
            m_lossPoint = m_rate;
            m_lossMaxRate = m_rateBefore;
            m_heldNs = now;
        }
        m_lateUndo.cutNs = m_decreasedNs;
        m_lossCutRate = Rate();
        m_lossLimited = true;
        m_lossPaced = true;
        m_checkLoss = true;
        m_lossShare = share;

        return;
    }
    if (lost) {
        // A loss too small to cut for, or one while a decrease is under way: what the group
        // sent may be lost all the same.
        SuspectGroup(from, g.lastSentNs + 1);
        HoldToPassed(now, share);
        return;
    }
    // The largest seen: loss only lowers the share. (It falls where a loss proves not ours.)
    // The first group of a run leaves in the ramp, mostly faster than a policer or a reply
    // budget passes: its share is that of the sending, not of the range, and every delivered
    // rate read through it would be too high (so that the sending never falls under the limit
    // to show the range's share). Its first bucket or so went out within the limit's burst: a
    // whole bucket that nearly all answered says what the range answers. (On a sparse range no
    // bucket comes near that.)
    double measured = share;
    const double bestBucket = static_cast<double>(g.bestBucket) / static_cast<double>(kBucketSize);
    if (m_freeGroups == 0 && bestBucket >= kDenseBucket)
        measured = std::max(measured, bestBucket);
    const bool rose = measured > m_freeShare;
    m_freeShare = std::max(m_freeShare, measured);
    m_peakShare = std::max(m_peakShare, measured);
    ++m_freeGroups;
    if (rose) {
        // Groups taken as free before may have lost requests after all (the first ones left
        // before anything was known of the path): judged again against the new share.
        for (Judged& j : m_accepted) {
            const auto n = static_cast<double>(j.requests);
            const double sd = std::sqrt(n * m_freeShare * std::max(0.0, 1 - m_freeShare));
            if (j.requests > 0
                && m_freeShare * n - static_cast<double>(j.answers) > 1.5 * sd + 0.5) {
                SuspectGroup(j.fromNs, j.toNs);
                j.requests = 0;
            }
        }
    }
    m_accepted[m_acceptedNext++ % m_accepted.size()]
        = Judged { g.requests, g.answers, from, g.lastSentNs + 1 };
    m_acceptedToNs = std::max(m_acceptedToNs, g.lastSentNs);
}

bool Pacer::LossHolds() const
{
    return m_lossLimited && !m_competing && Dense() && m_phase == Phase::Control;
}

void Pacer::HoldToPassed(int64_t now, double share)
{
    // Sent above what the path passes: a budget or a policer drops the excess, a few in a
    // hundred, too few to cut for, and the rate would stay there (it only grows on free
    // groups) while every loss is asked again. It goes to what got through, once per the
    // sending it was judged at (a group sent before the last hold or decrease is not of it).
    if (!LossHolds() || m_group.firstSentNs < std::max(m_decreasedNs, m_heldNs))
        return;
    // (A loss of a few in a hundred is chance: a budget charges its replies at random.)
    const double passed = m_rate * std::max(kLeastHold, share / m_freeShare);
    if (passed >= (1 - kHoldLoss) * m_rate)
        return;
    m_lossMaxRate = m_rate;
    m_rate = std::max(Floor(), passed);
    m_lossPoint = m_lossPoint > 0 ? std::min(m_lossPoint, m_rate) : m_rate;
    m_heldNs = now;
    m_lossGrowNs = now;
}

void Pacer::UndoLateCut(int64_t now, uint64_t bucketIndex)
{
    LateUndo& u = m_lateUndo;
    if (!u.armed)
        return;
    // Only while nothing else cut since, and within StaleAfterNs of the cut (the engine waits no
    // longer for a suspect request's answer before it asks again).
    if (m_decreasedNs != u.cutNs || now - u.cutNs > StaleAfterNs()
        || u.lastBucket - u.firstBucket >= kBuckets) {
        u.armed = false;
        return;
    }
    if (bucketIndex < u.firstBucket || bucketIndex > u.lastBucket)
        return;
    uint64_t requests = 0;
    uint64_t answers = 0;
    for (uint64_t b = u.firstBucket; b <= u.lastBucket; ++b) {
        const Bucket& bucket = m_buckets[b % kBuckets];
        if (bucket.index != b)
            continue;
        const uint64_t firstAsks = kBucketSize - std::min<uint64_t>(kBucketSize, bucket.askedAgain);
        if (firstAsks < kBucketSize / 2)
            continue;
        requests += firstAsks;
        answers += bucket.answers;
    }
    if (requests == 0 || Short(requests, answers, u.freeShare))
        return;
    // The answers the cut was for came after all: they were read late, not lost. The rate the
    // cut set goes back; what it made suspect stays so (the group before it may have lost some,
    // and a suspect request that is answered is not asked again).
    u.armed = false;
    m_phase = u.phase;
    m_rate = u.rate;
    m_freeShare = u.freeShare;
    m_ceiling = u.ceiling;
    m_lossPoint = u.lossPoint;
    m_lossLimited = u.lossLimited;
    m_lossPaced = u.lossPaced;
    m_decreasedNs = u.decreasedNs;
    m_checkLoss = false;
    StartInterval(now);
}

void Pacer::SuspectIfShort(uint64_t requests, uint64_t answers, int64_t fromNs, int64_t toNs)
{
    if (Dense() && m_freeGroups >= 2 && Short(requests, answers, m_freeShare))
        SuspectGroup(fromNs, toNs + 1);
}

bool Pacer::Short(uint64_t requests, uint64_t answers, double share)
{
    // (As JudgeGroup's: binomial, none at all where every host answers.)
    const auto n = static_cast<double>(requests);
    const double spread = std::sqrt(n * share * std::max(0.0, 1 - share));
    return share * n - static_cast<double>(answers) > 1.5 * spread + 0.5;
}

void Pacer::SuspectGroup(int64_t from, int64_t to)
{
    const bool open = !m_suspect.empty() && m_suspect.back().to == INT64_MAX;
    if (open && m_suspect.back().from <= from)
        return; // suspect already
    if (!open && !m_suspect.empty() && from <= m_suspect.back().to + StaleAfterNs()
        && to >= m_suspect.back().from) {
        m_suspect.back().from = std::min(m_suspect.back().from, from);
        m_suspect.back().to = std::max(m_suspect.back().to, to);
        m_congestionSeen = true;
        return;
    }
    MarkSuspect(from, to);
}

void Pacer::DelayDecrease(int64_t now, int64_t standing)
{
    if (!m_checkDecrease)
        m_rateBefore = Rate() > 0 ? Rate() : SendRate(now);
    const bool rampEnds = m_phase == Phase::Ramp && Spread() <= kTargetDelayNs;
    const double delivered = DeliveryRate();
    // The ramp ends on a delay cut: what the path delivered in it is its rate (BBR's bottleneck
    // bandwidth, the most of the ramp's samples, RampAnswer).
    if (rampEnds) {
        m_pipeFull = true;
        m_pipeDelivered = m_rampBandwidth;
        m_rampAnswers.clear();
    }
    Decrease(now, standing);
    if (rampEnds && delivered > 0 && BaseRttNs() != INT64_MAX) {
        // The ramp ends on a queue of ours, where the path hardly jitters: what left in its
        // last round trip above the path's rate still stands in that queue, and every answer
        // behind it carries it. Drained as BBR drains it: no more out than the path holds (what
        // it delivered over a base round trip) until the queue is gone.
        m_drainUntilNs = now + kDrainRounds * m_srtt;
        m_drainOut = delivered * static_cast<double>(BaseRttNs()) / 1e9;
    }
    m_checkDecrease = true;
    m_decreaseDelay = standing;
    // A queue of ours drains at what the cut left free of the hop's rate: a fifth of it after a
    // cut to 0.8, half after one to 0.5.
    m_checkAtNs = now + 2 * m_srtt + (standing > 4 * TargetDelayNs() ? 2 : 5) * standing;
    m_delayWarned = true;
    // The delay warns on this path: growth may be quick again, unless loss without delay has
    // paced it (a policer or a host's reply budget drops before any queue builds, and a delay
    // of the machine's own noise there would let the rate grow by a quarter a millisecond, to
    // many times what the policer passes, before its loss is judged). A probe lost before the
    // delay ever warned is such a loss too, once a group says most hosts answer (a policer that
    // drops the probes first cuts before any group could).
    m_lossLimited = m_lossPaced || (m_probeLossPaced && m_lossLimited && Dense());
}

void Pacer::OpenSuspect(int64_t from)
{
    if (!m_suspect.empty() && m_suspect.back().to == INT64_MAX)
        return;
    // A path that fills again soon after it was free (a rate held at its edge) keeps one span:
    // the span list stays short, and nothing sent in between is forgotten.
    if (!m_suspect.empty() && from <= m_suspect.back().to + StaleAfterNs()) {
        m_suspect.back().from = std::min(m_suspect.back().from, from);
        m_suspect.back().to = INT64_MAX;
        return;
    }
    if (m_suspect.size() >= kMaxSpans)
        m_suspect.erase(m_suspect.begin());
    m_suspect.push_back({ from, INT64_MAX });
}

void Pacer::Decrease(int64_t now, int64_t delay, bool byLoss)
{
    // Where few hosts answer, every silent host sent in a suspect span is asked again, each at
    // the cost of a first ask. A queue whose delay stays well under the most it was seen to hold
    // in this run has room: a drop-tail queue drops nothing then, and only loss (lost probes,
    // answers missing) says what may be lost.
    int64_t latest = delay;
    for (const int64_t d : m_lastDelays)
        latest = std::max(latest, d);
    const bool room = !byLoss && Sparse() && latest < kQueueRoom * m_mostStanding;
    if (!room)
        OpenSuspect(m_lastLowSentNs >= 0 ? m_lastLowSentNs : m_startNs);
    m_congestionSeen = true;
    double base = Limit(now);
    const double sending = SendRate(now);
    if (base == 0 || (sending > 0 && sending < base))
        base = sending > 0 ? sending : kFreeRate;
    double delivered = DeliveryRate();
    // Once the ramp found the pipe full on a long quiet path, a delay cut is taken from the last
    // slot too where that is higher: the answers right after a stall of a software wire (a busy
    // machine's) read a fraction of what the path carries, and a cut to that went to the floor.
    // (Not where none could be read: the cut is then taken from the sending, as before.)
    if (!byLoss && delivered > 0 && m_phase == Phase::Control && m_pipeFull && LongQuiet())
        delivered = std::max(delivered, Carried());
    if (delivered > 0)
        base = m_phase == Phase::Ramp ? delivered : std::min(base, delivered);
    if (!byLoss && delivered > 0)
        m_delayPoint = delivered;
    m_rate = std::max(Floor(), base * (delay > 4 * TargetDelayNs() ? 0.5 : 0.8));
    if (byLoss) {
        // What the path was found to carry: the rate grows quickly back to under it.
        m_ceiling = base;
        // (The delivered rate of the last few answers may read low; the most the recent slots
        // delivered is the longer measure.)
        m_lossPoint = std::max(delivered > 0 ? delivered : base, 2 * Floor());
        // Behind another flow's queue the last answers come bunched with its packets and read
        // far above what the slots measured: no quick growth to that.
        if (m_competing)
            m_lossPoint = 2 * Floor();
        // (The last answers' rate reads low where they come bunched, as from a reply budget
        // every 20 ms; the last slot's is the longer measure.)
        const double carried = std::max(delivered, Carried());
        if (delivered > 0 && sending > 1.1 * delivered) {
            // Sent above what came through: the path carries what was delivered (BBR's model).
            // A queue too short to show delay is no queue to drain: just under that rate (never
            // above what was sent).
            m_rate = std::max(m_rate, 0.9 * std::min(carried, sending));
            m_ceiling = 0;
        } else if (m_lossPaced && Dense() && sending > 0 && sending <= carried) {
            // Loss paces the path already, and the sending was under what it carried: a loss of
            // a few in a hundred by chance, as a lost probe there; held just under the sending.
            m_rate = std::max(m_rate, kProbeLossCut * sending);
        }
    }
    m_phase = Phase::Control;
    m_tokens = std::min(m_tokens, 1.0);
    m_decreasedNs = now;
    StartInterval(now);
}

void Pacer::Grow(int64_t now)
{
    const int64_t target = TargetDelayNs();
    if (m_phase == Phase::Control && (m_intervalMinDelay <= target || m_competing)) {
        // After a lost probe the delay cannot be trusted to warn again: grow gently. Quickly
        // only where the last decrease lies several intervals back, so that a path found full
        // is not filled again at once. (Where few hosts answer, a window takes longer than a
        // round trip to fill, and the path can say it is full only once a window came: several
        // windows back.)
        const int64_t interval = std::clamp<int64_t>(m_srtt, kMinIntervalNs, 100'000'000);
        const int64_t heardFull = Sparse() ? std::max(interval, m_windowNs) : interval;
        // Where few hosts answer, the delay is heard of only once a window filled, and a rate
        // that grows by a quarter a window fills the queue between two of them: quickly only up
        // to what the path delivered at the last delay decrease, then as on a queue that warns.
        const bool overDelivered = Sparse() && m_delayPoint > 0 && m_rate >= m_delayPoint;
        const bool fast = m_intervalMinDelay < target / 2 && !m_lossLimited
            && now - m_decreasedNs >= 8 * heardFull && !overDelivered;
        // Under what the path was found to carry when loss began, quickly back to it; above it,
        // slowly: the rate is held under the point where loss begins.
        const bool underLoss = (m_ceiling > 0 && m_rate < 0.8 * m_ceiling)
            || (m_lossPoint > 0 && m_rate < 0.8 * m_lossPoint);
        // Once the ramp found the pipe full on a long path that hardly jitters, the rate grows
        // quickly back up to kPipeShare of what the path delivered in the ramp (BBR paces near
        // that rate; just under it, since a bucket's burst still reads a little above its rate),
        // and to no more than a quarter above the most the last slots carried, so that a path
        // whose rate fell is followed: a busy machine's software wire, not run for a few
        // milliseconds now and then, gives a delay of no queue of ours, and the answers right
        // after it read a fraction of what the path carries. (Before, the rate grew by a few
        // percent a round trip from such a cut.)
        const double pipeRate = std::min(kPipeShare * m_pipeDelivered, 2 * Floor() / kPipeShare);
        const bool underPipe = m_pipeFull && LongQuiet() && m_rate < pipeRate;
        // Just over it, 1% an interval for eight intervals; later on, 5% (a path may widen,
        // and a loss may have been chance).
        // Loss is heard of only after its buckets are judged: where it paces the path, the rate
        // grows once per that time at most, or it would outgrow the path before the loss could
        // say so.
        const int64_t heard = std::max(interval, LossHeardNs());
        const bool held = now - m_decreasedNs < 8 * heard;
        // And only on evidence: requests sent since it last grew were judged free. Where nothing
        // is judged (the end of a run, where nearly all that leaves is re-asks, which the loss
        // rule leaves out), the time alone would let it grow by 2.5% every few milliseconds, to
        // many times what the path carries. Where groups are judged seldom (a low rate), one
        // judged free makes up for the growth the time allowed, up to nine steps.
        // (Only where a group was judged and nearly all answer: on a range that answers little a
        // group spans thousands of requests, and a rate cut in the first burst stayed there.)
        if (m_lossLimited && !underLoss
            && (now - m_lossGrowNs < heard || (m_acceptedToNs < m_lossGrowNs && Dense()))) {
            StartInterval(now);
            return;
        }
        // Nor while a loss cut waits for its proof: the group sent after it must be sent at the
        // lower rate, or a loss of ours reads as a sparser range (the share did not rise).
        if (m_checkLoss) {
            StartInterval(now);
            return;
        }
        // Near what the path delivered when loss began, one step at a time: the rate is held
        // under the point where loss begins (a policer passes no more however long it waited).
        // (Not where few hosts answer and the probes come back: there a lost probe was a queue's
        // overflow, whose delay paces the path, and the rate it was read at is that of a handful
        // of answers.)
        const bool nearLoss = m_lossPoint > 0 && m_rate >= 0.95 * m_lossPoint && !Sparse();
        const double steps = m_lossLimited && !underLoss && !nearLoss && m_lossGrowNs > 0
            ? std::min(9.0, static_cast<double>(now - m_lossGrowNs) / static_cast<double>(heard))
            : 1.0;
        m_lossGrowNs = now;
        // On a long path that hardly jitters a step above the path's rate is heard of a round
        // trip later, and the queue it built meanwhile stands in every answer until the cut
        // drains it: a step builds no more than kTargetDelayNs of it in that round trip (at least
        // kMinGrowth a step). (Where the round trips jitter more, they are not held to the target
        // anyway, and a cut that jitter caused is made up for sooner.)
        const double step = Spread() <= kTargetDelayNs
            ? std::clamp(static_cast<double>(kTargetDelayNs)
                    / static_cast<double>(std::max<int64_t>(m_srtt, 1)),
                kMinGrowth, 0.05)
            : 0.05;
        const double grown = m_rate
            * (fast || underLoss || underPipe ? 1.25
                    : m_lossLimited           ? std::pow(held || nearLoss ? 1.01 : 1.025, steps)
                                              : 1 + step);
        // Where a budget or a policer holds the path (LossHolds), a group judged free under the
        // rate a loss was last found at halves the distance to it (BIC's binary search): a budget
        // charges its replies at random, so a group sent under it can lose a tenth by chance, and
        // the cut that follows left the rate a few percent under it for seconds at 1% a group.
        m_rate = LossHolds() && !fast && !underLoss && !underPipe && m_lossMaxRate > m_rate
            ? std::max(grown, m_rate + (m_lossMaxRate - m_rate) / 2)
            : grown;
        if (m_rate >= kFreeRate)
            m_phase = Phase::Free;
    }
    StartInterval(now);
}

void Pacer::StartInterval(int64_t now)
{
    m_intervalStart = now;
    m_intervalOrder = m_sentOrder;
    m_intervalMinDelay = INT64_MAX;
}

void Pacer::CountDelivered(int64_t now)
{
    // What the path delivered over a longer time than m_recent covers (answers come bunched
    // over a few of them): slots of at least 50 ms or two smoothed round trips.
    const int64_t slot = std::max<int64_t>(50'000'000, 2 * m_srtt);
    if (m_slotStartNs == 0 || now < m_slotStartNs)
        m_slotStartNs = now;
    if (now - m_slotStartNs >= slot) {
        m_slotRates[m_slotNext++ % m_slotRates.size()]
            = static_cast<double>(m_slotAnswers) * 1e9 / static_cast<double>(now - m_slotStartNs);
        m_slotAnswers = 0;
        m_slotStartNs = now;
    }
    ++m_slotAnswers;
    // An answer that came before one already read was read late (its socket was read after the
    // others, or its sender ran late): the loss rule waits that much longer before it judges.
    if (m_lastAnswerNs != INT64_MIN && now < m_lastAnswerNs)
        m_readLagNs = std::min(kMaxReadLagNs, std::max(m_readLagNs, m_lastAnswerNs - now));
    m_lastAnswerNs = std::max(m_lastAnswerNs, now);
}

void Pacer::TrimRecent()
{
    while (m_recent.size() - m_recentProbes > kRecentAnswers
        || m_recent.size() > kRecentKept * kRecentAnswers) {
        if (m_recent.front().probe)
            --m_recentProbes;
        m_recent.pop_front();
    }
}

void Pacer::OnAnsweredAgain(int64_t now)
{
    Refill(now);
    CountDelivered(now);
    m_recent.push_back({ now, 0, true, false });
    TrimRecent();
    // Where nearly all that leaves is asked again (after a first burst lost much), these are the
    // only answers that come: the buckets before them are judged all the same.
    JudgeBuckets(now);
}

void Pacer::OnAskedAgain(uint64_t sentOrder)
{
    Bucket& bucket = m_buckets[(sentOrder / kBucketSize) % kBuckets];
    if (bucket.index == sentOrder / kBucketSize)
        ++bucket.askedAgain;
}

bool Pacer::WantProbe(int64_t now) const
{
    return m_started && m_minRtt != INT64_MAX && !m_probeOut
        && m_sentOrder >= m_probeOrder + kProbeEvery && now - m_lastProbeNs >= ProbeIntervalNs();
}

void Pacer::OnProbeSent(int64_t now)
{
    m_probeOut = true;
    m_lastProbeNs = now;
    // The probe itself is counted when it leaves: the next one waits for kProbeEvery others.
    m_probeOrder = m_sentOrder + 1;
}

void Pacer::OnProbeAnswered(int64_t sentNs)
{
    m_probeOut = false;
    ++m_probesAnswered;
    if (sentNs > m_lastGoodProbeSentNs) {
        m_olderGoodProbeSentNs = m_lastGoodProbeSentNs;
        m_lastGoodProbeSentNs = sentNs;
    }
}

void Pacer::OnProbeLost(int64_t now, int64_t sentNs)
{
    m_probeOut = false;
    ++m_probesLost;
    Refill(now);
    // A probe may slip through a queue that drops its neighbours: the one answered probe before
    // the loss does not clear what was sent before it, the one before that does.
    OpenSuspect(m_olderGoodProbeSentNs >= 0 ? m_olderGoodProbeSentNs : m_startNs);
    // Where the delay has warned already, it paces this path; the loss only marks what may be
    // lost. Not once the queue it warned of has drained, unless the loss rule paces the path: a
    // probe sent after that and lost is a loss the delay did not warn of (behind a queue of a
    // few frames, which never shows the delay target, the rate grew quickly again after a delay
    // decrease, to several times the path's, before any group sent since could be judged).
    const bool delayPaces = m_delayWarned && (m_checkDecrease || m_lossPaced);
    // (Only where a group was judged and most hosts answer: where few answer, or before the
    // share is known, a slot's answers say little of what it carried, and read low, they held
    // the rate at the floor.)
    if (!delayPaces && sentNs >= m_decreasedNs && m_lossLimited && Dense()) {
        // Loss paces this path already: its groups tell how much is lost, and where a few in a
        // hundred are, a probe is lost by chance now and then. Halving the rate for each would
        // leave the bottleneck idle half the time: the sending is only held just under what the
        // path carried.
        // (What it carried reads high where the free share was read low, before the groups
        // after a first burst were judged: a cut follows every lost probe all the same.)
        const double carried = Carried();
        if (m_phase == Phase::Control && carried > 0) {
            if (LossHolds())
                m_lossMaxRate = m_rate;
            m_rate = std::max(Floor(), kProbeLossCut * std::min(m_rate, carried));
            m_lossPoint = std::min(carried, m_rate / kProbeLossCut);
            m_ceiling = 0;
            m_tokens = std::min(m_tokens, 1.0);
            m_decreasedNs = now;
            m_congestionSeen = true;
            StartInterval(now);
        }
    } else if (!delayPaces && sentNs >= m_decreasedNs) {
        // (After the delay warned, this cut says nothing of what the path carries: only the
        // loss rule's cuts set a ceiling.)
        m_probeLossPaced = m_probeLossPaced || !m_delayWarned;
        Decrease(now, 5 * TargetDelayNs(), !m_delayWarned);
        m_checkDecrease = false; // a loss, not a delay: nothing to prove
        m_lossLimited = true;
    }
}

void Pacer::OnProbeEnded()
{
    m_probeOut = false;
}

int64_t Pacer::ProbeIntervalNs() const
{
    // At most one probe in 64 requests, so that probing costs a slow path little.
    const double rate = Rate();
    const auto share = rate > 0 ? static_cast<int64_t>(64e9 / rate) : 0;
    return std::clamp<int64_t>(std::max(2 * m_srtt, share), 5'000'000, 200'000'000);
}

void Pacer::MarkSuspect(int64_t from, int64_t to)
{
    m_congestionSeen = true;
    // An open span stays last, where the delay rules close it.
    const bool open = !m_suspect.empty() && m_suspect.back().to == INT64_MAX;
    const auto at = open ? m_suspect.end() - 1 : m_suspect.end();
    // Overflows come in bursts, each marking the window before it: a window that reaches into
    // the one marked last widens it, so that Suspect (asked for every expired request) has few
    // spans to look through.
    if (at != m_suspect.begin()) {
        Span& last = *(at - 1);
        if (last.to != INT64_MAX && from <= last.to && to >= last.from) {
            last.from = std::min(last.from, from);
            last.to = std::max(last.to, to);
            return;
        }
    }
    if (m_suspect.size() >= kMaxSpans)
        m_suspect.erase(m_suspect.begin());
    const bool stillOpen = !m_suspect.empty() && m_suspect.back().to == INT64_MAX;
    m_suspect.insert(stillOpen ? m_suspect.end() - 1 : m_suspect.end(), Span { from, to });
}

bool Pacer::Suspect(int64_t sentNs) const
{
    // Where loss paces the path, what the answers have not yet cleared (the last requests of a
    // run, whose group never fills) may be lost too.
    // (Not where few hosts answer, the probes come back and the delay has shown our queue: there a
    // group spans thousands of requests, a lost probe is that queue's overflow, which its spans
    // mark, and every silent host sent before its group is judged would be asked again. Where
    // the delay never warned, a lost probe is loss without a queue, as a wire that drops a few in
    // a thousand gives, and no group of a sparse range shows so few missing.)
    if (m_lossLimited && sentNs > m_judgedToNs && !QueueExplainsLoss())
        return true;
    for (auto it = m_suspect.rbegin(); it != m_suspect.rend(); ++it) {
        if (sentNs >= it->from && sentNs < it->to)
            return true;
    }
    return false;
}

bool Pacer::Undecided(int64_t now, int64_t sentNs) const
{
    // Judging goes on while answers come (each answer judges the buckets before it); once they
    // stop, what was not judged stays so, and Suspect says what it is.
    return m_lossLimited && !QueueExplainsLoss() && sentNs > m_judgedToNs
        && m_lastAnswerNs != INT64_MIN && now - m_lastAnswerNs < StaleAfterNs()
        && now - sentNs < kUndecidedMaxNs;
}

int64_t Pacer::StaleAfterNs() const
{
    return std::clamp<int64_t>(3 * m_srtt + 2 * TargetDelayNs(), 5'000'000, 1'000'000'000);
}

void Pacer::Restart()
{
    const uint32_t cap = m_maxRate;
    *this = Pacer {};
    m_maxRate = cap;
}

double Pacer::Rate() const
{
    if (m_phase == Phase::Control)
        return m_maxRate != 0 ? std::min<double>(m_rate, m_maxRate) : m_rate;
    return m_maxRate;
}

} // namespace echo
