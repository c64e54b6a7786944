#pragma once
// The ICMPv6 sockets of the IPv6 engine as system calls, beside the IPv4 ones of IcmpSocket.h
// (whose batches, clock and drop counter serve both): opening a raw or ping socket with the
// options the engine relies on, binding a ping socket's identifier, the error queue.
//
// A raw ICMPv6 socket: the kernel computes the checksum (it always does for IPPROTO_ICMPV6),
// ICMP6_FILTER lets only echo replies and the error types through, and errors arrive as packets
// of their own. A ping socket (SOCK_DGRAM, IPPROTO_ICMPV6, governed by ping_group_range like the
// IPv4 one): the kernel writes the identifier, and errors come only through IPV6_RECVERR.

#include "Address6.h"
#include "IcmpSocket.h"

#include <cstddef>
#include <cstdint>

namespace echo::icmp {

// Opens one ICMPv6 socket (raw or ping); -1 and errno when refused.
int OpenSocket6(bool raw, int receiveCap);
// A raw ICMPv6 socket that only sends, for a sender thread (see OpenSendSocket).
int OpenSendSocket6();
// Binds a ping socket to a random identifier (see BindRandomIdentifier).
bool BindRandomIdentifier6(int fd, uint16_t* identifier);

// One message of an ICMPv6 socket's error queue.
struct QueuedError6 {
    uint8_t data[kReceiveBytes] {};
    size_t size = 0;
    base::Address6 destination; // where the request went
    base::Address6 offender; // who reported the error
    uint8_t type = 0; // ICMPv6 type and code of the error
    uint8_t code = 0;
    bool fromIcmp = false; // reported by an ICMPv6 message (not a local error)
};

// Reads one message of the error queue without waiting; false when it is empty.
bool ReadQueuedError6(int fd, QueuedError6* out);

} // namespace echo::icmp
