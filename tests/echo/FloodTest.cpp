// What a flood of packets that are not ours costs a sweep: a real flooder process sends forged
// ICMP errors onto the prober namespace's loopback while an engine sweeps answering hosts, and
// the requests the engine sent per target are counted. A forged error can never end a request
// (its tag is a guess), so every row must still be answered, and an overflow of the receive
// queue may cost at most one more request per row, none at all when the packets that filled
// the queue were not ours.

#include "EchoEngine.h"
#include "EchoTestSupport.h"
#include "IcmpStatus.h"
#include "TestHosts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

extern char** environ;

namespace {

constexpr uint32_t kTargets = 8192;
// Behind a receive queue as large as root may have it, the flood keeps so many forged errors
// ahead of our answers that they are read late; the pacer takes that for loss and sends at its
// floor (a few hundred a second), so that 8192 rows took half a minute. A quarter of them meets
// the same flood.
constexpr uint32_t kDeepQueueTargets = 2048;

// The flooder runs from construction to destruction (at most a minute); Started() waits until
// its first forged errors have left.
class Flooder final {
public:
    Flooder()
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        char* const argv[]
            = { const_cast<char*>(HALVORAN_ERROR_FLOODER), const_cast<char*>("60"), nullptr };
        if (posix_spawn(&m_pid, HALVORAN_ERROR_FLOODER, &actions, nullptr, argv, environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        m_output = fds[0];
    }
    ~Flooder()
    {
        Stop();
        if (m_output >= 0)
            close(m_output);
    }
    Flooder(const Flooder&) = delete;
    Flooder& operator=(const Flooder&) = delete;

    bool Started()
    {
        if (m_pid <= 0)
            return false;
        char line[16] {};
        size_t got = 0;
        while (got < sizeof line - 1) {
            const ssize_t n = read(m_output, line + got, sizeof line - 1 - got);
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
            if (std::memchr(line, '\n', got) != nullptr)
                break;
        }
        return std::strncmp(line, "flooding\n", 9) == 0;
    }
    int Stop()
    {
        if (m_pid <= 0)
            return -1;
        kill(m_pid, SIGTERM);
        const int status = testhosts::WaitForChild(m_pid);
        m_pid = -1;
        return status;
    }

private:
    pid_t m_pid = -1;
    int m_output = -1;
};

enum class Overflow {
    Any, // it may overflow or not
    Own, // our own replies overflow it
    Foreign, // the flood overflows it: nothing may be resent for that
};

struct FloodCase {
    const char* name;
    echo::SocketKind kind;
    bool flood; // forged errors arrive throughout the sweep
    int receiveBufferCap; // 0: the engine's default (as large as root may have it)
    Overflow overflow; // what is expected of the receive queue
    bool mustAnswer; // no reply can be lost: every row is answered
    bool silentHosts = false; // the sweep gets no answer at all: every packet read is foreign
    uint32_t targets = kTargets; // rows swept
};

class FloodTest : public ::testing::TestWithParam<FloodCase> { };

TEST_P(FloodTest, AnOverflowCostsAtMostOneMoreRequestPerRow)
{
    if (!testhosts::Available())
        GTEST_SKIP() << testhosts::SkipReason();
    const FloodCase& row = GetParam();
    const uint32_t first
        = row.silentHosts ? testhosts::kSilentRangeFirst : testhosts::kAnswerRangeFirst;
    const uint32_t targets = row.targets;
    testhosts::RequireSafeRange(first, first + targets - 1);
    echo::EngineOptions options;
    options.kind = row.kind;
    options.receiveBufferCap = row.receiveBufferCap;
    auto opened = echo::EchoEngine::Open(options);
    ASSERT_TRUE(opened) << opened.error();
    auto engine = std::move(*opened);

    std::unique_ptr<Flooder> flooder;
    if (row.flood) {
        flooder = std::make_unique<Flooder>();
        ASSERT_TRUE(flooder->Started()) << "the flooder is sending";
        // A raw socket sees the flood: the sweep starts once the engine has met it.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (row.kind == echo::SocketKind::Raw && engine->Stats().repliesRejected < 1000
            && std::chrono::steady_clock::now() < end)
            std::this_thread::yield();
        if (row.kind == echo::SocketKind::Raw) {
            ASSERT_GE(engine->Stats().repliesRejected, 1000u) << "the flood reached the socket";
        }
    }
    const echo::EngineStats before = engine->Stats();
    auto source = std::make_shared<echotest::RangeOfHosts>(first, targets, 1000);
    engine->Submit(source);
    const auto outcomes = source->WaitAll(std::chrono::seconds(60));
    const echo::EngineStats after = engine->Stats();
    if (flooder) {
        EXPECT_EQ(flooder->Stop(), 0) << "the flooder ran to the end of the sweep";
    }

