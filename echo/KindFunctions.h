#pragma once
// What differs between the two kinds of ICMP socket, as one table of functions chosen once when
// a socket opens (iputils ping reaches IPv4 and IPv6 the same way), so that the engine's send
// and receive paths carry no branch on the kind.
//
// A raw socket: the engine writes the whole ICMP header (its identifier carries the block), reads
// whole IP datagrams, and receives ICMP errors as packets of their own, so its error queue is
// only emptied. A ping socket: the kernel writes the identifier and the checksum, hands back the
// ICMP message alone, and reports errors only through the error queue (IP_RECVERR).

#include "EchoPacket.h"
#include "EchoTag.h"

#include <cstddef>
#include <cstdint>

namespace echo {
namespace icmp {
struct ReceiveBatch;
struct SendBatch;
} // namespace icmp

// The secret behind every tag of one engine.
struct TagSecret {
    packet::TagKey key;
    uint16_t rawBase = 0; // raw sockets: the identifier of block 0 before the hash
};

struct KindFunctions {
    bool raw; // the engine writes the checksum
    // The tag a request from slot `slot` to `destination` carries.
    packet::Tag (*tag)(const TagSecret& secret, uint32_t slot, uint32_t destination);
    // The slot a reply or error read on a socket that carries `block` names (a raw socket
    // carries every block: the tag says which).
    uint32_t (*slot)(const TagSecret& secret, uint32_t block, const packet::Parsed& parsed);
    // Packet i of a receive batch.
    packet::Parsed (*parseReply)(const icmp::ReceiveBatch& batch, size_t i);
    // Reads up to `max` messages of the error queue into `out` (Kind::Ignore where a message
    // says nothing about a request); the number read, 0 when the queue is empty.
    size_t (*readErrors)(int fd, packet::Parsed* out, size_t max);
    // The request with its tag into a send batch, to the slot's destination (IPv6: the
    // address itself is passed too).
    void (*addRequest)(icmp::SendBatch& batch, uint32_t destination,
        const base::Address6* destination6, packet::Tag tag);
    // Opens one more socket of this kind (-1 and errno when refused), and a ping socket's
    // identifier bind (BindRandomIdentifier).
    int (*open)(int receiveCap);
    bool (*bindIdentifier)(int fd, uint16_t* identifier);
    // A raw kind's send-only socket for a sender thread.
    int (*openSender)();
};

// IPv4.
const KindFunctions& RawSocketFunctions();
const KindFunctions& PingSocketFunctions();
// ICMPv6: the tags of IPv4 over Fold6 of the address, the packets of Icmp6Packet.h.
const KindFunctions& Raw6SocketFunctions();
const KindFunctions& Ping6SocketFunctions();

} // namespace echo
