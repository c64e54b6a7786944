#include "ProbeRun.h"
#include "AddressRange.h"
#include "EchoEngine.h"
#include "EchoService.h"
#include "EchoTestSupport.h"
#include "Resolver.h"
#include "ResultText.h"
#include "TestHosts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include <netinet/in.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using echotest::Collector;

// The run id of the markers below.
constexpr uint64_t kMarkerRun = 999;

// Shows that nothing more arrives without waiting for time: starts a run of one host on the
// collector's queue, after whatever the test did, and gathers until its result is in. A silent
// host with the same timeout as the requests before it ends after every one of their deadlines
// (the engine ends requests of one timeout in the order they were sent); an answering host's
// reply comes after whatever the engine held for the runs before. Returns everything gathered.
std::vector<echo::ProbeResult> UntilMarker(
    Collector& collector, uint32_t hostValue, uint32_t timeoutMs)
{
    testhosts::RequireSafeTarget(hostValue);
    auto marker
        = echo::ProbeRun::StartRange(kMarkerRun, hostValue, 1, timeoutMs, collector.Queue());
    EXPECT_NE(marker, nullptr);
    std::vector<echo::ProbeResult> all;
    const auto end = Clock::now() + 20s;
    const auto markerIn = [&all] {
        return std::any_of(all.begin(), all.end(),
            [](const echo::ProbeResult& result) { return result.run == kMarkerRun; });
    };
    while (!markerIn() && Clock::now() < end) {
        all = collector.WaitFor(all.size() + 1,
            std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
    }
    EXPECT_TRUE(markerIn()) << "the marker's result came";
    return all;
}

// The results of one run among those gathered.
size_t ResultsOf(const std::vector<echo::ProbeResult>& results, uint64_t run)
{
    return static_cast<size_t>(std::count_if(results.begin(), results.end(),
        [run](const echo::ProbeResult& result) { return result.run == run; }));
}

class ProbeRunFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!testhosts::Available())
            GTEST_SKIP() << testhosts::SkipReason();
        ASSERT_TRUE(echo::LoadEchoService()) << echo::EchoServiceError();
    }
};

TEST(ResultQueueTest, WakesOnceWhenItTurnsNonEmptyAndDrainsInOrder)
{
    int wakes = 0;
    echo::ResultQueue queue([&wakes] { ++wakes; });
    std::vector<echo::ProbeResult> out { { 9, 9, 9 } };
    EXPECT_EQ(queue.Drain(out), 0u);
    EXPECT_TRUE(out.empty()) << "Drain clears what it is given";
    queue.Push({ 1, 0, 5 });
    const echo::ProbeResult more[] = { { 1, 1, -1 }, { 1, 2, 0 } };
    queue.Push(more, 2);
    EXPECT_EQ(wakes, 1) << "no wake while results wait";
    ASSERT_EQ(queue.Drain(out), 3u);
    EXPECT_EQ(out[0].row, 0);
    EXPECT_EQ(out[1].row, 1);
    EXPECT_EQ(out[2].value, 0);
    queue.Push(nullptr, 0);
    EXPECT_EQ(wakes, 1) << "nothing pushed, nothing woken";
    queue.Push({ 1, 3, 1 });
    EXPECT_EQ(wakes, 2);
}

TEST(ProbeRunStartTest, RangesThatAreNotRunsAreRefused)
{
    auto queue = std::make_shared<echo::ResultQueue>([] {});
    // None of these sends anything: they are refused before the engine sees them.
    EXPECT_EQ(echo::ProbeRun::StartRange(1, 0xFFFFFFFF, 2, 100, queue), nullptr)
        << "past 255.255.255.255";
    EXPECT_EQ(echo::ProbeRun::StartRange(
                  1, testhosts::kLoopbackFirst, echo::kMaxRangeAddresses + 1, 100, queue),
        nullptr);
    EXPECT_EQ(echo::ProbeRun::StartRange(1, testhosts::kAnswerValue, 1, 100, nullptr), nullptr);
}

TEST_F(ProbeRunFixture, EmptyRangeDeliversNothing)
{
    Collector collector;
    auto run = echo::ProbeRun::StartRange(3, testhosts::kAnswerValue, 0, 100, collector.Queue());
    ASSERT_NE(run, nullptr);
    EXPECT_EQ(run->Id(), 3u);
    const auto results = UntilMarker(collector, testhosts::kAnswerValue, 100);
    EXPECT_EQ(ResultsOf(results, 3), 0u);
    EXPECT_EQ(results.size(), 1u) << "the marker's result alone";
    EXPECT_EQ(run->Delivered(), 0u);
}

