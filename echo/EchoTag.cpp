/*
 * Turns a slot number and a destination into the tag a request carries, and a received tag back
 * into a slot number. KeyedHash mixes the destination with the key, and the tag functions XOR the
 * result over the numbers. XOR undoes itself, so decoding needs the same key, base and destination
 * as encoding.
 */
#include "EchoTag.h"

namespace echo::packet {
namespace {

uint64_t Rotate(uint64_t x, int b)
{
    // b must be 1 to 63, as shifting by 64 is undefined.
    return (x << b) | (x >> (64 - b));
}

void SipRound(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3)
{
    v0 += v1;
    v1 = Rotate(v1, 13);
    v1 ^= v0;
    v0 = Rotate(v0, 32);
    v2 += v3;
    v3 = Rotate(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = Rotate(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = Rotate(v1, 17);
    v1 ^= v2;
    v2 = Rotate(v2, 32);
}

} // namespace

uint32_t KeyedHash(const TagKey& key, uint32_t destination)
{
    uint64_t v0 = key.k0 ^ 0x736f6d6570736575ULL;
    uint64_t v1 = key.k1 ^ 0x646f72616e646f6dULL;
    uint64_t v2 = key.k0 ^ 0x6c7967656e657261ULL;
    uint64_t v3 = key.k1 ^ 0x7465646279746573ULL;
    // One final block: the 4 message bytes and the length in the top byte.
    const uint64_t block = uint64_t { destination } | (uint64_t { 4 } << 56);
    v3 ^= block;
    SipRound(v0, v1, v2, v3);
    SipRound(v0, v1, v2, v3);
    v0 ^= block;
    v2 ^= 0xff;
    for (int i = 0; i < 4; ++i)
        SipRound(v0, v1, v2, v3);
    const uint64_t hash = v0 ^ v1 ^ v2 ^ v3;
    return static_cast<uint32_t>(hash ^ (hash >> 32));
}

Tag RawTag(const TagKey& key, uint16_t base, uint32_t slot, uint32_t destination)
{
    const uint32_t hash = KeyedHash(key, destination);
    Tag tag;
    // With base 10, slot 65539 (block 1, place 3) and hash 0x00050002, the identifier is 11 ^ 5 =
    // 14 and the sequence 3 ^ 2 = 1.
    tag.identifier = static_cast<uint16_t>((base + (slot >> 16)) ^ (hash >> 16));
    tag.sequence = static_cast<uint16_t>(slot ^ hash);
    return tag;
}

uint32_t RawSlot(const TagKey& key, uint16_t base, Tag tag, uint32_t destination)
{
    const uint32_t hash = KeyedHash(key, destination);
    // The cast undoes a wrapped sum: base 65535 and block 1 gave 0, and 0 - 65535 is 1 in 16 bits.
    const auto block = static_cast<uint16_t>((tag.identifier ^ (hash >> 16)) - base);
    const auto sequence = static_cast<uint16_t>(tag.sequence ^ hash);
    return uint32_t { block } << 16 | sequence;
}

uint16_t PingSequence(const TagKey& key, uint16_t slotInBlock, uint32_t destination)
{
    return static_cast<uint16_t>(slotInBlock ^ KeyedHash(key, destination));
}

uint16_t PingSlot(const TagKey& key, uint16_t sequence, uint32_t destination)
{
    return static_cast<uint16_t>(sequence ^ KeyedHash(key, destination));
}

} // namespace echo::packet
