// The ICMPv6 packet unit on bytes alone: no sockets, no privileges. Every error type and code
// the engine maps, the ones the test hosts cannot send (time exceeded, packet too big) among
// them, and packets that must be ignored.

#include "Icmp6Packet.h"
#include "IcmpStatus.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <netinet/ip6.h>

namespace {

using base::Address6;
using echo::packet::Kind;

// A literal that does not parse becomes a default Address6 instead of stopping the test, so a typo
// in one shows up only as a wrong comparison later.
Address6 A6(const char* text)
{
    return base::ParseAddress6(text).value_or(Address6 {});
}

// The three addresses differ so that a parser confusing our own address, the pinged host and the
// answering router fails a comparison.
const Address6 kUs = A6("fd00:a1:ffff::1");
const Address6 kHost = A6("fd00:a1::7:9");
const Address6 kRouter = A6("fd00:a1:ffff::2");

// Appends one 8-byte ICMPv6 header to whatever `out` already holds, so calls in sequence build a
// packet front to back. `id` and `seq` are given in host order and stored in network order; the
// checksum stays zero.
void PutEcho(std::vector<uint8_t>& out, uint8_t type, uint8_t code, uint16_t id, uint16_t seq)
{
    icmp6_hdr header {};
    header.icmp6_type = type;
    header.icmp6_code = code;
    header.icmp6_id = htons(id);
    header.icmp6_seq = htons(seq);
    // The offset is taken before the resize and the pointer after it, because growing the vector
    // may move its storage.
    const size_t start = out.size();
    out.resize(start + sizeof header);
    std::memcpy(out.data() + start, &header, sizeof header);
}

// Appends the fixed 40-byte IPv6 header that an error quotes. `version` and `next` are parameters
// so that a test can quote something other than an IPv6 packet carrying ICMPv6.
void PutIp6(std::vector<uint8_t>& out, uint8_t version, uint8_t next, const Address6& source,
    const Address6& destination)
{
    ip6_hdr ip {};
    // The version is the upper half of the first byte: 6 becomes 0x60, 4 becomes 0x40.
    ip.ip6_vfc = static_cast<uint8_t>(version << 4);
    // The payload is the single 8-byte echo header that RawError appends next, without data.
    ip.ip6_plen = htons(8);
    ip.ip6_nxt = next;
    ip.ip6_hlim = 64;
    ip.ip6_src = source.In6();
    ip.ip6_dst = destination.In6();
    const size_t start = out.size();
    out.resize(start + sizeof ip);
    std::memcpy(out.data() + start, &ip, sizeof ip);
}

// A raw socket's view of an ICMPv6 error quoting our request to `quoted` (the ICMPv6 message
// only: a raw ICMPv6 socket never sees the IPv6 header).
std::vector<uint8_t> RawError(uint8_t type, uint8_t code, const Address6& quoted,
    uint16_t id = 0x1234, uint16_t seq = 0x0042, uint8_t quotedType = ICMP6_ECHO_REQUEST,
    uint8_t version = 6, uint8_t next = IPPROTO_ICMPV6)
{
    // The order of the three calls is the wire layout: error header at byte 0, quoted IPv6 header
    // at 8, quoted echo header at 48, 56 bytes in total.
    std::vector<uint8_t> packet;
    // In an error the id and sequence fields are the four type-specific bytes, such as the MTU of
    // a packet too big; they are zero here, so the expected identifier and sequence can only come
    // from the quoted echo.
    PutEcho(packet, type, code, 0, 0);
    PutIp6(packet, version, next, kUs, quoted);
    PutEcho(packet, quotedType, 0, id, seq);
    return packet;
}

// Runs one table through both ways an error arrives: a raw packet that quotes the request, and a
// ping socket's error, where type and code come beside the request bytes. Both must give the same
// status.
TEST(Icmp6PacketTest, EveryErrorGetsItsStatusOnBothKinds)
{
    struct Case {
        const char* name;
        uint8_t type;
        uint8_t code;
        uint32_t status;
    };
    // Code 42 stands for codes without a status of their own: it must fall back to the general
    // IP_DEST_UNREACHABLE.
    const Case cases[] = {
        { "NoRoute", ICMP6_DST_UNREACH, 0, echo::IP_DEST_NO_ROUTE },
        { "Prohibited", ICMP6_DST_UNREACH, 1, echo::IP_DEST_PROHIBITED },
        { "BeyondScope", ICMP6_DST_UNREACH, 2, echo::IP_DEST_SCOPE_MISMATCH },
        { "AddressUnreachable", ICMP6_DST_UNREACH, 3, echo::IP_DEST_ADDR_UNREACHABLE },
        { "PortUnreachable", ICMP6_DST_UNREACH, 4, echo::IP_DEST_PORT_UNREACHABLE },
        { "PolicyFailed", ICMP6_DST_UNREACH, 5, echo::IP_DEST_POLICY_FAILED },
        { "RejectRoute", ICMP6_DST_UNREACH, 6, echo::IP_DEST_REJECT_ROUTE },
        { "SourceRouting", ICMP6_DST_UNREACH, 7, echo::IP_BAD_ROUTE },
        { "UnknownUnreachableCode", ICMP6_DST_UNREACH, 42, echo::IP_DEST_UNREACHABLE },
        { "PacketTooBig", ICMP6_PACKET_TOO_BIG, 0, echo::IP_PACKET_TOO_BIG },
        { "HopLimit", ICMP6_TIME_EXCEEDED, 0, echo::IP_HOP_LIMIT_EXCEEDED },
        { "Reassembly", ICMP6_TIME_EXCEEDED, 1, echo::IP_REASSEMBLY_TIME_EXCEEDED },
        { "ParameterProblem", ICMP6_PARAM_PROB, 0, echo::IP_PARAMETER_PROBLEM },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The error comes from kRouter but quotes a request to kHost, so from6 and destination6
        // must differ.
        const std::vector<uint8_t> raw = RawError(c.type, c.code, kHost);
        const echo::packet::Parsed parsed
            = echo::packet::ParseRaw6(raw.data(), raw.size(), kRouter);
        EXPECT_EQ(parsed.kind, Kind::Error);
        EXPECT_EQ(parsed.status, c.status);
        EXPECT_EQ(parsed.identifier, 0x1234);
        EXPECT_EQ(parsed.sequence, 0x0042);
        EXPECT_EQ(parsed.from6, kRouter);
        EXPECT_EQ(parsed.destination6, kHost);
        // The IPv6 destination also appears folded in `destination`, while `from` stays 0 for an
        // IPv6 packet.
        EXPECT_EQ(parsed.destination, echo::packet::Fold6(kHost));
        EXPECT_EQ(parsed.from, 0u);

        // Only the request itself is in the buffer here; destination, sender, type and code are
        // passed as arguments.
        std::vector<uint8_t> request;
        PutEcho(request, ICMP6_ECHO_REQUEST, 0, 0x1234, 0x0042);
        const echo::packet::Parsed ping = echo::packet::ParsePingError6(
            request.data(), request.size(), kHost, kRouter, c.type, c.code);
        EXPECT_EQ(ping.kind, Kind::Error);
        EXPECT_EQ(ping.status, c.status);
        EXPECT_EQ(ping.sequence, 0x0042);
        EXPECT_EQ(ping.from6, kRouter);
        EXPECT_EQ(ping.destination6, kHost);
    }
}

// A reply quotes nothing, so its sender has to serve as both from6 and destination6, whichever
// socket kind delivered it.
TEST(Icmp6PacketTest, RepliesNameTheirSender)
{
    std::vector<uint8_t> reply;
    // Both numbers have two different bytes, so a missed byte swap would show: 0x0102 would read
    // as 0x0201.
    PutEcho(reply, ICMP6_ECHO_REPLY, 0, 0xbeef, 0x0102);
    for (const bool raw : { true, false }) {
        SCOPED_TRACE(raw ? "raw" : "ping");
        const echo::packet::Parsed parsed = raw
            ? echo::packet::ParseRaw6(reply.data(), reply.size(), kHost)
            : echo::packet::ParsePing6(reply.data(), reply.size(), kHost);
        EXPECT_EQ(parsed.kind, Kind::Reply);
        EXPECT_EQ(parsed.status, echo::IP_SUCCESS);
        EXPECT_EQ(parsed.identifier, 0xbeef);
        EXPECT_EQ(parsed.sequence, 0x0102);
        EXPECT_EQ(parsed.from6, kHost);
        EXPECT_EQ(parsed.destination6, kHost);
        EXPECT_EQ(parsed.destination, echo::packet::Fold6(kHost));
    }
}

TEST(Icmp6PacketTest, WhatIsNotAnAnswerIsIgnored)
{
    std::vector<uint8_t> request;
    PutEcho(request, ICMP6_ECHO_REQUEST, 0, 1, 2);
    std::vector<uint8_t> neighbour;
    PutEcho(neighbour, ND_NEIGHBOR_ADVERT, 0, 1, 2);
    std::vector<uint8_t> replyWithCode;
    PutEcho(replyWithCode, ICMP6_ECHO_REPLY, 1, 1, 2);
    // One byte off the end leaves 55 of 56, so the quoted echo header is incomplete although the
    // outer header and the quoted IPv6 header are whole.
    std::vector<uint8_t> truncated = RawError(ICMP6_DST_UNREACH, 0, kHost);
    truncated.resize(truncated.size() - 1);
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    // Each row breaks one condition. ShortReply, for example, has the right type but 7 bytes, one
    // fewer than the header needs.
    const Case cases[] = {
        { "Empty", {} },
        { "ShortReply", { ICMP6_ECHO_REPLY, 0, 0, 0, 0, 0, 0 } },
        { "OwnRequest", request },
        { "NeighbourAdvert", neighbour },
        { "ReplyWithACode", replyWithCode },
        { "ErrorCutShort", truncated },
        { "ErrorQuotingAReply", RawError(ICMP6_DST_UNREACH, 0, kHost, 1, 2, ICMP6_ECHO_REPLY) },
        { "ErrorQuotingIpv4", RawError(ICMP6_DST_UNREACH, 0, kHost, 1, 2, ICMP6_ECHO_REQUEST, 4) },
        { "ErrorQuotingUdp",
            RawError(ICMP6_DST_UNREACH, 0, kHost, 1, 2, ICMP6_ECHO_REQUEST, 6, IPPROTO_UDP) },
        { "Redirect", RawError(ND_REDIRECT, 0, kHost) },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(
            echo::packet::ParseRaw6(c.bytes.data(), c.bytes.size(), kRouter).kind, Kind::Ignore);
        // Only the rows of at most 8 bytes also go to ParsePing6; the longer ones are built as raw
        // errors, and a ping socket's errors take the ParsePingError6 path checked below.
        if (c.bytes.size() <= 8) {
            EXPECT_EQ(echo::packet::ParsePing6(c.bytes.data(), c.bytes.size(), kRouter).kind,
                Kind::Ignore);
        }
    }
    // The request is valid here, so the redirect type alone must cause the Ignore.
    EXPECT_EQ(echo::packet::ParsePingError6(
                  request.data(), request.size(), kHost, kRouter, ND_REDIRECT, 0)
                  .kind,
        Kind::Ignore);
    // Type 1 code 0 is a destination unreachable that would count as an error with all 8 bytes; 7
    // bytes must be ignored.
    EXPECT_EQ(
        echo::packet::ParsePingError6(request.data(), 7, kHost, kRouter, 1, 0).kind, Kind::Ignore);
}

// The same fe80:: address may exist on several links, so two differing scopes mean two hosts,
// unless one side has no scope. For other addresses the scope must not matter.
TEST(Icmp6PacketTest, SameHostComparesTheLinkOnlyForLinkLocal)
{
    Address6 linkLocal = A6("fe80::a1:2");
    Address6 onOne = linkLocal;
    onOne.scope = 1;
    Address6 onTwo = linkLocal;
    onTwo.scope = 2;
    Address6 global = kHost;
    Address6 globalZoned = kHost;
    globalZoned.scope = 5;
    EXPECT_TRUE(echo::packet::SameHost6(onOne, onOne));
    EXPECT_FALSE(echo::packet::SameHost6(onOne, onTwo));
    EXPECT_TRUE(echo::packet::SameHost6(onOne, linkLocal)) << "a quoted address has no zone";
    // Scope 5 against none still matches, because the address is not link-local.
    EXPECT_TRUE(echo::packet::SameHost6(globalZoned, global));
    EXPECT_FALSE(echo::packet::SameHost6(global, A6("fd00:a1::7:8")));
}

} // namespace
