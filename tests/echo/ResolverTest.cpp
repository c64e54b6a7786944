/*
 * Checks how host text becomes an IPv4 address in network byte order, at three levels: plain
 * parsing with ParseInetAddr, a yes-or-no answer with ResolveHost, and LookUpHost, whose failure
 * also carries a code and a text. Tables of cases feed the parameterized tests, while single tests
 * cover concurrent threads and an injected exception. Tests that look up names first ask testhosts
 * whether its hosts are available and are skipped otherwise.
 */
#include "Resolver.h"
#include "EchoTestSupport.h"
#include "EchoTesting.h"
#include "TestHosts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>

namespace {

struct DottedCase {
    const char* name;
    const char* text;
    // Host byte order, so the hex digits follow the dotted text: 0x7F000001 is 127.0.0.1.
    uint32_t addressHost; // INADDR_NONE: not an address
};

class ParseDottedTest : public ::testing::TestWithParam<DottedCase> { };

TEST_P(ParseDottedTest, AsInetAddrTakesIt)
{
    const DottedCase& c = GetParam();
    // ParseInetAddr answers in network order, hence the htonl. INADDR_NONE is all ones, the same
    // in either order, and stands as the failure value.
    const uint32_t expected = c.addressHost == INADDR_NONE ? INADDR_NONE : htonl(c.addressHost);
    EXPECT_EQ(echo::ParseInetAddr(c.text), expected);
}

INSTANTIATE_TEST_SUITE_P(Texts, ParseDottedTest,
    ::testing::Values(DottedCase { "FourParts", "127.0.0.1", 0x7F000001 },
        DottedCase { "TwoParts", "127.1", 0x7F000001 },
        DottedCase { "Hexadecimal", "0x7f.0.0.2", 0x7F000002 },
        DottedCase { "Octal", "0177.0.0.3", 0x7F000003 },
        DottedCase { "TrailingBlank", "127.0.0.4 ", 0x7F000004 },
        DottedCase { "AllOnesLooksLikeFailure", "255.255.255.255", INADDR_NONE },
        DottedCase { "Empty", "", INADDR_NONE },
        DottedCase { "LeadingBlank", " 127.0.0.1", INADDR_NONE },
        DottedCase { "FiveParts", "1.2.3.4.5", INADDR_NONE },
        DottedCase { "OctetTooLarge", "256.0.0.1", INADDR_NONE },
        DottedCase { "Name", "answer.test", INADDR_NONE }),
    [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

struct ResolveCase {
    const char* name;
    const char* host;
    bool found;
    // Null when found is false, so it may be passed to inet_addr only after checking found.
    const char* address;
};

class ResolveHostTest : public ::testing::TestWithParam<ResolveCase> { };

TEST_P(ResolveHostTest, FirstAddressOfTheAnswer)
{
    if (!testhosts::Available())
        GTEST_SKIP() << testhosts::SkipReason();
    const ResolveCase& c = GetParam();
    uint32_t address = 0;
    // Fatal on a mismatch, so the address is not compared after a look-up that ended differently
    // than expected.
    ASSERT_EQ(echo::ResolveHost(c.host, &address), c.found);
    if (c.found) {
        EXPECT_EQ(address, inet_addr(c.address));
    }
}

INSTANTIATE_TEST_SUITE_P(FixtureNames, ResolveHostTest,
    ::testing::Values(ResolveCase { "Name", testhosts::kAnswerName, true, testhosts::kAnswer },
        ResolveCase {
            "SeveralAddressesGiveTheFirst", testhosts::kMultiName, true, testhosts::kMultiFirst },
        ResolveCase { "SilentName", testhosts::kSilentName, true, testhosts::kSilentNameAddress },
        // No name exists for it; a reverse look-up would fail.
        ResolveCase { "AddressWithoutName", "127.2.0.77", true, "127.2.0.77" },
        ResolveCase { "AllOnesIsResolvedAsAName", "255.255.255.255", true, "255.255.255.255" },
        ResolveCase { "UnknownName", testhosts::kNoSuchName, false, nullptr },
        ResolveCase { "Empty", "", false, nullptr }),
    [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

// Without descriptors the resolver cannot answer for a name: the look-up fails as the process's
// own failure, which says nothing about the name, never as "not found".
enum class LookUpEnd { Found, NotFound, NoDescriptors };

struct LookUpCase {
    const char* name;
    const char* host;
    bool descriptorsTaken;
    LookUpEnd end;
    const char* address; // for Found
};

class LookUpHostTest : public ::testing::TestWithParam<LookUpCase> { };

TEST_P(LookUpHostTest, FoundNotFoundOrLocal)
{
    if (!testhosts::Available())
        GTEST_SKIP() << testhosts::SkipReason();
    const LookUpCase& c = GetParam();
    // Filled inside the inner block but checked after it: the result outlives the descriptor hog,
    // so no assertion runs while the hog exists.
    std::optional<base::Result<uint32_t>> address;
    // Stays true for cases that leave the descriptors alone, so the assertion on it passes for
    // them.
    bool tookAll = true;
    {
        std::optional<echotest::DescriptorHog> hog;
        if (c.descriptorsTaken) {
            hog.emplace();
            tookAll = hog->TookAll();
        }
        address.emplace(echo::LookUpHost(c.host));
    }
    ASSERT_TRUE(tookAll) << "every free descriptor taken";
    switch (c.end) {
    case LookUpEnd::Found:
        ASSERT_TRUE(*address) << address->error();
        EXPECT_EQ(**address, inet_addr(c.address));
        break;
    case LookUpEnd::NotFound:
        ASSERT_FALSE(*address);
        // Code 0 marks an answer about the name itself, while EMFILE in the last case marks a
        // local failure.
        EXPECT_EQ(address->failure().code, 0);
        EXPECT_EQ(address->error(), "Name not found");
        EXPECT_FALSE(echo::IsLocalLookUpFailure(address->failure()));
        break;
    case LookUpEnd::NoDescriptors:
        ASSERT_FALSE(*address);
        EXPECT_EQ(address->failure().code, EMFILE);
        EXPECT_EQ(address->error(), "Too many open files");
        EXPECT_TRUE(echo::IsLocalLookUpFailure(address->failure()));
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(Descriptors, LookUpHostTest,
    ::testing::Values(LookUpCase { "HostsFileName", testhosts::kAnswerName, false, LookUpEnd::Found,
                          testhosts::kAnswer },
        LookUpCase { "UnknownName", testhosts::kNoSuchName, false, LookUpEnd::NotFound, nullptr },
        LookUpCase { "HostsFileNameWithoutDescriptors", testhosts::kAnswerName, true,
            LookUpEnd::NoDescriptors, nullptr },
        LookUpCase { "UnknownNameWithoutDescriptors", testhosts::kNoSuchName, true,
            LookUpEnd::NoDescriptors, nullptr },
        // An address needs no look-up, and so no descriptor.
        LookUpCase {
            "AddressWithoutDescriptors", "127.0.0.9", true, LookUpEnd::Found, "127.0.0.9" }),
    [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

// Even threads ask for one name and odd ones for the other, four each, making 1600 look-ups with
// two different expected answers.
TEST(ResolveHostTest, ThreadsResolveDifferentNamesAtOnce)
{
    if (!testhosts::Available())
        GTEST_SKIP() << testhosts::SkipReason();
    // gethostbyname's one shared entry would hand one thread another thread's answer.
    std::vector<std::thread> threads;
    std::atomic<int> wrong { 0 };
    for (int t = 0; t < 8; ++t) {
        // t is copied because the loop goes on changing it; wrong is shared by reference and
        // outlives the threads, which are joined before it is read.
        threads.emplace_back([t, &wrong] {
            const bool multi = t % 2 == 0;
            const uint32_t expected
                = inet_addr(multi ? testhosts::kMultiFirst : testhosts::kSilentNameAddress);
            for (int i = 0; i < 200; ++i) {
                uint32_t address = 0;
                if (!echo::ResolveHost(
                        multi ? testhosts::kMultiName : testhosts::kSilentName, &address)
                    || address != expected)
                    wrong.fetch_add(1);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(ResolveHostTest, DottedAddressNeedsNoResolver)
{
    uint32_t address = 0;
    ASSERT_TRUE(echo::ResolveHost("127.0.0.9", &address));
    EXPECT_EQ(address, htonl(0x7F000009));
}

TEST(ResolveHostTest, SeamThrowsOnce)
{
    // The hook is armed for one call: the first look-up throws although its dotted text needs no
    // resolver, and the same call then succeeds.
    echo::test_hooks::ThrowFromNextResolveForTesting();
    uint32_t address = 0;
    EXPECT_THROW(echo::ResolveHost("127.0.0.1", &address), std::bad_alloc);
    EXPECT_TRUE(echo::ResolveHost("127.0.0.1", &address));
}

} // namespace
