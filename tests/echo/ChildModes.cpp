// Bodies of the child modes. Each returns 0 when everything it checks held, and prints what did
// not hold otherwise; the parent test asserts on the exit status.

#include "EchoEngine.h"
#include "EchoProbe.h"
#include "EchoService.h"
#include "EchoTestSupport.h"
#include "EchoTesting.h"
#include "Privileges.h"
#include "Resolver.h"
#include "ResultText.h"
#include "TestHosts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace echotest {
namespace {

int g_failures = 0;

void Check(bool ok, const std::string& what)
{
    if (!ok) {
        ++g_failures;
        std::fprintf(stderr, "child check failed: %s\n", what.c_str());
    }
}

const char* KindName(echo::SocketKind kind)
{
    return kind == echo::SocketKind::Raw ? "raw" : kind == echo::SocketKind::Ping ? "ping" : "auto";
}

// One capability set of the calling thread ("CapEff:", "CapBnd:", ...), from /proc.
std::string CapabilityLine(const std::string& key)
{
    std::ifstream status("/proc/thread-self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(key, 0) == 0)
            return line.substr(line.find_first_not_of(" \t", key.size()));
    }
    return "?";
}

struct ProbeCase {
    const char* host;
    uint32_t timeoutMs;
    bool ok;
    uint32_t status;
};

void ProbeTable(const std::vector<ProbeCase>& cases)
{
    for (const ProbeCase& c : cases) {
        testhosts::RequireSafeTarget(c.host);
        echo::CEchoProbe probe;
        static_cast<void>(echo::LoadEchoService());
        probe.Open();
        const bool ok = probe.Ping(c.host, c.timeoutMs);
        Check(ok == c.ok && probe.m_lastStatus == c.status,
            std::string(c.host) + ": Ping " + (ok ? "true" : "false") + ", status "
                + std::to_string(probe.m_lastStatus) + ", expected status "
                + std::to_string(c.status));
    }
}

// Every listed socket kind must give the same results for the fixture's kinds of host.
int SocketKindMode(echo::SocketKind kind)
{
    echo::EngineOptions options;
    options.kind = kind;
    echo::test_hooks::SetEngineOptionsForTesting(options);
    Check(echo::LoadEchoService().ok(), "LoadEchoService: " + echo::EchoServiceError());
    Check(echo::SharedEngine() != nullptr && echo::SharedEngine()->Kind() == kind,
        std::string("engine runs a ") + KindName(kind) + " socket");
    ProbeTable({
        { testhosts::kAnswer, 2000, true, echo::IP_SUCCESS },
        { testhosts::kRejectedHost, 2000, false, echo::IP_DEST_HOST_UNREACHABLE },
        { testhosts::kLinkAnswer, 2000, true, echo::IP_SUCCESS },
        { testhosts::kLinkUnreachable, 2000, false, echo::IP_DEST_HOST_UNREACHABLE },
        { testhosts::kLinkRejected, 2000, false, echo::IP_DEST_NET_UNREACHABLE },
        { testhosts::kSilentHost, 200, false, 1 },
    });
    return g_failures == 0 ? 0 : 1;
}

// A program's start as root: the socket opens, every capability goes (the bounding set too, as
// root holds CAP_SETPCAP), no raw socket can be opened any more, and the engine started
// afterwards on the socket from before the drop still probes.
int StartDroppedMode(echo::SocketKind expected)
{
    Check(getuid() == 0, "runs as root");
    std::string error;
    Check(echo::OpenEchoSocketAndDropCapabilities(&error), "drop: " + error);
    for (const char* key : { "CapInh:", "CapPrm:", "CapEff:", "CapBnd:", "CapAmb:" })
        Check(CapabilityLine(key) == "0000000000000000",
            std::string(key) + " " + CapabilityLine(key) + " after the drop");
    const int raw = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    Check(raw < 0 && errno == EPERM, "a raw socket is refused after the drop");
    if (raw >= 0)
        close(raw);
    Check(echo::LoadEchoService().ok(), "LoadEchoService: " + echo::EchoServiceError());
    Check(echo::SharedEngine() != nullptr && echo::SharedEngine()->Kind() == expected,
        std::string("engine runs the socket opened before the drop, a ") + KindName(expected)
            + " one");
    ProbeTable({ { testhosts::kAnswer, 2000, true, echo::IP_SUCCESS } });
    return g_failures == 0 ? 0 : 1;
}

// Many threads make the first load of the process at the same moment.
int ConcurrentLoadMode()
{
    Check(echo::SharedEngine() == nullptr, "fresh process has no engine");
    constexpr int kThreads = 32;
    std::atomic<int> ready { 0 };
    std::atomic<bool> go { false };
    std::vector<int> results(kThreads, -1);
    std::vector<echo::EchoServiceRecord> records(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            ready.fetch_add(1);
            while (!go.load()) { }
            results[static_cast<size_t>(i)] = echo::LoadEchoService() ? 1 : 0;
            records[static_cast<size_t>(i)] = echo::EchoService();
        });
    }
    while (ready.load() < kThreads) { }
    go.store(true);
    for (std::thread& thread : threads)
        thread.join();
    for (int i = 0; i < kThreads; ++i) {
        Check(results[static_cast<size_t>(i)] == 1, "load " + std::to_string(i) + " succeeded");
        Check(records[static_cast<size_t>(i)].send == records[0].send
                && records[static_cast<size_t>(i)].create == records[0].create
                && records[static_cast<size_t>(i)].close == records[0].close
                && records[0].send != nullptr,
            "record of thread " + std::to_string(i) + " is the same complete record");
    }
    testhosts::RequireSafeTarget(testhosts::kAnswer);
    echo::CEchoProbe probe;
    probe.Open();
    Check(probe.Ping(testhosts::kAnswer, 2000), "a probe after the concurrent loads answers");
    return g_failures == 0 ? 0 : 1;
}

