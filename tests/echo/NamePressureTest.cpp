// Names under pressure, in namespaces of the test's own (a name server on loopback whose port 53
// is dropped, and a hosts file of the test's): look-ups that run out of descriptors, and good
// names listed behind thousands of names that the name server never answers.
//
// Every case runs in a child process of its own, since it lowers or raises the descriptor limit
// and fills the resolver pool with look-ups that are stuck for the resolver's whole time-out.

#include "EchoService.h"
#include "EchoTestSupport.h"
#include "ProbeRun.h"
#include "ResultText.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kGoodNames = 51;
constexpr int kDeadNames = 200;

std::string GoodName(int i)
{
    return "good" + std::to_string(i) + ".test";
}

std::string GoodAddress(int i)
{
    return "127.0.1." + std::to_string(1 + i);
}

std::string DeadName(int i)
{
    return "dead" + std::to_string(i) + ".slow.test";
}

std::string HostsFile()
{
    std::string text = "127.0.0.1 localhost\n";
    for (int i = 0; i < kGoodNames; ++i)
        text += GoodAddress(i) + " " + GoodName(i) + "\n";
    return text;
}

// A silent name server: every DNS look-up takes the whole time-out.
std::string ResolvConf(int timeoutSeconds)
{
    return "nameserver 127.0.0.53\noptions timeout:" + std::to_string(timeoutSeconds)
        + " attempts:1\n";
}

int g_failures = 0;

void Check(bool ok, const std::string& what)
{
    if (!ok) {
        ++g_failures;
        std::fprintf(stderr, "child check failed: %s\n", what.c_str());
    }
}

bool SetDescriptorLimit(rlim_t limit)
{
    const rlimit wanted { limit, limit };
    return setrlimit(RLIMIT_NOFILE, &wanted) == 0;
}

