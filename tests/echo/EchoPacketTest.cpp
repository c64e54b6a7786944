// The packet unit on bytes alone: no sockets, no privileges.

#include "EchoPacket.h"
#include "EchoService.h"
#include "EchoTag.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>

namespace {

using echo::packet::Kind;

// inet_addr returns network byte order, so these values go straight into an IP header and compare
// directly with the addresses the parser reports. The error tests need the router, the pinged host
// and the other host to be distinct, or mixing up the sender with the quoted destination would go
// unnoticed.
const uint32_t kUs = inet_addr("198.18.0.1");
const uint32_t kHost = inet_addr("198.18.7.9");
const uint32_t kRouter = inet_addr("198.18.255.254");
const uint32_t kOther = inet_addr("198.18.7.10");

// Appends to the buffer instead of replacing it, so a second call after PutIcmp builds the IP
// header quoted inside an error. Total length and checksum stay zero. The option bytes are zero
// too, and the caller must make versionIhl count them: 4 option bytes go with 0x46.
void PutIp(std::vector<uint8_t>& out, uint8_t versionIhl, uint32_t source, uint32_t destination,
    size_t optionBytes = 0)
{
    iphdr ip {};
    const size_t start = out.size();
    out.resize(start + sizeof ip + optionBytes);
    ip.protocol = IPPROTO_ICMP;
    ip.ttl = 64;
    ip.saddr = source;
    ip.daddr = destination;
    // The resize above may move the buffer, so the address is taken from data() only now.
    std::memcpy(out.data() + start, &ip, sizeof ip);
    // Written as a plain byte after the copy, because iphdr holds version and header length as
    // bit-fields. This lets a test pass impossible values. 0x45 means version 4 and 5 words, or 20
    // bytes.
    out[start] = versionIhl;
}

// Takes id and seq in host order and swaps them for the wire. The ICMP checksum stays zero, so the
// tests that expect a reply or an error from these bytes also rely on the parser not rejecting
// them for it.
void PutIcmp(std::vector<uint8_t>& out, uint8_t type, uint8_t code, uint16_t id, uint16_t seq)
{
    icmphdr icmp {};
    icmp.type = type;
    icmp.code = code;
    icmp.un.echo.id = htons(id);
    icmp.un.echo.sequence = htons(seq);
    const size_t start = out.size();
    out.resize(start + sizeof icmp);
    std::memcpy(out.data() + start, &icmp, sizeof icmp);
}

// A raw socket's view of an ICMP error from the router about our request to `quoted`.
std::vector<uint8_t> RawError(
    uint8_t type, uint8_t code, uint32_t quoted, uint16_t id = 0x1234, uint16_t seq = 0x0042)
{
    // The result is 56 bytes: outer IP at 0, outer ICMP at 20, quoted IP at 28, quoted ICMP at 48.
    // MalformedPackets cuts and patches at these offsets, so a change of layout here must be
    // carried over there.
    std::vector<uint8_t> packet;
    PutIp(packet, 0x45, kRouter, kUs);
    PutIcmp(packet, type, code, 0, 0);
    PutIp(packet, 0x45, kUs, quoted);
    PutIcmp(packet, ICMP_ECHO, 0, id, seq);
    return packet;
}

struct ErrorCase {
    uint8_t type;
    uint8_t code;
    uint32_t status;
};

// Every ICMP error the engine maps, with the status it must give.
const ErrorCase kErrors[] = {
    { ICMP_DEST_UNREACH, ICMP_NET_UNREACH, echo::IP_DEST_NET_UNREACHABLE },
    { ICMP_DEST_UNREACH, ICMP_NET_UNKNOWN, echo::IP_DEST_NET_UNREACHABLE },
    { ICMP_DEST_UNREACH, ICMP_NET_ANO, echo::IP_DEST_PROHIBITED },
    { ICMP_DEST_UNREACH, ICMP_NET_UNR_TOS, echo::IP_DEST_NET_UNREACHABLE },
    { ICMP_DEST_UNREACH, ICMP_HOST_UNREACH, echo::IP_DEST_HOST_UNREACHABLE },
    { ICMP_DEST_UNREACH, ICMP_HOST_UNKNOWN, echo::IP_DEST_HOST_UNREACHABLE },
    { ICMP_DEST_UNREACH, ICMP_HOST_ANO, echo::IP_DEST_PROHIBITED },
    { ICMP_DEST_UNREACH, ICMP_PKT_FILTERED, echo::IP_DEST_PROHIBITED },
    { ICMP_DEST_UNREACH, ICMP_PROT_UNREACH, echo::IP_DEST_PROT_UNREACHABLE },
    { ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, echo::IP_DEST_PORT_UNREACHABLE },
    { ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, echo::IP_PACKET_TOO_BIG },
    { ICMP_DEST_UNREACH, ICMP_SR_FAILED, echo::IP_BAD_ROUTE },
    { ICMP_TIME_EXCEEDED, ICMP_EXC_TTL, echo::IP_TTL_EXPIRED_TRANSIT },
    { ICMP_TIME_EXCEEDED, ICMP_EXC_FRAGTIME, echo::IP_TTL_EXPIRED_REASSEM },
    { ICMP_PARAMETERPROB, 0, echo::IP_PARAM_PROBLEM },
    { ICMP_SOURCE_QUENCH, 0, echo::IP_SOURCE_QUENCH },
};

// Runs each table row through both parsers. The raw path finds type, code and addresses in the
// packet itself; the ping path is handed them as arguments, along with the bytes of the request
// that failed. The identifier is checked on the raw path only.
TEST(EchoPacketTest, EveryMappedErrorGivesItsStatusOnBothSocketKinds)
{
    for (const ErrorCase& c : kErrors) {
        // The int braces make the uint8_t values print as numbers; a stream would otherwise show
        // them as characters.
        SCOPED_TRACE(testing::Message() << "type " << int { c.type } << " code " << int { c.code });
        const auto packet = RawError(c.type, c.code, kHost);
        const auto raw = echo::packet::ParseRaw(packet.data(), packet.size());
        EXPECT_EQ(raw.kind, Kind::Error);
        EXPECT_EQ(raw.status, c.status);
        EXPECT_EQ(raw.from, kRouter);
        EXPECT_EQ(raw.destination, kHost);
        EXPECT_EQ(raw.identifier, 0x1234);
        EXPECT_EQ(raw.sequence, 0x0042);

        uint8_t request[echo::packet::kRequestSize];
        echo::packet::BuildRequest(request, 0x1234, 0x0042, false);
        const auto ping
            = echo::packet::ParsePingError(request, sizeof request, kHost, kRouter, c.type, c.code);
        EXPECT_EQ(ping.kind, Kind::Error);
        EXPECT_EQ(ping.status, c.status);
        EXPECT_EQ(ping.from, kRouter);
        EXPECT_EQ(ping.destination, kHost);
        EXPECT_EQ(ping.sequence, 0x0042);
    }
    // A type outside the table maps to the general failure. The parsers do not pass a redirect on
    // with that status; they ignore it, as MalformedPacketsAreIgnored checks.
    EXPECT_EQ(echo::packet::StatusOfIcmp(ICMP_REDIRECT, 0), echo::IP_GENERAL_FAILURE);
}

TEST(EchoPacketTest, RepliesCarryTheirTagAndSender)
{
    std::vector<uint8_t> packet;
    PutIp(packet, 0x45, kHost, kUs);
    PutIcmp(packet, ICMP_ECHOREPLY, 0, 0xBEEF, 0x0102);
    const auto raw = echo::packet::ParseRaw(packet.data(), packet.size());
    EXPECT_EQ(raw.kind, Kind::Reply);
    EXPECT_EQ(raw.status, echo::IP_SUCCESS);
    EXPECT_EQ(raw.identifier, 0xBEEF);
    EXPECT_EQ(raw.sequence, 0x0102);
    EXPECT_EQ(raw.from, kHost);
    // In a reply the destination is the host that answered, so it can be compared with the
    // request's destination just as the quoted one in an error can.
    EXPECT_EQ(raw.destination, kHost);

    // IP options: the ICMP header follows the longer IP header.
    std::vector<uint8_t> withOptions;
    // 0x46 is 6 words, so the ICMP header starts at 24. A parser that assumed 20 would read the
    // zero options as type 0, which is an echo reply, and take the sequence from the zero
    // checksum. The sequence check below catches that where the kind check would not.
    PutIp(withOptions, 0x46, kHost, kUs, 4);
    PutIcmp(withOptions, ICMP_ECHOREPLY, 0, 0xBEEF, 0x0103);
    const auto optioned = echo::packet::ParseRaw(withOptions.data(), withOptions.size());
    EXPECT_EQ(optioned.kind, Kind::Reply);
    EXPECT_EQ(optioned.sequence, 0x0103);

    // A ping socket delivers the ICMP message without its IP header, so the first 20 bytes are
    // skipped and the sender comes in as an argument.
    const auto ping = echo::packet::ParsePing(packet.data() + 20, packet.size() - 20, kHost);
    EXPECT_EQ(ping.kind, Kind::Reply);
    EXPECT_EQ(ping.sequence, 0x0102);
    EXPECT_EQ(ping.from, kHost);
}

TEST(EchoPacketTest, AnErrorQuotingAnotherHostNamesThatHost)
{
    // The engine compares the quoted destination with the request's: the parser must report
    // the quoted one, never the sender's.
    const auto packet = RawError(ICMP_DEST_UNREACH, ICMP_HOST_UNREACH, kOther);
    const auto parsed = echo::packet::ParseRaw(packet.data(), packet.size());
    EXPECT_EQ(parsed.kind, Kind::Error);
    EXPECT_EQ(parsed.destination, kOther);
    EXPECT_NE(parsed.destination, kHost);
}

struct MalformedCase {
    const char* name;
    std::vector<uint8_t> bytes;
};

// Takes the packet by value, so the caller's packet stays intact and can serve for the next case.
// An offset past the end changes nothing.
std::vector<uint8_t> With(std::vector<uint8_t> bytes, size_t at, uint8_t value)
{
    if (at < bytes.size())
        bytes.data()[at] = value;
    return bytes;
}

// The cases derive from a reply or an error that would parse, with the end cut off or one field
// altered, so the named defect is what the parser has to notice.
std::vector<MalformedCase> MalformedPackets()
{
    std::vector<MalformedCase> cases;
    std::vector<uint8_t> reply;
    PutIp(reply, 0x45, kHost, kUs);
    PutIcmp(reply, ICMP_ECHOREPLY, 0, 1, 2);
    cases.push_back({ "empty", {} });
    // 19 bytes is one short of the smallest IP header, and the 27 of the next case one short of 20
    // + 8.
    cases.push_back({ "short IP header", std::vector<uint8_t>(reply.begin(), reply.begin() + 19) });
    cases.push_back(
        { "no room for the ICMP header", std::vector<uint8_t>(reply.begin(), reply.begin() + 27) });
    // 4 words are 16 bytes, less than the fixed 20-byte part of an IPv4 header.
    const auto ihl4 = With(reply, 0, 0x44);
    cases.push_back({ "IHL below 5", ihl4 });
    const auto ihlLong = With(reply, 0, 0x4F); // 60 bytes of header in a 28-byte packet
    cases.push_back({ "IHL past the packet", ihlLong });
    const auto version6 = With(reply, 0, 0x65);
    cases.push_back({ "not IPv4", version6 });
    // Offset 9 is the protocol field of the IPv4 header.
    const auto udp = With(reply, 9, IPPROTO_UDP);
    cases.push_back({ "not ICMP", udp });
    std::vector<uint8_t> request;
    PutIp(request, 0x45, kHost, kUs);
    PutIcmp(request, ICMP_ECHO, 0, 1, 2);
    cases.push_back({ "an echo request", request });
    auto error = RawError(ICMP_DEST_UNREACH, ICMP_HOST_UNREACH, kHost);
    // 28 bytes of outer IP and ICMP headers, then a quoted IP header one byte short.
    cases.push_back({ "error with a short quote",
        std::vector<uint8_t>(error.begin(), error.begin() + 28 + 19) });
    // Here the quoted IP header is whole but its ICMP header has 7 of 8 bytes, so the quoted
    // sequence would be cut in half.
    cases.push_back({ "error quoting no ICMP header",
        std::vector<uint8_t>(error.begin(), error.begin() + 28 + 27) });
    const auto quotedIhl = With(error, 28, 0x43);
    cases.push_back({ "error quoting a bad IHL", quotedIhl });
    const auto quotedUdp = With(error, 28 + 9, IPPROTO_UDP);
    cases.push_back({ "error quoting UDP", quotedUdp });
    // Offset 48 is the type of the quoted ICMP header, 28 + 20. An error counts only if it quotes
    // an echo request.
    const auto quotedReply = With(error, 48, ICMP_ECHOREPLY);
    cases.push_back({ "error quoting a reply", quotedReply });
    // Offset 20 is the outer ICMP type; the quote behind it stays valid, so the type alone must
    // cause the rejection.
    const auto redirect = With(error, 20, ICMP_REDIRECT);
    cases.push_back({ "a redirect", redirect });
    return cases;
}

TEST(EchoPacketTest, MalformedPacketsAreIgnored)
{
    for (const MalformedCase& c : MalformedPackets()) {
        SCOPED_TRACE(c.name);
        // For the empty case data() may be null, so the parser has to look at the size before it
        // reads a byte.
        EXPECT_EQ(echo::packet::ParseRaw(c.bytes.data(), c.bytes.size()).kind, Kind::Ignore);
    }
    // One byte less than an ICMP header, with a reply type, so only the length can rule it out.
    const uint8_t shortReply[7] { ICMP_ECHOREPLY };
    EXPECT_EQ(echo::packet::ParsePing(shortReply, sizeof shortReply, kHost).kind, Kind::Ignore);
    uint8_t request[echo::packet::kRequestSize];
    echo::packet::BuildRequest(request, 1, 2, false);
    EXPECT_EQ(echo::packet::ParsePing(request, sizeof request, kHost).kind, Kind::Ignore);
    EXPECT_EQ(echo::packet::ParsePingError(request, 7, kHost, kRouter, ICMP_DEST_UNREACH, 1).kind,
        Kind::Ignore);
    EXPECT_EQ(
        echo::packet::ParsePingError(request, sizeof request, kHost, kRouter, ICMP_REDIRECT, 0)
            .kind,
        Kind::Ignore);
}

TEST(EchoPacketTest, RawRequestsCarryAValidChecksum)
{
    uint8_t request[echo::packet::kRequestSize];
    echo::packet::BuildRequest(request, 0xA1B2, 0xC3D4, true);
    EXPECT_EQ(request[0], ICMP_ECHO);
    // The Internet checksum taken over a message that already holds its own checksum comes to
    // zero.
    EXPECT_EQ(echo::packet::Checksum(request, sizeof request), 0);
    // Reading byte by byte checks for big-endian order on the wire whatever the byte order of the
    // machine.
    EXPECT_EQ((request[4] << 8) | request[5], 0xA1B2);
    EXPECT_EQ((request[6] << 8) | request[7], 0xC3D4);
}

TEST(EchoPacketTest, TagsNameTheirSlotOnlyForTheirDestinationAndKey)
{
    const echo::packet::TagKey key { 0x0123456789ABCDEFULL, 0xFEDCBA9876543210ULL };
    // Differs from the first key in the lowest bit of the second half alone, so even one bit must
    // change the tags.
    const echo::packet::TagKey otherKey { 0x0123456789ABCDEFULL, 0xFEDCBA9876543211ULL };
    const uint16_t base = 0x7A11;
    size_t sameTagOtherKey = 0;
    size_t sameSlotOtherHost = 0;
    // The values lie on both sides of 65536. A raw tag has to give back the full slot, while a
    // ping sequence holds 16 bits: slot 65536 comes back as 0 and 3 * 65536 + 77 as 77.
    for (uint32_t slot : { 0u, 1u, 65535u, 65536u, 3u * 65536u + 77u }) {
        for (uint32_t host = 1; host <= 64; ++host) {
            const uint32_t destination = htonl(0xC6120000u + host);
            const auto tag = echo::packet::RawTag(key, base, slot, destination);
            EXPECT_EQ(echo::packet::RawSlot(key, base, tag, destination), slot);
            const auto other = echo::packet::RawTag(otherKey, base, slot, destination);
            sameTagOtherKey += other.identifier == tag.identifier && other.sequence == tag.sequence;
            // Decodes the tag with the neighbouring address. The result may be some other number,
            // but it must not be the slot that the tag was made for.
            sameSlotOtherHost
                += echo::packet::RawSlot(key, base, tag, htonl(0xC6120000u + host + 1)) == slot;
            const auto sequence
                = echo::packet::PingSequence(key, static_cast<uint16_t>(slot), destination);
            EXPECT_EQ(
                echo::packet::PingSlot(key, sequence, destination), static_cast<uint16_t>(slot));
        }
    }
    // 320 tags of 32 bits: a collision by chance is about one in 13 million.
    EXPECT_EQ(sameTagOtherKey, 0u);
    EXPECT_EQ(sameSlotOtherHost, 0u);
}

} // namespace
