// The window's test program: gtest on Qt's offscreen platform, run inside the test hosts when the
// namespaces can be built. Every probe run any test starts passes the guard below first, which
// ends the program before anything outside 127.0.0.0/8 and ::1 (and, inside the test hosts,
// 198.18.0.0/15 and fd00:a1::/32) could be probed.

#include "EchoTesting.h"
#include "PingDlg.h"
#include "Resolver.h"
#include "TestHosts.h"

#include <QApplication>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>

namespace {

void RequireSafeRun(
    uint32_t first, uint64_t count, const std::vector<echo::ProbeRun::HostTarget>& hosts)
{
    if (count > 0) {
        if (count > uint64_t { 1 } << 32 || count - 1 > 0xFFFFFFFFu - first) {
            std::fprintf(stderr, "probe run guard: a range past 255.255.255.255\n");
            std::abort();
        }
        testhosts::RequireSafeRange(first, first + static_cast<uint32_t>(count - 1));
    }
    for (const echo::ProbeRun::HostTarget& target : hosts) {
        const bool literal = echo::ParseInetAddr(target.host) != INADDR_NONE
            || base::ParseAddress6(target.host).has_value();
        // A name: only the test hosts' own names file may answer it.
        if (!literal && !testhosts::Available()) {
            std::fprintf(stderr, "probe run guard: name \"%s\" outside the test hosts\n",
                target.host.c_str());
            std::abort();
        }
        // The address the run will probe, of the family it will take.
        const auto address = echo::LookUpHost(target.host, target.family);
        if (!address)
            continue; // not found: nothing is sent
        if (address->v6)
            testhosts::RequireSafeTarget6(address->v6address);
        else
            testhosts::RequireSafeTarget(ntohl(address->v4));
    }
}

void RequireSafeRun6(const base::Address6& first, uint64_t count, uint64_t stride)
{
    testhosts::RequireSafeRange6(first, count, stride);
}

int RunAllTests(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    echo::test_hooks::SetRunGuardForTesting(RequireSafeRun);
    echo::test_hooks::SetRunGuard6ForTesting(RequireSafeRun6);
    return RUN_ALL_TESTS();
}

} // namespace

int main(int argc, char** argv)
{
    return testhosts::RunInFixture(argc, argv, RunAllTests);
}
