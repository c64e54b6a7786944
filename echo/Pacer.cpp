#include "Pacer.h"

#include <algorithm>
#include <cmath>

namespace echo {
namespace {

constexpr size_t kRecentAnswers = 16;
constexpr size_t kMaxSpans = 256;
constexpr int64_t kBurstNs = 500'000; // tokens kept for at most this much sending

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
        rate = kStartRate * std::exp2(static_cast<double>(now - m_startNs) / kRampNs);
        if (rate >= kFreeRate)
            rate = 0;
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
    if (m_phase == Phase::Ramp && now - m_startNs > 0
        && kStartRate * std::exp2(static_cast<double>(now - m_startNs) / kRampNs) >= kFreeRate)
        m_phase = Phase::Free;
    const double rate = Limit(now);
    if (rate == 0) {
        m_refillNs = now;
        return;
    }
    const double burst = std::max(1.0, rate * kBurstNs / 1e9);
    if (now > m_refillNs)
        m_tokens = std::min(burst, m_tokens + rate * static_cast<double>(now - m_refillNs) / 1e9);
    m_refillNs = std::max(m_refillNs, now);
}

uint64_t Pacer::Allowance(int64_t now)
{
    Refill(now);
    if (Limit(now) == 0)
        return kUnlimited;
    return m_tokens >= 1 ? static_cast<uint64_t>(m_tokens) : 0;
}

void Pacer::OnSent(int64_t now, uint64_t count)
{
    Refill(now);
    m_sentOrder += count;
    if (Limit(now) != 0)
        m_tokens -= static_cast<double>(count);
}

int64_t Pacer::NextSendNs(int64_t now)
{
    Refill(now);
    const double rate = Limit(now);
    if (rate == 0 || m_tokens >= 1)
        return now;
    return now + static_cast<int64_t>(std::ceil((1 - m_tokens) / rate * 1e9));
}

double Pacer::DeliveryRate() const
{
    if (m_recent.size() < 2)
        return 0;
    const Answer& first = m_recent.front();
    const Answer& last = m_recent.back();
    if (last.arrivalNs - first.arrivalNs < 100'000 || last.sentOrder <= first.sentOrder + 2)
        return 0;
    return static_cast<double>(last.sentOrder - first.sentOrder) * 1e9
        / static_cast<double>(last.arrivalNs - first.arrivalNs);
}

double Pacer::SendRate(int64_t now) const
{
    if (now - m_intervalStart <= 0)
        return 0;
    return static_cast<double>(m_sentOrder - m_intervalOrder) * 1e9
        / static_cast<double>(now - m_intervalStart);
}

void Pacer::OnAnswer(int64_t now, int64_t sentNs, uint64_t sentOrder, int64_t rttNs)
{
    Refill(now);
    rttNs = std::max<int64_t>(rttNs, 0);
    m_minRtt = std::min(m_minRtt, rttNs);
    m_srtt = m_srtt == 0 ? rttNs : (7 * m_srtt + rttNs) / 8;
    m_recent.push_back({ now, sentOrder });
    if (m_recent.size() > kRecentAnswers)
        m_recent.pop_front();
    const int64_t delay = rttNs - m_minRtt;
    m_lastDelays[m_delayCount++ % kDelaySamples] = delay;
    if (delay <= kTargetDelayNs) {
        m_lastLowSentNs = std::max(m_lastLowSentNs, sentNs);
        // The queue was short when this request left: what was sent before it got through.
        if (!m_suspect.empty() && m_suspect.back().to == INT64_MAX && sentNs >= m_decreasedNs)
            m_suspect.back().to = sentNs;
    }
    // Congested when the last few answers all waited in a queue; looked at only for requests
    // sent after the last decrease, so one decrease is seen working before the next.
    int64_t recentMin = INT64_MAX;
    for (uint32_t i = 0; i < std::min<uint32_t>(m_delayCount, kDelaySamples); ++i)
        recentMin = std::min(recentMin, m_lastDelays[i]);
    if (m_delayCount >= kDelaySamples && recentMin > kTargetDelayNs && sentNs >= m_decreasedNs) {
        Decrease(now, recentMin);
        m_delayWarned = true;
        m_lossLimited = false; // the delay warns on this path: growth may be quick again
        return;
    }
    if (delay < m_intervalMinDelay)
        m_intervalMinDelay = delay;
    const int64_t interval = std::clamp<int64_t>(m_srtt, kMinIntervalNs, 100'000'000);
    if (now - m_intervalStart >= interval)
        Grow(now);
}

void Pacer::Decrease(int64_t now, int64_t delay)
{
    if (m_suspect.empty() || m_suspect.back().to != INT64_MAX) {
        const int64_t from = m_lastLowSentNs >= 0 ? m_lastLowSentNs : m_startNs;
        if (m_suspect.size() >= kMaxSpans)
            m_suspect.erase(m_suspect.begin());
        m_suspect.push_back({ from, INT64_MAX });
    }
    m_congestionSeen = true;
    double base = Limit(now);
    const double sending = SendRate(now);
    if (base == 0 || (sending > 0 && sending < base))
        base = sending > 0 ? sending : kFreeRate;
    const double delivered = DeliveryRate();
    if (delivered > 0)
        base = std::min(base, delivered);
    m_rate = std::max(kMinRate, base * (delay > 4 * kTargetDelayNs ? 0.5 : 0.8));
    m_phase = Phase::Control;
    m_tokens = std::min(m_tokens, 1.0);
    m_decreasedNs = now;
    StartInterval(now);
}

void Pacer::Grow(int64_t now)
{
    if (m_phase == Phase::Control && m_intervalMinDelay <= kTargetDelayNs) {
        // After a lost probe the delay cannot be trusted to warn again: grow gently.
        const bool fast = m_intervalMinDelay < kTargetDelayNs / 2 && !m_lossLimited;
        m_rate *= fast ? 1.25 : m_lossLimited ? 1.01 : 1.05;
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
    if (sentNs > m_lastGoodProbeSentNs) {
        m_olderGoodProbeSentNs = m_lastGoodProbeSentNs;
        m_lastGoodProbeSentNs = sentNs;
    }
}

void Pacer::OnProbeLost(int64_t now, int64_t sentNs)
{
    m_probeOut = false;
    Refill(now);
    if (m_suspect.empty() || m_suspect.back().to != INT64_MAX) {
        // A probe may slip through a queue that drops its neighbours: the one answered probe
        // before the loss does not clear what was sent before it, the one before that does.
        const int64_t from = m_olderGoodProbeSentNs >= 0 ? m_olderGoodProbeSentNs : m_startNs;
        if (m_suspect.size() >= kMaxSpans)
            m_suspect.erase(m_suspect.begin());
        m_suspect.push_back({ from, INT64_MAX });
    }
    // Where the delay has warned already, it paces this path; the loss only marks what may be
    // lost.
    if (!m_delayWarned && sentNs >= m_decreasedNs) {
        Decrease(now, 5 * kTargetDelayNs);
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
    for (auto it = m_suspect.rbegin(); it != m_suspect.rend(); ++it) {
        if (sentNs >= it->from && sentNs < it->to)
            return true;
    }
    return false;
}

int64_t Pacer::StaleAfterNs() const
{
    return std::clamp<int64_t>(3 * m_srtt + 2 * kTargetDelayNs, 5'000'000, 1'000'000'000);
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
