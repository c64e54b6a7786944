// The engine over ICMPv6, on both socket kinds, against the test hosts' IPv6 plan (TestHosts.h):
// answering, silent and rejected hosts, late and forged replies, link-local literals with a
// zone; and the runs and the resolver on top of it (IPv6 literals, AAAA-only names, names with
// both families).

#include "EchoEngine.h"
#include "EchoService.h"
#include "EchoTestSupport.h"
#include "EchoTesting.h"
#include "Icmp6Packet.h"
#include "IcmpStatus.h"
#include "ProbeRun.h"
#include "Resolver.h"
#include "ResultText.h"
#include "TestHosts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <netinet/ip6.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using base::Address6;

// A malformed literal records a non-fatal failure and gives the all-zero address, so the calling
// test runs on with `::`. ASSERT_ macros cannot be used here because they return without a value.
Address6 A6(const char* text)
{
    const std::optional<Address6> parsed = base::ParseAddress6(text);
    if (!parsed) {
        ADD_FAILURE() << "not an IPv6 address: " << text;
        return {};
    }
    return *parsed;
}

// IPv6 hosts handed straight to an engine of the test's own: the target's destination is the
// host's place in the list (the handle the engine asks the address for).
class Hosts6 final : public echo::EchoSource {
public:
    // The list is moved in and stays const, so an index handed out by Pull names the same host for
    // as long as the source lives.
    Hosts6(std::vector<Address6> hosts, uint32_t timeoutMs)
        : EchoSource(timeoutMs)
        , m_hosts(std::move(hosts))
    {
    }

    // Continues where the last call stopped and returns how many targets it wrote, 0 once the list
    // is used up. With five hosts and `max` 3, the first call hands out 0, 1, 2 and returns 3, the
    // second hands out 3, 4 and returns 2.
    size_t Pull(echo::EchoTarget* out, size_t max) override
    {
        size_t n = 0;
        // Both fields get the same index: the destination comes back through Address6Of, the
        // cookie comes back in the outcome, where the tests use it to find the host's row.
        for (; n < max && m_next < m_hosts.size(); ++n, ++m_next)
            out[n] = { static_cast<uint32_t>(m_next), static_cast<uint32_t>(m_next) };
        return n;
    }
    // True as soon as the last host was handed out, whether or not its outcome has arrived. An
    // empty list is exhausted from the start.
    bool Exhausted() override { return m_next == m_hosts.size(); }
    Address6 Address6Of(const echo::EchoTarget& target) override
    {
        // at() throws for a handle outside the list instead of reading past its end.
        return m_hosts.at(target.destination);
    }
    void Deliver(const echo::EchoOutcome* outcomes, size_t count) override
    {
        std::lock_guard lock(m_mutex);
        // Outcomes may come in several calls and in any order, so they are appended as they come;
        // the cookie, not the position, tells whose they are.
        m_outcomes.insert(m_outcomes.end(), outcomes, outcomes + count);
        m_cv.notify_all();
    }
    // Every outcome so far once all arrived or `limit` passed.
    std::vector<echo::EchoOutcome> WaitAll(std::chrono::milliseconds limit)
    {
        std::unique_lock lock(m_mutex);
        // The predicate is checked again at each wake-up, so a partial delivery does not end the
        // wait. It counts outcomes, not hosts: a duplicate would fill the place of a missing one,
        // which is why the tests also count per cookie. After a time-out the caller gets a short
        // list and must compare its size.
        m_cv.wait_for(lock, limit, [this] { return m_outcomes.size() >= m_hosts.size(); });
        return m_outcomes;
    }

private:
    const std::vector<Address6> m_hosts;
    size_t m_next = 0; // I/O thread only
    // Guards m_outcomes, which the test thread reads while Deliver adds to it. m_next is used
    // without it.
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<echo::EchoOutcome> m_outcomes;
};

// Opens an ICMPv6 engine that belongs to the calling test. On failure the reason is recorded here
// and nullptr returned, so callers must stop on null before they submit anything.
std::unique_ptr<echo::EchoEngine> OpenEngine6(echo::SocketKind kind, uint32_t senders = 1)
{
    echo::EngineOptions options;
    options.kind = kind;
    options.family = echo::AddressFamily::V6;
    options.senders = senders;
    auto opened = echo::EchoEngine::Open(options);
    if (!opened) {
        ADD_FAILURE() << opened.error();
        return nullptr;
    }
    // Without this check, a raw case that ended up on a ping socket would pass without having
    // tested the raw path.
    EXPECT_EQ((*opened)->Kind(), kind);
    return std::move(*opened);
}

constexpr echo::SocketKind kPing = echo::SocketKind::Ping;
constexpr echo::SocketKind kRaw = echo::SocketKind::Raw;

// Used as the test name's suffix, where gtest accepts only letters, digits and underscores.
// Whatever is not kRaw reads "Ping".
std::string KindName(echo::SocketKind kind)
{
    return kind == kRaw ? "Raw" : "Ping";
}

// ---- One host, one outcome ----

struct HostCase {
    const char* name;
    const char* host; // an IPv6 literal of the plan
    // True for an ICMP error as well as for an echo reply: the NoRoute row has `replied` set
    // although its status is not IP_SUCCESS. It is false in the rows that time out.
    bool replied;
    uint32_t status;
    const char* from; // who answers; nullptr: the host itself, "" nobody
};

