// A sweep in a process where no ICMPv6 socket can be had: IPv4 rows are probed as ever, the IPv6
// rows end as not sent, and the reason is said once, on standard error before the status line.
// In-process (the refusal is a test seam), over loopback only: 127.0.0.1 and ::1.

#include "EchoTesting.h"
#include "Sweep.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string ReadAll(std::FILE* file)
{
    std::rewind(file);
    std::string text;
    for (int ch; (ch = std::fgetc(file)) != EOF;)
        text.push_back(static_cast<char>(ch));
    return text;
}

TEST(SweepWithoutIcmp6, Ipv6RowsAreNotSentAndTheReasonIsSaidOnce)
{
    const std::string reason = "no ICMPv6 socket for this test";
    echo::test_hooks::RefuseIcmp6ForTesting(reason);
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    ASSERT_TRUE(out != nullptr && err != nullptr);
    const int status
        = sweep::SweepMain({ "--timeout", "2000", "127.0.0.1", "::1", "[::1]" }, out, err);
    const std::string rows = ReadAll(out);
    const std::string messages = ReadAll(err);
    std::fclose(out);
    std::fclose(err);
    if (status == sweep::kIcmpNotPermitted)
        GTEST_SKIP() << "no ICMP echo for this user: " << messages;
    EXPECT_EQ(status, sweep::kSomeFailed) << messages;
    EXPECT_EQ(rows,
        "1\t127.0.0.1\t<10\tanswer\n"
        "2\t::1\t-\tnot-sent\n"
        "3\t::1\t-\tnot-sent\n");
    EXPECT_EQ(messages,
        "halvoran-sweep: " + reason + "\n"
            + "Pinged : 3        Waiting : 0        Ok : 1        Failed : 2    \n");
}

} // namespace
