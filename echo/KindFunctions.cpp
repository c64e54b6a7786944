#include "KindFunctions.h"

#include "IcmpSocket.h"
#include "SlotTable.h"

namespace echo {
namespace {

packet::Tag RawTagOf(const TagSecret& secret, uint32_t slot, uint32_t destination)
{
    return packet::RawTag(secret.key, secret.rawBase, slot, destination);
}

packet::Tag PingTagOf(const TagSecret& secret, uint32_t slot, uint32_t destination)
{
    packet::Tag tag;
    tag.sequence = packet::PingSequence(
        secret.key, static_cast<uint16_t>(slot % SlotTable::kBlockSize), destination);
    return tag;
}

uint32_t RawSlotOf(const TagSecret& secret, uint32_t, const packet::Parsed& parsed)
{
    return packet::RawSlot(
        secret.key, secret.rawBase, { parsed.identifier, parsed.sequence }, parsed.destination);
}

uint32_t PingSlotOf(const TagSecret& secret, uint32_t block, const packet::Parsed& parsed)
{
    return block * SlotTable::kBlockSize
        + packet::PingSlot(secret.key, parsed.sequence, parsed.destination);
}

packet::Parsed ParseRawReply(const uint8_t* data, size_t size, uint32_t)
{
    return packet::ParseRaw(data, size);
}

// The error packets themselves arrive on the receive queue: the copies here are only emptied.
size_t EmptyRawErrors(int fd, packet::Parsed* out, size_t max)
{
    icmp::QueuedError error;
    size_t count = 0;
    while (count < max && icmp::ReadQueuedError(fd, &error))
        out[count++] = packet::Parsed {};
    return count;
}

size_t ReadPingErrors(int fd, packet::Parsed* out, size_t max)
{
    icmp::QueuedError error;
    size_t count = 0;
    while (count < max && icmp::ReadQueuedError(fd, &error)) {
        out[count++] = error.fromIcmp ? packet::ParsePingError(error.data, error.size,
                           error.destination, error.offender, error.type, error.code)
                                      : packet::Parsed {};
    }
    return count;
}

constexpr KindFunctions kRaw { true, RawTagOf, RawSlotOf, ParseRawReply, EmptyRawErrors };
constexpr KindFunctions kPing { false, PingTagOf, PingSlotOf, packet::ParsePing, ReadPingErrors };

} // namespace

const KindFunctions& RawSocketFunctions()
{
    return kRaw;
}

const KindFunctions& PingSocketFunctions()
{
    return kPing;
}

} // namespace echo
