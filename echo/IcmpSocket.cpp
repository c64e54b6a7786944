#include "IcmpSocket.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <linux/errqueue.h>
#include <linux/icmp.h>
#include <linux/sock_diag.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

namespace echo::icmp {
namespace {

constexpr int kDefaultReceiveBuffer = 32 * 1024 * 1024;
constexpr int kSendBuffer = 4 * 1024 * 1024;

int64_t ClockNs(clockid_t clock)
{
    timespec ts {};
    clock_gettime(clock, &ts);
    return int64_t { ts.tv_sec } * 1'000'000'000 + ts.tv_nsec;
}

// One message of a sendmmsg or recvmmsg batch: one address, one buffer. A message to send
// names its address's own size; one to receive into has room for either family.
void PointHeader(msghdr& header, SocketAddress* address, iovec* vector, bool toSend)
{
    header = {};
    header.msg_name = address;
    header.msg_namelen = !toSend             ? sizeof *address
        : address->v4.sin_family == AF_INET6 ? sizeof address->v6
                                             : sizeof address->v4;
    header.msg_iov = vector;
    header.msg_iovlen = 1;
}

} // namespace

int64_t NowNs()
{
    return ClockNs(CLOCK_MONOTONIC);
}

// Read between two monotonic readings close together: a thread preempted between the readings
// would put the offset off by the time it lost.
int64_t RealtimeOffsetNs()
{
    int64_t offset = 0;
    for (int attempt = 0; attempt < 4; ++attempt) {
        const int64_t before = NowNs();
        const int64_t real = ClockNs(CLOCK_REALTIME);
        const int64_t after = NowNs();
        offset = real - (before + (after - before) / 2);
        if (after - before < 20'000)
            break;
    }
    return offset;
}

int OpenSocket(bool raw, int receiveCap)
{
    const int fd = socket(
        AF_INET, (raw ? SOCK_RAW : SOCK_DGRAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0)
        return -1;
    const int one = 1;
    const int ttl = 255;
    setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
    // Errors for our requests (and, on a raw socket, ENOBUFS on send) are reported only with it.
    setsockopt(fd, IPPROTO_IP, IP_RECVERR, &one, sizeof one);
    // The kernel doubles what it is given; FORCE works with CAP_NET_ADMIN, plain is bounded by
    // net.core.rmem_max.
    const int want
        = (receiveCap > 0 ? std::min(receiveCap, kDefaultReceiveBuffer) : kDefaultReceiveBuffer)
        / 2;
    if (receiveCap > 0 || setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &want, sizeof want) != 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &want, sizeof want);
    SetSendBuffer(fd);
    if (raw) {
        // A raw ICMP socket sees every ICMP packet of the host, our own requests on loopback
        // included; let only replies and errors through.
        icmp_filter filter {};
        filter.data = ~((1U << ICMP_ECHOREPLY) | (1U << ICMP_DEST_UNREACH)
            | (1U << ICMP_SOURCE_QUENCH) | (1U << ICMP_TIME_EXCEEDED) | (1U << ICMP_PARAMETERPROB));
        setsockopt(fd, SOL_RAW, ICMP_FILTER, &filter, sizeof filter);
    }
    // The kernel's receive time of every packet: round-trip times then leave out how late
    // the socket was read.
    setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
    return fd;
}

int OpenSendSocket()
{
    const int fd = socket(AF_INET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0)
        return -1;
    const int one = 1;
    const int ttl = 255;
    setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
    setsockopt(fd, IPPROTO_IP, IP_RECVERR, &one, sizeof one);
    icmp_filter filter {};
    filter.data = ~0U;
    if (setsockopt(fd, SOL_RAW, ICMP_FILTER, &filter, sizeof filter) != 0) {
        // Without the filter it would queue a copy of every reply that nobody reads.
        const int why = errno;
        close(fd);
        errno = why;
        return -1;
    }
    // The smallest receive buffer: what the filter lets through (nothing) and the error queue
    // (ICMP errors are queued on every raw socket with IP_RECVERR) stay bounded.
    const int small = 1;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // An unconnected socket says ENOTCONN, but the receive side is shut down all the same.
    shutdown(fd, SHUT_RD);
    SetSendBuffer(fd);
    return fd;
}

void SetSendBuffer(int fd)
{
    const int want = kSendBuffer / 2;
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &want, sizeof want) != 0)
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &want, sizeof want);
}

bool BindRandomIdentifier(int fd, uint16_t* identifier)
{
    return BindRandomIdentifier(fd, identifier, AF_INET);
}