long long Ms(Clock::duration d)
{
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

struct RowEnd {
    echo::ProbeResult result;
    Clock::duration after;
};

// Runs the targets and waits for every row (at most `limit`), noting when each row ended.
std::vector<RowEnd> RunNames(const std::vector<echo::ProbeRun::HostTarget>& targets,
    std::chrono::seconds limit, const std::function<void(Clock::duration)>& tick = {})
{
    echotest::Collector collector;
    std::vector<RowEnd> ends;
    const auto start = Clock::now();
    auto run = echo::ProbeRun::StartHosts(1, targets, 1000, collector.Queue());
    size_t seen = 0;
    while (seen < targets.size() && Clock::now() - start < limit) {
        const auto results = collector.WaitFor(targets.size(), std::chrono::milliseconds(2));
        const auto now = Clock::now() - start;
        for (; seen < results.size(); ++seen)
            ends.push_back({ results[seen], now });
        if (tick)
            tick(now);
    }
    return ends;
}

// ---- few descriptors ----

// One run before any descriptor is taken: the engine and the resolver pool are running, and
// UndefinedBehaviorSanitizer has checked the run's types. It checks a member call on an object of
// a class with virtual functions through a pipe the first time it sees that class (the pipe
// tells whether the vtable is readable); with no descriptor left for the pipe it reports a sound
// object as "not an object of type" its class. Destroying a run's sources and its waiter makes
// such calls (each destructor calls its base's), and whichever thread lets go of them last does
// it: the engine's I/O thread or a resolver thread may, after the descriptors are taken. So the
// run is dropped here only once nothing else holds it, and every part of it is destroyed on this
// thread before this returns.
void FirstRun()
{
    echotest::Collector collector;
    auto run = echo::ProbeRun::StartHosts(1, { { 0, GoodName(0) } }, 1000, collector.Queue());
    Check(collector.WaitFor(1, std::chrono::seconds(10)).size() == 1, "a first run");
    const auto start = Clock::now();
    while (run->HeldElsewhere() && Clock::now() - start < std::chrono::seconds(10))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Check(!run->HeldElsewhere(), "the engines and the resolver pool let go of the first run");
    run.reset();
}

enum class Pressure {
    Limit64, // `ulimit -n 64`: the dead names' sockets take what the good names need
    TakenThenGiven, // every descriptor taken while the run starts, given back after 500 ms
    TakenForGood, // every descriptor taken until every row has ended
};

struct FewCase {
    const char* name;
    Pressure pressure;
    int dead;
    // What the rows must end as: answered and not resolved, or a local failure for every row.
    bool lookUpsFail;
};

const FewCase kFewCases[] = {
    { "Limit64Dead200Good51", Pressure::Limit64, kDeadNames, false },
    { "TakenThenGiven", Pressure::TakenThenGiven, 2, false },
    { "TakenForGood", Pressure::TakenForGood, 2, true },
};

int FewDescriptorsMode(const FewCase& c)
{
    if (!SetDescriptorLimit(64))
        return 3;
    Check(echo::LoadEchoService().ok(), "LoadEchoService: " + echo::EchoServiceError());
    if (g_failures != 0)
        return 1;
    std::vector<echo::ProbeRun::HostTarget> targets;
    for (int i = 0; i < c.dead; ++i)
        targets.push_back({ static_cast<int32_t>(targets.size()), DeadName(i) });
    for (int i = 0; i < kGoodNames; ++i)
        targets.push_back({ static_cast<int32_t>(targets.size()), GoodName(i) });

    FirstRun();
    std::vector<RowEnd> ends;
    {
        std::unique_ptr<echotest::DescriptorHog> hog;
        if (c.pressure != Pressure::Limit64) {
            hog = std::make_unique<echotest::DescriptorHog>();
            Check(hog->TookAll(), "the test took every free descriptor");
        }
        ends = RunNames(targets, std::chrono::seconds(90), [&](Clock::duration now) {
            if (hog && c.pressure == Pressure::TakenThenGiven
                && now >= std::chrono::milliseconds(500))
                hog->Release();
        });
    }
    std::map<int32_t, RowEnd> byRow;
    for (const RowEnd& end : ends) {
        Check(byRow.count(end.result.row) == 0, "row " + std::to_string(end.result.row) + " once");
        byRow[end.result.row] = end;
    }
    int answered = 0;
    int notResolved = 0;
    int lookUpFailed = 0;
    Clock::duration lastGood {};
    for (const auto& [row, end] : byRow) {
        answered += end.result.value >= 0 ? 1 : 0;
        notResolved += end.result.status == echo::kStatusNotResolved ? 1 : 0;
        lookUpFailed += end.result.status == echo::kStatusLookUpFailed ? 1 : 0;
        if (row >= c.dead)
            lastGood = std::max(lastGood, end.after);
    }
    std::fprintf(stderr,
        "%s: %zu of %zu rows ended; %d good names of %d answered, %d not resolved, %d look-ups "
        "failed; last good row after %lld ms\n",
        c.name, byRow.size(), targets.size(), answered, kGoodNames, notResolved, lookUpFailed,
        Ms(lastGood));
    Check(byRow.size() == targets.size(), "every row ended");
    // A dead name reported as not resolved was asked for (a name server's socket that could not
    // be opened makes the resolver say "not found" without asking); nothing is asked without
    // descriptors.
    const long packets = echotest::DroppedDnsPackets();
    std::fprintf(stderr, "%s: %ld DNS packets for %d dead names\n", c.name, packets, c.dead);
    if (c.lookUpsFail)
        Check(packets == 0, "no name server was asked");
    else
        Check(packets >= c.dead, "every dead name was asked for");
    for (const echo::ProbeRun::HostTarget& target : targets) {
        const auto it = byRow.find(target.row);
        if (it == byRow.end())
            continue;
        const echo::ProbeResult& result = it->second.result;
        const bool good = target.row >= c.dead;
        const std::string what = "row " + std::to_string(target.row) + " (" + target.host + ") ";
        if (c.lookUpsFail) {
            // Nothing was looked up: a local failure, not an answer about the name.
            Check(result.value == echo::kNoAnswer && result.status == echo::kStatusLookUpFailed,
                what + "ended as a failed look-up, status " + std::to_string(result.status));
            const echo::Outcome outcome = echo::OutcomeOf(result.value, result.status);
            Check(std::string(echo::OutcomeName(outcome)) == "lookup-failed",
                what + "outcome " + echo::OutcomeName(outcome));
            Check(echo::FailureReasonText(result.value, result.status, result.from, 1000)
                    == "Name not looked up: Too many open files",
                what + "reason");
        } else if (good) {
            const int i = target.row - c.dead;
            Check(result.value >= 0 && result.address == inet_addr(GoodAddress(i).c_str()),
                what + "answered from its hosts-file address, status "
                    + std::to_string(result.status));
        } else {
            Check(result.value == echo::kNoAnswer && result.status == echo::kStatusNotResolved,
                what + "not resolved, status " + std::to_string(result.status));
        }
    }
    return g_failures == 0 ? 0 : 1;
}

// ---- good names behind dead ones ----

struct BehindCase {
    const char* name;
    int dead;
};

const BehindCase kBehindCases[] = {
    { "Dead1100", 1100 },
    { "Dead3000", 3000 },
};

// N dead names, then a good one. The good one resolves from the hosts file at once, so it is
// probed before any dead name's look-up can have ended, unless it waited for a thread that a dead
// name held.
int GoodBehindDeadMode(const BehindCase& c)
{
    // Room for a look-up per name at once, whatever limit the test runs under.
    if (!SetDescriptorLimit(static_cast<rlim_t>(c.dead) * 4 + 1024))
        return 3;
    Check(echo::LoadEchoService().ok(), "LoadEchoService: " + echo::EchoServiceError());
    if (g_failures != 0)
        return 1;
    std::vector<echo::ProbeRun::HostTarget> targets;
    for (int i = 0; i < c.dead; ++i)
        targets.push_back({ i, DeadName(i) });
    const int32_t goodRow = c.dead;
    targets.push_back({ goodRow, GoodName(0) });
    const std::vector<RowEnd> ends = RunNames(targets, std::chrono::seconds(120));

    Clock::duration goodAfter = Clock::duration::max();
    Clock::duration firstDead = Clock::duration::max();
    Clock::duration lastDead {};
    size_t deadRows = 0;
    bool goodAnswered = false;
    for (const RowEnd& end : ends) {
        if (end.result.row == goodRow) {
            goodAfter = end.after;
            goodAnswered = end.result.value >= 0;
        } else {
            ++deadRows;
            firstDead = std::min(firstDead, end.after);
            lastDead = std::max(lastDead, end.after);
            Check(end.result.status == echo::kStatusNotResolved,
                "row " + std::to_string(end.result.row) + " not resolved, status "
                    + std::to_string(end.result.status));
        }
    }
    std::fprintf(stderr,
        "%s: good name probed after %lld ms; first dead row after %lld ms, last after %lld ms; "
        "%zu of %d dead rows ended\n",
        c.name, Ms(goodAfter), Ms(firstDead), Ms(lastDead), deadRows, c.dead);
    Check(goodAnswered, "the good name answered");
    Check(deadRows == static_cast<size_t>(c.dead), "every dead row ended");
    Check(goodAfter < firstDead, "the good name ended before any dead name's look-up did");
    return g_failures == 0 ? 0 : 1;
}

template <typename Case, size_t N>
const Case* FindCase(const Case (&cases)[N], const std::string& name)
{
    for (const Case& c : cases) {
        if (name == c.name)
            return &c;
    }
    return nullptr;
}

class FewDescriptorsTest : public ::testing::TestWithParam<FewCase> { };

TEST_P(FewDescriptorsTest, LookUpsThatRanOutAreRetriedOrReportedAsLocal)
{
    if (getuid() != 0)
        GTEST_SKIP() << "needs root: network and mount namespaces of its own";
    EXPECT_EQ(echotest::RunChildWithSilentResolver(
                  std::string("names-few:") + GetParam().name, HostsFile(), ResolvConf(1)),
        0);
}

INSTANTIATE_TEST_SUITE_P(Cases, FewDescriptorsTest, ::testing::ValuesIn(kFewCases),
    [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

class GoodBehindDeadTest : public ::testing::TestWithParam<BehindCase> { };

TEST_P(GoodBehindDeadTest, GoodNameWaitsForNoDeadOne)
{
    if (getuid() != 0)
        GTEST_SKIP() << "needs root: network and mount namespaces of its own";
    // The dead names' look-ups last 2 s; ThreadSanitizer starts threads about 2 ms apart, and
    // far slower on two busy cores (3,000 starts took over 10 s there), so under it they last the
    // resolver's longest time-out, 30 s.
    EXPECT_EQ(echotest::RunChildWithSilentResolver(std::string("names-behind:") + GetParam().name,
                  HostsFile(), ResolvConf(echotest::kThreadSanitizer ? 30 : 2)),
        0);
}

INSTANTIATE_TEST_SUITE_P(Cases, GoodBehindDeadTest, ::testing::ValuesIn(kBehindCases),
    [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

} // namespace

namespace echotest {

int NamePressureMode(const std::string& mode)
{
    const std::string few = "names-few:";
    const std::string behind = "names-behind:";
    if (mode.rfind(few, 0) == 0) {
        if (const FewCase* c = FindCase(kFewCases, mode.substr(few.size())))
            return FewDescriptorsMode(*c);
    } else if (mode.rfind(behind, 0) == 0) {
        if (const BehindCase* c = FindCase(kBehindCases, mode.substr(behind.size())))
            return GoodBehindDeadMode(*c);
    }
    std::fprintf(stderr, "unknown child mode %s\n", mode.c_str());
    return 2;
}

} // namespace echotest