TEST_F(ProbeRunFixture, AnsweringSlash16AllComeBack)
{
    // Loopback answers faster than anything reads: every local receive-buffer drop would show
    // as a false "-".
    constexpr uint64_t kCount = 65536;
    testhosts::RequireSafeRange(testhosts::kAnswerRangeFirst, testhosts::kAnswerRangeLast);
    Collector collector;
    auto run = echo::ProbeRun::StartRange(
        11, testhosts::kAnswerRangeFirst, kCount, 5000, collector.Queue());
    ASSERT_NE(run, nullptr);
    const auto results = collector.WaitFor(kCount, 120s);
    ASSERT_EQ(results.size(), kCount);
    const auto values = echotest::ValuesByRow(results, kCount);
    size_t failed = 0;
    for (int32_t value : values)
        failed += value < 0 ? 1 : 0;
    EXPECT_EQ(failed, 0u);
    for (const auto& result : results)
        ASSERT_EQ(result.run, 11u);
    EXPECT_EQ(run->Delivered(), kCount);
}

TEST_F(ProbeRunFixture, UnprivilegedPingSocketWithDefaultBuffers)
{
    EXPECT_EQ(echotest::RunChildUnprivileged("sweep-default-buffers"), 0);
}

TEST_F(ProbeRunFixture, AnsweringSlash16OnARawSocket)
{
    EXPECT_EQ(echotest::RunChild("sweep-raw"), 0);
}

TEST_F(ProbeRunFixture, RangeRowsFollowTheirAddresses)
{
    // 127.0.255.254 .. 127.1.0.1: two answering, then two rejected.
    const uint32_t first = testhosts::kAnswerRangeLast - 1;
    testhosts::RequireSafeRange(first, first + 3);
    Collector collector;
    auto run = echo::ProbeRun::StartRange(5, first, 4, 3000, collector.Queue());
    const auto values = echotest::ValuesByRow(collector.WaitFor(4, 20s), 4);
    EXPECT_GE(values[0], 0);
    EXPECT_GE(values[1], 0);
    EXPECT_EQ(values[2], echo::kNoAnswer);
    EXPECT_EQ(values[3], echo::kNoAnswer);
}

TEST_F(ProbeRunFixture, HostRowsGetTheirOwnOutcome)
{
    std::vector<echo::ProbeRun::HostTarget> targets {
        { 4, testhosts::kAnswer },
        { 0, testhosts::kNoSuchName },
        { 7, testhosts::kAnswerName },
        { 2, testhosts::kRejectedHost },
        { 9, testhosts::kMultiName },
        { 5, testhosts::kSilentHost },
        { 1, testhosts::kLinkAnswer },
        { 3, testhosts::kLinkRejected },
    };
    for (const auto& target : targets) {
        if (echo::ParseInetAddr(target.host) != INADDR_NONE)
            testhosts::RequireSafeTarget(target.host);
    }
    Collector collector;
    auto run = echo::ProbeRun::StartHosts(21, targets, 1500, collector.Queue());
    ASSERT_NE(run, nullptr);
    const auto results = collector.WaitFor(targets.size(), 20s);
    const auto values = echotest::ValuesByRow(results, 10);
    EXPECT_GE(values[4], 0);
    EXPECT_EQ(values[0], echo::kNoAnswer);
    EXPECT_GE(values[7], 0);
    EXPECT_EQ(values[2], echo::kNoAnswer);
    EXPECT_GE(values[9], 0) << "probed at its first address";
    EXPECT_EQ(values[5], echo::kNoAnswer);
    EXPECT_GE(values[1], 0);
    EXPECT_EQ(values[3], echo::kNoAnswer);
    EXPECT_EQ(values[6], echotest::kUnset) << "not a row of the run";
    EXPECT_EQ(values[8], echotest::kUnset);
    EXPECT_EQ(run->Delivered(), targets.size());
}

