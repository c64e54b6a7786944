// The pacer's rules as a table of simulated paths: a clock of the test's own, a bottleneck
// that forwards at a fixed rate and drops what its queue cannot hold (as tbf does), hosts of
// which every n-th answers. No sockets.

#include "Pacer.h"
#include "Recovery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <queue>
#include <random>
#include <string>
#include <tuple>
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
    // The bottleneck becomes this fast at widenAtNs (0: never); slower is a rate drop.
    double widenedRate = 0;
    int64_t widenAtNs = 0;
    int64_t jitterNs = 0; // each round trip is off by up to this much either way (uniform)
    double policerRate = 0; // requests/s a router passes before the slow hop; the rest dropped
    // Another flow (a TCP transfer) takes this share of the slow hop and keeps its queue this
    // full (a share of `queue`), so every request of ours waits behind it.
    double flowShare = 0;
    double flowQueueShare = 0;
    // Once every flowPeriodNs the other flow's queue is flowDropNs shorter for flowDipNs (a
    // TCP flow that cut its window after a loss refills it): the smallest round trip seen is
    // that short moment's, and the rest of the time the queue stands this far above it.
    int64_t flowDropNs = 0;
    int64_t flowPeriodNs = 0;
    int64_t flowDipNs = 0;
    // Every n-th host is rejected by a hop before the slow one (an ICMP error, no queue); the
    // engine feeds only echo replies to the pacer, so those requests answer nothing here.
    uint32_t rejectEvery = 0;
    double localRate = 300'000; // requests/s the local socket sends at most
    // Answers are read only this often (a receive thread that a loaded machine runs late): each
    // is seen at the next read, with the wait in its round trip. 0: at once.
    int64_t readEveryNs = 0;
    // Answers come in on this many sockets, each read empty in turn (the engine's sender
    // sockets take the requests in turn): what one read brings is in the order of the sockets,
    // not of the requests.
    uint32_t readSockets = 1;
    uint32_t socketBatch = 1; // consecutive requests that leave from one socket
    // The answers of the last socket are read this long after they came, stamped with their
    // arrival all the same (a loaded machine: the reading thread drained the other sockets
    // first, or the thread that sent that socket's requests ran late). 0: none.
    int64_t lastSocketLagNs = 0;
    // Every n-th request that leaves is a row asked again (the engine's re-asks go out between
    // the first asks, at the same rate); its answer never paces. 0: none.
    uint32_t reaskEvery = 0;
    // The re-asks are answered (rows lost before, asked again): their replies cross the path and
    // are given to the pacer as delivered, not as round trips.
    bool reaskAnswered = false;
    // The hosts' own reply budget (the kernel's icmp_msgs_per_sec): replies/s, refilled every
    // 20 ms and held to a burst of 50; a reply beyond it is not sent. 0: none.
    double budgetRate = 0;
    // A lost request to an answering host is asked again as the engine asks it: when it is
    // suspect at its look (or at its deadline, kDeadlineNs after it left), at most three times,
    // before the new targets; the re-ask crosses the path as any request and its answer is given
    // to the pacer as delivered (OnAnsweredAgain), never as a round trip.
    bool askLostAgain = false;
    // An answer the pacer finds high (AskAgainForRoundTrip) holds its row, which is asked again
    // before the new targets (at most twice, as the engine does); the row reports the smallest
    // of its round trips, a lost re-ask leaving the one held.
    bool askForRoundTrip = false;
    // A software wire on a busy machine: once every stallEveryNs it forwards nothing for stallNs
    // (its process is not run), and what came meanwhile leaves after, at the wire's rate. 0: never.
    int64_t stallEveryNs = 0;
    int64_t stallNs = 0;
    // The wire passes nothing (a software wire that fell behind and drops all it is given) while
    // the requests to hosts outageFrom up to outageTo leave: neither those nor the re-asks and
    // probes sent meanwhile. outageTo 0: never.
    uint32_t outageFrom = 0;
    uint32_t outageTo = 0;
};

constexpr int64_t kDeadlineNs = 2'000'000'000; // the engine's default timeout of a request

struct Outcome {
    int64_t lastSendNs = 0;
    bool congestionSeen = false;
    uint32_t dropped = 0;
    uint32_t droppedNotSuspect = 0; // a drop the engine would report as no answer
    double rateAtEnd = 0;
    uint64_t sent = 0; // requests to the targets
    uint64_t probes = 0; // timing probes
    int64_t runNs = 0; // until the last answer came back
    uint64_t sentBeforeFirstAnswer = 0;
    // Drops of requests sent two base round trips after the first answer, when the path could
    // be known.
    uint32_t droppedOnceKnown = 0;
    uint32_t askedAtDeadline = 0; // suspect only at the end: asked again at the deadline
    double maxRateSeen = 0; // the pacer's rate after the first answers (0: free)
    double minRateSeen = 0; // and the lowest (0: free throughout)
    double maxRateLate = 0; // and once half the targets were asked
    double minRateLate = 0; // the lowest rate then (0: free)
    // Requests to silent hosts that crossed the path and were suspect when the engine looked at
    // them: each would be asked again for nothing.
    uint32_t silentAskedAgain = 0;
    int64_t lastAnswerNs = 0; // when the last answer of a target came
    uint32_t unanswered = 0; // answering hosts that ended without an answer
    // With askForRoundTrip: rows whose reported round trip is more than 2 ms above the path's,
    // and the requests sent again for a round trip.
    uint32_t highRoundTrips = 0;
    uint32_t roundTripAsks = 0;
};

