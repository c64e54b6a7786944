/*
 * Exercises the echo service and its prober against live test hosts, from name lookup to the
 * status of the reply. The fixture skips a test when those hosts are unavailable and loads the
 * service before the test body runs; a test then opens a prober, pings and reads its last status,
 * or calls the service's handle functions directly. The service record and the engine are shared
 * by the whole process, so tests that need a first load, a certain socket kind or other privileges
 * run in a child process. A child reports success by returning 0.
 */
#include "EchoProbe.h"
#include "EchoEngine.h"
#include "EchoService.h"
#include "EchoTestSupport.h"
#include "EchoTesting.h"
#include "Resolver.h"
#include "ResultText.h"
#include "TestHosts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>

namespace {

using Clock = std::chrono::steady_clock;

// A skip or a failed assertion in SetUp keeps the test body from running, so the bodies can rely
// on a loaded service. The load is repeated for each test in the same process, which works because
// loading again after a success is allowed.
class EchoProbeFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!testhosts::Available())
            GTEST_SKIP() << testhosts::SkipReason();
        ASSERT_TRUE(echo::LoadEchoService()) << echo::EchoServiceError();
    }
};

// The name becomes part of the test's name, so it must be unique and hold only letters and digits.
// A status of 1 is what the prober gives when no reply came, whether from silence or from a name
// that does not resolve.
struct PingCase {
    const char* name;
    const char* host;
    uint32_t timeoutMs;
    bool ok;
    uint32_t status;
};

// Uses WithParamInterface because the fixture already derives from testing::Test; TestWithParam
// would bring in a second copy of that base.
class PingTest : public EchoProbeFixture, public ::testing::WithParamInterface<PingCase> { };

TEST_P(PingTest, StatusOfTheFirstReply)
{
    const PingCase& c = GetParam();
    // A host given as a name parses to INADDR_NONE and skips the target check, which is made here
    // for literal addresses only.
    if (echo::ParseInetAddr(c.host) != INADDR_NONE)
        testhosts::RequireSafeTarget(c.host);
    echo::CEchoProbe probe;
    ASSERT_TRUE(probe.Open());
    const bool ok = probe.Ping(c.host, c.timeoutMs);
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(probe.m_lastStatus, c.status);
    if (c.ok) {
        // A time is checked for a success and for no reply. An error reply such as host
        // unreachable has no set expectation for its time.
        EXPECT_LT(probe.m_lastRoundTrip, c.timeoutMs);
    } else if (c.status == 1) {
        EXPECT_EQ(probe.m_lastRoundTrip, 0u) << "no reply, no time";
    }
}

