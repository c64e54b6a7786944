// The pacer's rules as a table of simulated paths: a clock of the test's own, a bottleneck
// that forwards at a fixed rate and drops what its queue cannot hold (as tbf does), hosts of
// which every n-th answers. No sockets.

#include "Pacer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

namespace {

constexpr int64_t kMs = 1'000'000;

struct Path {
    const char* name;
    double bottleneckRate; // requests/s through the slow hop; 0: no slow hop
    uint32_t queue; // packets the slow hop's queue holds
    int64_t baseRttNs;
    uint32_t answerEvery; // every n-th host answers; 0: none
    uint32_t targets;
    // The bottleneck becomes this fast at widenAtNs (0: never).
    double widenedRate = 0;
    int64_t widenAtNs = 0;
};

struct Outcome {
    int64_t lastSendNs = 0;
    bool congestionSeen = false;
    uint32_t dropped = 0;
    uint32_t droppedNotSuspect = 0; // a drop the engine would report as no answer
    double rateAtEnd = 0;
    uint64_t sent = 0; // requests to the targets
    uint64_t probes = 0; // timing probes
    int64_t runNs = 0; // until the last answer came back
};

// Sends `targets` requests as the pacer allows (a local socket of at most 300,000/s, as on
// these machines) through the path, and feeds the answers back.
Outcome Simulate(const Path& path, echo::Pacer& pacer)
{
    constexpr int64_t kStepNs = 10'000;
    constexpr double kLocalRate = 300'000;
    struct Answer {
        int64_t arrivalNs;
        int64_t sentNs;
        uint64_t order;
        bool probe = false;
    };
    int64_t probeLostAt = -1; // when the engine would find the probe out too long
    int64_t probeLostSent = 0;
    bool anyAnswer = false;
    std::deque<Answer> answers;
    std::vector<int64_t> droppedSent;
    Outcome run;
    double localCredit = 0;
    double bottleneckFreeAt = 0; // ns: when the slow hop has sent everything queued
    uint32_t next = 0;
    int64_t now = 0;
    for (; now < 10'000 * kMs; now += kStepNs) {
        while (!answers.empty() && answers.front().arrivalNs <= now) {
            const Answer a = answers.front();
            answers.pop_front();
            pacer.OnAnswer(a.arrivalNs, a.sentNs, a.order, a.arrivalNs - a.sentNs);
            if (a.probe)
                pacer.OnProbeAnswered(a.sentNs);
            anyAnswer = true;
        }
        if (probeLostAt >= 0 && now >= probeLostAt) {
            pacer.OnProbeLost(now, probeLostSent);
            probeLostAt = -1;
        }
        if (next == path.targets) {
            if (answers.empty())
                break;
            continue;
        }
        localCredit = std::min(localCredit + kLocalRate * kStepNs / 1e9, 64.0);
        const uint64_t allowed = pacer.Allowance(now);
        uint64_t count = std::min<uint64_t>(allowed, static_cast<uint64_t>(localCredit));
        count = std::min<uint64_t>(count, path.targets - next);
        // A timing probe goes first, through the same hop, to a host that answered.
        const bool probe = count > 0 && anyAnswer && pacer.WantProbe(now);
        if (probe) {
            pacer.OnProbeSent(now);
            ++run.probes;
        }
        for (uint64_t i = 0; i < count + (probe ? 1 : 0); ++i) {
            const bool isProbe = probe && i == count;
            const uint64_t order = pacer.SentOrder() + i;
            const double rate = path.widenAtNs != 0 && now >= path.widenAtNs ? path.widenedRate
                                                                             : path.bottleneckRate;
            int64_t leaves = now;
            if (rate > 0) {
                const double start = std::max<double>(bottleneckFreeAt, static_cast<double>(now));
                const double queued = (start - static_cast<double>(now)) * rate / 1e9;
                if (queued >= path.queue) {
                    if (isProbe) {
                        probeLostAt = now + pacer.StaleAfterNs();
                        probeLostSent = now;
                    } else {
                        droppedSent.push_back(now);
                        ++next;
                    }
                    continue;
                }
                bottleneckFreeAt = start + 1e9 / rate;
                leaves = static_cast<int64_t>(bottleneckFreeAt);
            }
            if (isProbe) {
                answers.push_back({ leaves + path.baseRttNs, now, order, true });
                continue;
            }
            if (path.answerEvery != 0 && next % path.answerEvery == 0)
                answers.push_back({ leaves + path.baseRttNs, now, order });
            ++next;
        }
        if (count > 0) {
            pacer.OnSent(now, count + (probe ? 1 : 0));
            localCredit -= static_cast<double>(count);
            run.lastSendNs = now;
            run.sent += count;
        }
        std::sort(answers.begin(), answers.end(),
            [](const Answer& x, const Answer& y) { return x.arrivalNs < y.arrivalNs; });
    }
    run.runNs = now;
    run.congestionSeen = pacer.CongestionSeen();
    run.dropped = static_cast<uint32_t>(droppedSent.size());
    for (int64_t sent : droppedSent)
        run.droppedNotSuspect += pacer.Suspect(sent) ? 0 : 1;
    run.rateAtEnd = pacer.Rate();
    return run;
}

TEST(PacerTest, AFastOrSilentPathIsNeverHeld)
{
    const Path paths[] = {
        { "loopback, all answer", 0, 0, 20'000, 1, 65536 },
        { "all silent", 0, 0, 0, 0, 65536 },
        { "silent behind a slow hop", 30'000, 780, 200'000, 0, 65536 },
    };
    for (const Path& path : paths) {
        SCOPED_TRACE(path.name);
        echo::Pacer pacer;
        const Outcome run = Simulate(path, pacer);
        EXPECT_FALSE(run.congestionSeen);
        // 65,536 requests at the local 300,000/s take 218 ms; the ramp may add a few.
        EXPECT_LE(run.lastSendNs, 240 * kMs);
    }
}

struct NarrowCase {
    Path path;
    double minShare; // of the bottleneck rate, what the sending must reach on average
};

TEST(PacerTest, ANarrowPathIsFoundAndEveryDropIsAskedAgain)
{
    const NarrowCase cases[] = {
        { { "10 Mbit, 32 KB queue, all answer", 29'761, 780, 100'000, 1, 16384 }, 0.6 },
        { { "10 Mbit, 3 KB queue, all answer", 29'761, 73, 100'000, 1, 4096 }, 0.5 },
        { { "1 Mbit, 8 KB queue, all answer", 2'976, 195, 100'000, 1, 4096 }, 0.6 },
        { { "10 Mbit, 32 KB queue, one in 64", 29'761, 780, 100'000, 64, 65536 }, 0.5 },
        { { "100 Mbit, 128 KB queue, all answer", 297'619, 3120, 100'000, 1, 65536 }, 0.6 },
        // Full at 0.65 ms, under the delay target: only lost timing probes tell.
        { { "50 Mbit, 4 KB queue, all answer", 148'809, 97, 100'000, 1, 65536 }, 0.4 },
    };
    for (const NarrowCase& c : cases) {
        SCOPED_TRACE(c.path.name);
        echo::Pacer pacer;
        const Outcome run = Simulate(c.path, pacer);
        EXPECT_EQ(run.droppedNotSuspect, 0u) << run.dropped << " dropped";
        // Not slower than needed: the average sending rate stays near what the hop carries.
        const double floorNs = c.path.targets / (c.minShare * c.path.bottleneckRate) * 1e9;
        EXPECT_LE(static_cast<double>(run.lastSendNs), floorNs);
        if (c.path.bottleneckRate < 250'000) {
            EXPECT_TRUE(run.congestionSeen);
            // Not far faster than the hop either: then the queue would drop most of it.
            EXPECT_LT(run.dropped, c.path.targets / 4);
        }
    }
}

TEST(PacerTest, AWideningPathIsFollowed)
{
    // 1 Mbit at first, 10 Mbit from 300 ms on: the rate must grow far past the old one.
    Path path { "widening", 2'976, 195, 100'000, 1, 65536, 29'761, 300 * kMs };
    echo::Pacer pacer;
    const Outcome run = Simulate(path, pacer);
    EXPECT_TRUE(run.congestionSeen);
    EXPECT_EQ(run.droppedNotSuspect, 0u);
    // At 1 Mbit 65,536 requests would take 22 s, at 10 Mbit 2.2 s.
    EXPECT_LT(run.lastSendNs, 5'000 * kMs);
}

TEST(PacerTest, TheCapHoldsOnAnyPath)
{
    for (uint32_t cap : { 1u, 100u, 5000u }) {
        SCOPED_TRACE(cap);
        echo::Pacer pacer;
        pacer.SetMaxRate(cap);
        uint64_t sent = 0;
        const int64_t window = 2'000 * kMs;
        for (int64_t now = 0; now < window; now += 50'000) {
            const uint64_t allowed = pacer.Allowance(now);
            if (allowed > 0) {
                pacer.OnSent(now, allowed);
                sent += allowed;
            }
        }
        // Two seconds at the cap, plus the one request a fresh run may send at once.
        EXPECT_LE(sent, 2 * uint64_t { cap } + 1);
        EXPECT_GE(sent, 2 * uint64_t { cap } * 9 / 10);
    }
}

// A timing probe is a request like any other: it counts against the cap, and at every rate it
// stays at most one in 64 requests, so that a low cap is spent on the targets.
TEST(PacerTest, TimingProbesCountAgainstTheCap)
{
    const struct {
        uint32_t cap;
        uint32_t targets;
    } rows[] = { { 1, 8 }, { 10, 64 }, { 100, 640 } };
    for (const auto& row : rows) {
        const std::string name = "--max-rate " + std::to_string(row.cap) + ", "
            + std::to_string(row.targets) + " hosts";
        SCOPED_TRACE(name);
        Path path { "all answer", 0, 0, 1 * kMs, 1, row.targets };
        echo::Pacer pacer;
        pacer.SetMaxRate(row.cap);
        const Outcome run = Simulate(path, pacer);
        EXPECT_EQ(run.sent, row.targets);
        EXPECT_LE(run.probes, run.sent / 64) << run.probes << " probes";
        // Everything sent fits the cap: the first request leaves at once, the others at most
        // `cap` a second.
        const double allowed = 1 + row.cap * static_cast<double>(run.lastSendNs) / 1e9;
        EXPECT_LE(static_cast<double>(run.sent + run.probes), allowed);
        // And the targets are not held back by more than their share of probes.
        const uint32_t turns = row.targets + row.targets / 64;
        EXPECT_LE(run.lastSendNs, static_cast<int64_t>((turns - 1) * 1e9 / row.cap) + kMs);
    }
}

} // namespace

// A receive queue of ours overflowed: the requests sent in the window before count as suspect,
// those outside it do not, and the rate does not move.
TEST(PacerTest, AnOverflowOfOurOwnQueueMakesItsWindowSuspectOnly)
{
    echo::Pacer pacer;
    constexpr int64_t ms = 1'000'000;
    (void)pacer.Allowance(0);
    const double rateBefore = pacer.Rate();
    pacer.MarkSuspect(10 * ms, 20 * ms);
    EXPECT_TRUE(pacer.CongestionSeen());
    EXPECT_EQ(pacer.Rate(), rateBefore);
    const struct {
        int64_t sentNs;
        bool suspect;
    } cases[] = { { 9 * ms, false }, { 10 * ms, true }, { 19 * ms, true }, { 20 * ms, false } };
    for (const auto& c : cases)
        EXPECT_EQ(pacer.Suspect(c.sentNs), c.suspect) << "sent at " << c.sentNs;
}