TEST_F(ProbeRunFixture, CancelledRunDeliversNothingMore)
{
    // A silent range: every result would come at the timeout, well after the cancel.
    const uint32_t first = testhosts::kSilentRangeFirst;
    testhosts::RequireSafeRange(first, first + 4095);
    Collector collector;
    auto run = echo::ProbeRun::StartRange(31, first, 4096, 300, collector.Queue());
    ASSERT_NE(run, nullptr);
    std::this_thread::sleep_for(50ms);
    run->Cancel();
    const uint64_t atCancel = run->Delivered();
    // A silent host with the same timeout, sent after every request of the run: its time-out
    // comes after all of theirs would have.
    const auto results = UntilMarker(collector, testhosts::kSilentRangeFirst + 4096, 300);
    EXPECT_EQ(ResultsOf(results, 31), 0u);
    EXPECT_EQ(results.size(), 1u) << "the marker's result alone";
    EXPECT_EQ(run->Delivered(), atCancel);
    EXPECT_EQ(atCancel, 0u);
}

TEST_F(ProbeRunFixture, CancelWhileResultsPourInStopsThemAtOnce)
{
    testhosts::RequireSafeRange(testhosts::kAnswerRangeFirst, testhosts::kAnswerRangeLast);
    Collector collector;
    auto run = echo::ProbeRun::StartRange(
        32, testhosts::kAnswerRangeFirst, 65536, 5000, collector.Queue());
    ASSERT_NE(run, nullptr);
    while (run->Delivered() == 0)
        std::this_thread::yield();
    run->Cancel();
    const uint64_t atCancel = run->Delivered();
    // Everything pushed before Cancel returned is in the queue; nothing may follow it, up to an
    // answer the engine handles after everything it held for the run.
    const auto results = UntilMarker(collector, testhosts::kAnswerValue, 5000);
    EXPECT_EQ(ResultsOf(results, 32), atCancel);
    EXPECT_EQ(run->Delivered(), atCancel);
    EXPECT_LT(atCancel, 65536u) << "the cancel came too late to show anything";
}

TEST_F(ProbeRunFixture, DroppingTheLastReferenceCancels)
{
    testhosts::RequireSafeRange(testhosts::kSilentRangeFirst, testhosts::kSilentRangeFirst + 99);
    Collector collector;
    {
        auto run = echo::ProbeRun::StartRange(
            33, testhosts::kSilentRangeFirst, 100, 200, collector.Queue());
        ASSERT_NE(run, nullptr);
    }
    const auto results = UntilMarker(collector, testhosts::kSilentRangeFirst + 100, 200);
    EXPECT_EQ(ResultsOf(results, 33), 0u);
    EXPECT_EQ(results.size(), 1u) << "the marker's result alone";
}

// A run's source stays with its engine until its last request ends, here a silent host's long
// timeout, or the run is cancelled; a host run's waiter holds its sources too, which does not
// count as held elsewhere.
TEST_F(ProbeRunFixture, HeldElsewhereUntilTheEngineLetsGoOfTheRun)
{
    testhosts::RequireSafeTarget(testhosts::kSilentHostValue);
    struct Case {
        const char* name;
        std::function<std::shared_ptr<echo::ProbeRun>(const std::shared_ptr<echo::ResultQueue>&)>
            start;
    };
    const Case cases[] = {
        { "range",
            [](const auto& queue) {
                return echo::ProbeRun::StartRange(34, testhosts::kSilentHostValue, 1, 10000, queue);
            } },
        { "hosts",
            [](const auto& queue) {
                return echo::ProbeRun::StartHosts(
                    35, { { 0, testhosts::kSilentHost, echo::AddressFamily::V4 } }, 10000, queue);
            } },
    };
    for (const Case& c : cases) {
        Collector collector;
        auto run = c.start(collector.Queue());
        ASSERT_NE(run, nullptr) << c.name;
        EXPECT_TRUE(run->HeldElsewhere())
            << c.name << ": the engine holds it while a request is out";
        run->Cancel();
        const auto end = Clock::now() + 10s;
        while (run->HeldElsewhere() && Clock::now() < end)
            std::this_thread::sleep_for(1ms);
        EXPECT_FALSE(run->HeldElsewhere()) << c.name << ": the engine let go of it once cancelled";
    }
}