// No load ever succeeded: Open leaves the prober closed and Ping fails without a fault.
int OpenUnloadedMode()
{
    echo::CEchoProbe probe;
    Check(!probe.Open(), "Open fails with no echo service");
    Check(probe.m_hIcmp == echo::INVALID_HANDLE_VALUE, "prober stays closed");
    testhosts::RequireSafeTarget(testhosts::kAnswer);
    Check(!probe.Ping(testhosts::kAnswer, 100), "Ping fails");
    Check(probe.m_lastStatus == 1, "status stays 1");
    return g_failures == 0 ? 0 : 1;
}

// Neither socket kind may be opened: one clear reason, probes fail as "-", nothing faults.
int NotPermittedMode()
{
    Check(!echo::LoadEchoService().ok(), "LoadEchoService fails");
    Check(echo::EchoServiceError() == echo::kIcmpNotPermittedText,
        "reason is the not-permitted text, got: " + echo::EchoServiceError());
    const echo::EchoServiceRecord record = echo::EchoService();
    Check(record.create == nullptr && record.send == nullptr && record.close == nullptr,
        "record stays empty");
    testhosts::RequireSafeTarget(testhosts::kAnswer);
    echo::CEchoProbe probe;
    Check(!probe.Open(), "Open fails");
    Check(!probe.Ping(testhosts::kAnswer, 100), "Ping fails");

    Collector collector;
    testhosts::RequireSafeRange(testhosts::kAnswerValue, testhosts::kAnswerValue + 2);
    auto run = echo::ProbeRun::StartRange(7, testhosts::kAnswerValue, 3, 100, collector.Queue());
    Check(run != nullptr, "run starts");
    const auto results = collector.WaitFor(3, std::chrono::seconds(10));
    Check(results.size() == 3, "every row reported, got " + std::to_string(results.size()));
    for (const auto& result : results)
        Check(result.value == echo::kNoAnswer && result.run == 7, "row reports no answer");

    // Listed hosts report on their own rows, which need not be contiguous.
    Collector hostsCollector;
    auto hosts = echo::ProbeRun::StartHosts(8,
        { { 5, testhosts::kAnswer }, { 2, testhosts::kAnswerName }, { 9, testhosts::kAnswer2 } },
        100, hostsCollector.Queue());
    Check(hosts != nullptr, "hosts run starts");
    const auto hostResults = hostsCollector.WaitFor(3, std::chrono::seconds(10));
    Check(
        hostResults.size() == 3, "every host reported, got " + std::to_string(hostResults.size()));
    std::vector<int32_t> rows;
    for (const auto& result : hostResults) {
        Check(result.value == echo::kNoAnswer && result.run == 8, "host reports no answer");
        rows.push_back(result.row);
    }
    std::sort(rows.begin(), rows.end());
    Check(rows == std::vector<int32_t> { 2, 5, 9 }, "results land on the hosts' own rows");
    return g_failures == 0 ? 0 : 1;
}

