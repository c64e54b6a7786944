#pragma once
// One ICMP socket as system calls: opening it with every option the engine relies on, binding a
// ping socket's identifier, the send and receive batches (sendmmsg, recvmmsg) with the kernel's
// receive stamps and the clock offset they need, the drop counter and the error queue. It keeps
// no engine state: which request a packet belongs to is the engine's business.

#include "Address6.h"
#include "EchoPacket.h"

#include <cstddef>
#include <cstdint>

#include <netinet/in.h>
#include <sys/socket.h>

namespace echo::icmp {

constexpr size_t kBatch = 64; // messages per sendmmsg / recvmmsg
constexpr size_t kReceiveBytes = 192; // IP header, ICMP error header, quoted IP and ICMP headers
constexpr size_t kControlBytes = 64; // one SCM_TIMESTAMPNS

// CLOCK_MONOTONIC in nanoseconds: every time the engine keeps.
int64_t NowNs();
// CLOCK_REALTIME minus CLOCK_MONOTONIC, to turn the kernel's receive stamps into NowNs time.
int64_t RealtimeOffsetNs();

// Opens one ICMP socket (raw or ping) with every option the engine relies on; -1 and errno when
// the socket itself is refused. Options that fail only weaken pacing or error reports.
int OpenSocket(bool raw, int receiveCap);
// Opens a raw ICMP socket that only sends, for a sender thread: every raw ICMP socket receives a
// copy of every reply, so this one lets no ICMP type through and has its receive side shut
// down; IP_RECVERR stays on, since without it a raw socket drops a request silently when the
// device queue is full instead of saying ENOBUFS. -1 and errno when refused.
int OpenSendSocket();
// A ping socket's identifier is its port: bound to a random one, it is a secret of the engine as
// well (16 bits of the tag). false when no bind succeeded, which leaves the kernel's own choice
// and a weaker tag.
bool BindRandomIdentifier(int fd, uint16_t* identifier);
// The same for a socket of either family (AF_INET or AF_INET6).
bool BindRandomIdentifier(int fd, uint16_t* identifier, sa_family_t family);
// Asks for the send buffer every socket of the engine sends from (FORCE with CAP_NET_ADMIN,
// else bounded by net.core.wmem_max).
void SetSendBuffer(int fd);
// The receive buffer the socket really got, in bytes.
int ReceiveBufferOf(int fd);
// The kernel's count of packets dropped from the socket's full receive queue (what SO_RXQ_OVFL
// would attach, which a ping socket never does); false when it cannot be read.
bool ReadDropCounter(int fd, uint32_t* counter);

// Where a message goes or came from: either family (an engine's sockets are all of one).
union SocketAddress {
    sockaddr_in v4;
    sockaddr_in6 v6;
};

// Up to kBatch echo requests for one sendmmsg.
struct SendBatch {
    size_t count = 0;
    mmsghdr messages[kBatch] {};
    iovec vectors[kBatch] {};
    SocketAddress addresses[kBatch] {};
    uint8_t headers[kBatch][packet::kRequestSize] {};

    // Adds a request to `destination` (network byte order); its header to fill in.
    uint8_t (&Add(uint32_t destination))[packet::kRequestSize];
    // The same for an IPv6 destination (its zone, if any, is the link it goes out on).
    uint8_t (&Add6(const base::Address6& destination))[packet::kRequestSize];
    // Points the message headers at this batch's buffers: once before the first Send.
    void Point();
    // sendmmsg of messages [from, from + n): how many left, or -1 and errno.
    int Send(int fd, size_t from, size_t n);
};

// Up to kBatch packets of one recvmmsg, with their receive stamps.
struct ReceiveBatch {
    mmsghdr messages[kBatch] {};
    iovec vectors[kBatch] {};
    SocketAddress addresses[kBatch] {};
    uint8_t data[kBatch][kReceiveBytes] {};
    alignas(cmsghdr) uint8_t control[kBatch][kControlBytes] {};

    // recvmmsg without waiting: the number of packets read, or -1 and errno.
    int Read(int fd);
    const uint8_t* Data(size_t i) const { return data[i]; }
    size_t Size(size_t i) const { return messages[i].msg_len; }
    uint32_t From(size_t i) const { return addresses[i].v4.sin_addr.s_addr; }
    base::Address6 From6(size_t i) const
    {
        return base::Address6::From(addresses[i].v6.sin6_addr, addresses[i].v6.sin6_scope_id);
    }
    // When the kernel received packet i (NowNs time, by `realOffset`), or `now` without a stamp.
    int64_t ArrivalNs(size_t i, int64_t now, int64_t realOffset) const;
};

// One message of the error queue (IP_RECVERR): our request as sent and what was said of it.
struct QueuedError {
    uint8_t data[kReceiveBytes] {};
    size_t size = 0;
    uint32_t destination = 0; // network byte order: where the request went
    uint32_t offender = 0; // network byte order: who reported the error
    uint8_t type = 0; // ICMP type and code of the error
    uint8_t code = 0;
    bool fromIcmp = false; // reported by an ICMP message (not a local error)
};

// Reads one message of the error queue without waiting; false when it is empty.
bool ReadQueuedError(int fd, QueuedError* out);

} // namespace echo::icmp