TEST_F(ProbeRunFixture, ShortTimeoutsDoNotWaitBehindLongOnes)
{
    // Requests with different timeouts: a short one sent after a long one still ends first.
    testhosts::RequireSafeRange(testhosts::kSilentRangeFirst, testhosts::kSilentRangeFirst + 199);
    Collector collector;
    const auto start = Clock::now();
    auto slow = echo::ProbeRun::StartRange(
        41, testhosts::kSilentRangeFirst, 100, 3000, collector.Queue());
    std::this_thread::sleep_for(20ms);
    auto fast = echo::ProbeRun::StartRange(
        42, testhosts::kSilentRangeFirst + 100, 100, 300, collector.Queue());
    const auto early = collector.WaitFor(100, 2500ms);
    const auto elapsed = Clock::now() - start;
    ASSERT_EQ(early.size(), 100u);
    for (const auto& result : early) {
        EXPECT_EQ(result.run, 42u);
        EXPECT_EQ(result.value, echo::kNoAnswer);
    }
    EXPECT_LT(elapsed, 2500ms);
    const auto all = collector.WaitFor(200, 10s);
    ASSERT_EQ(all.size(), 200u);
    EXPECT_GE(Clock::now() - start, 3000ms) << "the long timeout was kept";
}

TEST_F(ProbeRunFixture, SilentRowsEndAtTheTimeoutNotBefore)
{
    constexpr uint32_t kTimeoutMs = 500;
    testhosts::RequireSafeRange(testhosts::kSilentRangeFirst, testhosts::kSilentRangeFirst + 999);
    Collector collector;
    const auto start = Clock::now();
    auto run = echo::ProbeRun::StartRange(
        51, testhosts::kSilentRangeFirst, 1000, kTimeoutMs, collector.Queue());
    const auto first = collector.WaitFor(1, 5s);
    const auto firstAt = Clock::now() - start;
    ASSERT_FALSE(first.empty());
    EXPECT_GE(firstAt, std::chrono::milliseconds(kTimeoutMs));
    const auto values = echotest::ValuesByRow(collector.WaitFor(1000, 10s), 1000);
    for (int32_t value : values)
        ASSERT_EQ(value, echo::kNoAnswer);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(kTimeoutMs + 3000))
        << "ends soon after the timeout";
}

TEST_F(ProbeRunFixture, MoreThanOneBlockOfTagsOutAtOnce)
{
    // 70,000 requests out together: more than one ping socket's 16-bit sequence space.
    constexpr uint64_t kCount = 70000;
    testhosts::RequireSafeRange(
        testhosts::kSilentRangeFirst, testhosts::kSilentRangeFirst + kCount - 1);
    Collector collector;
    auto run = echo::ProbeRun::StartRange(
        61, testhosts::kSilentRangeFirst, kCount, 1500, collector.Queue());
    const auto values = echotest::ValuesByRow(collector.WaitFor(kCount, 60s), kCount);
    size_t unset = 0;
    for (int32_t value : values)
        unset += value == echotest::kUnset ? 1 : 0;
    EXPECT_EQ(unset, 0u);
    if (echo::SharedEngine()->Kind() == echo::SocketKind::Ping) {
        EXPECT_GE(echo::SharedEngine()->Stats().sockets, 2u);
    }
}

TEST_F(ProbeRunFixture, RunsKeepTheirIdentity)
{
    testhosts::RequireSafeRange(testhosts::kAnswerValue, testhosts::kAnswerValue + 9);
    Collector collector;
    auto a = echo::ProbeRun::StartRange(71, testhosts::kAnswerValue, 10, 2000, collector.Queue());
    auto b = echo::ProbeRun::StartRange(72, testhosts::kAnswerValue, 10, 2000, collector.Queue());
    const auto results = collector.WaitFor(20, 20s);
    ASSERT_EQ(results.size(), 20u);
    std::vector<echo::ProbeResult> ofA, ofB;
    for (const auto& result : results)
        (result.run == 71 ? ofA : ofB).push_back(result);
    EXPECT_EQ(ofA.size(), 10u);
    EXPECT_EQ(ofB.size(), 10u);
    echotest::ValuesByRow(ofA, 10);
    echotest::ValuesByRow(ofB, 10);
}

} // namespace

// A name server that never answers, inside namespaces of the test's own: a thousand slow names
// must not hold up a good one behind them, nor each other. Each distinct name is asked for once.
TEST(ProbeRunNames, SlowNamesHoldUpNoOtherRow)
{
    if (getuid() != 0)
        GTEST_SKIP() << "needs root: network and mount namespaces of its own";
    EXPECT_EQ(echotest::RunChildWithSilentResolver("slow-names",
                  "127.0.0.1 localhost\n127.0.0.1 good.test\n",
                  "nameserver 127.0.0.53\noptions timeout:1 attempts:1\n"),
        0);
}