// Whatever Auto picks must be the named kind, and it must answer on loopback.
int ExpectKindMode(echo::SocketKind expected)
{
    Check(echo::LoadEchoService().ok(), "LoadEchoService: " + echo::EchoServiceError());
    Check(echo::SharedEngine() != nullptr && echo::SharedEngine()->Kind() == expected,
        std::string("auto picked ")
            + (echo::SharedEngine() ? KindName(echo::SharedEngine()->Kind()) : "nothing")
            + ", expected " + KindName(expected));
    ProbeTable({ { testhosts::kAnswer, 2000, true, echo::IP_SUCCESS } });
    return g_failures == 0 ? 0 : 1;
}

// A /16 of answering loopback hosts. On a ping socket the receive buffer is held to a stock
// system's default and the child must run unprivileged; on a raw socket it runs as root.
int SweepMode(echo::SocketKind kind)
{
    echo::EngineOptions options;
    options.kind = kind;
    if (kind == echo::SocketKind::Ping)
        options.receiveBufferCap = 212992; // net.core.rmem_default / rmem_max of a stock system
    echo::test_hooks::SetEngineOptionsForTesting(options);
    Check(echo::LoadEchoService().ok(), "LoadEchoService: " + echo::EchoServiceError());
    if (g_failures != 0)
        return 1;
    Check(echo::SharedEngine()->Kind() == kind,
        std::string("engine runs a ") + KindName(kind) + " socket");
    if (kind == echo::SocketKind::Ping) {
        Check(getuid() != 0, "runs as an unprivileged user");
        const echo::EngineStats before = echo::SharedEngine()->Stats();
        Check(before.receiveBuffer <= 212992,
            "receive buffer held to the default: " + std::to_string(before.receiveBuffer));
    }
    constexpr uint64_t kCount = 65536;
    testhosts::RequireSafeRange(testhosts::kAnswerRangeFirst, testhosts::kAnswerRangeLast);
    Collector collector;
    auto run = echo::ProbeRun::StartRange(
        1, testhosts::kAnswerRangeFirst, kCount, 5000, collector.Queue());
    const auto results = collector.WaitFor(kCount, std::chrono::seconds(60));
    size_t answered = 0;
    for (const auto& result : results)
        answered += result.value >= 0 ? 1 : 0;
    const echo::EngineStats after = echo::SharedEngine()->Stats();
    std::fprintf(stderr, "answered %zu of %zu, drops %llu, resent %llu\n", answered, results.size(),
        static_cast<unsigned long long>(after.dropsSeen),
        static_cast<unsigned long long>(after.resent));
    Check(results.size() == kCount && answered == kCount, "every host answered");
    return g_failures == 0 ? 0 : 1;
}

