/*
 * Turns received ICMPv6 bytes into Parsed values and writes the bytes of an echo request. Each
 * parser checks length and type before it takes identifier and sequence; input that fails a check
 * yields a default Parsed. For an error, the tag comes from the request it concerns, while the
 * status comes from the reported type and code. Nothing is kept between calls.
 */
#include "Icmp6Packet.h"

#include "IcmpStatus.h"

#include <cstring>

#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <netinet/ip6.h>

namespace echo::packet {
namespace {

// Headers are copied out rather than cast in place: a received buffer need not be aligned.
icmp6_hdr ReadIcmp6(const uint8_t* data)
{
    icmp6_hdr header {};
    std::memcpy(&header, data, sizeof header);
    return header;
}

// Fills in only what the echo header itself tells, in host byte order; the callers add addresses
// and status.
Parsed Echo(const icmp6_hdr& header, Kind kind)
{
    Parsed parsed;
    parsed.kind = kind;
    parsed.identifier = ntohs(header.icmp6_id);
    parsed.sequence = ntohs(header.icmp6_seq);
    return parsed;
}

} // namespace

// Different addresses can fold to the same word: 2001:db8::1 and 2001:db8:0:1:: both give the
// bytes 20 01 0d b9, since XOR ignores which word held the 1.
uint32_t Fold6(const base::Address6& address)
{
    uint32_t words[4];
    std::memcpy(words, address.bytes.data(), sizeof words);
    return words[0] ^ words[1] ^ words[2] ^ words[3];
}

bool SameHost6(const base::Address6& request, const base::Address6& packet)
{
    if (request.bytes != packet.bytes)
        return false;
    // A scope of 0 matches any link: fe80::1 on scope 2 matches scope 2 or 0 but not 3. For
    // addresses that are not link-local the scopes are not compared.
    return !request.LinkLocal() || request.scope == 0 || packet.scope == 0
        || request.scope == packet.scope;
}

void BuildRequest6(uint8_t (&out)[kRequestSize], uint16_t identifier, uint16_t sequence)
{
    icmp6_hdr header {};
    header.icmp6_type = ICMP6_ECHO_REQUEST;
    header.icmp6_code = 0;
    header.icmp6_id = htons(identifier);
    header.icmp6_seq = htons(sequence);
    std::memcpy(out, &header, kRequestSize);
}

uint32_t StatusOfIcmp6(uint8_t type, uint8_t code)
{
    switch (type) {
    case ICMP6_DST_UNREACH:
        switch (code) {
        case ICMP6_DST_UNREACH_NOROUTE:
            return IP_DEST_NO_ROUTE;
        case ICMP6_DST_UNREACH_ADMIN:
            return IP_DEST_PROHIBITED;
        case ICMP6_DST_UNREACH_BEYONDSCOPE:
            return IP_DEST_SCOPE_MISMATCH;
        case ICMP6_DST_UNREACH_ADDR:
            return IP_DEST_ADDR_UNREACHABLE;
        case ICMP6_DST_UNREACH_NOPORT:
            return IP_DEST_PORT_UNREACHABLE;
        case 5: // source address failed ingress/egress policy (RFC 4443)
            return IP_DEST_POLICY_FAILED;
        case 6: // reject route to destination
            return IP_DEST_REJECT_ROUTE;
        case 7: // error in source routing header
            return IP_BAD_ROUTE;
        default:
            return IP_DEST_UNREACHABLE;
        }
    case ICMP6_PACKET_TOO_BIG:
        return IP_PACKET_TOO_BIG;
    case ICMP6_TIME_EXCEEDED:
        return code == ICMP6_TIME_EXCEED_REASSEMBLY ? IP_REASSEMBLY_TIME_EXCEEDED
                                                    : IP_HOP_LIMIT_EXCEEDED;
    case ICMP6_PARAM_PROB:
        return IP_PARAMETER_PROBLEM;
    default:
        return IP_GENERAL_FAILURE;
    }
}

// Must name the same types as the switch in StatusOfIcmp6: one added only here would be reported
// as IP_GENERAL_FAILURE.
bool IsIcmp6Error(uint8_t type)
{
    return type == ICMP6_DST_UNREACH || type == ICMP6_PACKET_TOO_BIG || type == ICMP6_TIME_EXCEEDED
        || type == ICMP6_PARAM_PROB;
}

Parsed ParseRaw6(const uint8_t* data, size_t size, const base::Address6& from)
{
    if (size < sizeof(icmp6_hdr))
        return {};
    const icmp6_hdr header = ReadIcmp6(data);
    if (header.icmp6_type == ICMP6_ECHO_REPLY && header.icmp6_code == 0)
        return ParsePing6(data, size, from);
    if (!IsIcmp6Error(header.icmp6_type))
        return {};
    // The error quotes as much of our request as fits: its IPv6 header and the echo header
    // straight after it (we send no extension header, so the next header must be ICMPv6).
    const uint8_t* inner = data + sizeof(icmp6_hdr);
    const size_t innerSize = size - sizeof(icmp6_hdr);
    // An error needs at least 8 + 40 + 8 = 56 bytes in all, so both copies below stay inside the
    // buffer.
    if (innerSize < sizeof(ip6_hdr) + sizeof(icmp6_hdr))
        return {};
    ip6_hdr quotedIp {};
    std::memcpy(&quotedIp, inner, sizeof quotedIp);
    if ((quotedIp.ip6_vfc >> 4) != 6 || quotedIp.ip6_nxt != IPPROTO_ICMPV6)
        return {};
    const icmp6_hdr quoted = ReadIcmp6(inner + sizeof(ip6_hdr));
    if (quoted.icmp6_type != ICMP6_ECHO_REQUEST)
        return {};
    Parsed parsed = Echo(quoted, Kind::Error);
    parsed.from6 = from;
    // The quoted header has no zone, so the scope of the error's sender is used; if that is 0,
    // SameHost6 accepts any link.
    parsed.destination6 = base::Address6::From(quotedIp.ip6_dst, from.scope);
    parsed.destination = Fold6(parsed.destination6);
    parsed.status = StatusOfIcmp6(header.icmp6_type, header.icmp6_code);
    return parsed;
}

Parsed ParsePing6(const uint8_t* data, size_t size, const base::Address6& from)
{
    if (size < sizeof(icmp6_hdr))
        return {};
    const icmp6_hdr header = ReadIcmp6(data);
    if (header.icmp6_type != ICMP6_ECHO_REPLY || header.icmp6_code != 0)
        return {};
    Parsed parsed = Echo(header, Kind::Reply);
    parsed.from6 = from;
    // A reply quotes no destination, so its sender stands for the host that was pinged.
    parsed.destination6 = from;
    parsed.destination = Fold6(from);
    parsed.status = IP_SUCCESS;
    return parsed;
}

Parsed ParsePingError6(const uint8_t* data, size_t size, const base::Address6& destination,
    const base::Address6& offender, uint8_t type, uint8_t code)
{
    if (size < sizeof(icmp6_hdr) || !IsIcmp6Error(type))
        return {};
    // Unlike a raw socket's error, the data starts at the echo header, with no IPv6 header to
    // skip.
    const icmp6_hdr request = ReadIcmp6(data);
    if (request.icmp6_type != ICMP6_ECHO_REQUEST)
        return {};
    Parsed parsed = Echo(request, Kind::Error);
    parsed.from6 = offender;
    parsed.destination6 = destination;
    parsed.destination = Fold6(destination);
    parsed.status = StatusOfIcmp6(type, code);
    return parsed;
}

} // namespace echo::packet
