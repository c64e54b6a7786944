#pragma once
// ICMP echo packets as bytes: the request the engine sends and what the two socket kinds hand
// back (replies, and ICMP errors that quote one of our requests). No sockets, no state.

#include "Address6.h"

#include <cstddef>
#include <cstdint>

namespace echo::packet {

constexpr size_t kRequestSize = 8; // echo header only, no payload

// What a received packet says about one of our requests.
enum class Kind : uint8_t {
    Ignore, // not for us, or not readable
    Reply, // an echo reply: identifier and sequence are the request's
    Error, // an ICMP error quoting an echo request: identifier and sequence are the quoted ones
};

struct Parsed {
    Kind kind = Kind::Ignore;
    uint16_t identifier = 0;
    uint16_t sequence = 0;
    uint32_t from = 0; // network byte order: who sent the reply or the error
    uint32_t destination = 0; // network byte order: where the request went (error: as quoted)
    uint32_t status = 0; // IP_STATUS: IP_SUCCESS for a reply
    // ICMPv6 (Icmp6Packet.h): the addresses themselves; `from` is 0 and `destination` their
    // Fold6 then.
    base::Address6 from6 {};
    base::Address6 destination6 {};
};

// The internet checksum of `size` bytes.
uint16_t Checksum(const uint8_t* data, size_t size);

// An echo request with the tag. A ping socket fills the identifier and the checksum in itself,
// so `withChecksum` is for raw sockets.
void BuildRequest(
    uint8_t (&out)[kRequestSize], uint16_t identifier, uint16_t sequence, bool withChecksum);

// ICMP type and code of an error to its IP_STATUS code.
uint32_t StatusOfIcmp(uint8_t type, uint8_t code);
bool IsIcmpError(uint8_t type);

// A raw socket's packet: the whole IP datagram.
Parsed ParseRaw(const uint8_t* data, size_t size);
// A ping socket's packet: the ICMP message only, from `from`.
Parsed ParsePing(const uint8_t* data, size_t size, uint32_t from);
// A ping socket's queued error (IP_RECVERR): `data` is our request as sent, `destination` the
// address it was sent to, `offender` who reported the error with ICMP `type` and `code`.
Parsed ParsePingError(const uint8_t* data, size_t size, uint32_t destination, uint32_t offender,
    uint8_t type, uint8_t code);

} // namespace echo::packet