// A thousand names the name server never answers, then a good name from the hosts file, each
// of them listed twice at the end. The good name must not wait behind the others, the whole run
// must take about one resolver time-out, and every distinct name is asked for once, also when a
// second run lists some of them while they are out.
int SlowNamesMode()
{
    using Clock = std::chrono::steady_clock;
    // The resolver's own time-out: what one name that gets no answer takes, and the queries of
    // one look-up as a run makes it (both families: A and AAAA).
    const long packetsBefore = DroppedDnsPackets();
    const auto aloneStart = Clock::now();
    Check(!echo::LookUpHost("alone.slow.test", echo::AddressFamily::Any).ok(),
        "an unanswered name does not resolve");
    const auto resolverTimeout = Clock::now() - aloneStart;
    const long packetsPerName = DroppedDnsPackets() - packetsBefore;
    Check(packetsBefore == 0 && packetsPerName >= 1,
        "the look-up asked the silent name server (" + std::to_string(packetsPerName)
            + " packets)");
    Check(resolverTimeout >= std::chrono::milliseconds(500),
        "the name server is silent, not refusing");
    Check(echo::LoadEchoService().ok(), "LoadEchoService: " + echo::EchoServiceError());
    if (g_failures != 0)
        return 1;

    constexpr int32_t kSlow = 1000;
    constexpr int32_t kTwice = 10; // slow names listed once more at the end
    std::vector<echo::ProbeRun::HostTarget> targets;
    for (int32_t i = 0; i < kSlow; ++i)
        targets.push_back({ i, "name" + std::to_string(i) + ".slow.test" });
    const int32_t goodRow = kSlow;
    targets.push_back({ goodRow, "good.test" });
    targets.push_back({ goodRow + 1, "good.test" });
    for (int32_t i = 0; i < kTwice; ++i)
        targets.push_back({ goodRow + 2 + i, targets[static_cast<size_t>(i)].host });
    const size_t rows = targets.size();

    Collector collector;
    const auto start = Clock::now();
    auto run = echo::ProbeRun::StartHosts(4, targets, 1000, collector.Queue());
    // A second run while the first one's names are still out: its names wait for the same
    // look-ups instead of asking again.
    constexpr int32_t kSecondRows = 10;
    std::vector<echo::ProbeRun::HostTarget> secondTargets;
    for (int32_t i = 0; i < kSecondRows; ++i)
        secondTargets.push_back({ i, targets[static_cast<size_t>(kSlow - 1 - i)].host });
    Collector secondCollector;
    auto second = echo::ProbeRun::StartHosts(5, secondTargets, 1000, secondCollector.Queue());
    Clock::duration goodAfter = Clock::duration::max();
    Clock::duration allAfter = Clock::duration::max();
    std::vector<echo::ProbeResult> results;
    while (Clock::now() - start < resolverTimeout + std::chrono::seconds(30)) {
        results = collector.WaitFor(rows, std::chrono::milliseconds(2));
        const auto now = Clock::now() - start;
        size_t good = 0;
        for (const auto& result : results)
            good += result.row == goodRow || result.row == goodRow + 1 ? 1 : 0;
        if (good == 2 && goodAfter == Clock::duration::max())
            goodAfter = now;
        if (results.size() >= rows) {
            allAfter = now;
            break;
        }
    }
    const auto ms = [](Clock::duration d) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    };
    const long packets = DroppedDnsPackets() - packetsBefore - packetsPerName;
    std::fprintf(stderr,
        "resolver time-out %lld ms; good name probed after %lld ms; all %zu rows after %lld ms; "
        "%ld DNS packets for %d distinct unanswered names (%ld per name)\n",
        static_cast<long long>(ms(resolverTimeout)), static_cast<long long>(ms(goodAfter)), rows,
        static_cast<long long>(ms(allAfter)), packets, kSlow, packetsPerName);
    // ThreadSanitizer starts threads one at a time, about 2 ms each and far more on a loaded
    // machine: a thousand of them take seconds there, so only the plain and AddressSanitizer
    // builds hold the good name to 1 s; under ThreadSanitizer the bound is one a loaded machine
    // keeps (4.97 s was seen with every core busy).
    Check(goodAfter <= (kThreadSanitizer ? resolverTimeout + std::chrono::seconds(8)
                                         : std::chrono::seconds(1)),
        "the good name was probed within 1 s");
    Check(allAfter <= resolverTimeout + std::chrono::seconds(5),
        "the run ended within the resolver's time-out + 5 s");
    Check(packets == kSlow * packetsPerName, "every distinct name was asked for once");
    const auto secondResults = secondCollector.WaitFor(kSecondRows, std::chrono::seconds(10));
    Check(secondResults.size() == kSecondRows
            && std::all_of(secondResults.begin(), secondResults.end(),
                [](const echo::ProbeResult& result) {
                    return result.run == 5 && result.status == echo::kStatusNotResolved;
                }),
        "the second run's rows got the shared look-ups' answers");

    const std::vector<int32_t> values = ValuesByRow(results, rows);
    std::map<int32_t, uint32_t> statusOf;
    for (const auto& result : results)
        statusOf[result.row] = result.status;
    for (size_t row = 0; row < rows; ++row) {
        const bool good
            = static_cast<int32_t>(row) == goodRow || static_cast<int32_t>(row) == goodRow + 1;
        if (good)
            Check(values[row] >= 0, "row " + std::to_string(row) + " (good.test) answered");
        else
            Check(values[row] == echo::kNoAnswer
                    && statusOf[static_cast<int32_t>(row)] == echo::kStatusNotResolved,
                "row " + std::to_string(row) + " reports its name as not resolved");
    }
    return g_failures == 0 ? 0 : 1;
}