// fd00:a1:1::C:N is rejected with destination unreachable code C by the hosts namespace, which
// sends the error from its end of the link.
const HostCase kHostCases[] = {
    { "Loopback", "::1", true, echo::IP_SUCCESS, nullptr },
    { "LinkHost", "fd00:a1::1", true, echo::IP_SUCCESS, nullptr },
    { "LinkHostFarInItsBlock", "fd00:a1::ffff:ffff:ffff:fffe", true, echo::IP_SUCCESS, nullptr },
    { "LinkLocalWithZone", "fe80::a1:2%veth0", true, echo::IP_SUCCESS, nullptr },
    { "Silent", "fd00:a1:3::1", false, echo::IP_REQ_TIMED_OUT, "" },
    { "SilentInTheRejectedBlock", "fd00:a1:1::2:1", false, echo::IP_REQ_TIMED_OUT, "" },
    { "NoRoute", "fd00:a1:1::0:1", true, echo::IP_DEST_NO_ROUTE, "fd00:a1:ffff::2" },
    { "Prohibited", "fd00:a1:1::1:1", true, echo::IP_DEST_PROHIBITED, "fd00:a1:ffff::2" },
    { "AddressUnreachable", "fd00:a1:1::3:1", true, echo::IP_DEST_ADDR_UNREACHABLE,
        "fd00:a1:ffff::2" },
    { "PortUnreachable", "fd00:a1:1::4:1", true, echo::IP_DEST_PORT_UNREACHABLE,
        "fd00:a1:ffff::2" },
    { "PolicyFailed", "fd00:a1:1::5:1", true, echo::IP_DEST_POLICY_FAILED, "fd00:a1:ffff::2" },
    { "RejectRoute", "fd00:a1:1::6:1", true, echo::IP_DEST_REJECT_ROUTE, "fd00:a1:ffff::2" },
    { "RouterNoRoute", "fd00:a1:2::1", true, echo::IP_DEST_NO_ROUTE, "fd00:a1:ffff::2" },
};

// Every case of the table in one engine run per kind (each host once), so that the errors and
// replies of several hosts come back together and each must find its own request.
class Icmp6HostTest : public ::testing::TestWithParam<echo::SocketKind> { };

TEST_P(Icmp6HostTest, EachHostEndsWithItsOwnStatus)
{
    if (!testhosts::Available())
        GTEST_SKIP() << testhosts::SkipReason();
    std::vector<Address6> hosts;
    // The hosts are added in table order, so a cookie indexes `hosts`, `seen` and kHostCases
    // alike. Each address passes the target check before the engine exists, so nothing is sent if
    // one is refused.
    for (const HostCase& c : kHostCases) {
        hosts.push_back(A6(c.host));
        testhosts::RequireSafeTarget6(hosts.back());
    }
    auto engine = OpenEngine6(GetParam());
    ASSERT_NE(engine, nullptr);
    auto source = std::make_shared<Hosts6>(hosts, 800);
    engine->Submit(source);
    const auto outcomes = source->WaitAll(std::chrono::seconds(20));
    ASSERT_EQ(outcomes.size(), hosts.size());
    std::vector<int> seen(hosts.size(), 0);
    for (const echo::EchoOutcome& outcome : outcomes) {
        // Must stop the test before the cookie is used as an index into `seen`, kHostCases and
        // `hosts`.
        ASSERT_LT(outcome.cookie, hosts.size());
        ++seen[outcome.cookie];
        const HostCase& c = kHostCases[outcome.cookie];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcome.replied, c.replied);
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(outcome.destination6, hosts[outcome.cookie]);
        // An ICMPv6 outcome carries its address in destination6 and leaves the 32-bit field at 0.
        // The list index that went out as the target's destination must not show up here.
        EXPECT_EQ(outcome.destination, 0u);
        // The null case has to come first, because the next branch dereferences `from`. An answer
        // from the host itself is compared with SameHost6 rather than with ==.
        if (c.from == nullptr) {
            EXPECT_TRUE(echo::packet::SameHost6(hosts[outcome.cookie], outcome.from6))
                << base::FormatAddress6(outcome.from6);
        } else if (*c.from == '\0') {
            EXPECT_EQ(outcome.from6, Address6 {});
        } else {
            // Compared as text, so the table must spell the address exactly as FormatAddress6
            // writes it.
            EXPECT_EQ(base::FormatAddress6(outcome.from6), c.from);
        }
    }
    // The size check alone would accept two outcomes for one host and none for another; the count
    // per row shows both.
    for (size_t i = 0; i < seen.size(); ++i)
        EXPECT_EQ(seen[i], 1) << kHostCases[i].name << " ends once";
}

INSTANTIATE_TEST_SUITE_P(Kinds, Icmp6HostTest, ::testing::Values(kPing, kRaw),
    [](const auto& caseInfo) { return KindName(caseInfo.param); });

// ---- Many hosts ----

struct RangeCase {
    const char* name;
    echo::SocketKind kind;
    const char* first;
    uint32_t count;
    uint32_t timeoutMs;
    // Above 1 the test also hands every batch to the senders and then expects some requests to
    // have gone out through them.
    uint32_t senders;
    // Counts successful echo replies only. The rejected blocks have 0 here although an error comes
    // back for each of their hosts.
    size_t answered; // replies in time expected
    uint32_t status; // of every outcome
};