// Sends `targets` requests as the pacer allows (a local socket of at most 300,000/s, as on
// these machines) through the path, and feeds the answers back.
Outcome Simulate(const Path& path, echo::Pacer& pacer)
{
    constexpr int64_t kStepNs = 10'000;
    const double kLocalRate = path.localRate;
    struct Answer {
        int64_t arrivalNs;
        int64_t sentNs;
        uint64_t order;
        bool probe = false;
        bool again = false; // the answer of a re-ask
        uint32_t host = 0;
        uint32_t rttAsks = 0; // the answer of a row asked again for its round trip, its ask
    };
    std::vector<int64_t> heldRtt(path.targets, INT64_MAX); // the smallest round trip held
    std::deque<std::pair<uint32_t, uint32_t>> rttAgain; // rows to ask for a round trip: host, ask
    Outcome* result = nullptr; // (set below: the reported round trips are counted there)
    const auto report = [&](int64_t rttNs) {
        if (rttNs > path.baseRttNs + 2 * kMs)
            ++result->highRoundTrips;
    };
    int64_t probeLostAt = -1; // when the engine would find the probe out too long
    int64_t probeLostSent = 0;
    bool anyAnswer = false;
    // When an answer is read: as it arrives, or late on the lagging socket.
    const auto readAt = [&](const Answer& a) {
        const bool lagging = path.readSockets > 1
            && a.order / path.socketBatch % path.readSockets == path.readSockets - 1;
        return a.arrivalNs + (lagging ? path.lastSocketLagNs : 0);
    };
    // Answers on their way, the first to be read on top.
    const auto later = [&](const Answer& x, const Answer& y) { return readAt(x) > readAt(y); };
    std::priority_queue<Answer, std::vector<Answer>, decltype(later)> answers(later);
    std::vector<int64_t> droppedSent;
    std::vector<uint32_t> droppedAsks; // with askLostAgain: times each drop was asked before
    std::deque<uint32_t> askAgain; // re-asks waiting to leave: the asks made before each
    std::deque<std::pair<int64_t, uint32_t>> deadlines; // not suspect at the look: sent, asks
    uint32_t answeredHosts = 0;
    const uint32_t answeringHosts
        = path.answerEvery == 0 ? 0 : (path.targets + path.answerEvery - 1) / path.answerEvery;
    Outcome run;
    result = &run;
    double localCredit = 0;
    double bottleneckFreeAt = 0; // ns: when the slow hop has sent everything queued
    double policerTokens = path.policerRate / 100 + 1;
    int64_t policerAt = 0;
    double budgetTokens = 50;
    int64_t budgetAt = 0;
    // Whether the hosts' budget lets a reply out at `at` (and spends it).
    const auto replyAllowed = [&](int64_t at) {
        if (path.budgetRate <= 0)
            return true;
        if (at - budgetAt >= 20 * kMs) {
            budgetTokens = std::min(
                50.0, budgetTokens + path.budgetRate * static_cast<double>(at - budgetAt) / 1e9);
            budgetAt = at;
        }
        if (budgetTokens < 1)
            return false;
        budgetTokens -= 1;
        return true;
    };
    std::minstd_rand random(7);
    std::uniform_int_distribution<int64_t> jitter(-path.jitterNs, path.jitterNs);
    uint32_t next = 0;
    int64_t now = 0;
    int64_t firstAnswerNs = -1;
    // The engine looks at an unanswered request again once its stale time and a probe
    // interval have passed, and at its deadline (here: the end): suspect at either, it is asked
    // again. Spans long past may be forgotten by the end.
    size_t looked = 0;
    std::vector<int64_t> notYet; // not suspect when first looked at
    std::vector<int64_t> silentSent; // requests to silent hosts that crossed the path
    size_t silentLooked = 0;
    // A drop of a row asked again already is looked at as the engine's watch does: where loss
    // paces the path, four times later for each ask made, and (there, or where most hosts answer)
    // the second and third asks at least a quarter of Recovery::kLastAskWaitNs and all of it
    // after the last send. Such a
    // drop is explained wherever loss paces (the loss rule's groups leave re-asks out).
    struct ReaskLook {
        int64_t atNs;
        int64_t sentNs;
        uint32_t asks;
        bool operator>(const ReaskLook& o) const { return atNs > o.atNs; }
    };
    std::priority_queue<ReaskLook, std::vector<ReaskLook>, std::greater<>> reaskLooks;
    uint32_t reaskDrops = 0;
    const auto look = [&](int64_t sent, uint32_t asks) {
        if (path.askLostAgain) {
            const bool explained = pacer.Suspect(sent) || (asks > 0 && pacer.LossLimited());
            if (explained && asks < 3)
                askAgain.push_back(asks + 1);
            else if (asks < 3)
                deadlines.emplace_back(sent, asks);
        } else if (!pacer.Suspect(sent))
            notYet.push_back(sent);
        if (firstAnswerNs >= 0 && sent >= firstAnswerNs + 2 * path.baseRttNs)
            ++run.droppedOnceKnown;
    };
    for (; now < 60'000 * kMs; now += kStepNs) {
        pacer.JudgeStale(now); // the engine's look at what is out, every turn
        // (A request the loss rule has yet to judge waits for its verdict, as in the engine.)
        while (looked < droppedSent.size()
            && droppedSent[looked] + pacer.StaleAfterNs() + pacer.ProbeIntervalNs() <= now
            && !pacer.Undecided(now, droppedSent[looked])) {
            ++looked;
            look(droppedSent[looked - 1], droppedAsks[looked - 1]);
        }
        while (!reaskLooks.empty() && reaskLooks.top().atNs <= now) {
            const ReaskLook r = reaskLooks.top();
            reaskLooks.pop();
            look(r.sentNs, r.asks);
        }
        while (!deadlines.empty() && deadlines.front().first + kDeadlineNs <= now) {
            const auto [sent, asks] = deadlines.front();
            deadlines.pop_front();
            if (pacer.Suspect(sent))
                askAgain.push_back(asks + 1);
        }
        while (silentLooked < silentSent.size()
            && silentSent[silentLooked] + pacer.StaleAfterNs() + pacer.ProbeIntervalNs() <= now)
            run.silentAskedAgain += pacer.Suspect(silentSent[silentLooked++]) ? 1 : 0;
        const bool reading = path.readEveryNs == 0 || now % path.readEveryNs == 0;
        std::vector<Answer> read;
        while (reading && !answers.empty() && readAt(answers.top()) <= now) {
            read.push_back(answers.top());
            answers.pop();
        }
        std::stable_sort(read.begin(), read.end(), [&](const Answer& x, const Answer& y) {
            return x.order / path.socketBatch % path.readSockets
                < y.order / path.socketBatch % path.readSockets;
        });
        for (const Answer& a : read) {
            // Several sockets: each answer carries the kernel's time of arrival, as in the
            // engine; one socket read late: the time it was read.
            const int64_t seenNs
                = path.readEveryNs == 0 || path.readSockets > 1 ? a.arrivalNs : now;
            if (a.again) {
                pacer.OnAnsweredAgain(seenNs);
                run.lastAnswerNs = seenNs;
                if (a.rttAsks == 0) {
                    ++answeredHosts;
                    report(seenNs - a.sentNs);
                    continue;
                }
                int64_t& kept = heldRtt[a.host];
                kept = std::min(kept, seenNs - a.sentNs);
                if (a.rttAsks < 2 && pacer.AskAgainForRoundTrip(seenNs - a.sentNs))
                    rttAgain.emplace_back(a.host, a.rttAsks + 1);
                else
                    report(kept);
                continue;
            }
            if (!a.probe) {
                ++answeredHosts;
                run.lastAnswerNs = seenNs;
            }
            pacer.OnAnswer(seenNs, a.sentNs, a.order, seenNs - a.sentNs, a.probe);
            if (!a.probe) {
                if (path.askForRoundTrip && pacer.AskAgainForRoundTrip(seenNs - a.sentNs)) {
                    heldRtt[a.host] = seenNs - a.sentNs;
                    rttAgain.emplace_back(a.host, 1);
                } else {
                    report(seenNs - a.sentNs);
                }
            }
            if (a.probe)
                pacer.OnProbeAnswered(a.sentNs);
            if (!anyAnswer)
                firstAnswerNs = a.arrivalNs;
            anyAnswer = true;
        }
        if (probeLostAt >= 0 && now >= probeLostAt) {
            pacer.OnProbeLost(now, probeLostSent);
            probeLostAt = -1;
        }
        if (next == path.targets && askAgain.empty() && rttAgain.empty()) {
            const bool waiting = path.askLostAgain
                && (looked < droppedSent.size() || !deadlines.empty() || !reaskLooks.empty());
            if (answers.empty() && !waiting)
                break;
            continue;
        }
        if (!anyAnswer)
            run.sentBeforeFirstAnswer = pacer.SentOrder();
        localCredit = std::min(localCredit + kLocalRate * kStepNs / 1e9, 64.0);
        const uint64_t allowed = pacer.Allowance(now);
        uint64_t count = std::min<uint64_t>(allowed, static_cast<uint64_t>(localCredit));
        count = std::min<uint64_t>(count, path.targets - next + askAgain.size() + rttAgain.size());
        // A timing probe goes first, through the same hop, to a host that answered.
        const bool probe = count > 0 && anyAnswer && pacer.WantProbe(now);
        if (probe) {
            pacer.OnProbeSent(now);
            ++run.probes;
        }
        for (uint64_t i = 0; i < count + (probe ? 1 : 0); ++i) {
            const bool isProbe = probe && i == count;
            const uint64_t order = pacer.SentOrder() + i;
            // A lost row asked again goes before the new targets.
            uint32_t lostAsks = 0;
            if (!isProbe && !askAgain.empty()) {
                lostAsks = askAgain.front();
                askAgain.pop_front();
                pacer.OnAskedAgain(order);
            }
            std::pair<uint32_t, uint32_t> rttAsk { 0, 0 };
            if (!isProbe && lostAsks == 0 && !rttAgain.empty()) {
                rttAsk = rttAgain.front();
                rttAgain.pop_front();
                pacer.OnAskedAgain(order);
                ++run.roundTripAsks;
            }
            const bool reaskLost = lostAsks > 0 || rttAsk.second > 0;
            const auto drop = [&] {
                if (rttAsk.second > 0) {
                    report(heldRtt[rttAsk.first]); // the held answer stands
                    return;
                }
                if (path.askLostAgain && lostAsks > 0) {
                    const int64_t base = pacer.StaleAfterNs() + pacer.ProbeIntervalNs();
                    const uint32_t level
                        = std::min<uint32_t>(lostAsks, echo::Recovery::kMaxAsks - 1);
                    const int64_t least
                        = echo::Recovery::kLastAskWaitNs >> (echo::Recovery::kReaskBackoffShift
                              * (echo::Recovery::kMaxAsks - 1 - level));
                    const int64_t wait = pacer.LossLimited()
                        ? base << (echo::Recovery::kReaskBackoffShift * level)
                        : base;
                    const bool spaced = pacer.LossLimited() || pacer.MostAnswer();
                    reaskLooks.push(
                        { now + (spaced ? std::max(wait, least) : wait), now, lostAsks });
                    ++reaskDrops;
                    return;
                }
                droppedSent.push_back(now);
                droppedAsks.push_back(lostAsks);
            };
            double rate = path.widenAtNs != 0 && now >= path.widenAtNs ? path.widenedRate
                                                                       : path.bottleneckRate;
            rate *= 1 - path.flowShare;
            const double queue = path.queue * (1 - path.flowQueueShare);
            // Behind another flow's standing queue every request waits as long as it takes.
            int64_t flowWait = path.flowShare > 0
                ? static_cast<int64_t>(path.flowQueueShare * path.queue / path.bottleneckRate * 1e9)
                : 0;
            if (path.flowPeriodNs > 0 && now % path.flowPeriodNs < path.flowDipNs)
                flowWait -= path.flowDropNs;
            const int64_t rtt = std::max<int64_t>(0, path.baseRttNs + jitter(random)) + flowWait;
            // A re-ask crosses the path as any request does; its answer is not given to the
            // pacer (the engine's rule for replies to a request sent more than once).
            const bool reask
                = !isProbe && !reaskLost && path.reaskEvery != 0 && order % path.reaskEvery == 0;
            if (reask)
                pacer.OnAskedAgain(order);
            if (!isProbe && !reask && !reaskLost && path.rejectEvery != 0
                && next % path.rejectEvery == 0) {
                ++next; // rejected before the slow hop: an error the pacer is not given
                continue;
            }
            if (next >= path.outageFrom && next < path.outageTo
                && (isProbe || reaskLost || !reask)) {
                if (isProbe) {
                    probeLostAt = now + pacer.StaleAfterNs();
                    probeLostSent = now;
                } else {
                    drop();
                    if (!reaskLost)
                        ++next;
                }
                continue;
            }
            if (path.policerRate > 0) {
                policerTokens = std::min(path.policerRate / 100 + 1,
                    policerTokens + path.policerRate * static_cast<double>(now - policerAt) / 1e9);
                policerAt = now;
                if (policerTokens < 1) {
                    if (isProbe) {
                        probeLostAt = now + pacer.StaleAfterNs();
                        probeLostSent = now;
                    } else if (reaskLost) {
                        drop();
                    } else if (!reask) {
                        drop();
                        ++next;
                    }
                    continue;
                }
                policerTokens -= 1;
            }
            int64_t leaves = now;
            if (rate > 0) {
                const double start = std::max<double>(bottleneckFreeAt, static_cast<double>(now));
                const double queued = (start - static_cast<double>(now)) * rate / 1e9;
                if (queued >= queue) {
                    if (isProbe) {
                        probeLostAt = now + pacer.StaleAfterNs();
                        probeLostSent = now;
                    } else if (reaskLost) {
                        drop();
                    } else if (!reask) {
                        drop();
                        ++next;
                    }
                    continue;
                }
                bottleneckFreeAt = start + 1e9 / rate;
                leaves = static_cast<int64_t>(bottleneckFreeAt);
            }
            if (path.stallEveryNs > 0 && leaves % path.stallEveryNs < path.stallNs) {
                leaves += path.stallNs - leaves % path.stallEveryNs;
                if (rate > 0)
                    bottleneckFreeAt = static_cast<double>(leaves);
            }
            // The reply leaves the host half a round trip after the request crossed.
            const bool replied = replyAllowed(leaves + rtt / 2);
            if (isProbe) {
                if (replied) {
                    answers.push({ leaves + rtt, now, order, true });
                } else {
                    probeLostAt = now + pacer.StaleAfterNs();
                    probeLostSent = now;
                }
                continue;
            }
            if (reaskLost) {
                if (replied)
                    answers.push(
                        { leaves + rtt, now, order, false, true, rttAsk.first, rttAsk.second });
                else
                    drop();
                continue;
            }
            if (reask) {
                if (path.reaskAnswered && replied)
                    answers.push({ leaves + rtt, now, order, false, true });
                continue;
            }
            if (path.answerEvery != 0 && next % path.answerEvery == 0) {
                if (replied) {
                    answers.push({ leaves + rtt, now, order, false, false, next });
                } else {
                    drop();
                }
            } else {
                silentSent.push_back(now);
            }
            ++next;
        }
        if (count > 0) {
            pacer.OnSent(now, count + (probe ? 1 : 0));
            localCredit -= static_cast<double>(count);
            run.lastSendNs = now;
            run.sent += count;
        }
        if (anyAnswer && 2 * next >= path.targets) {
            run.maxRateLate = std::max(run.maxRateLate, pacer.Rate());
            run.minRateLate
                = run.minRateLate == 0 ? pacer.Rate() : std::min(run.minRateLate, pacer.Rate());
        }
        if (anyAnswer && pacer.Rate() > run.maxRateSeen)
            run.maxRateSeen = pacer.Rate();
        if (anyAnswer && pacer.Rate() > 0
            && (run.minRateSeen == 0 || pacer.Rate() < run.minRateSeen))
            run.minRateSeen = pacer.Rate();
    }
    run.runNs = now;
    run.congestionSeen = pacer.CongestionSeen();
    run.dropped = static_cast<uint32_t>(droppedSent.size()) + reaskDrops;
    while (looked < droppedSent.size()) {
        ++looked;
        look(droppedSent[looked - 1], droppedAsks[looked - 1]);
    }
    for (int64_t sent : notYet)
        run.droppedNotSuspect += pacer.Suspect(sent) ? 0 : 1;
    run.askedAtDeadline = static_cast<uint32_t>(notYet.size()) - run.droppedNotSuspect;
    run.rateAtEnd = pacer.Rate();
    run.unanswered = answeringHosts - answeredHosts;
    return run;
}

