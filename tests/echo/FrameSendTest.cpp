// Requests sent as prebuilt Ethernet frames (AF_PACKET): the frames themselves, the rule that
// splits a route's block, the loop's cache of routes, and runs over the test hosts' veth link,
// where a frame route exists, beside loopback and an unresolved gateway, where none does.

#include "EchoEngine.h"
#include "EchoPacket.h"
#include "EchoTestSupport.h"
#include "EchoTesting.h"
#include "IcmpStatus.h"
#include "PacketSender.h"
#include "RouteInfo.h"
#include "TestHosts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <linux/icmp.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using echo::route::Prefix;
using echotest::RangeOfHosts;
using testhosts::Addr;

// ---- The rule that splits a route's block where more specific routes sit inside it ----

struct BlockCase {
    const char* name;
    uint32_t destination;
    Prefix matched;
    std::vector<Prefix> others;
    int expected;
};

class FreeBlockTest : public ::testing::TestWithParam<BlockCase> { };

TEST_P(FreeBlockTest, LargestBlockNoOtherRouteCutsInto)
{
    const BlockCase& c = GetParam();
    EXPECT_EQ(echo::route::FreeBlockLength(c.destination, c.matched, c.others), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Routes, FreeBlockTest,
    ::testing::Values(
        BlockCase { "AloneInTheTable", Addr(10, 1, 2, 3), { Addr(10, 0, 0, 0), 8 }, {}, 8 },
        BlockCase { "LessSpecificRoutesDoNotCut", Addr(10, 1, 2, 3), { Addr(10, 0, 0, 0), 8 },
            { { 0, 0 }, { Addr(10, 0, 0, 0), 8 }, { Addr(8, 0, 0, 0), 6 } }, 8 },
        BlockCase { "MoreSpecificElsewhereHalves", Addr(10, 1, 2, 3), { Addr(10, 0, 0, 0), 8 },
            { { Addr(10, 200, 0, 0), 16 } }, 9 },
        BlockCase { "MoreSpecificNearby", Addr(10, 0, 0, 1), { Addr(10, 0, 0, 0), 8 },
            { { Addr(10, 0, 1, 0), 24 } }, 24 },
        BlockCase { "HostRouteBeside", Addr(10, 0, 0, 1), { Addr(10, 0, 0, 0), 8 },
            { { Addr(10, 0, 0, 0), 32 } }, 32 },
        BlockCase { "DestinationInsideAMoreSpecific", Addr(10, 0, 1, 7), { Addr(10, 0, 0, 0), 8 },
            { { Addr(10, 0, 1, 0), 24 } }, -1 },
        BlockCase {
            "DefaultRoute", Addr(203, 0, 113, 9), { 0, 0 }, { { Addr(10, 0, 0, 0), 8 } }, 1 }),
    [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

// ---- The frame as bytes ----

echo::route::FrameRoute SomeRoute()
{
    echo::route::FrameRoute route;
    route.ifindex = 7;
    const uint8_t own[6] { 0x02, 0x11, 0x22, 0x33, 0x44, 0x55 };
    const uint8_t gateway[6] { 0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE };
    std::memcpy(route.sourceMac, own, 6);
    std::memcpy(route.gatewayMac, gateway, 6);
    route.source = inet_addr("192.0.2.1");
    return route;
}

// What the kernel would have sent: to the gateway's MAC from ours, IPv4 with a valid header
// checksum, don't-fragment, TTL 255, ICMP, our source, the destination, the request untouched.
TEST(FrameBuildTest, AFrameCarriesWhatTheRawSocketWouldHaveSent)
{
    const echo::route::FrameRoute route = SomeRoute();
    uint8_t request[echo::packet::kRequestSize];
    echo::packet::BuildRequest(request, 0x1234, 0x5678, true);
    uint8_t frame[echo::frames::kFrameBytes];
    std::memset(frame, 0xEE, sizeof frame);
    const uint32_t destination = inet_addr("10.9.8.7");
    echo::frames::BuildFrame(frame, route, destination, 0xBEEF, request);
    EXPECT_EQ(std::memcmp(frame, route.gatewayMac, 6), 0);
    EXPECT_EQ(std::memcmp(frame + 6, route.sourceMac, 6), 0);
    EXPECT_EQ(frame[12], 0x08);
    EXPECT_EQ(frame[13], 0x00);
    iphdr ip {};
    std::memcpy(&ip, frame + 14, sizeof ip);
    EXPECT_EQ(ip.version, 4);
    EXPECT_EQ(ip.ihl, 5);
    EXPECT_EQ(ntohs(ip.tot_len), 28);
    EXPECT_EQ(ntohs(ip.id), 0xBEEF);
    EXPECT_EQ(ntohs(ip.frag_off), IP_DF);
    EXPECT_EQ(ip.ttl, 255);
    EXPECT_EQ(ip.protocol, IPPROTO_ICMP);
    EXPECT_EQ(ip.saddr, route.source);
    EXPECT_EQ(ip.daddr, destination);
    EXPECT_EQ(echo::packet::Checksum(frame + 14, 20), 0) << "the IP header checksum";
    EXPECT_EQ(std::memcmp(frame + 34, request, sizeof request), 0);
}

// A ping socket's request (identifier and checksum left to its kernel) made whole, and the IP
// ID advancing from frame to frame.
TEST(FrameBuildTest, PingRequestsGetTheBoundIdentifierAndAChecksum)
{
    echo::icmp::SendBatch batch;
    echo::packet::BuildRequest(batch.Add(inet_addr("10.0.0.1")), 0, 0x0101, false);
    echo::packet::BuildRequest(batch.Add(inet_addr("10.0.0.2")), 0, 0x0202, false);
    echo::frames::FillPingHeaders(&batch, 0xCAFE);
    auto frames = std::make_unique<echo::frames::FrameBatch>();
    uint16_t ipId = 0xFFFF;
    frames->Build(batch, SomeRoute(), &ipId);
    ASSERT_EQ(frames->count, 2u);
    EXPECT_EQ(ipId, 1) << "one IP ID a frame, wrapping";
    for (size_t i = 0; i < 2; ++i) {
        const uint8_t* icmp = frames->frames[i] + echo::frames::kHeaderBytes;
        EXPECT_EQ(echo::packet::Checksum(icmp, echo::packet::kRequestSize), 0) << "frame " << i;
        EXPECT_EQ(icmp[4] << 8 | icmp[5], 0xCAFE) << "frame " << i;
        EXPECT_EQ(icmp[6], i + 1) << "frame " << i;
        EXPECT_EQ(echo::packet::Checksum(frames->frames[i] + 14, 20), 0) << "frame " << i;
    }
}

// ---- The loop's cache of routes ----

int g_lookUps = 0;

// 10.0.0.0/8 goes as frames over one route (answered per /9), 10.200.0.0/16 over another;
// 127.0.0.0/8 does not.
echo::route::Lookup FakeLookUp(uint32_t destination)
{
    ++g_lookUps;
    echo::route::Lookup out;
    const uint32_t host = ntohl(destination);
    out.route = SomeRoute();
    if ((host >> 16) == (Addr(10, 200, 0, 0) >> 16)) {
        out.first = Addr(10, 200, 0, 0);
        out.length = 16;
        out.usable = true;
        out.route.gatewayMac[5] = 0x01;
    } else if ((host >> 24) == 10) {
        out.first = host & 0xFF800000u; // 10.0.0.0/9 or 10.128.0.0/9
        out.length = 9;
        out.usable = true;
    } else {
        out.first = host & 0xFF000000u;
        out.length = 8;
    }
    return out;
}

echo::icmp::SendBatch BatchOf(std::initializer_list<const char*> addresses)
{
    echo::icmp::SendBatch batch;
    for (const char* address : addresses)
        echo::packet::BuildRequest(batch.Add(inet_addr(address)), 1, 1, true);
    return batch;
}

struct CacheCase {
    const char* name;
    std::vector<const char*> addresses;
    bool framed;
    int lookUps;
};

class FrameRoutesTest : public ::testing::TestWithParam<CacheCase> { };

// A batch goes as frames only where every request of it has the same usable route; each block
// is looked up once however many requests go there.
TEST_P(FrameRoutesTest, OneRouteForTheWholeBatchOrNone)
{
    const CacheCase& c = GetParam();
    g_lookUps = 0;
    echo::frames::FrameRoutes routes(&FakeLookUp);
    echo::icmp::SendBatch batch;
    for (const char* address : c.addresses)
        echo::packet::BuildRequest(batch.Add(inet_addr(address)), 1, 1, true);
    echo::route::FrameRoute route;
    EXPECT_EQ(routes.For(batch, 1, &route), c.framed);
    EXPECT_EQ(routes.For(batch, 2, &route), c.framed) << "the second time, from the cache";
    EXPECT_EQ(g_lookUps, c.lookUps);
    if (c.framed) {
        EXPECT_EQ(route.ifindex, SomeRoute().ifindex);
    }
}

INSTANTIATE_TEST_SUITE_P(Batches, FrameRoutesTest,
    ::testing::Values(CacheCase { "OneBlock", { "10.0.0.1", "10.0.0.2", "10.1.2.3" }, true, 1 },
        CacheCase { "Loopback", { "127.0.0.1", "127.0.0.2" }, false, 1 },
        CacheCase { "OneRequestWithoutRoute", { "10.0.0.1", "127.0.0.1", "10.0.0.3" }, false, 2 },
        CacheCase { "TwoRoutes", { "10.0.0.1", "10.200.0.1" }, false, 2 },
        CacheCase { "TwoBlocksOneRoute", { "10.0.0.1", "10.128.0.1" }, true, 2 }),
    [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

TEST(FrameRoutesTest, AnAnswerIsAskedAgainOnceItsLifetimeIsOver)
{
    g_lookUps = 0;
    echo::frames::FrameRoutes routes(&FakeLookUp);
    const echo::icmp::SendBatch batch = BatchOf({ "10.0.0.1" });
    echo::route::FrameRoute route;
    EXPECT_TRUE(routes.For(batch, 1, &route));
    EXPECT_TRUE(routes.For(batch, echo::frames::FrameRoutes::kLifetimeNs, &route));
    EXPECT_EQ(g_lookUps, 1);
    EXPECT_TRUE(routes.For(batch, 1 + echo::frames::FrameRoutes::kLifetimeNs, &route));
    EXPECT_EQ(g_lookUps, 2);
    routes.Forget();
    EXPECT_TRUE(routes.For(batch, 2 + echo::frames::FrameRoutes::kLifetimeNs, &route));
    EXPECT_EQ(g_lookUps, 3);
}

// ---- Runs over the test hosts ----

// Only a process that may open AF_PACKET sockets sends frames.
bool MayOpenFrameSockets()
{
    const int fd = echo::frames::OpenFrameSocket();
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

// Has the kernel resolve the link's gateway (one datagram into the hosts namespace, which
// drops it) and waits until the neighbour table holds it.
bool ResolveGateway()
{
    testhosts::RequireSafeTarget(testhosts::kLinkSilent);
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    to.sin_addr.s_addr = inet_addr(testhosts::kLinkSilent);
    const char byte = 0;
    sendto(fd, &byte, 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    close(fd);
    for (int i = 0; i < 300; ++i) {
        if (echo::route::LookUp(inet_addr(testhosts::kLinkAnswer)).usable)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

struct RunCase {
    const char* name;
    echo::SocketKind kind;
    uint32_t first; // host byte order
    uint32_t count;
    uint32_t status; // every request's
    bool framed; // every request went as a frame (or none did)
};

// Every batch goes to the senders, as on a fast path.
class FrameRunTest : public ::testing::TestWithParam<RunCase> {
protected:
    void SetUp() override { echo::test_hooks::HandEveryBatchToSendersForTesting(true); }
    void TearDown() override { echo::test_hooks::HandEveryBatchToSendersForTesting(false); }
};

// Over the veth link the senders send frames, and every answer comes back to the engine's ICMP
// sockets and is matched, replies and errors, from raw and from ping engines; where no frame
// route exists (loopback) they send through the ICMP sockets as before.
TEST_P(FrameRunTest, EveryHostIsAnsweredAsOverTheIcmpSocket)
{
    if (!testhosts::Available())
        GTEST_SKIP() << testhosts::SkipReason();
    if (!MayOpenFrameSockets())
        GTEST_SKIP() << "no AF_PACKET socket without CAP_NET_RAW";
    const RunCase& c = GetParam();
    ASSERT_TRUE(ResolveGateway()) << "the link's gateway was not resolved";
    echo::EngineOptions options;
    options.kind = c.kind;
    options.senders = 4;
    auto opened = echo::EchoEngine::Open(options);
    ASSERT_TRUE(opened) << opened.error();
    auto engine = std::move(*opened);
    ASSERT_EQ(engine->Stats().senders, 4u);
    testhosts::RequireSafeRange(c.first, c.first + c.count - 1);
    auto source = std::make_shared<RangeOfHosts>(c.first, c.count, 3000);
    engine->Submit(source);
    const auto outcomes = source->WaitAll(std::chrono::seconds(30));
    ASSERT_EQ(outcomes.size(), c.count);
    std::vector<int> seen(c.count, 0);
    for (const auto& outcome : outcomes) {
        ASSERT_LT(outcome.cookie, c.count);
        ++seen[outcome.cookie];
        EXPECT_TRUE(outcome.replied) << "row " << outcome.cookie;
        EXPECT_EQ(outcome.status, c.status) << "row " << outcome.cookie;
        EXPECT_EQ(outcome.destination, htonl(c.first + outcome.cookie));
    }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), static_cast<long>(c.count));
    const echo::EngineStats stats = engine->Stats();
    EXPECT_EQ(stats.sentBySenders, stats.sent);
    EXPECT_EQ(stats.sentAsFrames, c.framed ? stats.sent : 0) << "of " << stats.sent << " sent";
}

constexpr echo::SocketKind kRaw = echo::SocketKind::Raw;
constexpr echo::SocketKind kPing = echo::SocketKind::Ping;
constexpr uint32_t kAnswering = testhosts::kLinkAnswerValue - 1; // 198.18.0.0/24
constexpr uint32_t kRejecting = testhosts::kLinkRejectedValue - 1; // 198.18.2.0/24

INSTANTIATE_TEST_SUITE_P(Paths, FrameRunTest,
    ::testing::Values(RunCase { "RawLinkAnswers", kRaw, kAnswering, 256, echo::IP_SUCCESS, true },
        RunCase { "PingLinkAnswers", kPing, kAnswering, 256, echo::IP_SUCCESS, true },
        RunCase { "RawLinkErrors", kRaw, kRejecting, 64, echo::IP_DEST_NET_UNREACHABLE, true },
        RunCase { "PingLinkErrors", kPing, kRejecting, 64, echo::IP_DEST_NET_UNREACHABLE, true },
        RunCase { "RawLoopback", kRaw, testhosts::kAnswerRangeFirst, 256, echo::IP_SUCCESS, false },
        RunCase {
            "PingLoopback", kPing, testhosts::kAnswerRangeFirst, 256, echo::IP_SUCCESS, false }),
    [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

// The kernel's tables as the look-up reads them: the link's block is a frame route (the
// gateway resolved), loopback is not, and a block routed via a gateway nobody answers for is
// not, while the rest of the link's block stays one.
TEST(FrameRouteLookUpTest, OnlyAResolvedGatewayOnEthernetIsAFrameRoute)
{
    if (!testhosts::Available())
        GTEST_SKIP() << testhosts::SkipReason();
    ASSERT_TRUE(ResolveGateway());
    const echo::route::Lookup link = echo::route::LookUp(inet_addr(testhosts::kLinkAnswer));
    EXPECT_TRUE(link.usable);
    // 198.18.0.0/15 holds the link's own /30 (198.19.255.0/30): its first half is free.
    EXPECT_EQ(link.length, 16);
    EXPECT_EQ(link.first, testhosts::kLinkFirst);
    EXPECT_EQ(link.route.source, inet_addr("198.19.255.1"));
    EXPECT_FALSE(echo::route::LookUp(inet_addr(testhosts::kAnswer)).usable) << "loopback";
    // 198.18.3.0/24 via a gateway that no host holds: never resolved.
    ASSERT_EQ(testhosts::RunCommand({ "ip", "addr", "add", "198.19.254.1/24", "dev", "veth0" }), 0);
    ASSERT_EQ(
        testhosts::RunCommand({ "ip", "route", "add", "198.18.3.0/24", "via", "198.19.254.2" }), 0);
    const echo::route::Lookup unresolved = echo::route::LookUp(inet_addr(testhosts::kLinkSilent));
    const echo::route::Lookup beside = echo::route::LookUp(inet_addr(testhosts::kLinkAnswer));
    testhosts::RunCommand({ "ip", "route", "del", "198.18.3.0/24" });
    testhosts::RunCommand({ "ip", "addr", "del", "198.19.254.1/24", "dev", "veth0" });
    EXPECT_FALSE(unresolved.usable) << "unresolved gateway";
    EXPECT_TRUE(beside.usable);
    EXPECT_EQ(beside.length, 23) << "198.18.0.0/23: the largest block beside 198.18.3.0/24";
}

// A run into a block whose gateway is not resolved sends every request through the ICMP
// sockets (the kernel resolves, or drops what it cannot): none as a frame to a MAC not known.
TEST(FrameRouteLookUpTest, AnUnresolvedGatewaySendsThroughTheSocket)
{
    if (!testhosts::Available())
        GTEST_SKIP() << testhosts::SkipReason();
    if (!MayOpenFrameSockets())
        GTEST_SKIP() << "no AF_PACKET socket without CAP_NET_RAW";
    ASSERT_EQ(testhosts::RunCommand({ "ip", "addr", "add", "198.19.254.1/24", "dev", "veth0" }), 0);
    ASSERT_EQ(
        testhosts::RunCommand({ "ip", "route", "add", "198.18.3.0/24", "via", "198.19.254.2" }), 0);
    echo::test_hooks::HandEveryBatchToSendersForTesting(true);
    {
        echo::EngineOptions options;
        options.kind = kRaw;
        options.senders = 4;
        auto opened = echo::EchoEngine::Open(options);
        ASSERT_TRUE(opened) << opened.error();
        auto engine = std::move(*opened);
        const uint32_t first = testhosts::kLinkSilentValue - 1;
        testhosts::RequireSafeRange(first, first + 63);
        auto source = std::make_shared<RangeOfHosts>(first, 64, 300);
        engine->Submit(source);
        const auto outcomes = source->WaitAll(std::chrono::seconds(20));
        EXPECT_EQ(outcomes.size(), 64u);
        for (const auto& outcome : outcomes)
            EXPECT_FALSE(outcome.replied) << "row " << outcome.cookie;
        const echo::EngineStats stats = engine->Stats();
        EXPECT_EQ(stats.sentBySenders, stats.sent);
        EXPECT_GE(stats.sent, 64u);
        EXPECT_EQ(stats.sentAsFrames, 0u);
    }
    echo::test_hooks::HandEveryBatchToSendersForTesting(false);
    testhosts::RunCommand({ "ip", "route", "del", "198.18.3.0/24" });
    testhosts::RunCommand({ "ip", "addr", "del", "198.19.254.1/24", "dev", "veth0" });
}

// ---- Forged replies to a framed request ----

// An echo reply from `fromNet` with the tag, written onto loopback.
bool ForgeReply(uint32_t fromNet, uint16_t identifier, uint16_t sequence)
{
    uint8_t packet[28] {};
    iphdr ip {};
    ip.version = 4;
    ip.ihl = 5;
    ip.tot_len = htons(sizeof packet);
    ip.ttl = 64;
    ip.protocol = IPPROTO_ICMP;
    ip.saddr = fromNet;
    ip.daddr = inet_addr("127.0.0.1");
    std::memcpy(packet, &ip, sizeof ip);
    const uint16_t ipSum = echo::packet::Checksum(packet, 20);
    packet[10] = static_cast<uint8_t>(ipSum >> 8);
    packet[11] = static_cast<uint8_t>(ipSum);
    packet[20] = ICMP_ECHOREPLY;
    packet[24] = static_cast<uint8_t>(identifier >> 8);
    packet[25] = static_cast<uint8_t>(identifier);
    packet[26] = static_cast<uint8_t>(sequence >> 8);
    packet[27] = static_cast<uint8_t>(sequence);
    const uint16_t sum = echo::packet::Checksum(packet + 20, 8);
    packet[22] = static_cast<uint8_t>(sum >> 8);
    packet[23] = static_cast<uint8_t>(sum);
    const int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
    if (fd < 0)
        return false;
    sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = ip.daddr;
    const ssize_t sent
        = sendto(fd, packet, sizeof packet, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    close(fd);
    return sent == static_cast<ssize_t>(sizeof packet);
}

class OneLinkHost final : public echo::EchoSource {
public:
    explicit OneLinkHost(uint32_t destination)
        : EchoSource(3000)
        , m_destination(destination)
    {
    }
    size_t Pull(echo::EchoTarget* out, size_t max) override
    {
        if (m_pulled || max == 0)
            return 0;
        m_pulled = true;
        out[0] = { m_destination, 0 };
        return 1;
    }
    bool Exhausted() override { return m_pulled; }
    void Deliver(const echo::EchoOutcome* outcomes, size_t count) override
    {
        std::lock_guard lock(m_mutex);
        if (count > 0) {
            m_outcome = outcomes[0];
            m_done = true;
        }
        m_cv.notify_all();
    }
    bool WaitFor(std::chrono::milliseconds limit, echo::EchoOutcome* outcome)
    {
        std::unique_lock lock(m_mutex);
        const bool done = m_cv.wait_for(lock, limit, [this] { return m_done; });
        *outcome = m_outcome;
        return done;
    }

private:
    const uint32_t m_destination;
    bool m_pulled = false;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_done = false;
    echo::EchoOutcome m_outcome;
};

struct ForgedCase {
    const char* name;
    echo::SocketKind kind;
    const char* from;
    int sequenceOff;
    bool accepted;
};

class FramedForgeryTest : public ::testing::TestWithParam<ForgedCase> {
protected:
    void TearDown() override { echo::test_hooks::HandEveryBatchToSendersForTesting(false); }
};

// A request that left as a frame is matched as any other: only a reply from the asked host with
// the tag it was sent with ends it.
TEST_P(FramedForgeryTest, OnlyTheAskedHostWithTheSentTagEndsAFramedRequest)
{
    if (!testhosts::Available())
        GTEST_SKIP() << testhosts::SkipReason();
    if (!MayOpenFrameSockets())
        GTEST_SKIP() << "no AF_PACKET socket without CAP_NET_RAW";
    const ForgedCase& c = GetParam();
    ASSERT_TRUE(ResolveGateway());
    echo::test_hooks::HandEveryBatchToSendersForTesting(true);
    echo::EngineOptions options;
    options.kind = c.kind;
    options.senders = 4;
    auto opened = echo::EchoEngine::Open(options);
    ASSERT_TRUE(opened) << opened.error();
    auto engine = std::move(*opened);
    testhosts::RequireSafeTarget(testhosts::kLinkSilent);
    const uint32_t asked = inet_addr(testhosts::kLinkSilent);
    auto request = std::make_shared<OneLinkHost>(asked);
    engine->Submit(request);
    while (engine->Stats().sent == 0)
        std::this_thread::yield();
    ASSERT_EQ(engine->Stats().sentAsFrames, 1u);
    uint16_t identifier = 0;
    uint16_t sequence = 0;
    ASSERT_TRUE(echo::test_hooks::FirstTagForTesting(*engine, asked, &identifier, &sequence));
    ASSERT_TRUE(
        ForgeReply(inet_addr(c.from), identifier, static_cast<uint16_t>(sequence + c.sequenceOff)));
    echo::EchoOutcome outcome;
    const bool ended
        = request->WaitFor(std::chrono::milliseconds(c.accepted ? 2500 : 600), &outcome);
    EXPECT_EQ(ended, c.accepted);
    if (c.accepted) {
        EXPECT_TRUE(outcome.replied);
        EXPECT_EQ(outcome.status, echo::IP_SUCCESS);
    } else {
        EXPECT_GE(engine->Stats().repliesRejected, 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Packets, FramedForgeryTest,
    ::testing::Values(ForgedCase { "RawFromTheHost", kRaw, testhosts::kLinkSilent, 0, true },
        ForgedCase { "RawFromAnotherHost", kRaw, "198.18.3.2", 0, false },
        ForgedCase { "RawSequenceOff", kRaw, testhosts::kLinkSilent, 1, false },
        ForgedCase { "PingFromTheHost", kPing, testhosts::kLinkSilent, 0, true },
        ForgedCase { "PingSequenceOff", kPing, testhosts::kLinkSilent, 1, false }),
    [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

} // namespace
