#pragma once
// ICMP echo packets as bytes: the request the engine sends and what the two socket kinds hand
// back (replies, and ICMP errors that quote one of our requests). No sockets, no state.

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

namespace echo::packet {

// The secret of one engine's tags (from getrandom).
struct TagKey {
    uint64_t k0 = 0;
    uint64_t k1 = 0;
};

// SipHash-2-4 of the destination (network byte order) under the key, 32 bits of it.
uint32_t KeyedHash(const TagKey& key, uint32_t destination);

struct Tag {
    uint16_t identifier = 0;
    uint16_t sequence = 0;
};

// Tags hide the slot behind the keyed hash of the destination, so only someone who saw the
// request can name it, and a reply still finds its slot in O(1): slot = tag XOR hash.
// Raw socket: identifier = (base + block) XOR high half, sequence = slot XOR low half.
Tag RawTag(const TagKey& key, uint16_t base, uint32_t slot, uint32_t destination);
// The slot (block * 65536 + sequence) a raw tag names for a packet about `destination`.
uint32_t RawSlot(const TagKey& key, uint16_t base, Tag tag, uint32_t destination);
// Ping socket: the kernel owns the identifier; sequence = slot XOR low half.
uint16_t PingSequence(const TagKey& key, uint16_t slotInBlock, uint32_t destination);
uint16_t PingSlot(const TagKey& key, uint16_t sequence, uint32_t destination);

} // namespace echo::packet
