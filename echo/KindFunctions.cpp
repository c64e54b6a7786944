/*
 * Adapts the packet and socket calls of each address family to one set of signatures and gathers
 * them into four constant tables, raw and ping for IPv4 and for IPv6. A request takes its tag from
 * a table's tag function and is built by addRequest; what comes back is parsed by parseReply or
 * readErrors, and the slot function turns it into a slot again. Tag and slot must therefore come
 * from the same kind and use the same secret.
 */
#include "KindFunctions.h"

#include "Icmp6Packet.h"
#include "Icmp6Socket.h"
#include "IcmpSocket.h"
#include "SlotTable.h"

namespace echo {
namespace {

packet::Tag RawTagOf(const TagSecret& secret, uint32_t slot, uint32_t destination)
{
    return packet::RawTag(secret.key, secret.rawBase, slot, destination);
}

// The sequence holds only the slot's place within its block: slot kBlockSize + 5 is sent as place
// 5, and PingSlotOf rebuilds it as 1 * kBlockSize + 5 from the block of the socket that read the
// reply.
packet::Tag PingTagOf(const TagSecret& secret, uint32_t slot, uint32_t destination)
{
    packet::Tag tag;
    tag.sequence = packet::PingSequence(
        secret.key, static_cast<uint16_t>(slot % SlotTable::kBlockSize), destination);
    return tag;
}

uint32_t RawSlotOf(const TagSecret& secret, uint32_t, const packet::Parsed& parsed)
{
    // The destination goes into the tag, so the parsed one must equal the value RawTagOf was
    // given, or another slot comes out.
    return packet::RawSlot(
        secret.key, secret.rawBase, { parsed.identifier, parsed.sequence }, parsed.destination);
}

uint32_t PingSlotOf(const TagSecret& secret, uint32_t block, const packet::Parsed& parsed)
{
    return block * SlotTable::kBlockSize
        + packet::PingSlot(secret.key, parsed.sequence, parsed.destination);
}

packet::Parsed ParseRawReply(const icmp::ReceiveBatch& batch, size_t i)
{
    return packet::ParseRaw(batch.Data(i), batch.Size(i));
}

packet::Parsed ParsePingReply(const icmp::ReceiveBatch& batch, size_t i)
{
    return packet::ParsePing(batch.Data(i), batch.Size(i), batch.From(i));
}

void AddRawRequest(
    icmp::SendBatch& batch, uint32_t destination, const base::Address6*, packet::Tag tag)
{
    packet::BuildRequest(batch.Add(destination), tag.identifier, tag.sequence, true);
}

void AddPingRequest(
    icmp::SendBatch& batch, uint32_t destination, const base::Address6*, packet::Tag tag)
{
    packet::BuildRequest(batch.Add(destination), tag.identifier, tag.sequence, false);
}

int OpenRaw(int receiveCap)
{
    return icmp::OpenSocket(true, receiveCap);
}

int OpenPing(int receiveCap)
{
    return icmp::OpenSocket(false, receiveCap);
}

// The error packets themselves arrive on the receive queue: the copies here are only emptied.
size_t EmptyRawErrors(int fd, packet::Parsed* out, size_t max)
{
    // The loop tests the bound before it reads, so once `out` is full no further message is taken
    // off the queue and dropped.
    icmp::QueuedError error;
    size_t count = 0;
    while (count < max && icmp::ReadQueuedError(fd, &error))
        out[count++] = packet::Parsed {};
    // With three messages queued and a `max` of 2, successive calls return 2, 1 and 0.
    return count;
}

size_t ReadPingErrors(int fd, packet::Parsed* out, size_t max)
{
    icmp::QueuedError error;
    size_t count = 0;
    while (count < max && icmp::ReadQueuedError(fd, &error)) {
        // An error that did not come from ICMP still fills a record, so `max` bounds the messages
        // read and not just the useful ones.
        out[count++] = error.fromIcmp ? packet::ParsePingError(error.data, error.size,
                           error.destination, error.offender, error.type, error.code)
                                      : packet::Parsed {};
    }
    return count;
}

// ICMPv6: the same tags over Fold6 of the address; the packets and sockets of Icmp6Packet.h
// and Icmp6Socket.h.
packet::Parsed ParseRaw6Reply(const icmp::ReceiveBatch& batch, size_t i)
{
    // Linux delivers raw ICMPv6 without the IPv6 header, so the address comes from the batch,
    // unlike in ParseRawReply.
    return packet::ParseRaw6(batch.Data(i), batch.Size(i), batch.From6(i));
}

packet::Parsed ParsePing6Reply(const icmp::ReceiveBatch& batch, size_t i)
{
    return packet::ParsePing6(batch.Data(i), batch.Size(i), batch.From6(i));
}

// The error packets of a raw ICMPv6 socket arrive on its receive queue, as on IPv4.
size_t EmptyRaw6Errors(int fd, packet::Parsed* out, size_t max)
{
    icmp::QueuedError6 error;
    size_t count = 0;
    while (count < max && icmp::ReadQueuedError6(fd, &error))
        out[count++] = packet::Parsed {};
    return count;
}

size_t ReadPing6Errors(int fd, packet::Parsed* out, size_t max)
{
    icmp::QueuedError6 error;
    size_t count = 0;
    while (count < max && icmp::ReadQueuedError6(fd, &error)) {
        out[count++] = error.fromIcmp ? packet::ParsePingError6(error.data, error.size,
                           error.destination, error.offender, error.type, error.code)
                                      : packet::Parsed {};
    }
    return count;
}

void AddRequest6(
    icmp::SendBatch& batch, uint32_t, const base::Address6* destination6, packet::Tag tag)
{
    // The pointer is dereferenced unchecked: IPv6 callers must pass it, as the 32-bit value cannot
    // address a packet.
    packet::BuildRequest6(batch.Add6(*destination6), tag.identifier, tag.sequence);
}

int OpenRaw6(int receiveCap)
{
    return icmp::OpenSocket6(true, receiveCap);
}

int OpenPing6(int receiveCap)
{
    return icmp::OpenSocket6(false, receiveCap);
}

// Entries are matched by position, and the raw and ping functions share signatures: a mixed-up
// pair would compile and send replies to the wrong slots.
constexpr KindFunctions kRaw6 { true, RawTagOf, RawSlotOf, ParseRaw6Reply, EmptyRaw6Errors,
    AddRequest6, OpenRaw6, icmp::BindRandomIdentifier6, icmp::OpenSendSocket6 };
constexpr KindFunctions kPing6 { false, PingTagOf, PingSlotOf, ParsePing6Reply, ReadPing6Errors,
    AddRequest6, OpenPing6, icmp::BindRandomIdentifier6, icmp::OpenSendSocket6 };

constexpr KindFunctions kRaw { true, RawTagOf, RawSlotOf, ParseRawReply, EmptyRawErrors,
    AddRawRequest, OpenRaw, icmp::BindRandomIdentifier, icmp::OpenSendSocket };
constexpr KindFunctions kPing { false, PingTagOf, PingSlotOf, ParsePingReply, ReadPingErrors,
    AddPingRequest, OpenPing, icmp::BindRandomIdentifier, icmp::OpenSendSocket };

} // namespace

// The table lives at namespace scope, so a caller may keep the reference.
const KindFunctions& RawSocketFunctions()
{
    return kRaw;
}

const KindFunctions& PingSocketFunctions()
{
    return kPing;
}

const KindFunctions& Raw6SocketFunctions()
{
    return kRaw6;
}

const KindFunctions& Ping6SocketFunctions()
{
    return kPing6;
}

} // namespace echo
