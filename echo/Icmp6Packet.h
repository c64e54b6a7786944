#pragma once
// ICMPv6 echo packets as bytes: the request the IPv6 engine sends and what its two socket kinds
// hand back. Both kinds hand back the ICMPv6 message alone (a raw ICMPv6 socket never sees the
// IPv6 header) with the sender in the message's name; an error quotes the IPv6 header of our
// request and the echo header after it. The kernel computes the checksum on both kinds.
//
// The engine's slots and tags hold a 32-bit destination; for IPv6 that is Fold6 of the address
// (the slot keeps the whole address beside it, Address6Book.h), so the tag functions of IPv4
// serve IPv6 unchanged and a match checks the whole address afterwards.

#include "Address6.h"
#include "EchoPacket.h"

#include <cstddef>
#include <cstdint>

namespace echo::packet {

// The 32-bit word the tags and slots of the IPv6 engine carry for an address: its four words
// XORed (the zone left out). Not a secret: the tag's keyed hash is taken over it.
uint32_t Fold6(const base::Address6& address);

// Whether a packet's address names the host a request went to: the same 128 bits, and for a
// link-local address the same link when both name one (a quoted header carries no zone).
bool SameHost6(const base::Address6& request, const base::Address6& packet);

// An ICMPv6 echo request (type 128) with the tag; its checksum is the kernel's.
void BuildRequest6(uint8_t (&out)[kRequestSize], uint16_t identifier, uint16_t sequence);

// ICMPv6 type and code of an error to its IP_STATUS code.
uint32_t StatusOfIcmp6(uint8_t type, uint8_t code);
bool IsIcmp6Error(uint8_t type);

// A raw ICMPv6 socket's packet from `from`: an echo reply, or an error quoting one of our echo
// requests (the quoted destination then names the host).
Parsed ParseRaw6(const uint8_t* data, size_t size, const base::Address6& from);
// A ping socket's packet from `from`: echo replies only (errors come through the error queue).
Parsed ParsePing6(const uint8_t* data, size_t size, const base::Address6& from);
// A ping socket's queued error (IPV6_RECVERR): `data` is our request as sent, `destination`
// where it went, `offender` who reported ICMPv6 `type` and `code`.
Parsed ParsePingError6(const uint8_t* data, size_t size, const base::Address6& destination,
    const base::Address6& offender, uint8_t type, uint8_t code);

} // namespace echo::packet
