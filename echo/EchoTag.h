#pragma once
// The tag of an echo request: the identifier and sequence number that name its slot, hidden
// behind a keyed hash of the destination. No sockets, no state.
//
// Every outstanding request owns a slot; slot index = block * 65536 + slot in block. A ping
// socket carries one block (the kernel fixes its identifier, which the engine binds to a random
// value; only the sequence is ours), so more than 65,536 outstanding requests open more ping
// sockets. A raw socket carries every block. The hash is SipHash-2-4 under a key from getrandom
// per engine: raw identifier = (random base + block) XOR the hash's high half, sequence = slot
// XOR its low half; on a ping socket the 16 random bits of the bound identifier and the
// sequence's 16. A reply or error names its slot in O(1) by the same XOR; the engine accepts it
// only when the slot is out and the reply's source (for an error: the destination quoted in it,
// whose tag must be right too) is the slot's destination.
//
// What that stops. A late reply to a reused tag is rejected instead of ending another host's
// request, and a sender that never saw our requests must guess 32 bits to forge an answer or an
// error. A sender that does see them (on the path, or sniffing a shared link) can always forge
// a reply; no check on ICMP can stop that. On this machine a ping socket's identifier is no
// secret (/proc/net/icmp lists it), which leaves 16 bits against a local forger; but forging a
// reply takes CAP_NET_RAW, which lets that process sniff our requests (AF_PACKET) as well.

#include <cstdint>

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

// Raw socket: identifier = (base + block) XOR high half, sequence = slot XOR low half.
Tag RawTag(const TagKey& key, uint16_t base, uint32_t slot, uint32_t destination);
// The slot (block * 65536 + sequence) a raw tag names for a packet about `destination`.
uint32_t RawSlot(const TagKey& key, uint16_t base, Tag tag, uint32_t destination);
// Ping socket: the kernel owns the identifier; sequence = slot XOR low half.
uint16_t PingSequence(const TagKey& key, uint16_t slotInBlock, uint32_t destination);
uint16_t PingSlot(const TagKey& key, uint16_t sequence, uint32_t destination);

} // namespace echo::packet
