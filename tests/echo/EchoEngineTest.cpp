#include "EchoEngine.h"
#include "EchoService.h"
#include "TestHosts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <arpa/inet.h>

namespace {

// A range of loopback hosts handed straight to an engine of the test's own.
class RangeOfHosts final : public echo::EchoSource {
public:
    RangeOfHosts(uint32_t firstHost, uint32_t count, uint32_t timeoutMs)
        : EchoSource(timeoutMs)
        , m_first(firstHost)
        , m_count(count)
    {
    }

    size_t Pull(echo::EchoTarget* out, size_t max) override
    {
        size_t n = 0;
        while (n < max && m_next < m_count) {
            out[n].destination = htonl(m_first + m_next);
            out[n].cookie = m_next;
            ++n;
            ++m_next;
        }
        return n;
    }
    bool Exhausted() override { return m_next == m_count; }
    void Deliver(const echo::EchoOutcome* outcomes, size_t count) override
    {
        std::lock_guard lock(m_mutex);
        m_outcomes.insert(m_outcomes.end(), outcomes, outcomes + count);
        m_cv.notify_all();
    }

    std::vector<echo::EchoOutcome> WaitAll(std::chrono::seconds limit)
    {
        std::unique_lock lock(m_mutex);
        m_cv.wait_for(lock, limit, [this] { return m_outcomes.size() >= m_count; });
        return m_outcomes;
    }

private:
    const uint32_t m_first;
    const uint32_t m_count;
    uint32_t m_next = 0;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<echo::EchoOutcome> m_outcomes;
};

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
    options.dropCapabilities = false;
    std::string error;
    auto engine = echo::EchoEngine::Open(options, &error);
    ASSERT_NE(engine, nullptr) << error;
    constexpr uint32_t kCount = 4096;
    testhosts::RequireSafeRange(testhosts::kAnswerRangeFirst, testhosts::kAnswerRangeFirst + kCount - 1);
    auto source = std::make_shared<RangeOfHosts>(testhosts::kAnswerRangeFirst, kCount, 3000);
    engine->Submit(source);
    const auto outcomes = source->WaitAll(std::chrono::seconds(60));
    const echo::EngineStats stats = engine->Stats();
    ASSERT_GT(stats.dropsSeen, 0u) << "the buffer was not small enough to drop anything";
    EXPECT_GT(stats.resent, 0u);
    ASSERT_EQ(outcomes.size(), kCount);
    std::vector<int> seen(kCount, 0);
    size_t answered = 0;
    for (const auto& outcome : outcomes) {
        ASSERT_LT(outcome.cookie, kCount);
        ++seen[outcome.cookie];
        answered += outcome.replied && outcome.status == echo::IP_SUCCESS ? 1 : 0;
    }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), static_cast<long>(kCount)) << "each request ends once";
    EXPECT_EQ(answered, kCount) << "drops " << stats.dropsSeen << ", resent " << stats.resent;
}

INSTANTIATE_TEST_SUITE_P(Kinds, ReceiveDropTest,
    ::testing::Values(DropCase { "Ping", echo::SocketKind::Ping }, DropCase { "Raw", echo::SocketKind::Raw }),
    [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

TEST(EchoEngineTest, RejectedRangeGivesOneErrorPerRequest)
{
    if (!testhosts::Available())
        GTEST_SKIP() << testhosts::SkipReason();
    echo::EngineOptions options;
    options.kind = echo::SocketKind::Ping;
    std::string error;
    auto engine = echo::EchoEngine::Open(options, &error);
    ASSERT_NE(engine, nullptr) << error;
    constexpr uint32_t kCount = 2048;
    testhosts::RequireSafeRange(testhosts::kRejectedRangeFirst, testhosts::kRejectedRangeFirst + kCount - 1);
    auto source = std::make_shared<RangeOfHosts>(testhosts::kRejectedRangeFirst, kCount, 3000);
    engine->Submit(source);
    const auto outcomes = source->WaitAll(std::chrono::seconds(60));
    ASSERT_EQ(outcomes.size(), kCount);
    size_t unreachable = 0;
    for (const auto& outcome : outcomes)
        unreachable += outcome.replied && outcome.status == echo::IP_DEST_HOST_UNREACHABLE ? 1 : 0;
    EXPECT_EQ(unreachable, kCount);
}

} // namespace