    const uint64_t requests = after.sent - before.sent - (after.probes - before.probes);
    const double perTarget = static_cast<double>(requests) / targets;
    std::printf("%s: %llu requests for %u targets (%.3f per target), %llu dropped, %llu rejected, "
                "%llu resent, %llu recovered\n",
        row.name, static_cast<unsigned long long>(requests), targets, perTarget,
        static_cast<unsigned long long>(after.dropsSeen - before.dropsSeen),
        static_cast<unsigned long long>(after.repliesRejected - before.repliesRejected),
        static_cast<unsigned long long>(after.resent - before.resent),
        static_cast<unsigned long long>(after.recovered - before.recovered));

    ASSERT_EQ(outcomes.size(), targets);
    size_t answered = 0;
    std::string wrong; // rows that ended otherwise than answered or, under a flood, unanswered
    size_t wrongCount = 0;
    for (const auto& outcome : outcomes) {
        answered += outcome.replied && outcome.status == echo::IP_SUCCESS ? 1 : 0;
        if (row.silentHosts) {
            if (outcome.replied && ++wrongCount <= 32)
                wrong
                    += " " + std::to_string(outcome.cookie) + ":" + std::to_string(outcome.status);
            continue;
        }
        // A forged error never ends a request; a reply the flood pushed out of the queue may
        // leave its row unanswered, nothing else.
        const bool unanswered = !outcome.replied;
        if (!(outcome.replied && outcome.status == echo::IP_SUCCESS)
            && !(unanswered && !row.mustAnswer)) {
            if (++wrongCount <= 32)
                wrong
                    += " " + std::to_string(outcome.cookie) + ":" + std::to_string(outcome.status);
        }
    }
    EXPECT_EQ(wrongCount, 0u) << "rows (row:status, the first 32):" << wrong;
    std::printf("%s: %zu of %u rows answered\n", row.name, answered, targets);
    EXPECT_LE(requests, 2u * targets) << "at most one more request per row";
    if (row.overflow != Overflow::Any) {
        ASSERT_GT(after.dropsSeen - before.dropsSeen, 0u) << "the receive queue overflowed";
    }
    if (row.overflow == Overflow::Foreign) {
        EXPECT_EQ(after.overflowResent - before.overflowResent, 0u)
            << "an overflow by packets that are not ours resends nothing";
        EXPECT_GT(after.foreignOverflows - before.foreignOverflows, 0u)
            << "the flood's overflows are told from ours";
    }
    if (row.overflow == Overflow::Own) {
        EXPECT_GT(after.overflowResent - before.overflowResent, 0u)
            << "what our own overflow dropped is asked again";
    }
}

// The stock limit of a receive buffer (net.core.rmem_max on Debian): what a program that holds
// CAP_NET_RAW alone gets, since only CAP_NET_ADMIN may go past it.
constexpr int kStockBuffer = 212992;

INSTANTIATE_TEST_SUITE_P(Floods, FloodTest,
    ::testing::Values(
        FloodCase { "RawQuiet", echo::SocketKind::Raw, false, 0, Overflow::Any, true },
        FloodCase { "RawOwnOverflow", echo::SocketKind::Raw, false, 4096, Overflow::Own, true },
        FloodCase { "PingOwnOverflow", echo::SocketKind::Ping, false, 4096, Overflow::Own, true },
        FloodCase { "RawForgedErrors", echo::SocketKind::Raw, true, 0, Overflow::Any, false, false,
            kDeepQueueTargets },
        FloodCase { "RawForgedErrorsStockBuffer", echo::SocketKind::Raw, true, kStockBuffer,
            Overflow::Any, false },
        FloodCase { "RawForgedErrorsSmallBuffer", echo::SocketKind::Raw, true, 65536, Overflow::Any,
            false },
        FloodCase { "RawForgedErrorsSilentHosts", echo::SocketKind::Raw, true, 65536,
            Overflow::Foreign, false, true },
        FloodCase { "PingForgedErrors", echo::SocketKind::Ping, true, 0, Overflow::Any, true },
        FloodCase { "PingForgedErrorsStockBuffer", echo::SocketKind::Ping, true, kStockBuffer,
            Overflow::Any, true }),
    [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

} // namespace
