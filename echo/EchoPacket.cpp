/*
 * Turns echo requests into bytes and received bytes into one Parsed record, holding nothing
 * between calls. The parsers start from a default Parsed, whose kind is Ignore, and fill it only
 * once their checks have passed, so an early return means the packet is to be dropped. Raw input
 * passes through the IP header reader first, while ping input starts at the ICMP header.
 * Identifier and sequence cross between host and network order here, but addresses stay in network
 * order throughout.
 */
#include "EchoPacket.h"

#include "IcmpStatus.h"

#include <cstring>

#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>

namespace echo::packet {
namespace {

// Headers are copied out rather than cast in place: a received buffer need not be aligned.
bool ReadIp(const uint8_t* data, size_t size, iphdr* ip, size_t* headerLength)
{
    if (size < sizeof(iphdr))
        return false;
    std::memcpy(ip, data, sizeof *ip);
    // The length field counts 32-bit words: 5 gives 20 bytes, the fixed header, and a smaller
    // value would place the ICMP header inside it.
    if (ip->version != 4 || ip->ihl < 5)
        return false;
    *headerLength = size_t { ip->ihl } * 4;
    // Success promises the caller a whole ICMP header after any IP options, so with a 20-byte IP
    // header at least 28 bytes are needed.
    return size >= *headerLength + sizeof(icmphdr);
}

// Does no size check: the caller must have made sure that 8 bytes are readable.
icmphdr ReadIcmp(const uint8_t* data)
{
    icmphdr icmp {};
    std::memcpy(&icmp, data, sizeof icmp);
    return icmp;
}

} // namespace

uint16_t Checksum(const uint8_t* data, size_t size)
{
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < size; i += 2)
        sum += static_cast<uint32_t>((data[i] << 8) | data[i + 1]);
    if (size % 2 != 0)
        sum += static_cast<uint32_t>(data[size - 1] << 8);
    // One fold can carry again, hence the loop: 0x1FFFF becomes 0x10000, then 1.
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

void BuildRequest(
    uint8_t (&out)[kRequestSize], uint16_t identifier, uint16_t sequence, bool withChecksum)
{
    icmphdr icmp {};
    icmp.type = ICMP_ECHO;
    icmp.code = 0;
    icmp.un.echo.id = htons(identifier);
    icmp.un.echo.sequence = htons(sequence);
    std::memcpy(out, &icmp, kRequestSize);
    if (withChecksum) {
        // The checksum field is still zero here, as the sum requires. Identifier 0x1234 and
        // sequence 1 add up to 0x0800 + 0x1234 + 0x0001 = 0x1A35, so 0xE5CA is stored, high byte
        // first.
        const uint16_t sum = Checksum(out, kRequestSize);
        out[2] = static_cast<uint8_t>(sum >> 8);
        out[3] = static_cast<uint8_t>(sum);
    }
}

uint32_t StatusOfIcmp(uint8_t type, uint8_t code)
{
    switch (type) {
    case ICMP_DEST_UNREACH:
        switch (code) {
        case ICMP_NET_UNREACH:
        case ICMP_NET_UNKNOWN:
        case ICMP_NET_UNR_TOS:
            return IP_DEST_NET_UNREACHABLE;
        case ICMP_NET_ANO:
        case ICMP_HOST_ANO:
        case ICMP_PKT_FILTERED:
            return IP_DEST_PROHIBITED;
        case ICMP_PROT_UNREACH:
            return IP_DEST_PROT_UNREACHABLE;
        case ICMP_PORT_UNREACH:
            return IP_DEST_PORT_UNREACHABLE;
        case ICMP_FRAG_NEEDED:
            return IP_PACKET_TOO_BIG;
        case ICMP_SR_FAILED:
            return IP_BAD_ROUTE;
        // Takes host unreachable itself and every code not listed above.
        default:
            return IP_DEST_HOST_UNREACHABLE;
        }
    case ICMP_TIME_EXCEEDED:
        return code == ICMP_EXC_FRAGTIME ? IP_TTL_EXPIRED_REASSEM : IP_TTL_EXPIRED_TRANSIT;
    case ICMP_PARAMETERPROB:
        return IP_PARAM_PROBLEM;
    case ICMP_SOURCE_QUENCH:
        return IP_SOURCE_QUENCH;
    default:
        return IP_GENERAL_FAILURE;
    }
}

bool IsIcmpError(uint8_t type)
{
    return type == ICMP_DEST_UNREACH || type == ICMP_TIME_EXCEEDED || type == ICMP_PARAMETERPROB
        || type == ICMP_SOURCE_QUENCH;
}

Parsed ParseRaw(const uint8_t* data, size_t size)
{
    Parsed parsed;
    iphdr ip {};
    size_t ipLength = 0;
    if (!ReadIp(data, size, &ip, &ipLength) || ip.protocol != IPPROTO_ICMP)
        return parsed;
    const icmphdr icmp = ReadIcmp(data + ipLength);
    if (icmp.type == ICMP_ECHOREPLY) {
        parsed.kind = Kind::Reply;
        parsed.identifier = ntohs(icmp.un.echo.id);
        parsed.sequence = ntohs(icmp.un.echo.sequence);
        parsed.from = ip.saddr;
        parsed.destination = ip.saddr;
        parsed.status = IP_SUCCESS;
        return parsed;
    }
    if (!IsIcmpError(icmp.type))
        return parsed;
    // The error quotes the IP header of our request and at least 8 bytes after it.
    const uint8_t* inner = data + ipLength + sizeof(icmphdr);
    iphdr quotedIp {};
    size_t quotedLength = 0;
    // The subtraction cannot wrap, because the outer ReadIp already required room for both
    // headers. With two 20-byte IP headers an error needs at least 20 + 8 + 20 + 8 = 56 bytes.
    if (!ReadIp(inner, size - ipLength - sizeof(icmphdr), &quotedIp, &quotedLength)
        || quotedIp.protocol != IPPROTO_ICMP)
        return parsed;
    const icmphdr quoted = ReadIcmp(inner + quotedLength);
    if (quoted.type != ICMP_ECHO)
        return parsed;
    parsed.kind = Kind::Error;
    parsed.identifier = ntohs(quoted.un.echo.id);
    parsed.sequence = ntohs(quoted.un.echo.sequence);
    parsed.from = ip.saddr;
    // The outer source may be a router on the way, so the target is taken from the quoted header.
    parsed.destination = quotedIp.daddr;
    parsed.status = StatusOfIcmp(icmp.type, icmp.code);
    return parsed;
}

Parsed ParsePing(const uint8_t* data, size_t size, uint32_t from)
{
    Parsed parsed;
    if (size < sizeof(icmphdr))
        return parsed;
    const icmphdr icmp = ReadIcmp(data);
    if (icmp.type != ICMP_ECHOREPLY)
        return parsed;
    parsed.kind = Kind::Reply;
    parsed.identifier = ntohs(icmp.un.echo.id);
    parsed.sequence = ntohs(icmp.un.echo.sequence);
    parsed.from = from;
    parsed.destination = from;
    parsed.status = IP_SUCCESS;
    return parsed;
}

Parsed ParsePingError(const uint8_t* data, size_t size, uint32_t destination, uint32_t offender,
    uint8_t type, uint8_t code)
{
    Parsed parsed;
    if (size < sizeof(icmphdr))
        return parsed;
    const icmphdr request = ReadIcmp(data);
    // The type is checked before StatusOfIcmp, whose fallback would otherwise report a non-error
    // type as a general failure.
    if (request.type != ICMP_ECHO || !IsIcmpError(type))
        return parsed;
    parsed.kind = Kind::Error;
    parsed.identifier = ntohs(request.un.echo.id);
    parsed.sequence = ntohs(request.un.echo.sequence);
    parsed.from = offender;
    parsed.destination = destination;
    parsed.status = StatusOfIcmp(type, code);
    return parsed;
}

} // namespace echo::packet
