// Sweeps through a slow hop the prober cannot see: a router whose port toward the hosts (the
// requests' way) or toward the prober (the replies' way) is a token bucket with a small queue.
// Every host behind it answers, so every row must come back as an answer; a sender that goes
// faster than the hop carries loses requests or replies in that queue and shows "-" instead.

#include "EchoService.h"
#include "EchoTestSupport.h"
#include "ProbeRun.h"
#include "TestHosts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>

namespace {

using namespace std::chrono_literals;

struct BottleneckCase {
    const char* name;
    testhosts::RouterPort port;
};

void PrintTo(const BottleneckCase& c, std::ostream* out)
{
    *out << c.name;
}

class BottleneckTest : public ::testing::TestWithParam<BottleneckCase> {
protected:
    void SetUp() override
    {
        if (!testhosts::RouterAvailable())
            GTEST_SKIP() << "not inside test hosts with a router: " << testhosts::SkipReason();
        ASSERT_TRUE(echo::LoadEchoService()) << echo::EchoServiceError();
        // One slow hop at a time, also when one process runs every case.
        std::string error;
        ASSERT_TRUE(testhosts::Unshape(testhosts::RouterPort::TowardHosts, &error)) << error;
        ASSERT_TRUE(testhosts::Unshape(testhosts::RouterPort::TowardProber, &error)) << error;
    }
};

// 4,096 answering hosts behind 1 Mbit with an 8 KB queue: the requests (42 bytes a frame) need
// about 1.4 s to cross, while an unpaced sweep hands them all over in a few milliseconds and
// the queue holds fewer than 200 of them.
TEST_P(BottleneckTest, EveryAnsweringHostIsFoundBehindASlowHop)
{
    std::string error;
    ASSERT_TRUE(testhosts::Shape(GetParam().port, { 1'000'000, 1600, 8192 }, &error)) << error;
    constexpr uint64_t kCount = 4096;
    const uint32_t first = testhosts::kRoutedFirst;
    testhosts::RequireSafeRange(first, first + kCount - 1);
    echotest::Collector collector;
    auto run = echo::ProbeRun::StartRange(21, first, kCount, 2000, collector.Queue());
    ASSERT_NE(run, nullptr);
    const auto results = collector.WaitFor(kCount, 40s);
    ASSERT_EQ(results.size(), kCount) << "every row ends, answered or not";
    const auto values = echotest::ValuesByRow(results, kCount);
    size_t missed = 0;
    int32_t firstMissed = -1;
    for (size_t row = 0; row < kCount; ++row) {
        if (values[row] >= 0)
            continue;
        if (missed++ == 0)
            firstMissed = static_cast<int32_t>(row);
    }
    EXPECT_EQ(missed, 0u) << missed << " of " << kCount
                          << " answering hosts reported no answer (first: row " << firstMissed
                          << "): requests or replies were lost in the slow hop's queue";
}

// The router answers every other address with host-unreachable before the slow hop (2 Mbit, an
// 8 KB queue): those errors come back at once, without the queue behind them, and must not
// read as a path that is free. Every host the router lets through answers, and must be found.
TEST(BottleneckErrorsTest, ErrorsFromBeforeTheSlowHopDoNotHideIt)
{
    if (!testhosts::RouterAvailable())
        GTEST_SKIP() << "not inside test hosts with a router: " << testhosts::SkipReason();
    ASSERT_TRUE(echo::LoadEchoService()) << echo::EchoServiceError();
    std::string error;
    ASSERT_TRUE(testhosts::Unshape(testhosts::RouterPort::TowardProber, &error)) << error;
    ASSERT_TRUE(
        testhosts::Shape(testhosts::RouterPort::TowardHosts, { 2'000'000, 1600, 8192 }, &error))
        << error;
    ASSERT_TRUE(testhosts::RejectOneIn(2, &error)) << error;
    constexpr uint64_t kCount = 16384;
    const uint32_t first = testhosts::kRoutedFirst;
    testhosts::RequireSafeRange(first, first + kCount - 1);
    echotest::Collector collector;
    auto run = echo::ProbeRun::StartRange(22, first, kCount, 2000, collector.Queue());
    ASSERT_NE(run, nullptr);
    const auto results = collector.WaitFor(kCount, 60s);
    EXPECT_TRUE(testhosts::RejectOneIn(0, &error)) << error;
    EXPECT_TRUE(testhosts::Unshape(testhosts::RouterPort::TowardHosts, &error)) << error;
    ASSERT_EQ(results.size(), kCount) << "every row ends, answered or not";
    const auto values = echotest::ValuesByRow(results, kCount);
    size_t missed = 0;
    for (size_t row = 0; row < kCount; row += 2)
        missed += values[row] < 0 ? 1 : 0;
    EXPECT_EQ(missed, 0u) << missed << " of " << kCount / 2
                          << " hosts behind the slow hop reported no answer";
}

INSTANTIATE_TEST_SUITE_P(Ports, BottleneckTest,
    ::testing::Values(BottleneckCase { "Requests", testhosts::RouterPort::TowardHosts },
        BottleneckCase { "Replies", testhosts::RouterPort::TowardProber }),
    [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

int RunAllTests(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

} // namespace

int main(int argc, char** argv)
{
    return testhosts::RunInFixture(
        argc, argv, RunAllTests, testhosts::Loopback::Mixed, testhosts::Path::Router);
}