class Icmp6RangeTest : public ::testing::TestWithParam<RangeCase> {
protected:
    // The switch takes no engine, so it outlives the one a test opened. TearDown also runs after a
    // failed ASSERT has left the test body early, and so keeps the setting from leaking into the
    // next case.
    void TearDown() override { echo::test_hooks::HandEveryBatchToSendersForTesting(false); }
};

// A block of hosts: every host answers once (from several senders too), one per request; a
// rejected block gives one error each; with a timeout of 0 ms no reply can be in time, and each
// is counted as a time-out (late) rather than an answer.
TEST_P(Icmp6RangeTest, EveryHostEndsOnce)
{
    if (!testhosts::Available())
        GTEST_SKIP() << testhosts::SkipReason();
    const RangeCase& c = GetParam();
    const Address6 first = A6(c.first);
    // Checks the whole block before an engine is opened.
    testhosts::RequireSafeRange6(first, c.count);
    std::vector<Address6> hosts;
    // The block must stay within addresses that behave alike. In PingRejected, 1024 hosts from
    // fd00:a1:1::3:0 end at fd00:a1:1::3:3ff, still under code 3, so one expected status fits them
    // all.
    for (uint32_t i = 0; i < c.count; ++i)
        hosts.push_back(first.Plus(i));
    // Switched on before the engine is opened, so that its first batch already goes to the
    // senders.
    if (c.senders > 1)
        echo::test_hooks::HandEveryBatchToSendersForTesting(true);
    auto engine = OpenEngine6(c.kind, c.senders);
    ASSERT_NE(engine, nullptr);
    auto source = std::make_shared<Hosts6>(hosts, c.timeoutMs);
    engine->Submit(source);
    const auto outcomes = source->WaitAll(std::chrono::seconds(60));
    ASSERT_EQ(outcomes.size(), hosts.size());
    std::vector<int> seen(hosts.size(), 0);
    size_t answered = 0;
    size_t withStatus = 0;
    for (const echo::EchoOutcome& outcome : outcomes) {
        ASSERT_LT(outcome.cookie, hosts.size());
        ++seen[outcome.cookie];
        EXPECT_EQ(outcome.destination6, hosts[outcome.cookie]);
        // The conditional applies to the whole && expression. Both parts are needed: a rejected
        // host also has `replied` set, and only the status tells it from an answered one.
        answered += outcome.replied && outcome.status == echo::IP_SUCCESS ? 1 : 0;
        withStatus += outcome.status == c.status ? 1 : 0;
    }
    // The number of hosts seen exactly once must equal the number of hosts. One duplicate in place
    // of a missing host leaves a 2 and a 0 in `seen`, so the count falls short by two.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), static_cast<long>(hosts.size()));
    EXPECT_EQ(answered, c.answered);
    EXPECT_EQ(withStatus, hosts.size());
    const echo::EngineStats stats = engine->Stats();
    // The outcomes of a late run look the same as those of hosts that never answer. The counter
    // shows that replies did come back and were turned down for their time.
    if (c.timeoutMs == 0) {
        EXPECT_GT(stats.late, 0u) << "the replies came back and were counted late";
    }
    if (c.senders > 1) {
        EXPECT_GT(stats.sentBySenders, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Blocks, Icmp6RangeTest,
    ::testing::Values(
        RangeCase { "PingAnswering", kPing, "fd00:a1::", 4096, 3000, 1, 4096, echo::IP_SUCCESS },
        RangeCase { "RawAnswering", kRaw, "fd00:a1::", 4096, 3000, 1, 4096, echo::IP_SUCCESS },
        RangeCase {
            "PingAnsweringSenders", kPing, "fd00:a1::", 8192, 3000, 4, 8192, echo::IP_SUCCESS },
        RangeCase {
            "RawAnsweringSenders", kRaw, "fd00:a1::", 8192, 3000, 4, 8192, echo::IP_SUCCESS },
        RangeCase { "PingRejected", kPing, "fd00:a1:1::3:0", 1024, 3000, 1, 0,
            echo::IP_DEST_ADDR_UNREACHABLE },
        RangeCase {
            "RawRejected", kRaw, "fd00:a1:1::1:0", 1024, 3000, 1, 0, echo::IP_DEST_PROHIBITED },
        RangeCase { "PingLate", kPing, "fd00:a1::", 4096, 0, 1, 0, echo::IP_REQ_TIMED_OUT },
        RangeCase { "RawLate", kRaw, "fd00:a1::", 4096, 0, 1, 0, echo::IP_REQ_TIMED_OUT }),
    [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

// ---- Forged answers ----

uint16_t Checksum6(
    const in6_addr& source, const in6_addr& destination, const uint8_t* icmp, size_t size)
{
    // The ICMPv6 checksum covers a pseudo-header (both addresses, the message length, the
    // next-header value) and then the message. The carries gather in the upper half of the 32
    // bits, which has ample room for the at most 56 bytes summed here. The message's own checksum
    // field must still be zero when this runs.
    uint32_t sum = 0;
    const auto add = [&sum](const uint8_t* data, size_t n) {
        // Stops before a lone last byte, which the branch below adds as the high half of a word
        // padded with zero. The messages built here, of 8 and 56 bytes, never need that.
        for (size_t i = 0; i + 1 < n; i += 2)
            sum += static_cast<uint32_t>((data[i] << 8) | data[i + 1]);
        if (n % 2 != 0)
            sum += static_cast<uint32_t>(data[n - 1] << 8);
    };
    add(reinterpret_cast<const uint8_t*>(&source), 16);
    add(reinterpret_cast<const uint8_t*>(&destination), 16);
    // In the pseudo-header the length and the next-header value sit in the low end of 32-bit
    // fields. Their upper halves are zero, so adding the plain numbers gives the same sum.
    sum += static_cast<uint32_t>(size);
    sum += IPPROTO_ICMPV6;
    add(icmp, size);
    // One fold can produce a new carry, hence the loop: 0x2FFFF becomes 0xFFFF + 2 = 0x10001, and
    // then 0x0001 + 1 = 2.
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    // The result is a number in host order, so the caller has to store its high byte first.
    return static_cast<uint16_t>(~sum);
}

// Writes the 8-byte echo header with identifier and sequence in network order: 0x1234 becomes 0x12
// at offset 4 and 0x34 at offset 5. Bytes 2 and 3, the checksum, are left alone because the sum
// can be taken only once the rest is in place.
void PutEcho(uint8_t* at, uint8_t type, uint16_t identifier, uint16_t sequence)
{
    at[0] = type;
    at[1] = 0;
    at[4] = static_cast<uint8_t>(identifier >> 8);
    at[5] = static_cast<uint8_t>(identifier);
    at[6] = static_cast<uint8_t>(sequence >> 8);
    at[7] = static_cast<uint8_t>(sequence);
}

// Writes a 40-byte IPv6 header whose `payload` length does not include the header itself. Bytes 1
// to 3 (the rest of traffic class and flow label) are not written, so the buffer must be zeroed
// beforehand.
void PutIp6(uint8_t* at, uint16_t payload, const in6_addr& source, const in6_addr& destination)
{
    // Version 6 in the upper four bits.
    at[0] = 0x60;
    at[4] = static_cast<uint8_t>(payload >> 8);
    at[5] = static_cast<uint8_t>(payload);
    at[6] = IPPROTO_ICMPV6;
    at[7] = 64;
    std::memcpy(at + 8, &source, 16);
    std::memcpy(at + 24, &destination, 16);
}

// Writes a forged ICMPv6 packet to the prober's own link address (it is delivered over
// loopback): an echo reply from `from` with the tag, or an address-unreachable from `from`
// quoting an echo request to `quoted` with the tag. The IPv6 header is ours (IPPROTO_RAW).
bool Forge6(bool error, const Address6& from, const Address6& quoted, uint16_t identifier,
    uint16_t sequence)
{
    testhosts::RequireSafeTarget(std::string(testhosts::kProberLink6));
    // The prober's address plays two parts: it is where the forged packet goes, and it is the
    // source of the quoted request, since an error quotes a packet that its receiver sent.
    const in6_addr to = A6(testhosts::kProberLink6).In6();
    const in6_addr source = from.In6();
    // Sized for the larger form, an error: IPv6 header, ICMPv6 header, quoted IPv6 header, quoted
    // echo header, 96 bytes in all. A reply uses the first 48. The zero fill is relied on by
    // PutIp6 and by the checksum.
    uint8_t packet[40 + 8 + 40 + 8] {};
    uint8_t* icmp = packet + 40;
    size_t icmpSize = 8;
    if (!error) {
        PutEcho(icmp, ICMP6_ECHO_REPLY, identifier, sequence);
    } else {
        icmp[0] = ICMP6_DST_UNREACH;
        icmp[1] = ICMP6_DST_UNREACH_ADDR;
        // The quoted packet starts behind the error's own 8-byte header. Its IPv6 header takes 40
        // bytes, so the quoted echo begins at offset 48 and the message ends at 56. `quoted` is
        // the host the error claims to be about, while `from` only appears in the outer header.
        PutIp6(icmp + 8, 8, to, quoted.In6());
        PutEcho(icmp + 48, ICMP6_ECHO_REQUEST, identifier, sequence);
        icmpSize = 56;
    }
    // Taken last, over the finished message with its checksum field still zero; a later change to
    // any byte of the message would make it wrong. The quoted echo keeps a checksum of 0.
    const uint16_t sum = Checksum6(source, to, icmp, icmpSize);
    icmp[2] = static_cast<uint8_t>(sum >> 8);
    icmp[3] = static_cast<uint8_t>(sum);
    PutIp6(packet, static_cast<uint16_t>(icmpSize), source, to);
    const int fd = socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
    if (fd < 0)
        return false;
    sockaddr_in6 address {};
    address.sin6_family = AF_INET6;
    address.sin6_addr = to;
    const ssize_t sent = sendto(
        fd, packet, 40 + icmpSize, 0, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    close(fd);
    // sendto gives -1 on failure. The size is cast to the signed type so that -1 is not converted
    // to a huge unsigned number in the comparison. A short write counts as failure too.
    return sent == static_cast<ssize_t>(40 + icmpSize);
}

// One request that only a forged answer can end.
class OneHost6 final : public echo::EchoSource {
public:
    OneHost6(const Address6& host, uint32_t timeoutMs)
        : EchoSource(timeoutMs)
        , m_host(host)
    {
    }
    size_t Pull(echo::EchoTarget* out, size_t max) override
    {
        if (m_pulled || max == 0)
            return 0;
        m_pulled = true;
        // The handle is 0 because Address6Of ignores it and gives the one host.
        out[0] = { 0, 0 };
        return 1;
    }
    bool Exhausted() override { return m_pulled; }
    Address6 Address6Of(const echo::EchoTarget&) override { return m_host; }
    void Deliver(const echo::EchoOutcome* outcomes, size_t count) override
    {
        std::lock_guard lock(m_mutex);
        if (count > 0) {
            m_outcome = outcomes[0];
            m_done = true;
        }
        m_cv.notify_all();
    }
    // Returns whether an outcome arrived within `limit`. `*outcome` is written in both cases, but
    // after a time-out it holds just the initial value, so callers read it only when the result is
    // true.
    bool WaitFor(std::chrono::milliseconds limit, echo::EchoOutcome* outcome)
    {
        std::unique_lock lock(m_mutex);
        const bool done = m_cv.wait_for(lock, limit, [this] { return m_done; });
        *outcome = m_outcome;
        return done;
    }

private:
    const Address6 m_host;
    bool m_pulled = false;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_done = false;
    echo::EchoOutcome m_outcome;
};

// Whether the forged packet carries the tag the engine sent or one whose sequence is one higher.
enum class Guess { Right, SequenceOff };

struct ForgedCase {
    const char* name;
    echo::SocketKind kind;
    // Chooses the packet: true forges an address-unreachable error, false an echo reply.
    bool error;
    const char* from;
    // Has no effect on a reply; it matters only where `error` is set.
    const char* quoted;
    Guess guess;
    bool accepted;
    // Compared only in accepted cases; the refused rows hold 0 as a filler.
    uint32_t status;
};

class Icmp6ForgedTest : public ::testing::TestWithParam<ForgedCase> { };

// Only the asked host with the tag that was sent ends the request: not another host (also one
// whose address folds to the same 32 bits the tag is taken over), not an error quoting another
// host, not a tag one off.
TEST_P(Icmp6ForgedTest, OnlyTheAskedHostWithTheSentTagEndsTheRequest)
{
    if (!testhosts::Available())
        GTEST_SKIP() << testhosts::SkipReason();
    const ForgedCase& c = GetParam();
    // A host that does not answer by itself, so that within the request's 3000 ms a forged packet
    // is the one thing that can end it.
    const Address6 asked = A6(testhosts::kLinkSilent6);
    testhosts::RequireSafeTarget6(asked);
    auto engine = OpenEngine6(c.kind);
    ASSERT_NE(engine, nullptr);
    auto request = std::make_shared<OneHost6>(asked, 3000);
    engine->Submit(request);
    // The tag is read back from the engine below, so the request has to have gone out first;
    // Submit alone does not show that it has.
    while (engine->Stats().sent == 0)
        std::this_thread::yield();
    uint16_t identifier = 0;
    uint16_t sequence = 0;
    // The lookup goes by the address's 32-bit fold, not by the full address. That is why the table
    // includes a different host with the same fold.
    ASSERT_TRUE(echo::test_hooks::FirstTagForTesting(
        *engine, echo::packet::Fold6(asked), &identifier, &sequence));
    // The cast wraps 0xFFFF round to 0, which is still a sequence other than the one sent.
    if (c.guess == Guess::SequenceOff)
        sequence = static_cast<uint16_t>(sequence + 1);
    const Address6 from = A6(c.from);
    // Checks the test data. If the silent host's address changed, the same-fold rows would be
    // refused merely for their fold and would no longer show that the full address is compared.
    ASSERT_EQ(echo::packet::Fold6(A6("fd00:a1::3:0:0:1")), echo::packet::Fold6(asked))
        << "the same-fold case must fold like the asked host";
    ASSERT_TRUE(Forge6(c.error, from, A6(c.quoted), identifier, sequence));
    echo::EchoOutcome outcome;
    // Both waits are shorter than the request's 3000 ms, so its own time-out cannot pass for an
    // effect of the forged packet. An accepted packet ends the wait early; a refused one uses up
    // all 600 ms.
    const bool ended
        = request->WaitFor(std::chrono::milliseconds(c.accepted ? 2500 : 600), &outcome);
    EXPECT_EQ(ended, c.accepted);
    if (c.accepted) {
        EXPECT_TRUE(outcome.replied);
        EXPECT_EQ(outcome.status, c.status);
        // For an error this is the node that sent it, fd00:a1:ffff::2, and not the host that was
        // asked.
        EXPECT_EQ(outcome.from6, from);
    } else {
        // Shows that the forged packet reached the engine and was turned down. Without this, a
        // packet lost on the way would pass the test as well.
        EXPECT_GE(engine->Stats().repliesRejected, 1u);
    }
}

// fd00:a1:3::1 and fd00:a1::3:0:0:1 hold the same four 32-bit words in another order.
INSTANTIATE_TEST_SUITE_P(Packets, Icmp6ForgedTest,
    ::testing::Values(ForgedCase { "RawReplyFromTheHost", kRaw, false, "fd00:a1:3::1",
                          "fd00:a1:3::1", Guess::Right, true, echo::IP_SUCCESS },
        ForgedCase { "RawReplyFromAnotherHost", kRaw, false, "fd00:a1:3::2", "fd00:a1:3::1",
            Guess::Right, false, 0 },
        ForgedCase { "RawReplyFromAHostOfTheSameFold", kRaw, false, "fd00:a1::3:0:0:1",
            "fd00:a1:3::1", Guess::Right, false, 0 },
        ForgedCase { "RawErrorQuotingTheHost", kRaw, true, "fd00:a1:ffff::2", "fd00:a1:3::1",
            Guess::Right, true, echo::IP_DEST_ADDR_UNREACHABLE },
        ForgedCase { "RawErrorQuotingAHostOfTheSameFold", kRaw, true, "fd00:a1:ffff::2",
            "fd00:a1::3:0:0:1", Guess::Right, false, 0 },
        ForgedCase { "RawReplyWithSequenceOff", kRaw, false, "fd00:a1:3::1", "fd00:a1:3::1",
            Guess::SequenceOff, false, 0 },
        ForgedCase { "PingReplyFromTheHost", kPing, false, "fd00:a1:3::1", "fd00:a1:3::1",
            Guess::Right, true, echo::IP_SUCCESS },
        ForgedCase { "PingReplyFromAHostOfTheSameFold", kPing, false, "fd00:a1::3:0:0:1",
            "fd00:a1:3::1", Guess::Right, false, 0 },
        ForgedCase { "PingReplyWithSequenceOff", kPing, false, "fd00:a1:3::1", "fd00:a1:3::1",
            Guess::SequenceOff, false, 0 }),
    [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

// ---- Runs and names ----

struct RunCase {
    const char* name;
    const char* host;
    echo::AddressFamily family;
    // Also false for the rows that do not resolve, even where IPv6 was asked for.
    bool v6; // probed over ICMPv6
    const char* address; // the address probed; nullptr: none (the row did not resolve)
    // Unlike HostCase::replied this is 0 for a rejected host: the run gives it no answer value,
    // and the status alone sets it apart from a silent one.
    int32_t answered; // 1 answer, 0 no answer
    uint32_t status;
};

constexpr auto kAny = echo::AddressFamily::Any;
constexpr auto kV4 = echo::AddressFamily::V4;
constexpr auto kV6 = echo::AddressFamily::V6;

// A row's place in this table is its row number in the run. The resolver test below walks the same
// table, so a new case has to hold for both.
const RunCase kRunCases[] = {
    { "Literal", "fd00:a1::1", kAny, true, "fd00:a1::1", 1, echo::IP_SUCCESS },
    { "Bracketed", "[fd00:a1::2]", kAny, true, "fd00:a1::2", 1, echo::IP_SUCCESS },
    { "Loopback", "::1", kAny, true, "::1", 1, echo::IP_SUCCESS },
    { "LinkLocalZone", "fe80::a1:2%veth0", kV6, true, "fe80::a1:2%veth0", 1, echo::IP_SUCCESS },
    { "LiteralAskedAsV4", "fd00:a1::1", kV4, false, nullptr, 0, echo::kStatusNotResolved },
    { "V4LiteralAskedAsV6", "127.0.0.1", kV6, false, nullptr, 0, echo::kStatusNotResolved },
    { "Malformed", "fd00:a1::zz", kAny, false, nullptr, 0, echo::kStatusNotResolved },
    { "UnknownZone", "fe80::a1:2%nosuchlink", kAny, false, nullptr, 0, echo::kStatusNotResolved },
    { "Rejected", "fd00:a1:1::3:7", kAny, true, "fd00:a1:1::3:7", 0,
        echo::IP_DEST_ADDR_UNREACHABLE },
    { "Silent", "fd00:a1:3::5", kAny, true, "fd00:a1:3::5", 0, echo::IP_REQ_TIMED_OUT },
    { "AaaaOnlyName", testhosts::kAnswer6Name, kAny, true, testhosts::kAnswer6NameAddress, 1,
        echo::IP_SUCCESS },
    { "AaaaOnlyNameAsV6", testhosts::kAnswer6Name, kV6, true, testhosts::kAnswer6NameAddress, 1,
        echo::IP_SUCCESS },
    { "AaaaOnlyNameAsV4", testhosts::kAnswer6Name, kV4, false, nullptr, 0,
        echo::kStatusNotResolved },
    { "SilentAaaaOnlyName", testhosts::kSilent6Name, kAny, true, "fd00:a1:3::9", 0,
        echo::IP_REQ_TIMED_OUT },
    { "BothByDefault", testhosts::kBothName, kAny, false, testhosts::kBothNameV4, 1,
        echo::IP_SUCCESS },
    { "BothAsV4", testhosts::kBothName, kV4, false, testhosts::kBothNameV4, 1, echo::IP_SUCCESS },
    { "BothAsV6", testhosts::kBothName, kV6, true, testhosts::kBothNameV6, 1, echo::IP_SUCCESS },
    { "V4OnlyNameAsV6", testhosts::kAnswerName, kV6, false, nullptr, 0, echo::kStatusNotResolved },
    { "V4Name", testhosts::kAnswerName, kAny, false, testhosts::kAnswer, 1, echo::IP_SUCCESS },
};

// One host run of every case at once (IPv4 and IPv6 rows, literals and names, mixed): each row
// is probed over its family, at its address, and ends with its own status.
TEST(Icmp6RunTest, HostRowsAreProbedOverTheirFamily)
{
    if (!testhosts::Available())
        GTEST_SKIP() << testhosts::SkipReason();
    std::vector<echo::ProbeRun::HostTarget> targets;
    for (size_t i = 0; i < std::size(kRunCases); ++i) {
        const RunCase& c = kRunCases[i];
        // Rows without an address end unresolved and are not probed, so they have no target to
        // check. For names, it is the address they should resolve to that is checked.
        if (c.address != nullptr)
            testhosts::RequireSafeTarget(std::string(c.address));
        targets.push_back({ static_cast<int32_t>(i), c.host, c.family });
    }
    echotest::Collector collector;
    auto run = echo::ProbeRun::StartHosts(41, targets, 1000, collector.Queue());
    ASSERT_NE(run, nullptr);
    const auto results = collector.WaitFor(targets.size(), std::chrono::seconds(20));
    // Results may be missing because the ICMPv6 side could not be opened, so the failure message
    // carries that error text.
    ASSERT_EQ(results.size(), targets.size()) << echo::Echo6Error();
    std::vector<int> seen(targets.size(), 0);
    for (const echo::ProbeResult& result : results) {
        ASSERT_GE(result.row, 0);
        ASSERT_LT(static_cast<size_t>(result.row), targets.size());
        ++seen[static_cast<size_t>(result.row)];
        const RunCase& c = kRunCases[result.row];
        SCOPED_TRACE(c.name);
        // The number given to StartHosts comes back in each result.
        EXPECT_EQ(result.run, 41u);
        EXPECT_EQ(result.v6, c.v6);
        // A row without an answer has kNoAnswer as its value, whether it was rejected, timed out
        // or did not resolve; the status check that follows separates these.
        EXPECT_EQ(result.value != echo::kNoAnswer, c.answered == 1);
        EXPECT_EQ(result.status, c.status);
        // An unresolved row must leave both address fields empty, and an IPv6 row must leave the
        // IPv4 field at 0.
        if (c.address == nullptr) {
            EXPECT_EQ(result.address, 0u);
            EXPECT_EQ(result.address6, Address6 {});
        } else if (c.v6) {
            EXPECT_EQ(result.address6, A6(c.address));
            EXPECT_EQ(result.address, 0u);
        } else {
            // Both sides are in network byte order, as inet_addr returns it.
            EXPECT_EQ(result.address, inet_addr(c.address));
        }
    }
    for (size_t i = 0; i < seen.size(); ++i)
        EXPECT_EQ(seen[i], 1) << kRunCases[i].name;
}

// The resolver alone: which family a name gives for each choice.
TEST(Icmp6RunTest, LookUpHostChoosesTheFamily)
{
    if (!testhosts::Available())
        GTEST_SKIP() << testhosts::SkipReason();
    for (const RunCase& c : kRunCases) {
        if (std::string(c.host).find('%') != std::string::npos)
            continue; // the zone's interface is checked by the run above
        SCOPED_TRACE(c.name);
        const base::Result<echo::HostAddress> found = echo::LookUpHost(c.host, c.family);
        // Has to be fatal, because the lines below read the address out of `found`.
        ASSERT_EQ(found.ok(), c.address != nullptr);
        if (!found) {
            // Code 0 keeps a name without a fitting address apart from a lookup that itself broke
            // down.
            EXPECT_EQ(found.failure().code, 0) << "not found, not a local failure";
            continue;
        }
        EXPECT_EQ(found->v6, c.v6);
        if (c.v6) {
            EXPECT_EQ(found->v6address, A6(c.address));
        } else {
            EXPECT_EQ(found->v4, inet_addr(c.address));
        }
    }
}

// A range run over ICMPv6: rows 0 .. count-1 at first + row * stride, every one answered, and
// its address in the result; a range that would wrap past the last address is refused.
TEST(Icmp6RunTest, RangeRowsProbeTheirAddresses)
{
    if (!testhosts::Available())
        GTEST_SKIP() << testhosts::SkipReason();
    struct Case {
        const char* name;
        const char* first;
        uint64_t count;
        uint64_t stride;
        bool answered;
    };
    // The stride 65537 is 0x10001, so it moves two groups of the address at once: from fd00:a1::5,
    // row 1 is fd00:a1::1:6 and row 2 is fd00:a1::2:7. A stride that was ignored or cut to 16 bits
    // would show in the addresses.
    const Case cases[] = {
        { "Answering", "fd00:a1::", 1024, 1, true },
        { "AnsweringStrided", "fd00:a1::5", 512, 65537, true },
        { "Silent", "fd00:a1:3::", 64, 1, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Address6 first = A6(c.first);
        testhosts::RequireSafeRange6(first, c.count, c.stride);
        // A new collector for each case: all the runs here use the number 7, so their results
        // could not be told apart in a shared one.
        echotest::Collector collector;
        auto run = echo::ProbeRun::StartRange6(7, first, c.count, 500, collector.Queue(), c.stride);
        ASSERT_NE(run, nullptr);
        const auto results = collector.WaitFor(c.count, std::chrono::seconds(20));
        ASSERT_EQ(results.size(), c.count);
        std::vector<int> seen(c.count, 0);
        for (const echo::ProbeResult& result : results) {
            // The cast turns a negative row into a very large number, so this one comparison
            // checks both ends of the range before `row` is used as an index.
            ASSERT_LT(static_cast<uint64_t>(result.row), c.count);
            ++seen[static_cast<size_t>(result.row)];
            EXPECT_TRUE(result.v6);
            EXPECT_EQ(result.address6, first.Plus(static_cast<uint64_t>(result.row) * c.stride));
            EXPECT_EQ(result.value != echo::kNoAnswer, c.answered) << result.row;
            EXPECT_EQ(result.status, c.answered ? echo::IP_SUCCESS : echo::IP_REQ_TIMED_OUT);
        }
        EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), static_cast<long>(c.count));
    }
    // Just an argument for the calls below, each of which must return nullptr instead of a run.
    auto queue = std::make_shared<echo::ResultQueue>(nullptr);
    // Only 16 addresses, ...fff0 to ...ffff, are left here, so 32 rows would run past the end of
    // the address space.
    EXPECT_EQ(echo::ProbeRun::StartRange6(
                  8, A6("ffff:ffff:ffff:ffff:ffff:ffff:ffff:fff0"), 32, 500, queue),
        nullptr);
    // An IPv4-mapped address is refused. With a count of 1 the range cannot wrap, so the kind of
    // address is what is being tested.
    EXPECT_EQ(echo::ProbeRun::StartRange6(8, A6("::ffff:127.0.0.1"), 1, 500, queue), nullptr);
    // The same block is accepted above with other strides, so the stride of 0, which would give
    // each row the same address, is the reason for the refusal.
    EXPECT_EQ(echo::ProbeRun::StartRange6(8, A6("fd00:a1::"), 1, 500, queue, 0), nullptr);
}

// The run cases above once more with the process's engines on raw sockets (a process of its
// own: the process-wide engines keep their kind); and a process whose ICMPv6 socket could not be
// had, where IPv4 goes on and the reason is told once.
TEST(Icmp6ProcessTest, RunsOnRawSockets)
{
    if (!testhosts::Available())
        GTEST_SKIP() << testhosts::SkipReason();
    EXPECT_EQ(echotest::RunChild("icmp6-runs-raw"), 0);
}

TEST(Icmp6ProcessTest, WithoutAnIcmpv6SocketIpv4GoesOnAndTheReasonIsToldOnce)
{
    if (!testhosts::Available())
        GTEST_SKIP() << testhosts::SkipReason();
    EXPECT_EQ(echotest::RunChild("no-icmp6"), 0);
}

// ---- Texts ----

TEST(Icmp6TextTest, FailureReasonsWordTheIcmpv6Errors)
{
    struct Case {
        const char* name;
        uint32_t status;
        // `::` stands for no known sender, and the expected text then has no "(from ...)" part.
        const char* from;
        const char* text;
        echo::Outcome outcome;
    };
    const Case cases[] = {
        { "NoRoute", echo::IP_DEST_NO_ROUTE, "fd00:a1:ffff::2",
            "No route to destination (from fd00:a1:ffff::2)", echo::Outcome::Unreachable },
        { "Prohibited", echo::IP_DEST_PROHIBITED, "fd00::1",
            "Communication administratively prohibited (from fd00::1)", echo::Outcome::Prohibited },
        { "AddressUnreachable", echo::IP_DEST_ADDR_UNREACHABLE, "::", "Address unreachable",
            echo::Outcome::Unreachable },
        { "PolicyFailed", echo::IP_DEST_POLICY_FAILED,
            "::", "Source address failed ingress/egress policy", echo::Outcome::Prohibited },
        { "RejectRoute", echo::IP_DEST_REJECT_ROUTE, "::", "Reject route to destination",
            echo::Outcome::Prohibited },
        { "HopLimit", echo::IP_HOP_LIMIT_EXCEEDED, "fd00::9",
            "Hop limit exceeded in transit (from fd00::9)", echo::Outcome::Unreachable },
        { "TooBig", echo::IP_PACKET_TOO_BIG, "::", "Packet too big", echo::Outcome::Unreachable },
        { "Scope", echo::IP_DEST_SCOPE_MISMATCH, "::", "Beyond scope of source address",
            echo::Outcome::Unreachable },
        { "Timeout", echo::IP_REQ_TIMED_OUT, "::", "No answer within 900 ms",
            echo::Outcome::Timeout },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The limit of 900 shows up only in the time-out's wording; the ICMPv6 errors must read
        // the same whatever it is.
        EXPECT_EQ(echo::FailureReasonText6(echo::kNoAnswer, c.status, A6(c.from), 900), c.text);
        // The outcome class is checked next to the text because similar-sounding errors differ: no
        // route counts as Unreachable, but a reject route as Prohibited.
        EXPECT_EQ(echo::OutcomeOf(echo::kNoAnswer, c.status), c.outcome);
    }
    // The IPv4 wording of the shared values stays.
    EXPECT_EQ(echo::FailureReasonText(echo::kNoAnswer, echo::IP_DEST_NET_UNREACHABLE, 0, 900),
        "Destination net unreachable");
}

} // namespace