bool BindRandomIdentifier(int fd, uint16_t* identifier, sa_family_t family)
{
    for (int attempt = 0; attempt < 16; ++attempt) {
        uint16_t value = 0;
        if (getrandom(&value, sizeof value, 0) != sizeof value)
            break;
        if (value == 0)
            continue;
        // The port sits at the same place in both families' addresses; the rest is the
        // wildcard address.
        SocketAddress address {};
        socklen_t length = sizeof address.v4;
        if (family == AF_INET6) {
            address.v6.sin6_family = AF_INET6;
            address.v6.sin6_port = htons(value);
            length = sizeof address.v6;
        } else {
            address.v4.sin_family = AF_INET;
            address.v4.sin_port = htons(value);
        }
        if (bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) {
            *identifier = value;
            return true;
        }
        if (errno != EADDRINUSE)
            break;
    }
    return false;
}

int ReceiveBufferOf(int fd)
{
    int got = 0;
    socklen_t length = sizeof got;
    getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &got, &length);
    return got;
}

bool ReadDropCounter(int fd, uint32_t* counter)
{
    uint32_t memory[SK_MEMINFO_VARS] {};
    socklen_t length = sizeof memory;
    if (getsockopt(fd, SOL_SOCKET, SO_MEMINFO, memory, &length) != 0
        || length <= SK_MEMINFO_DROPS * sizeof(uint32_t))
        return false;
    *counter = memory[SK_MEMINFO_DROPS];
    return true;
}

uint8_t (&SendBatch::Add(uint32_t destination))[packet::kRequestSize]
{
    const size_t i = count++;
    addresses[i] = {};
    addresses[i].v4.sin_family = AF_INET;
    addresses[i].v4.sin_addr.s_addr = destination;
    vectors[i] = { headers[i], packet::kRequestSize };
    return headers[i];
}

void SendBatch::Point()
{
    // sendmmsg leaves the headers as they are, so one pass serves every retry of the batch. The
    // vectors are pointed here too: a batch copied to a sender's job points at its own headers.
    for (size_t i = 0; i < count; ++i) {
        vectors[i] = { headers[i], packet::kRequestSize };
        PointHeader(messages[i].msg_hdr, &addresses[i], &vectors[i], true);
    }
}

int SendBatch::Send(int fd, size_t from, size_t n)
{
    return sendmmsg(fd, messages + from, static_cast<unsigned>(n), 0);
}

int ReceiveBatch::Read(int fd)
{
    // recvmmsg writes into the headers (name length, flags): each read points them afresh.
    for (size_t i = 0; i < kBatch; ++i) {
        vectors[i] = { data[i], kReceiveBytes };
        PointHeader(messages[i].msg_hdr, &addresses[i], &vectors[i], false);
        messages[i].msg_hdr.msg_control = control[i];
        messages[i].msg_hdr.msg_controllen = kControlBytes;
    }
    return recvmmsg(fd, messages, kBatch, MSG_DONTWAIT, nullptr);
}

int64_t ReceiveBatch::ArrivalNs(size_t i, int64_t now, int64_t realOffset) const
{
    int64_t arrival = now;
    auto& header = const_cast<msghdr&>(messages[i].msg_hdr);
    for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
            timespec stamp {};
            std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
            arrival = int64_t { stamp.tv_sec } * 1'000'000'000 + stamp.tv_nsec - realOffset;
        }
    }
    return arrival;
}

bool ReadQueuedError(int fd, QueuedError* out)
{
    alignas(cmsghdr) uint8_t control[256];
    sockaddr_in destination {};
    iovec vector { out->data, sizeof out->data };
    msghdr header {};
    header.msg_name = &destination;
    header.msg_namelen = sizeof destination;
    header.msg_iov = &vector;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    ssize_t got = -1;
    do
        got = recvmsg(fd, &header, MSG_ERRQUEUE | MSG_DONTWAIT);
    while (got < 0 && errno == EINTR);
    if (got < 0)
        return false;
    out->size = static_cast<size_t>(got);
    out->destination = destination.sin_addr.s_addr;
    out->fromIcmp = false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
        if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_RECVERR)
            continue;
        sock_extended_err error {};
        std::memcpy(&error, CMSG_DATA(c), sizeof error);
        if (error.ee_origin != SO_EE_ORIGIN_ICMP)
            continue;
        sockaddr_in offender {};
        const auto* extended = reinterpret_cast<const sock_extended_err*>(CMSG_DATA(c));
        std::memcpy(&offender, SO_EE_OFFENDER(extended), sizeof offender);
        out->offender = offender.sin_addr.s_addr;
        out->type = error.ee_type;
        out->code = error.ee_code;
        out->fromIcmp = true;
    }
    return true;
}

} // namespace echo::icmp