// No ICMPv6 socket could be had: IPv4 rows are probed as ever, IPv6 rows end as not sent (with
// their address), and the reason is told once, only after an IPv6 row needed it.
int NoIcmp6Mode()
{
    const std::string reason = "No ICMPv6 socket could be opened: Address family not supported "
                               "by protocol.";
    echo::test_hooks::RefuseIcmp6ForTesting(reason);
    Check(echo::LoadEchoService().ok(), "LoadEchoService: " + echo::EchoServiceError());
    Check(echo::SharedEngine() != nullptr && echo::SharedEngine6() == nullptr
            && echo::Echo6Error().empty(),
        "the IPv4 engine runs; no IPv6 engine is tried before a run may need one");
    testhosts::RequireSafeTarget(testhosts::kAnswer);
    Collector first;
    auto v4Only = echo::ProbeRun::StartHosts(8,
        { { 0, testhosts::kAnswer }, { 1, testhosts::kAnswerName, echo::AddressFamily::V4 } }, 1000,
        first.Queue());
    Check(first.WaitFor(2, std::chrono::seconds(10)).size() == 2, "the IPv4 rows end");
    Check(echo::Echo6Error().empty(), "an IPv4-only run tries no IPv6 engine");
    Check(echo::LoadEngine6() == nullptr, "the IPv6 engine is refused");
    Check(echo::Echo6Error() == reason, "the reason is kept: " + echo::Echo6Error());
    Check(echo::TakeEcho6Notice().empty(), "nothing to say before an IPv6 row needed it");
    testhosts::RequireSafeTarget(std::string(testhosts::kAnswer6));
    Collector collector;
    auto run = echo::ProbeRun::StartHosts(9,
        { { 0, testhosts::kAnswer }, { 1, testhosts::kAnswer6 }, { 2, "[::1]" } }, 1000,
        collector.Queue());
    const auto results = collector.WaitFor(3, std::chrono::seconds(10));
    Check(results.size() == 3, "every row reported, got " + std::to_string(results.size()));
    for (const auto& result : results) {
        if (result.row == 0) {
            Check(!result.v6 && result.value != echo::kNoAnswer, "the IPv4 row answers");
        } else {
            Check(result.v6 && result.value == echo::kNoAnswer
                    && result.status == echo::kStatusNotSent,
                "an IPv6 row is not sent");
            Check(base::FormatAddress6(result.address6) == "::1", "with its address");
        }
    }
    Collector rangeCollector;
    auto range = echo::ProbeRun::StartRange6(
        10, *base::ParseAddress6("::1"), 1, 1000, rangeCollector.Queue());
    const auto rangeResults = rangeCollector.WaitFor(1, std::chrono::seconds(10));
    Check(rangeResults.size() == 1 && rangeResults[0].v6
            && rangeResults[0].status == echo::kStatusNotSent,
        "an IPv6 range row is not sent");
    Check(echo::TakeEcho6Notice() == reason, "the reason is told once");
    Check(echo::TakeEcho6Notice().empty(), "and only once");
    return g_failures == 0 ? 0 : 1;
}

// The IPv6 runs' cases (Icmp6RunTest) once more on raw sockets, in a process of their own.
int Icmp6RunsRawMode()
{
    echo::EngineOptions options;
    options.kind = echo::SocketKind::Raw;
    echo::test_hooks::SetEngineOptionsForTesting(options);
    std::string program = "child";
    std::string filter = "--gtest_filter=Icmp6RunTest.*";
    char* argv[] = { program.data(), filter.data(), nullptr };
    int argc = 2;
    ::testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    Check(
        echo::SharedEngine6() != nullptr && echo::SharedEngine6()->Kind() == echo::SocketKind::Raw,
        "the IPv6 engine runs on a raw socket");
    return status != 0 || g_failures != 0 ? 1 : 0;
}

} // namespace

int ChildMain(const std::string& mode)
{
    static const std::map<std::string, std::function<int()>> modes {
        { "kind-ping", [] { return SocketKindMode(echo::SocketKind::Ping); } },
        { "kind-raw", [] { return SocketKindMode(echo::SocketKind::Raw); } },
        { "concurrent-load", ConcurrentLoadMode },
        { "open-unloaded", OpenUnloadedMode },
        { "not-permitted", NotPermittedMode },
        { "expect-raw", [] { return ExpectKindMode(echo::SocketKind::Raw); } },
        { "expect-ping", [] { return ExpectKindMode(echo::SocketKind::Ping); } },
        { "start-dropped-raw", [] { return StartDroppedMode(echo::SocketKind::Raw); } },
        { "start-dropped-ping", [] { return StartDroppedMode(echo::SocketKind::Ping); } },
        { "sweep-default-buffers", [] { return SweepMode(echo::SocketKind::Ping); } },
        { "sweep-raw", [] { return SweepMode(echo::SocketKind::Raw); } },
        { "slow-names", SlowNamesMode },
        { "no-icmp6", NoIcmp6Mode },
        { "icmp6-runs-raw", Icmp6RunsRawMode },
    };
    if (mode.rfind("names-", 0) == 0)
        return NamePressureMode(mode);
    const auto it = modes.find(mode);
    if (it == modes.end()) {
        std::fprintf(stderr, "unknown child mode %s\n", mode.c_str());
        return 2;
    }
    return it->second();
}

} // namespace echotest