// An error reply makes Ping return false just as silence does, so the rejected and unreachable
// rows differ from the silent one only in status. The silent name has a short timeout because its
// test must wait it out.
INSTANTIATE_TEST_SUITE_P(Hosts, PingTest,
    ::testing::Values(PingCase { "Answering", testhosts::kAnswer, 2000, true, echo::IP_SUCCESS },
        PingCase { "AnsweringWithoutAName", testhosts::kAnswer2, 2000, true, echo::IP_SUCCESS },
        PingCase {
            "Rejected", testhosts::kRejectedHost, 2000, false, echo::IP_DEST_HOST_UNREACHABLE },
        PingCase { "LinkAnswering", testhosts::kLinkAnswer, 2000, true, echo::IP_SUCCESS },
        PingCase { "RouterSaysHostUnreachable", testhosts::kLinkUnreachable, 2000, false,
            echo::IP_DEST_HOST_UNREACHABLE },
        PingCase { "NetUnreachable", testhosts::kLinkRejected, 2000, false,
            echo::IP_DEST_NET_UNREACHABLE },
        PingCase { "Name", testhosts::kAnswerName, 2000, true, echo::IP_SUCCESS },
        // The first address answers, the second is silent: probing the second would time out.
        PingCase {
            "NameWithSeveralAddresses", testhosts::kMultiName, 1500, true, echo::IP_SUCCESS },
        PingCase { "SilentName", testhosts::kSilentName, 300, false, 1 },
        PingCase { "UnknownName", testhosts::kNoSuchName, 2000, false, 1 }),
    [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

TEST_F(EchoProbeFixture, SilentHostGivesNoReplyAfterTheTimeout)
{
    testhosts::RequireSafeTarget(testhosts::kSilentHost);
    constexpr uint32_t kTimeoutMs = 400;
    echo::CEchoProbe probe;
    ASSERT_TRUE(probe.Open());
    const auto start = Clock::now();
    EXPECT_FALSE(probe.Ping(testhosts::kSilentHost, kTimeoutMs));
    // The cast drops fractions, so 399.9 ms would count as 399 and fail the lower bound. The
    // accepted range is 400 to 1899 ms; the wide upper margin leaves room for a busy machine.
    const auto elapsed
        = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    EXPECT_EQ(probe.m_lastStatus, 1u);
    EXPECT_GE(elapsed.count(), kTimeoutMs);
    EXPECT_LT(elapsed.count(), kTimeoutMs + 1500) << "ends soon after the timeout";
}

// Goes through the function pointers of the service record with no prober in between. The return
// value counts replies, and an ICMP error is a reply too: a rejected host gives 1 with an error
// status, a silent one gives 0.
TEST_F(EchoProbeFixture, SendEntryReportsRepliesAndTheirStatus)
{
    const echo::EchoServiceRecord service = echo::EchoService();
    const echo::IcmpHandle handle = service.create();
    ASSERT_NE(handle, echo::INVALID_HANDLE_VALUE);
    echo::IpOptionInformation options;
    options.Ttl = 255;
    struct Case {
        const char* host;
        uint32_t timeoutMs;
        uint32_t count;
        uint32_t status;
    };
    for (const Case& c : { Case { testhosts::kAnswer, 2000, 1, echo::IP_SUCCESS },
             Case { testhosts::kRejectedHost, 2000, 1, echo::IP_DEST_HOST_UNREACHABLE },
             Case { testhosts::kLinkRejected, 2000, 1, echo::IP_DEST_NET_UNREACHABLE },
             Case { testhosts::kSilentHost, 200, 0, 0 } }) {
        SCOPED_TRACE(c.host);
        testhosts::RequireSafeTarget(c.host);
        echo::IcmpEchoReply reply {};
        const uint32_t count = service.send(
            handle, inet_addr(c.host), nullptr, 0, &options, &reply, sizeof reply, c.timeoutMs);
        EXPECT_EQ(count, c.count);
        // With a count of 0 there is no reply to examine, so the silent row's status is never
        // compared.
        if (count != 0) {
            EXPECT_EQ(reply.Status, c.status);
            // The address is compared for successes only, since an error may come from a router
            // and not from the host that was pinged.
            if (c.status == echo::IP_SUCCESS) {
                EXPECT_EQ(reply.Address, inet_addr(c.host)) << "the reply names its source";
            }
        }
    }
    EXPECT_TRUE(service.close(handle));
}

// A refused call returns 0, the same as a timeout. The handle stays open through the refusals, and
// the valid call after them shows that none of them spoiled it.
TEST_F(EchoProbeFixture, SendEntryRefusesWhatItCannotServe)
{
    testhosts::RequireSafeTarget(testhosts::kAnswer);
    const uint32_t destination = inet_addr(testhosts::kAnswer);
    const echo::IcmpHandle handle = echo::IcmpCreateFile();
    ASSERT_NE(handle, echo::INVALID_HANDLE_VALUE);
    echo::IcmpEchoReply reply {};
    const uint8_t data[4] = { 1, 2, 3, 4 };
    // One byte less than a reply record; the call that succeeds below passes exactly one record's
    // size.
    EXPECT_EQ(
        echo::IcmpSendEcho(handle, destination, nullptr, 0, nullptr, &reply, sizeof reply - 1, 500),
        0u)
        << "no room for one reply record";
    EXPECT_EQ(
        echo::IcmpSendEcho(handle, destination, nullptr, 0, nullptr, nullptr, sizeof reply, 500),
        0u);
    EXPECT_EQ(echo::IcmpSendEcho(
                  handle, destination, data, sizeof data, nullptr, &reply, sizeof reply, 500),
        0u)
        << "request data is not sent";
    EXPECT_EQ(echo::IcmpSendEcho(echo::INVALID_HANDLE_VALUE, destination, nullptr, 0, nullptr,
                  &reply, sizeof reply, 500),
        0u);
    // Same handle and buffer as in the refused calls, now with valid arguments, so the zeros above
    // came from the arguments and not from an unreachable host.
    EXPECT_EQ(
        echo::IcmpSendEcho(handle, destination, nullptr, 0, nullptr, &reply, sizeof reply, 2000),
        1u);
    EXPECT_TRUE(echo::IcmpCloseHandle(handle));
    EXPECT_FALSE(echo::IcmpCloseHandle(handle)) << "a handle closes once";
    EXPECT_EQ(
        echo::IcmpSendEcho(handle, destination, nullptr, 0, nullptr, &reply, sizeof reply, 500), 0u)
        << "a closed handle sends nothing";
}

// Compares the shared engine's count of sent requests before and after. This holds only while
// nothing else in the process is sending, so threads started by other tests must have ended.
TEST_F(EchoProbeFixture, UnknownNameSendsNothing)
{
    const uint64_t before = echo::SharedEngine()->Stats().sent;
    echo::CEchoProbe probe;
    ASSERT_TRUE(probe.Open());
    EXPECT_FALSE(probe.Ping(testhosts::kNoSuchName, 2000));
    EXPECT_EQ(echo::SharedEngine()->Stats().sent, before);
}

TEST_F(EchoProbeFixture, ClosedProberFailsAndClosesOnce)
{
    testhosts::RequireSafeTarget(testhosts::kAnswer);
    echo::CEchoProbe probe;
    EXPECT_EQ(probe.m_hIcmp, echo::INVALID_HANDLE_VALUE) << "starts closed";
    EXPECT_FALSE(probe.Ping(testhosts::kAnswer, 500)) << "a closed prober gets no reply";
    ASSERT_TRUE(probe.Open());
    // Close resets m_hIcmp, so the value is kept here to ask the service about the old handle
    // later.
    const echo::IcmpHandle handle = probe.m_hIcmp;
    EXPECT_TRUE(probe.Ping(testhosts::kAnswer, 2000));
    probe.Close();
    EXPECT_EQ(probe.m_hIcmp, echo::INVALID_HANDLE_VALUE);
    // A second Close must do nothing harmful: the member already holds the invalid value and keeps
    // it.
    probe.Close();
    EXPECT_EQ(probe.m_hIcmp, echo::INVALID_HANDLE_VALUE);
    EXPECT_FALSE(echo::IcmpCloseHandle(handle)) << "the first Close released the handle";
    EXPECT_FALSE(probe.Ping(testhosts::kAnswer, 500));
}

TEST_F(EchoProbeFixture, FaultInsideAProbeIsAFailedProbe)
{
    testhosts::RequireSafeTarget(testhosts::kAnswer);
    echo::CEchoProbe probe;
    ASSERT_TRUE(probe.Open());
    // Armed after the target check and Open, so that the next lookup is the one inside Ping. The
    // exception must not leave Ping; it turns into false with status 1. The hook fires once, which
    // is why the second Ping succeeds.
    echo::test_hooks::ThrowFromNextResolveForTesting();
    EXPECT_FALSE(probe.Ping(testhosts::kAnswer, 2000));
    EXPECT_EQ(probe.m_lastStatus, 1u);
    EXPECT_TRUE(probe.Ping(testhosts::kAnswer, 2000)) << "the prober still works afterwards";
}

// A failed load must keep the record of the last good one. One prober is opened before the failure
// and another after it, and both must still get replies.
TEST_F(EchoProbeFixture, LoadAgainAndFailedLoadLeaveProbersWorking)
{
    testhosts::RequireSafeTarget(testhosts::kAnswer);
    const echo::EchoServiceRecord first = echo::EchoService();
    echo::CEchoProbe earlier;
    ASSERT_TRUE(earlier.Open());

    EXPECT_TRUE(echo::LoadEchoService()) << "again after a success";
    // Comparing the function pointers shows that the repeated load left the same entry in place.
    EXPECT_EQ(echo::EchoService().send, first.send);
    EXPECT_EQ(echo::EchoServiceError(), "");

    // The hook applies to one load and supplies the error text, so the load at the end succeeds
    // again and empties that text.
    echo::test_hooks::FailNextLoadForTesting("the load failed");
    EXPECT_FALSE(echo::LoadEchoService());
    EXPECT_EQ(echo::EchoServiceError(), "the load failed");
    const echo::EchoServiceRecord after = echo::EchoService();
    EXPECT_EQ(after.create, first.create);
    EXPECT_EQ(after.close, first.close);
    EXPECT_EQ(after.send, first.send);

    EXPECT_TRUE(earlier.Ping(testhosts::kAnswer, 2000));
    echo::CEchoProbe later;
    ASSERT_TRUE(later.Open());
    EXPECT_TRUE(later.Ping(testhosts::kAnswer, 2000));

    EXPECT_TRUE(echo::LoadEchoService());
    EXPECT_EQ(echo::EchoServiceError(), "") << "the next success clears the reason";
}

TEST_F(EchoProbeFixture, ManyProbersAtOnceEachGetTheirOwnReply)
{
    // Answering and rejected hosts interleaved: a reply matched to the wrong request would give a
    // prober the other kind's status.
    constexpr int kThreads = 64;
    std::vector<std::thread> threads;
    // One counter per thread, written by that thread alone and read after the joins, so no lock is
    // needed.
    std::vector<int> wrong(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &wrong] {
            // Even threads ping answering hosts and odd ones rejected hosts. Adding t to the base
            // gives each thread an address of its own: thread 4 uses kAnswerValue + 4, thread 5
            // kRejectedHostValue + 5.
            const bool answering = t % 2 == 0;
            const uint32_t host = answering
                ? testhosts::kAnswerValue + static_cast<uint32_t>(t)
                : testhosts::kRejectedHostValue + static_cast<uint32_t>(t);
            testhosts::RequireSafeTarget(host);
            const std::string text = echo::DottedQuad(host);
            for (int i = 0; i < 5; ++i) {
                echo::CEchoProbe probe;
                // Loads again in every round so that loads overlap with other threads' probes. The
                // result is dropped because a load that did damage would show in the ping below.
                static_cast<void>(echo::LoadEchoService());
                probe.Open();
                const bool ok = probe.Ping(text, 3000);
                const uint32_t expected
                    = answering ? echo::IP_SUCCESS : echo::IP_DEST_HOST_UNREACHABLE;
                // Both parts are needed: for a rejected host ok is false even when the reply got
                // lost, and only the status tells the two apart.
                if (ok != answering || probe.m_lastStatus != expected)
                    ++wrong[static_cast<size_t>(t)];
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(wrong[static_cast<size_t>(t)], 0) << "thread " << t;
}

// ---- In processes of their own ----

TEST(EchoServiceProcess, FirstLoadFromManyThreadsAtOnce)
{
    if (!testhosts::Available())
        GTEST_SKIP() << testhosts::SkipReason();
    EXPECT_EQ(echotest::RunChild("concurrent-load"), 0);
}

// Also needs a fresh process, because a load made by an earlier test would still be in effect
// here.
TEST(EchoServiceProcess, OpenWithoutAnyLoadLeavesTheProberClosed)
{
    if (!testhosts::Available())
        GTEST_SKIP() << testhosts::SkipReason();
    EXPECT_EQ(echotest::RunChild("open-unloaded"), 0);
}

// The parameter completes the child's mode name: "ping" runs "kind-ping" and "raw" runs
// "kind-raw". Both modes must return 0.
class SocketKindTest : public ::testing::TestWithParam<const char*> { };

TEST_P(SocketKindTest, SameResultsOnEitherSocket)
{
    if (!testhosts::Available())
        GTEST_SKIP() << testhosts::SkipReason();
    EXPECT_EQ(echotest::RunChild(std::string("kind-") + GetParam()), 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, SocketKindTest, ::testing::Values("ping", "raw"),
    [](const auto& caseInfo) { return std::string(caseInfo.param); });

// pingGroupRange is the text for Linux's ping_group_range setting, the lowest and highest group
// allowed to open ping sockets. "0 2147483647" admits all groups, while "1 0" has its minimum
// above its maximum and so admits none.
struct ChoiceCase {
    const char* name;
    const char* pingGroupRange;
    bool unprivileged;
    const char* mode;
};

class SocketChoiceTest : public ::testing::TestWithParam<ChoiceCase> { };

// Each case runs in a network namespace of its own with its own ping_group_range.
TEST_P(SocketChoiceTest, WhatThePrivilegesAllow)
{
    if (!testhosts::Available())
        GTEST_SKIP() << testhosts::SkipReason();
    const ChoiceCase& c = GetParam();
    EXPECT_EQ(echotest::RunChildInOwnNetns(c.mode, c.pingGroupRange, c.unprivileged), 0);
}

// The first four rows combine an open or closed range with a privileged or unprivileged user. With
// an open range the ping socket is expected even where a raw one would be permitted; with a closed
// one the privileged user gets a raw socket and the other gets neither. The last two rows cover
// dropping capabilities after the start, once for each socket kind.
INSTANTIATE_TEST_SUITE_P(Privileges, SocketChoiceTest,
    ::testing::Values(ChoiceCase { "PingSocketPreferred", "0 2147483647", false, "expect-ping" },
        ChoiceCase { "UnprivilegedUserOnAPingSocket", "0 2147483647", true, "expect-ping" },
        ChoiceCase { "RawSocketWhenPingSocketsAreClosed", "1 0", false, "expect-raw" },
        ChoiceCase { "NeitherKindPermitted", "1 0", true, "not-permitted" },
        ChoiceCase { "RootDropsEveryCapabilityAfterARawSocket", "1 0", false, "start-dropped-raw" },
        ChoiceCase { "RootDropsEveryCapabilityAfterAPingSocket", "0 2147483647", false,
            "start-dropped-ping" }),
    [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

} // namespace