TEST(PacerTest, AFastOrSilentPathIsNeverHeld)
{
    // Loopback on a loaded machine: the answers of one of four sockets are read a few
    // milliseconds after the others', which are the newer requests' (nothing is lost). A loss
    // cut may be made before they come (they are suspect then), but not kept.
    Path lagging { "loopback, all answer, one socket read 4 ms late", 0, 0, 20'000, 1, 65536 };
    lagging.readSockets = 4;
    lagging.socketBatch = 64;
    lagging.lastSocketLagNs = 4 * kMs;
    struct FastCase {
        Path path;
        bool neverCongested; // nothing in the run looks like congestion
    };
    const FastCase cases[] = {
        { { "loopback, all answer", 0, 0, 20'000, 1, 65536 }, true },
        { { "all silent", 0, 0, 0, 0, 65536 }, true },
        { { "silent behind a slow hop", 30'000, 780, 200'000, 0, 65536 }, true },
        { lagging, false },
    };
    for (const FastCase& c : cases) {
        SCOPED_TRACE(c.path.name);
        echo::Pacer pacer;
        const Outcome run = Simulate(c.path, pacer);
        if (c.neverCongested) {
            EXPECT_FALSE(run.congestionSeen);
        }
        // 65,536 requests at the local 300,000/s take 218 ms; the ramp may add a few, and the
        // first window (which holds a long path's blind burst to a few hundred) some 40 more.
        EXPECT_LE(run.lastSendNs, 270 * kMs);
    }
}

// Every drop was asked again, and the sending was not slower than needed: its average rate
// stays at least `minShare` of what the hop carries.
void ExpectKeptNearTheHop(const Path& path, const Outcome& run, double minShare)
{
    EXPECT_EQ(run.droppedNotSuspect, 0u) << run.dropped << " dropped";
    const double floorNs = path.targets / (minShare * path.bottleneckRate) * 1e9;
    EXPECT_LE(static_cast<double>(run.lastSendNs), floorNs);
}

struct NarrowCase {
    Path path;
    double minShare; // of the bottleneck rate, what the sending must reach on average
};

TEST(PacerTest, ANarrowPathIsFoundAndEveryDropIsAskedAgain)
{
    std::vector<NarrowCase> cases = {
        { { "10 Mbit, 32 KB queue, all answer", 29'761, 780, 100'000, 1, 16384 }, 0.6 },
        { { "10 Mbit, 3 KB queue, all answer", 29'761, 73, 100'000, 1, 4096 }, 0.5 },
        { { "1 Mbit, 8 KB queue, all answer", 2'976, 195, 100'000, 1, 4096 }, 0.6 },
        { { "10 Mbit, 32 KB queue, one in 64", 29'761, 780, 100'000, 64, 65536 }, 0.5 },
        { { "100 Mbit, 128 KB queue, all answer", 297'619, 3120, 100'000, 1, 65536 }, 0.6 },
        // Full at 0.65 ms, under the delay target: only lost timing probes tell.
        { { "50 Mbit, 4 KB queue, all answer", 148'809, 97, 100'000, 1, 65536 }, 0.4 },
    };
    // Answers read from several sockets in turn, each socket sending batches of consecutive
    // requests (as the engine's sender threads do): a read brings them out of the order the
    // requests left in, which is no loss.
    const struct {
        const char* name;
        size_t base; // the row above it is made from
        uint32_t sockets;
        uint32_t batch;
        int64_t readEveryNs;
    } reads[] = {
        { "100 Mbit, 128 KB queue, four sockets of 64-request batches", 4, 4, 64, 500'000 },
        { "100 Mbit, 128 KB queue, three sockets of 100-request batches read every 1 ms", 4, 3, 100,
            1'000'000 },
        { "10 Mbit, 32 KB queue, four sockets of 64-request batches", 0, 4, 64, 500'000 },
    };
    for (const auto& r : reads) {
        NarrowCase c = cases[r.base];
        c.path.name = r.name;
        c.path.readSockets = r.sockets;
        c.path.socketBatch = r.batch;
        c.path.readEveryNs = r.readEveryNs;
        cases.push_back(c);
    }
    for (const NarrowCase& c : cases) {
        SCOPED_TRACE(c.path.name);
        echo::Pacer pacer;
        const Outcome run = Simulate(c.path, pacer);
        ExpectKeptNearTheHop(c.path, run, c.minShare);
        if (c.path.bottleneckRate < 250'000) {
            EXPECT_TRUE(run.congestionSeen);
            // Not far faster than the hop either: then the queue would drop most of it.
            EXPECT_LT(run.dropped, c.path.targets / 4);
        }
    }
}

// A sparse range behind a slow hop: answers are few, so a window of them spans many requests.
// Every drop is asked again, the sending stays near what the hop carries, and the silent hosts
// sent while the queue stood but dropped nothing are not asked again wholesale (each would cost
// the slow hop as much as a first ask).
TEST(PacerTest, ASparseRangeBehindASlowHopAsksAgainOnlyWhatTheQueueMayHaveLost)
{
    struct SparseCase {
        Path path;
        double minShare; // of the bottleneck rate, what the sending must reach on average
    };
    std::vector<SparseCase> cases = {
        { { "1 Mbit, 8 KB queue, one in 4", 2'976, 195, 100'000, 4, 16384 }, 0.6 },
        { { "2 Mbit, 16 KB queue, one in 16", 5'952, 390, 100'000, 16, 16384 }, 0.6 },
        { { "5 Mbit, 32 KB queue, one in 256", 14'880, 780, 100'000, 256, 65536 }, 0.6 },
        { { "10 Mbit, 32 KB queue, one in 64", 29'761, 780, 100'000, 64, 65536 }, 0.6 },
    };
    // The same paths with a little jitter, as a loaded machine gives: answers of a sparse range
    // come milliseconds apart, and the queue that fills between them must not read as jitter
    // (which widens the delay target over it), nor probes' answers, most of the answers there
    // and fewer per request as the rate rises, as missing answers.
    const struct {
        const char* name;
        size_t base; // the row above it is made from
        int64_t jitterNs;
    } jittered[] = {
        { "5 Mbit, 32 KB queue, one in 256, jitter 0.3 ms", 2, 300'000 },
        { "5 Mbit, 32 KB queue, one in 256, jitter 0.5 ms", 2, 500'000 },
        { "10 Mbit, 32 KB queue, one in 64, jitter 0.5 ms", 3, 500'000 },
    };
    for (const auto& j : jittered) {
        SparseCase c = cases[j.base];
        c.path.name = j.name;
        c.path.jitterNs = j.jitterNs;
        cases.push_back(c);
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.name);
        echo::Pacer pacer;
        const Outcome run = Simulate(c.path, pacer);
        ExpectKeptNearTheHop(c.path, run, c.minShare);
        // (Asked again wholesale, a third to nearly half of them were. Where the first burst
        // overflowed the queue, its silent hosts are suspect with its drops: a seventh of the
        // range on the one-in-256 row.)
        EXPECT_LT(run.silentAskedAgain, c.path.targets / 5)
            << run.dropped << " dropped, " << run.sent << " sent";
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

// Paths of real networks: a round trip of tens of milliseconds, jitter, routers that police
// or reject, queues too short to show delay, another flow's standing queue, a rate that drops.
struct RealCase {
    Path path;
    bool congested; // whether the path really is full at the sweep's rate
    double minShare; // of what the path carries for us, what the sending must reach on average
};

double Carried(const Path& p)
{
    double rate = p.bottleneckRate > 0 ? p.bottleneckRate * (1 - p.flowShare) : p.localRate;
    if (p.widenAtNs != 0)
        rate = std::min(rate, p.widenedRate);
    if (p.policerRate > 0)
        rate = std::min(rate, p.policerRate);
    return std::min(rate, p.localRate);
}

Path Real(const char* name, double rate, uint32_t queue, int64_t rttNs, int64_t jitterNs,
    uint32_t every, uint32_t targets)
{
    Path p { name, rate, queue, rttNs, every, targets };
    p.jitterNs = jitterNs;
    return p;
}

TEST(PacerTest, RealPathsAreNeitherFooledByJitterNorFlooded)
{
    std::vector<RealCase> cases;
    // A sender of 40,000 requests a second, so that the sweep lasts many round trips and the
    // jitter has time to fool the pacing.
    const std::tuple<const char*, int64_t, int64_t> jittery[] = { { "40 ms, jitter 10 ms", 40, 10 },
        { "40 ms, jitter 1 ms", 40, 1 }, { "100 ms, jitter 30 ms", 100, 30 } };
    for (const auto& [name, rtt, spread] : jittery) {
        Path p = Real(name, 0, 0, rtt * kMs, spread * kMs, 1, 65536);
        p.localRate = 40'000;
        cases.push_back({ p, false, 0 });
    }
    // The delay grows with the rate: a standing queue of ours.
    cases.push_back(
        { Real("40 ms, jitter 1 ms, 5 Mbit 32 KB", 14'880, 780, 40 * kMs, 1 * kMs, 1, 16384), true,
            0.4 });
    {
        Path p = Real("policer 2,000/s", 0, 0, 1 * kMs, 0, 1, 8192);
        p.policerRate = 2000;
        cases.push_back({ p, true, 0.3 });
    }
    cases.push_back(
        { Real("2 Mbit, a queue of two frames", 5'952, 2, 1 * kMs, 0, 1, 4096), true, 0.3 });
    {
        Path p
            = Real("2 Mbit, every other host rejected before it", 5'952, 780, 1 * kMs, 0, 1, 16384);
        p.rejectEvery = 2;
        cases.push_back({ p, true, 0.4 });
    }
    {
        // A TCP flow keeps the 32 KB queue three-quarters full and takes half the link.
        Path p = Real("10 Mbit shared with a TCP flow", 29'761, 780, 1 * kMs, 0, 1, 32768);
        p.flowShare = 0.5;
        p.flowQueueShare = 0.75;
        cases.push_back({ p, true, 0.25 });
    }
    for (const int64_t jitterUs : { 1'300, 1'500 }) {
        // The same flow's queue stands 3.5 ms above the moment, twice a second, when it was
        // short, and its packets between ours move each answer by over a millisecond: the
        // jitter target lies near the standing delay, so single windows dip under it while the
        // queue stays. Only a delay that a cut brought down is a queue of ours.
        static const std::string names[] = { "10 Mbit shared with a TCP flow, jitter 1.3 ms",
            "10 Mbit shared with a TCP flow, jitter 1.5 ms" };
        Path p = Real(names[jitterUs == 1'300 ? 0 : 1].c_str(), 29'761, 780, 1 * kMs,
            jitterUs * 1'000, 1, 32768);
        p.flowShare = 0.5;
        p.flowQueueShare = 0.75;
        p.flowDropNs = 3'500'000;
        p.flowPeriodNs = 500 * kMs;
        p.flowDipNs = 20 * kMs;
        cases.push_back({ p, true, 0.25 });
    }
    {
        Path p = Real("10 Mbit, 2 Mbit from 100 ms on", 29'761, 195, 1 * kMs, 0, 1, 65536);
        p.widenedRate = 5'952;
        p.widenAtNs = 100 * kMs;
        cases.push_back({ p, true, 0.3 });
    }
    for (const int64_t every : { 2, 5 }) {
        // 1 Mbit and an 8 KB queue, answers read in bunches: the delivered rate reads high, a cut
        // to it leaves the rate above the path's, and the queue grows after it. That queue is
        // ours, not another flow's.
        static const std::string names[]
            = { "1 Mbit 8 KB, answers read every 2 ms", "1 Mbit 8 KB, answers read every 5 ms" };
        Path p = Real(names[every == 2 ? 0 : 1].c_str(), 2'976, 195, 1 * kMs, 0, 1, 4096);
        p.readEveryNs = every * kMs;
        cases.push_back({ p, true, 0.4 });
    }
    cases.push_back(
        { Real("40 ms, 5 Mbit 32 KB, one in 64", 14'880, 780, 40 * kMs, 1 * kMs, 64, 65536), true,
            0.4 });
    for (const RealCase& c : cases) {
        SCOPED_TRACE(c.path.name);
        echo::Pacer pacer;
        const Outcome run = Simulate(c.path, pacer);
        EXPECT_EQ(run.sent, c.path.targets);
        EXPECT_EQ(run.droppedNotSuspect, 0u) << run.dropped << " dropped";
        if (!c.congested) {
            // Jitter alone is no congestion: the rate is never cut and the sweep is done in
            // about a round trip and the time the local socket takes.
            EXPECT_FALSE(run.congestionSeen) << "rate at the end " << run.rateAtEnd;
            const double sendingNs = c.path.targets / c.path.localRate * 1e9;
            EXPECT_LE(static_cast<double>(run.lastSendNs), 1.2 * sendingNs + 200 * kMs);
            continue;
        }
        const double floorNs = c.path.targets / (c.minShare * Carried(c.path)) * 1e9;
        EXPECT_LE(static_cast<double>(run.lastSendNs), floorNs)
            << "rate at the end " << run.rateAtEnd;
        // What was sent before the path could be known is asked again (suspect, above); once
        // it is known, the sending is not far faster than the path.
        EXPECT_LT(run.droppedOnceKnown, c.path.targets / 4) << run.dropped << " dropped in all";
    }
}

// A lost timing probe is a loss the delay did not warn of. Where the delay has warned, it paces
// the path and the probe only marks what may be lost, but only while the queue it warned of
// drains: once it has drained, a probe sent later and lost cuts the rate (behind a queue of a
// few frames the delay never reaches its target again, and the rate grew quickly back to
// several times the path's). A probe sent before the last decrease never cuts again.
TEST(PacerTest, AProbeLostAfterTheDelayWarnedCutsOnceItsQueueDrained)
{
    const struct {
        const char* name;
        bool delayDecrease; // three answers 2 ms above the base round trip at 50 ms
        int64_t probeSentNs;
        bool cuts;
    } rows[] = {
        { "no delay decrease, probe lost", false, 80 * kMs, true },
        { "probe sent after a delay decrease whose queue drained", true, 80 * kMs, true },
        { "probe sent before the delay decrease", true, 49 * kMs, false },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        echo::Pacer pacer;
        pacer.SetMaxRate(20'000);
        // Up to 10,000 requests a second, each answered 1 ms later; where the delay decreases,
        // those sent at 50-51 ms wait 2 ms in a queue, which then drains by 54 ms (answers come
        // in the order they left, as through a queue).
        std::deque<std::tuple<int64_t, int64_t, uint64_t>> due; // arrival, sent, order
        const int64_t lostAt = 100 * kMs;
        double before = 0;
        double lowest = 20'000;
        for (int64_t now = 0; now <= lostAt; now += kMs / 10) {
            while (!due.empty() && std::get<0>(due.front()) <= now) {
                const auto [at, sent, order] = due.front();
                due.pop_front();
                pacer.OnAnswer(at, sent, order, at - sent);
            }
            if (now == lostAt) {
                EXPECT_EQ(lowest < 20'000, row.delayDecrease) << "the delay cut the rate";
                before = pacer.Rate();
                pacer.OnProbeLost(now, row.probeSentNs);
                break;
            }
            if (now == row.probeSentNs) {
                pacer.OnProbeSent(now);
                pacer.OnSent(now, 1);
                continue;
            }
            lowest = std::min(lowest, pacer.Rate());
            if (pacer.Allowance(now) == 0)
                continue;
            const uint64_t order = pacer.SentOrder();
            pacer.OnSent(now, 1);
            int64_t queued = 0;
            if (row.delayDecrease && now >= 50 * kMs && now < 53 * kMs)
                queued = std::min(2 * kMs, 53 * kMs - now);
            due.emplace_back(now + kMs + queued, now, order);
        }
        const double after = pacer.Rate();
        if (row.cuts) {
            EXPECT_GT(after, 0);
            EXPECT_LT(after, 0.75 * before) << "before " << before;
        } else {
            EXPECT_EQ(after, before);
        }
    }
}

// Before the first answer, no more is sent than the first window allows: on a 10 ms path a few
// hundred requests, not thousands, leave before the path has said anything. (By 40 ms the
// window has grown to about 10,000, so that a silent range is not held.)
TEST(PacerTest, TheFirstBurstWaitsForTheFirstAnswers)
{
    Path path = Real("10 ms, all answer", 0, 0, 10 * kMs, 0, 1, 65536);
    echo::Pacer pacer;
    const Outcome run = Simulate(path, pacer);
    EXPECT_LT(run.sentBeforeFirstAnswer, 500u);
}

// On a long path the first answers come a round trip after the first request: what left before
// them was sent blind. A software wire of a limited rate (as the bench's delay line) drops what
// its queue cannot hold; the rows it lost are asked again as soon as the path shows the loss, not
// at their deadline, so the run ends near what the wire carries, not at the timeout.
TEST(PacerTest, TheFirstBurstOfALongPathIsAskedAgainBeforeTheDeadline)
{
    const struct {
        const char* name;
        double rate;
        uint32_t queue;
    } rows[] = {
        { "40 ms, a wire of 14,000/s holding 256", 14'000, 256 },
        { "40 ms, a wire of 20,000/s holding 64", 20'000, 64 },
        { "40 ms, a wire of 48,000/s holding 1,024", 48'000, 1024 },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Path p = Real(row.name, row.rate, row.queue, 40 * kMs, 0, 1, 16384);
        p.askLostAgain = true;
        echo::Pacer pacer;
        const Outcome run = Simulate(p, pacer);
        EXPECT_EQ(run.unanswered, 0u) << run.dropped << " dropped";
        // (Asked again at the deadline, the last answers came after 2 s.)
        const double limitNs = p.targets / row.rate * 1e9;
        EXPECT_LE(static_cast<double>(run.lastAnswerNs), 1.5 * limitNs + 4 * p.baseRttNs)
            << run.dropped << " dropped";
    }
}

// A machine that lets answers through in bunches (a busy one, or a software wire it runs late)
// gives the first answers of each bunch a delay that reads as a queue, and on a 40 ms path the
// ramp is cut before its first slot of what was delivered (two round trips) is whole. The floor
// then still follows what the part of the slot that passed delivered, instead of kMinRate (the
// cut went to 1,500/s: the first answers are of the first window's sending).
TEST(PacerTest, ACutBeforeTheFirstSlotIsWholeKeepsHalfOfWhatWasDelivered)
{
    for (const double rate : { 14'000.0, 30'000.0, 48'000.0 }) {
        const std::string name
            = "40 ms, a wire of " + std::to_string(static_cast<int>(rate)) + "/s, read every 5 ms";
        SCOPED_TRACE(name);
        Path p = Real("bunched", rate, 1024, 40 * kMs, 0, 1, 16384);
        p.readEveryNs = 5 * kMs;
        p.askLostAgain = true;
        echo::Pacer pacer;
        const Outcome run = Simulate(p, pacer);
        EXPECT_EQ(run.unanswered, 0u);
        EXPECT_GE(run.minRateSeen, 3'000) << "rate at the end " << run.rateAtEnd;
    }
}

// The round trips a sweep reports are the hosts', not those of a queue our own sending built on
// the path: on a long path the ramp and each step of growth are heard of a round trip late, and
// what they queued meanwhile stands in the answers behind it. Such an answer's row is asked once
// more and reports the smaller round trip. (Reported as they first came, 3,030-5,741 rows of
// these paths were more than 2 ms above the path's round trip.)
TEST(PacerTest, ReportedRoundTripsCarryNoQueueOfOurs)
{
    const struct {
        const char* name;
        double rate;
        uint32_t queue;
    } rows[] = {
        { "40 ms, 5 Mbit, 32 KB queue", 14'880, 780 },
        { "40 ms, a wire of 14,000/s holding 1,024", 14'000, 1024 },
        { "40 ms, a wire of 30,000/s holding 4,096", 30'000, 4096 },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Path p = Real(row.name, row.rate, row.queue, 40 * kMs, 0, 1, 16384);
        p.askLostAgain = true;
        p.askForRoundTrip = true;
        echo::Pacer pacer;
        const Outcome run = Simulate(p, pacer);
        EXPECT_EQ(run.unanswered, 0u);
        EXPECT_LE(run.highRoundTrips, p.targets / 100) << run.roundTripAsks << " asked again";
        // What is asked again for it costs at most a third more requests.
        EXPECT_LE(run.roundTripAsks, p.targets / 3);
    }
}

// A software wire on a busy machine (the bench's delay line beside other jobs) is not run for a
// few milliseconds now and then: every answer of that moment comes late, three in a row read as a
// queue, and the answers right after the gap read a fraction of what the path carries. Once the
// ramp found what the wire carries, such a cut is taken from the last slot too and made up for
// quickly: the run ends within twice what the wire carries, plus two round trips, and no round
// trip reported carries a queue of ours. (Before, the rate fell to the floor at every stall and
// grew by a few percent a round trip from there.)
TEST(PacerTest, ALongPathWhoseWireStallsIsKeptFull)
{
    const struct {
        const char* name;
        double rate;
        int64_t stallEveryNs;
        int64_t stallNs;
    } rows[] = {
        { "40 ms, a wire of 30,000/s, 2 ms stalls every 100 ms", 30'000, 100 * kMs, 2 * kMs },
        { "40 ms, a wire of 56,000/s, 2 ms stalls every 100 ms", 56'000, 100 * kMs, 2 * kMs },
        { "40 ms, a wire of 30,000/s, 2 ms stalls every 200 ms", 30'000, 200 * kMs, 2 * kMs },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Path p = Real(row.name, row.rate, 1024, 40 * kMs, 0, 1, 16384);
        p.stallEveryNs = row.stallEveryNs;
        p.stallNs = row.stallNs;
        p.askLostAgain = true;
        p.askForRoundTrip = true;
        echo::Pacer pacer;
        const Outcome run = Simulate(p, pacer);
        EXPECT_EQ(run.unanswered, 0u);
        const double limitNs = p.targets / row.rate * 1e9;
        EXPECT_LE(static_cast<double>(run.lastAnswerNs), 2 * limitNs + 2 * p.baseRttNs)
            << run.dropped << " dropped, " << run.roundTripAsks << " asked for a round trip";
        EXPECT_LE(run.highRoundTrips, p.targets / 100);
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

// Where loss is asked again, re-asks go out between the first asks (one in a few of all that
// leaves) and their replies do not pace. The loss rule still judges the first asks around them:
// the rate stays near what the policer passes instead of growing, unjudged, to many times it
// (and a delay of the machine's own noise, answers read late, does not let it grow quickly).
TEST(PacerTest, ReAsksBetweenFirstAsksLeaveTheLossRuleSighted)
{
    const struct {
        const char* name;
        uint32_t reaskEvery;
        int64_t jitterNs;
        int64_t readEveryNs;
    } rows[] = {
        { "policer 2,000/s, one re-ask in 5", 5, 0, 0 },
        { "policer 2,000/s, one re-ask in 3", 3, 0, 0 },
        { "policer 2,000/s, one re-ask in 3, jitter 0.5 ms", 3, 500'000, 0 },
        { "policer 2,000/s, one re-ask in 2, jitter 1 ms, answers read every 2 ms", 2, 1'000'000,
            2'000'000 },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Path p = Real(row.name, 0, 0, 400'000, row.jitterNs, 1, 16384);
        p.policerRate = 2000;
        p.localRate = 60'000;
        p.reaskEvery = row.reaskEvery;
        p.readEveryNs = row.readEveryNs;
        echo::Pacer pacer;
        const Outcome run = Simulate(p, pacer);
        // Once half the targets were asked, never far above the policer (0: free, no limit).
        EXPECT_GT(run.maxRateLate, 0);
        EXPECT_LE(run.maxRateLate, 1.5 * p.policerRate);
        EXPECT_EQ(run.droppedNotSuspect, 0u) << run.dropped << " dropped";
        EXPECT_LT(run.droppedOnceKnown, p.targets / 16) << run.dropped << " dropped in all";
        // Nor far under it: everything that left (the re-asks too) at 0.6 of its rate or more.
        EXPECT_LE(static_cast<double>(run.lastSendNs), run.sent / (0.6 * p.policerRate) * 1e9);
    }
}

// Loss without delay paces the path: a router's policer, or the hosts' own reply budget, which
// lets its replies out in bursts every 20 ms. The lost rows are asked again and answered (one in
// four of all that leaves is such a re-ask), and take their part of what the path carries. The
// bottleneck passes its rate whatever is sent above it, so the sweep is fastest when it keeps
// sending at what was delivered, the re-asks' answers counted: under it the path idles. Where
// a loss of a few in a hundred paces the path, a timing probe is lost now and then by chance;
// once the loss rule paces, such a loss does not halve the rate.
TEST(PacerTest, LossPacedPathsAreKeptBusy)
{
    const struct {
        const char* name;
        double policerRate;
        double budgetRate;
        int64_t jitterNs;
    } rows[] = {
        { "policer 2,000/s", 2000, 0, 0 },
        { "policer 2,000/s, jitter 0.2 ms", 2000, 0, 200'000 },
        { "reply budget 1,000/s, a burst of 50", 0, 1000, 0 },
        { "reply budget 1,000/s, a burst of 50, jitter 0.2 ms", 0, 1000, 200'000 },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Path p = Real(row.name, 0, 0, 300'000, row.jitterNs, 1, 8192);
        p.policerRate = row.policerRate;
        p.budgetRate = row.budgetRate;
        p.localRate = 60'000;
        p.reaskEvery = 4;
        p.reaskAnswered = true;
        echo::Pacer pacer;
        const Outcome run = Simulate(p, pacer);
        const double carried = row.policerRate > 0 ? row.policerRate : row.budgetRate;
        // Once half the targets were asked, never far under what the path carries...
        EXPECT_GE(run.minRateLate, 0.85 * carried) << "rate at the end " << run.rateAtEnd;
        // ...nor far above it: what is lost is asked again.
        EXPECT_LE(run.maxRateLate, 1.5 * carried);
        if (row.policerRate > 0) {
            EXPECT_EQ(run.droppedNotSuspect, 0u) << run.dropped << " dropped";
            EXPECT_EQ(run.askedAtDeadline, 0u) << run.dropped << " dropped";
        }
    }
}

// Loss without delay, every lost row asked again as the engine asks it: the sweep is done near
// the time the budget or the policer takes to pass every host once (what is sent above it is
// lost and asked again, what is sent under it leaves it idle). A loss too small to cut for held
// the rate 5-10% above a budget, and the cuts that followed left it a tenth under it for most of
// a second, at 1% a group: it now goes to what got through, and back up by halves.
TEST(PacerTest, ALossPacedSweepEndsNearItsLimit)
{
    const struct {
        const char* name;
        double policerRate;
        double budgetRate;
        uint32_t targets;
    } rows[] = {
        { "reply budget 1,000/s, /20", 0, 1000, 4096 },
        { "policer 2,000/s, /18", 2000, 0, 16384 },
        { "policer 5,000/s, /18", 5000, 0, 16384 },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Path p = Real(row.name, 0, 0, 500'000, 0, 1, row.targets);
        p.policerRate = row.policerRate;
        p.budgetRate = row.budgetRate;
        p.askLostAgain = true;
        echo::Pacer pacer;
        const Outcome run = Simulate(p, pacer);
        const double rate = row.policerRate > 0 ? row.policerRate : row.budgetRate;
        const double limitNs = row.targets / rate * 1e9;
        EXPECT_LE(static_cast<double>(run.lastAnswerNs), 1.02 * limitNs + 50 * kMs)
            << run.dropped << " dropped";
        if (row.policerRate > 0) {
            EXPECT_EQ(run.unanswered, 0u) << run.dropped << " dropped";
        }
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

// Re-asks go to rows that gave no answer: on a sparse range nearly all of them are silent hosts,
// so a burst of them answers nothing. Marked as re-asks they are no loss; the same sending taken
// for first asks reads as loss (the control row), which is what the mark is for.
TEST(PacerTest, ReAsksOfSilentRowsAreNoLoss)
{
    constexpr int64_t ms = 1'000'000;
    for (const bool marked : { true, false }) {
        SCOPED_TRACE(marked ? "re-asks marked" : "re-asks taken for first asks");
        echo::Pacer pacer;
        std::deque<std::pair<int64_t, uint64_t>> answers; // arrival, order
        uint64_t firstAsks = 0;
        bool congestedBeforeReAsks = true;
        for (int64_t now = 0; now < 400 * ms; now += 20'000) {
            while (!answers.empty() && answers.front().first <= now) {
                const auto [at, order] = answers.front();
                answers.pop_front();
                pacer.OnAnswer(at, at - ms, order, ms);
            }
            // 8,192 first asks (one host in 16 answers), then 2,048 re-asks of silent rows, then
            // 8,192 first asks again, at most 50,000 a second.
            if (pacer.SentOrder() < 18432 && pacer.Allowance(now) > 0) {
                const uint64_t order = pacer.SentOrder();
                const uint64_t step = order < 8192 ? 0 : order < 10240 ? 1 : 2;
                if (order == 8192)
                    congestedBeforeReAsks = pacer.CongestionSeen();
                pacer.OnSent(now, 1);
                if (step == 1) {
                    if (marked)
                        pacer.OnAskedAgain(order);
                } else if (firstAsks++ % 16 == 0) {
                    answers.emplace_back(now + ms, order);
                }
            }
        }
        EXPECT_FALSE(congestedBeforeReAsks);
        EXPECT_EQ(pacer.CongestionSeen(), !marked) << "rate " << pacer.Rate();
    }
}

// A wire that falls behind passes nothing for a while (a software wire that reorders, overrun),
// up to the end of the sending or for part of it: no answer comes to judge those requests by,
// and the loss rule judges them once they are too old to be answered (the engine's look at what
// is out). Every answering host is asked again until it answers.
TEST(PacerTest, AWireThatPassesNothingForAWhileLosesNoHost)
{
    const struct {
        const char* name;
        double bottleneckRate;
        int64_t jitterNs;
        uint32_t outageFrom;
        uint32_t outageTo;
    } cases[] = {
        { "free, reordered by 30 ms, nothing passes for the last quarter", 0, 15 * kMs, 12'288,
            16'384 },
        { "free, reordered by 30 ms, nothing passes for a quarter mid-run", 0, 15 * kMs, 6'144,
            10'240 },
        { "free, reordered by 10 ms, nothing passes for the last quarter", 0, 5 * kMs, 12'288,
            16'384 },
        { "free, in order, nothing passes for the last quarter", 0, 0, 12'288, 16'384 },
        { "40,000/s, reordered by 30 ms, nothing passes for the last quarter", 40'000, 15 * kMs,
            12'288, 16'384 },
        { "40,000/s, reordered by 30 ms, nothing passes for a quarter mid-run", 40'000, 15 * kMs,
            6'144, 10'240 },
        { "40,000/s, in order, nothing passes for the last quarter", 40'000, 0, 12'288, 16'384 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Path path { c.name, c.bottleneckRate, 2'000, 100 * kMs, 1, 16'384 };
        path.jitterNs = c.jitterNs;
        path.askLostAgain = true;
        path.outageFrom = c.outageFrom;
        path.outageTo = c.outageTo;
        echo::Pacer pacer;
        const Outcome run = Simulate(path, pacer);
        EXPECT_GT(run.dropped, 0u);
        EXPECT_EQ(run.unanswered, 0u) << run.dropped << " dropped";
    }
}

// A wire that falls behind passes part of what it is given, then nothing (a software wire that
// reorders, overrun): the groups sent after the loss cut answer no more than the
// one cut for, and are judged only once their requests are too old to be answered. That says
// nothing of the range (no answer to a later request came): it holds no fewer hosts there, and
// what those groups lost stays suspect, to be asked again. Requests leave at a steady rate
// whatever the pacer says; the re-asks of the rows lost before are answered after the sending.
TEST(PacerTest, GroupsThatTheWireAnsweredNothingAfterAreNoSparserRange)
{
    const struct {
        const char* name;
        int64_t jitterNs; // each answer's own delay, so that they come back reordered
        uint32_t halfFrom; // from this request on every other one is lost
        uint32_t noneFrom; // and from this one on every one
    } cases[] = {
        { "in order, half lost from a quarter of the range, none passes from 3/4", 0, 4'096,
            12'288 },
        { "reordered by 30 ms, half lost from a quarter of the range, none passes from 3/4",
            15 * kMs, 4'096, 12'288 },
        { "reordered by 30 ms, half lost from half of the range, none passes from 7/8", 15 * kMs,
            8'192, 14'336 },
    };
    constexpr uint32_t kRequests = 16'384;
    constexpr int64_t kGapNs = 25'000; // 40,000 requests/s
    constexpr int64_t kRttNs = 100 * kMs;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        echo::Pacer pacer;
        std::minstd_rand random(11);
        std::uniform_int_distribution<int64_t> jitter(-c.jitterNs, c.jitterNs);
        struct Answer {
            int64_t arrivalNs;
            int64_t sentNs;
            uint64_t order;
        };
        const auto later
            = [](const Answer& x, const Answer& y) { return x.arrivalNs > y.arrivalNs; };
        std::priority_queue<Answer, std::vector<Answer>, decltype(later)> answers(later);
        uint32_t sent = 0;
        for (int64_t now = 0; now < 3'000 * kMs; now += kGapNs) {
            while (!answers.empty() && answers.top().arrivalNs <= now) {
                const Answer a = answers.top();
                answers.pop();
                pacer.OnAnswer(a.arrivalNs, a.sentNs, a.order, a.arrivalNs - a.sentNs, false);
            }
            if (sent < kRequests) {
                const bool lost = sent >= c.noneFrom || (sent >= c.halfFrom && sent % 2 == 0);
                if (!lost)
                    answers.push({ now + kRttNs + jitter(random), now, pacer.SentOrder() });
                pacer.OnSent(now, 1);
                ++sent;
            } else if (now >= 1'000 * kMs && now % kMs == 0) {
                pacer.OnAnsweredAgain(now); // a row lost before, asked again
            }
        }
        uint32_t notSuspect = 0;
        for (uint32_t i = c.noneFrom; i < kRequests; ++i)
            notSuspect += pacer.Suspect(i * kGapNs) ? 0 : 1;
        EXPECT_TRUE(pacer.CongestionSeen());
        EXPECT_EQ(notSuspect, 0u) << "of " << kRequests - c.noneFrom << " lost at the end";
    }
}

// A decrease splits the loss rule's group (a group is of requests sent on one side of one): the
// part sent before it is too few requests to judge the rate by. On a busy machine such splits
// come every few groups (the machine's noise read as delay, a lost probe), and a request that
// part lost, not covered by what the decrease made suspect, ended unanswered. Where most hosts
// answer it is suspect (the engine asks it again); a part that lost nothing makes nothing so.
TEST(PacerTest, APartOfAGroupCutShortByADecreaseIsJudgedForItsLosses)
{
    const struct {
        const char* name;
        bool partLost;
    } rows[] = {
        { "the part before the decrease lost a request", true },
        { "the part before the decrease lost nothing", false },
    };
    constexpr int64_t kRtt = 300'000;
    constexpr int64_t kEvery = 400'000; // 2,500 requests/s, each answered before the next leaves
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        echo::Pacer pacer;
        int64_t now = 0;
        int64_t lostSentNs = -1;
        int64_t partSentNs = -1;
        // `count` requests, all answered but the middle one where `loseOne`.
        const auto send = [&](uint32_t count, bool loseOne) {
            for (uint32_t i = 0; i < count; ++i) {
                const uint64_t order = pacer.SentOrder();
                pacer.OnSent(now, 1);
                if (loseOne && i == count / 2)
                    lostSentNs = now;
                else
                    pacer.OnAnswer(now + kRtt, now, order, kRtt);
                now += kEvery;
            }
        };
        send(256, false); // a range that answers whole: groups judged free
        partSentNs = now;
        send(32, row.partLost); // one bucket, half a group
        // Two probes answered after it, then one lost: the rate is cut, and what was sent since
        // the first of the two is suspect, not the part before.
        for (int p = 0; p < 2; ++p) {
            pacer.OnProbeSent(now);
            pacer.OnProbeAnswered(now);
            now += kEvery;
        }
        pacer.OnProbeSent(now);
        pacer.OnProbeLost(now + 10 * kMs, now);
        ASSERT_TRUE(pacer.LossLimited());
        now += 10 * kMs;
        send(192, false); // groups after the decrease, judged free
        // Long after: everything sent is judged.
        pacer.OnSent(now + 2'000 * kMs, 1);
        pacer.OnAnswer(now + 2'000 * kMs + kRtt, now + 2'000 * kMs, pacer.SentOrder() - 1, kRtt);
        ASSERT_GT(pacer.LossJudgedToNs(), partSentNs + 32 * kEvery) << "the groups after it judged";
        if (row.partLost) {
            EXPECT_TRUE(pacer.Suspect(lostSentNs)) << "its loss would end unanswered";
        } else {
            for (int64_t sent = partSentNs; sent < partSentNs + 32 * kEvery; sent += kEvery)
                EXPECT_FALSE(pacer.Suspect(sent)) << "sent " << sent;
        }
    }
}
