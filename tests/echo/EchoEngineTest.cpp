#include "EchoEngine.h"
#include "EchoService.h"
#include "EchoTestSupport.h"
#include "EchoTesting.h"
#include "TestHosts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <tuple>

#include <arpa/inet.h>
#include <linux/icmp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using echotest::RangeOfHosts;

struct DropCase {
    const char* name;
    echo::SocketKind kind;
};

class ReceiveDropTest : public ::testing::TestWithParam<DropCase> { };

// A receive buffer far too small for what is let out before it is read: the kernel drops
// replies, and the engine must notice and ask again instead of reporting no answer.
TEST_P(ReceiveDropTest, LostRepliesAreAskedForAgain)
{
    if (!testhosts::Available())
        GTEST_SKIP() << testhosts::SkipReason();
    echo::EngineOptions options;
    options.kind = GetParam().kind;
    options.receiveBufferCap = 4096;
    options.pacingBudget = 4096; // no pacing to speak of
    auto opened = echo::EchoEngine::Open(options);
    ASSERT_TRUE(opened) << opened.error();
    auto engine = std::move(*opened);
    // Enough that the burst comes after the pacer's first milliseconds of ramp.
    constexpr uint32_t kCount = 16384;
    testhosts::RequireSafeRange(
        testhosts::kAnswerRangeFirst, testhosts::kAnswerRangeFirst + kCount - 1);
    auto source = std::make_shared<RangeOfHosts>(testhosts::kAnswerRangeFirst, kCount, 3000);
    engine->Submit(source);
    const auto outcomes = source->WaitAll(std::chrono::seconds(60));
    const echo::EngineStats stats = engine->Stats();
    ASSERT_GT(stats.dropsSeen, 0u)
        << "the buffer was not small enough to drop anything (congestion seen: "
        << stats.congestionSeen << ", recovered " << stats.recovered << ")";
    EXPECT_GT(stats.resent, 0u);
    ASSERT_EQ(outcomes.size(), kCount);
    std::vector<int> seen(kCount, 0);
    size_t answered = 0;
    for (const auto& outcome : outcomes) {
        ASSERT_LT(outcome.cookie, kCount);
        ++seen[outcome.cookie];
        answered += outcome.replied && outcome.status == echo::IP_SUCCESS ? 1 : 0;
    }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), static_cast<long>(kCount))
        << "each request ends once";
    EXPECT_EQ(answered, kCount) << "drops " << stats.dropsSeen << ", resent " << stats.resent
                                << ", late " << stats.late << ", rejected " << stats.repliesRejected
                                << ", recovered " << stats.recovered;
    for (const auto& outcome : outcomes) {
        if (!(outcome.replied && outcome.status == echo::IP_SUCCESS))
            ADD_FAILURE() << "row " << outcome.cookie << ": status " << outcome.status;
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, ReceiveDropTest,
    ::testing::Values(
        DropCase { "Ping", echo::SocketKind::Ping }, DropCase { "Raw", echo::SocketKind::Raw }),
    [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

TEST(EchoEngineTest, RejectedRangeGivesOneErrorPerRequest)
{
    if (!testhosts::Available())
        GTEST_SKIP() << testhosts::SkipReason();
    echo::EngineOptions options;
    options.kind = echo::SocketKind::Ping;
    auto opened = echo::EchoEngine::Open(options);
    ASSERT_TRUE(opened) << opened.error();
    auto engine = std::move(*opened);
    constexpr uint32_t kCount = 2048;
    testhosts::RequireSafeRange(
        testhosts::kRejectedRangeFirst, testhosts::kRejectedRangeFirst + kCount - 1);
    auto source = std::make_shared<RangeOfHosts>(testhosts::kRejectedRangeFirst, kCount, 3000);
    engine->Submit(source);
    const auto outcomes = source->WaitAll(std::chrono::seconds(60));
    ASSERT_EQ(outcomes.size(), kCount);
    size_t unreachable = 0;
    for (const auto& outcome : outcomes)
        unreachable += outcome.replied && outcome.status == echo::IP_DEST_HOST_UNREACHABLE ? 1 : 0;
    EXPECT_EQ(unreachable, kCount);
}

// A reply that comes back later than its request's timeout is no answer: with a timeout of 0
// nothing can answer in time, with 1 ms only what took at most 1 ms. Sixteen thousand loopback
// hosts keep the engine busy sending while their replies wait to be read.
TEST(EchoEngineTest, AReplyAfterTheTimeoutIsNoAnswer)
{
    if (!testhosts::Available())
        GTEST_SKIP() << testhosts::SkipReason();
    constexpr uint32_t kCount = 16384;
    testhosts::RequireSafeRange(
        testhosts::kAnswerRangeFirst, testhosts::kAnswerRangeFirst + kCount - 1);
    for (const echo::SocketKind kind : { echo::SocketKind::Ping, echo::SocketKind::Raw }) {
        for (const uint32_t timeoutMs : { 0u, 1u }) {
            SCOPED_TRACE(testing::Message()
                << "raw " << (kind == echo::SocketKind::Raw) << ", timeout " << timeoutMs);
            echo::EngineOptions options;
            options.kind = kind;
            auto opened = echo::EchoEngine::Open(options);
            ASSERT_TRUE(opened) << opened.error();
            auto engine = std::move(*opened);
            auto source
                = std::make_shared<RangeOfHosts>(testhosts::kAnswerRangeFirst, kCount, timeoutMs);
            engine->Submit(source);
            const auto outcomes = source->WaitAll(std::chrono::seconds(30));
            ASSERT_EQ(outcomes.size(), kCount);
            size_t answered = 0;
            for (const auto& outcome : outcomes) {
                if (!outcome.replied)
                    continue;
                ++answered;
                EXPECT_LE(outcome.roundTripUs, timeoutMs * 1000) << "cookie " << outcome.cookie;
                EXPECT_LE(outcome.roundTripMs, timeoutMs);
            }
            if (timeoutMs == 0)
                EXPECT_EQ(answered, 0u);
            else
                EXPECT_GT(answered, 0u) << "loopback answers within a millisecond";
        }
    }
}

// A cap on the rate holds on loopback, where nothing else would slow the sending.
TEST(EchoEngineTest, MaxRateBoundsTheSending)
{
    if (!testhosts::Available())
        GTEST_SKIP() << testhosts::SkipReason();
    echo::EngineOptions options;
    options.kind = echo::SocketKind::Ping;
    options.maxRate = 400;
    auto opened = echo::EchoEngine::Open(options);
    ASSERT_TRUE(opened) << opened.error();
    auto engine = std::move(*opened);
    constexpr uint32_t kCount = 200;
    testhosts::RequireSafeRange(
        testhosts::kAnswerRangeFirst + 1, testhosts::kAnswerRangeFirst + kCount);
    auto source = std::make_shared<RangeOfHosts>(testhosts::kAnswerRangeFirst + 1, kCount, 3000);
    const auto start = std::chrono::steady_clock::now();
    engine->Submit(source);
    const auto outcomes = source->WaitAll(std::chrono::seconds(30));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(outcomes.size(), kCount);
    for (const auto& outcome : outcomes)
        EXPECT_TRUE(outcome.replied);
    // 200 requests at 400 a second: the last leaves after about half a second.
    EXPECT_GE(took, std::chrono::milliseconds(450));
}

} // namespace

namespace {

// One request whose outcome the test waits for.
class OneHost final : public echo::EchoSource {
public:
    OneHost(uint32_t destinationNet, uint32_t timeoutMs)
        : EchoSource(timeoutMs)
        , m_destination(destinationNet)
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

uint16_t Sum(const uint8_t* data, size_t size)
{
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < size; i += 2)
        sum += static_cast<uint32_t>((data[i] << 8) | data[i + 1]);
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

void PutIpHeader(uint8_t* ip, uint16_t totalLength, uint32_t sourceNet, uint32_t destinationNet)
{
    ip[0] = 0x45;
    ip[2] = static_cast<uint8_t>(totalLength >> 8);
    ip[3] = static_cast<uint8_t>(totalLength);
    ip[8] = 64;
    ip[9] = IPPROTO_ICMP;
    std::memcpy(ip + 12, &sourceNet, 4);
    std::memcpy(ip + 16, &destinationNet, 4);
    const uint16_t sum = Sum(ip, 20);
    ip[10] = static_cast<uint8_t>(sum >> 8);
    ip[11] = static_cast<uint8_t>(sum);
}

void PutIcmp(
    uint8_t* icmp, size_t size, uint8_t type, uint8_t code, uint16_t identifier, uint16_t sequence)
{
    icmp[0] = type;
    icmp[1] = code;
    icmp[4] = static_cast<uint8_t>(identifier >> 8);
    icmp[5] = static_cast<uint8_t>(identifier);
    icmp[6] = static_cast<uint8_t>(sequence >> 8);
    icmp[7] = static_cast<uint8_t>(sequence);
    const uint16_t sum = Sum(icmp, size);
    icmp[2] = static_cast<uint8_t>(sum >> 8);
    icmp[3] = static_cast<uint8_t>(sum);
}

struct Forged {
    uint8_t bytes[56] {};
    size_t size = 0;
};

Forged BuildForged(
    bool error, uint32_t fromNet, uint32_t quotedNet, uint16_t identifier, uint16_t sequence)
{
    Forged forged;
    uint8_t* packet = forged.bytes;
    const uint32_t local = inet_addr("127.0.0.1");
    forged.size = 28;
    if (!error) {
        PutIcmp(packet + 20, 8, ICMP_ECHOREPLY, 0, identifier, sequence);
    } else {
        uint8_t* quotedIp = packet + 28;
        PutIpHeader(quotedIp, 28, local, quotedNet);
        PutIcmp(quotedIp + 20, 8, ICMP_ECHO, 0, identifier, sequence);
        forged.size = 56;
        PutIcmp(packet + 20, 36, ICMP_DEST_UNREACH, ICMP_HOST_UNREACH, 0, 0);
    }
    PutIpHeader(packet, static_cast<uint16_t>(forged.size), fromNet, local);
    return forged;
}

// Writes the forged packets onto loopback in one system call, so that they arrive together.
bool SendForged(const std::vector<Forged>& packets)
{
    const int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
    if (fd < 0)
        return false;
    sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = inet_addr("127.0.0.1");
    std::vector<Forged> copies = packets;
    std::vector<iovec> vectors(copies.size());
    std::vector<mmsghdr> messages(copies.size());
    for (size_t i = 0; i < copies.size(); ++i) {
        vectors[i] = { copies[i].bytes, copies[i].size };
        messages[i] = {};
        messages[i].msg_hdr.msg_name = &to;
        messages[i].msg_hdr.msg_namelen = sizeof to;
        messages[i].msg_hdr.msg_iov = &vectors[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    const int sent = sendmmsg(fd, messages.data(), static_cast<unsigned>(messages.size()), 0);
    close(fd);
    return sent == static_cast<int>(messages.size());
}

// Writes a forged packet onto loopback: a reply (from `from`) with the tag, or an ICMP
// host-unreachable from `from` quoting an echo request to `quoted` with the tag.
bool Forge(bool error, uint32_t fromNet, uint32_t quotedNet, uint16_t identifier, uint16_t sequence)
{
    return SendForged({ BuildForged(error, fromNet, quotedNet, identifier, sequence) });
}

enum class TagGuess {
    Right, // the tag the engine really sent
    PidDerived, // what an off-path sender could predict: identifier from the pid, sequence 0
    SequenceOff, // right identifier, sequence one off
};

// One request to `asked` out of a fresh engine of `kind`, and the tag it was sent with: what a
// forging test answers to.
struct SentRequest {
    std::unique_ptr<echo::EchoEngine> engine;
    std::shared_ptr<OneHost> request;
    uint16_t identifier = 0;
    uint16_t sequence = 0;
};

void SendOneRequest(echo::SocketKind kind, uint32_t asked, SentRequest* sent, uint32_t senders = 1)
{
    echo::EngineOptions options;
    options.kind = kind;
    options.senders = senders;
    auto opened = echo::EchoEngine::Open(options);
    ASSERT_TRUE(opened) << opened.error();
    sent->engine = std::move(*opened);
    sent->request = std::make_shared<OneHost>(asked, 3000);
    sent->engine->Submit(sent->request);
    while (sent->engine->Stats().sent == 0)
        std::this_thread::yield();
    ASSERT_TRUE(echo::test_hooks::FirstTagForTesting(
        *sent->engine, asked, &sent->identifier, &sent->sequence));
}

struct ForgedCase {
    const char* name;
    echo::SocketKind kind;
    bool error;
    const char* from;
    const char* quoted;
    TagGuess guess;
    bool accepted;
    uint32_t status;
};

// Each case once with the I/O thread sending, once with the request handed to one of four
// sender threads (whose sockets, raw, receive nothing: the reply reaches the engine's own).
class ForgedReplyTest : public ::testing::TestWithParam<std::tuple<ForgedCase, bool>> {
protected:
    void TearDown() override { echo::test_hooks::HandEveryBatchToSendersForTesting(false); }
};

// A reply with the right tag from the wrong host (a late reply to a reused tag looks like
// this) must not end the request; from the right host, or an error quoting the right
// destination, it must. A sender that never saw the request cannot name its tag: replies and
// errors with a guessed tag are ignored.
TEST_P(ForgedReplyTest, OnlyTheAskedHostWithTheSentTagEndsTheRequest)
{
    if (!testhosts::Available())
        GTEST_SKIP() << testhosts::SkipReason();
    const ForgedCase& c = std::get<0>(GetParam());
    const bool viaSenders = std::get<1>(GetParam());
    testhosts::RequireSafeTarget(testhosts::kSilentHost);
    const uint32_t asked = inet_addr(testhosts::kSilentHost);
    echo::test_hooks::HandEveryBatchToSendersForTesting(viaSenders);
    SentRequest sent;
    ASSERT_NO_FATAL_FAILURE(SendOneRequest(c.kind, asked, &sent, viaSenders ? 4 : 1));
    if (viaSenders) {
        ASSERT_EQ(sent.engine->Stats().senders, 4u);
        ASSERT_EQ(sent.engine->Stats().sentBySenders, 1u);
    }
    auto& engine = sent.engine;
    auto& request = sent.request;
    uint16_t identifier = sent.identifier;
    uint16_t sequence = sent.sequence;
    if (c.guess == TagGuess::PidDerived) {
        identifier = static_cast<uint16_t>(static_cast<uint32_t>(getpid()) * 2654435761u >> 16);
        sequence = 0;
    } else if (c.guess == TagGuess::SequenceOff) {
        sequence = static_cast<uint16_t>(sequence + 1);
    }
    ASSERT_TRUE(Forge(c.error, inet_addr(c.from), inet_addr(c.quoted), identifier, sequence));
    echo::EchoOutcome outcome;
    const bool ended
        = request->WaitFor(std::chrono::milliseconds(c.accepted ? 2500 : 600), &outcome);
    EXPECT_EQ(ended, c.accepted);
    if (c.accepted) {
        EXPECT_TRUE(outcome.replied);
        EXPECT_EQ(outcome.status, c.status);
    } else if (c.kind == echo::SocketKind::Raw || c.guess == TagGuess::SequenceOff) {
        // A ping socket sees only packets with its own identifier; the raw one sees all.
        EXPECT_GE(engine->Stats().repliesRejected, 1u);
    }
}

constexpr echo::SocketKind kRaw = echo::SocketKind::Raw;
constexpr echo::SocketKind kPing = echo::SocketKind::Ping;

INSTANTIATE_TEST_SUITE_P(Packets, ForgedReplyTest,
    ::testing::Combine(
        ::testing::Values(ForgedCase { "RawReplyFromTheHost", kRaw, false, testhosts::kSilentHost,
                              testhosts::kSilentHost, TagGuess::Right, true, echo::IP_SUCCESS },
            ForgedCase { "RawReplyFromAnotherHost", kRaw, false, "127.2.0.2",
                testhosts::kSilentHost, TagGuess::Right, false, 0 },
            ForgedCase { "RawErrorQuotingTheHost", kRaw, true, "127.0.0.9", testhosts::kSilentHost,
                TagGuess::Right, true, echo::IP_DEST_HOST_UNREACHABLE },
            ForgedCase { "RawErrorQuotingAnotherHost", kRaw, true, "127.0.0.9", "127.2.0.2",
                TagGuess::Right, false, 0 },
            ForgedCase { "RawReplyWithPidTag", kRaw, false, testhosts::kSilentHost,
                testhosts::kSilentHost, TagGuess::PidDerived, false, 0 },
            ForgedCase { "RawReplyWithSequenceOff", kRaw, false, testhosts::kSilentHost,
                testhosts::kSilentHost, TagGuess::SequenceOff, false, 0 },
            ForgedCase { "RawErrorWithPidTag", kRaw, true, "127.0.0.9", testhosts::kSilentHost,
                TagGuess::PidDerived, false, 0 },
            ForgedCase { "RawErrorWithSequenceOff", kRaw, true, "127.0.0.9", testhosts::kSilentHost,
                TagGuess::SequenceOff, false, 0 },
            ForgedCase { "PingReplyFromTheHost", kPing, false, testhosts::kSilentHost,
                testhosts::kSilentHost, TagGuess::Right, true, echo::IP_SUCCESS },
            ForgedCase { "PingErrorQuotingTheHost", kPing, true, "127.0.0.9",
                testhosts::kSilentHost, TagGuess::Right, true, echo::IP_DEST_HOST_UNREACHABLE },
            ForgedCase { "PingReplyWithSequenceOff", kPing, false, testhosts::kSilentHost,
                testhosts::kSilentHost, TagGuess::SequenceOff, false, 0 },
            ForgedCase { "PingErrorWithSequenceOff", kPing, true, "127.0.0.9",
                testhosts::kSilentHost, TagGuess::SequenceOff, false, 0 }),
        ::testing::Bool()),
    [](const auto& caseInfo) {
        return std::string(std::get<0>(caseInfo.param).name)
            + (std::get<1>(caseInfo.param) ? "_Senders" : "_Loop");
    });

struct SendersCase {
    const char* name;
    echo::SocketKind kind;
    uint32_t senders;
};

// Every batch goes to the senders (the engine would keep the first ones, and all that leave
// while the pacer holds the path, on its own thread; a sanitizer's slow receiving looks like
// congestion).
class SendersTest : public ::testing::TestWithParam<SendersCase> {
protected:
    void SetUp() override { echo::test_hooks::HandEveryBatchToSendersForTesting(true); }
    void TearDown() override { echo::test_hooks::HandEveryBatchToSendersForTesting(false); }
};

// An answering /16 as fast as it goes, from several sender threads: every reply is matched to
// its request whichever sender sent it (raw: the senders' sockets receive nothing, the engine's
// own socket every reply; ping: each reply comes back to the socket of the block that sent it),
// each request ends once and every host answers.
TEST_P(SendersTest, EveryReplyIsMatchedWhicheverSenderSentIt)
{
    if (!testhosts::Available())
        GTEST_SKIP() << testhosts::SkipReason();
    const SendersCase& c = GetParam();
    echo::EngineOptions options;
    options.kind = c.kind;
    options.senders = c.senders;
    auto opened = echo::EchoEngine::Open(options);
    ASSERT_TRUE(opened) << opened.error();
    auto engine = std::move(*opened);
    ASSERT_EQ(engine->Stats().senders, c.senders);
    constexpr uint32_t kCount = 65536;
    testhosts::RequireSafeRange(testhosts::kAnswerRangeFirst, testhosts::kAnswerRangeLast);
    auto source = std::make_shared<RangeOfHosts>(testhosts::kAnswerRangeFirst, kCount, 5000);
    engine->Submit(source);
    const auto outcomes = source->WaitAll(std::chrono::seconds(60));
    const echo::EngineStats stats = engine->Stats();
    ASSERT_EQ(outcomes.size(), kCount);
    EXPECT_EQ(stats.sentBySenders, stats.sent) << "the senders sent " << stats.sentBySenders;
    // Every request sent is matched, but for what a starved machine (two cores, four senders)
    // explains: a request the engine sent once more (its reply dropped by the kernel, or its row
    // asked again because it left while the path looked congested), whose other answer finds no
    // request; a timing probe given up as lost before its reply came; and the one timing probe
    // that may still be out when the last row ends.
    const int64_t unmatched = static_cast<int64_t>(stats.sent)
        - static_cast<int64_t>(stats.repliesMatched + stats.late);
    const int64_t explained = static_cast<int64_t>(
        stats.resent + stats.recovered + stats.probesLost + (stats.probes > 0 ? 1 : 0));
    EXPECT_GE(unmatched, 0);
    EXPECT_LE(unmatched, explained)
        << "requests left unmatched: " << stats.resent << " resent, " << stats.recovered
        << " recovered, " << stats.dropsSeen << " replies dropped, " << stats.probes << " probes, "
        << stats.probesLost << " lost, " << stats.repliesRejected << " rejected";
    std::vector<int> seen(kCount, 0);
    for (const auto& outcome : outcomes) {
        ASSERT_LT(outcome.cookie, kCount);
        ++seen[outcome.cookie];
        if (!(outcome.replied && outcome.status == echo::IP_SUCCESS))
            ADD_FAILURE() << "row " << outcome.cookie << ": status " << outcome.status;
        EXPECT_EQ(outcome.destination, htonl(testhosts::kAnswerRangeFirst + outcome.cookie));
    }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), static_cast<long>(kCount))
        << "each request ends once";
}

INSTANTIATE_TEST_SUITE_P(Kinds, SendersTest,
    ::testing::Values(SendersCase { "Raw4", echo::SocketKind::Raw, 4 },
        SendersCase { "Ping4", echo::SocketKind::Ping, 4 },
        SendersCase { "Raw2", echo::SocketKind::Raw, 2 }),
    [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

// A reply and an error for the same request that arrive together: the reply was received
// first, so it is the answer, on either socket kind (a ping socket keeps errors in a queue of
// their own, which must not be read first).
TEST(EchoEngineTest, AReplyReceivedBeforeAnErrorWins)
{
    if (!testhosts::Available())
        GTEST_SKIP() << testhosts::SkipReason();
    testhosts::RequireSafeTarget(testhosts::kSilentHost);
    const uint32_t asked = inet_addr(testhosts::kSilentHost);
    for (const echo::SocketKind kind : { echo::SocketKind::Ping, echo::SocketKind::Raw }) {
        size_t replied = 0;
        constexpr int kTrials = 20;
        for (int trial = 0; trial < kTrials; ++trial) {
            SentRequest sent;
            ASSERT_NO_FATAL_FAILURE(SendOneRequest(kind, asked, &sent));
            ASSERT_TRUE(
                SendForged({ BuildForged(false, asked, asked, sent.identifier, sent.sequence),
                    BuildForged(
                        true, inet_addr("127.0.0.9"), asked, sent.identifier, sent.sequence) }));
            echo::EchoOutcome outcome;
            ASSERT_TRUE(sent.request->WaitFor(std::chrono::milliseconds(2500), &outcome));
            replied += outcome.replied && outcome.status == echo::IP_SUCCESS ? 1 : 0;
        }
        EXPECT_EQ(replied, static_cast<size_t>(kTrials))
            << "raw " << (kind == echo::SocketKind::Raw);
    }
}

// Many such pairs at once, while the engine is busy with them: the pairs that land while it
// reads the errors of the ones before must still end as their replies. One row per socket
// kind; every host whose request ended as the error is named.
class ReplyAndErrorUnderLoadTest : public ::testing::TestWithParam<DropCase> { };

TEST_P(ReplyAndErrorUnderLoadTest, EveryReplyWinsOverItsError)
{
    if (!testhosts::Available())
        GTEST_SKIP() << testhosts::SkipReason();
    constexpr uint32_t kHosts = 256;
    const uint32_t first = testhosts::kSilentRangeFirst;
    testhosts::RequireSafeRange(first, first + kHosts - 1);
    echo::EngineOptions options;
    options.kind = GetParam().kind;
    auto opened = echo::EchoEngine::Open(options);
    ASSERT_TRUE(opened) << opened.error();
    auto engine = std::move(*opened);
    auto source = std::make_shared<RangeOfHosts>(first, kHosts, 5000);
    engine->Submit(source);
    while (engine->Stats().sent < kHosts)
        std::this_thread::yield();
    std::vector<Forged> packets;
    const uint32_t router = inet_addr("127.0.0.9");
    for (uint32_t i = 0; i < kHosts; ++i) {
        const uint32_t host = htonl(first + i);
        uint16_t identifier = 0;
        uint16_t sequence = 0;
        ASSERT_TRUE(echo::test_hooks::TagForTesting(*engine, i, host, &identifier, &sequence));
        packets.push_back(BuildForged(false, host, host, identifier, sequence));
        packets.push_back(BuildForged(true, router, host, identifier, sequence));
    }
    ASSERT_TRUE(SendForged(packets));
    const auto outcomes = source->WaitAll(std::chrono::seconds(10));
    ASSERT_EQ(outcomes.size(), kHosts);
    size_t replied = 0;
    std::string lost;
    for (const auto& outcome : outcomes) {
        if (outcome.replied && outcome.status == echo::IP_SUCCESS)
            ++replied;
        else
            lost += " " + std::to_string(outcome.cookie) + ":" + std::to_string(outcome.status);
    }
    std::printf("%s: %zu of %u pairs ended as the reply\n", GetParam().name, replied, kHosts);
    EXPECT_EQ(replied, kHosts) << "rows that ended otherwise (row:status):" << lost;
}

INSTANTIATE_TEST_SUITE_P(Kinds, ReplyAndErrorUnderLoadTest,
    ::testing::Values(
        DropCase { "Ping", echo::SocketKind::Ping }, DropCase { "Raw", echo::SocketKind::Raw }),
    [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

} // namespace
