/*
 * Opens and configures the ICMPv6 sockets, reads their error queue and fills IPv6 entries of a
 * send batch. Both openers share the basic options, then differ: one asks for a large receive
 * buffer and time stamps, the other shuts its receive side. A raw socket whose ICMPv6 filter
 * cannot be set is closed and refused, while failures of the other options are ignored. The caller
 * owns the returned descriptor.
 */
#include "Icmp6Socket.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <linux/errqueue.h>
#include <netinet/icmp6.h>
#include <unistd.h>

namespace echo::icmp {
namespace {

constexpr int kDefaultReceiveBuffer = 32 * 1024 * 1024;

void SetCommon(int fd)
{
    const int one = 1;
    const int hops = 255;
    setsockopt(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &hops, sizeof hops);
    // Errors for our requests (and ENOBUFS on a raw socket's send) are reported only with it.
    setsockopt(fd, IPPROTO_IPV6, IPV6_RECVERR, &one, sizeof one);
    // Only ICMPv6 over IPv6: an IPv6 socket must never carry IPv4 (no mapped addresses).
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
}

} // namespace

int OpenSocket6(bool raw, int receiveCap)
{
    const int fd = socket(
        AF_INET6, (raw ? SOCK_RAW : SOCK_DGRAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMPV6);
    if (fd < 0)
        return -1;
    SetCommon(fd);
    // Halved because the kernel doubles the value: a cap of 1 MiB asks for 512 KiB, and no cap
    // asks for 16 MiB.
    const int want
        = (receiveCap > 0 ? std::min(receiveCap, kDefaultReceiveBuffer) : kDefaultReceiveBuffer)
        / 2;
    // With a cap the forced variant is skipped, so net.core.rmem_max still bounds the buffer.
    if (receiveCap > 0 || setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &want, sizeof want) != 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &want, sizeof want);
    SetSendBuffer(fd);
    if (raw) {
        // A raw ICMPv6 socket sees every ICMPv6 message of the host (neighbour discovery, our
        // own requests on loopback): only replies and the errors that may quote a request.
        icmp6_filter filter {};
        // Blocking comes first, since it would wipe out the types passed below.
        ICMP6_FILTER_SETBLOCKALL(&filter);
        ICMP6_FILTER_SETPASS(ICMP6_ECHO_REPLY, &filter);
        ICMP6_FILTER_SETPASS(ICMP6_DST_UNREACH, &filter);
        ICMP6_FILTER_SETPASS(ICMP6_PACKET_TOO_BIG, &filter);
        ICMP6_FILTER_SETPASS(ICMP6_TIME_EXCEEDED, &filter);
        ICMP6_FILTER_SETPASS(ICMP6_PARAM_PROB, &filter);
        if (setsockopt(fd, IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter) != 0) {
            // close may overwrite errno, which tells the caller why the socket was refused.
            const int why = errno;
            close(fd);
            errno = why;
            return -1;
        }
    }
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
    return fd;
}

int OpenSendSocket6()
{
    const int fd = socket(AF_INET6, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMPV6);
    if (fd < 0)
        return -1;
    SetCommon(fd);
    icmp6_filter filter {};
    ICMP6_FILTER_SETBLOCKALL(&filter);
    if (setsockopt(fd, IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter) != 0) {
        // Without the filter it would queue a copy of every reply that nobody reads.
        const int why = errno;
        close(fd);
        errno = why;
        return -1;
    }
    // The kernel raises 1 to its minimum; the error queue, still fed through IPV6_RECVERR, is then
    // bounded by it.
    const int small = 1;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    shutdown(fd, SHUT_RD);
    SetSendBuffer(fd);
    return fd;
}

bool BindRandomIdentifier6(int fd, uint16_t* identifier)
{
    return BindRandomIdentifier(fd, identifier, AF_INET6);
}

bool ReadQueuedError6(int fd, QueuedError6* out)
{
    alignas(cmsghdr) uint8_t control[256];
    sockaddr_in6 destination {};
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
    out->destination = base::Address6::From(destination.sin6_addr, destination.sin6_scope_id);
    // Reset in case the caller reuses the struct; offender, type and code are not cleared, so they
    // belong to this message only when the flag ends up true.
    out->fromIcmp = false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
        if (c->cmsg_level != IPPROTO_IPV6 || c->cmsg_type != IPV6_RECVERR)
            continue;
        sock_extended_err error {};
        std::memcpy(&error, CMSG_DATA(c), sizeof error);
        // Errors raised by the local host, such as a packet over the device's MTU, stop here and
        // leave fromIcmp false.
        if (error.ee_origin != SO_EE_ORIGIN_ICMP6)
            continue;
        sockaddr_in6 offender {};
        // The offender's address lies right after the structure in the control data, so the macro
        // needs the original place, not the local copy.
        const auto* extended = reinterpret_cast<const sock_extended_err*>(CMSG_DATA(c));
        std::memcpy(&offender, SO_EE_OFFENDER(extended), sizeof offender);
        out->offender = base::Address6::From(offender.sin6_addr, offender.sin6_scope_id);
        out->type = error.ee_type;
        out->code = error.ee_code;
        out->fromIcmp = true;
    }
    return true;
}

// Requires count below kBatch; nothing here checks it.
uint8_t (&SendBatch::Add6(const base::Address6& destination))[packet::kRequestSize]
{
    const size_t i = count++;
    // Clearing leaves the port 0, which matters on a raw IPv6 socket: Linux takes a nonzero port
    // as a protocol number and refuses a mismatch.
    addresses[i] = {};
    addresses[i].v6.sin6_family = AF_INET6;
    addresses[i].v6.sin6_addr = destination.In6();
    addresses[i].v6.sin6_scope_id = destination.scope;
    vectors[i] = { headers[i], packet::kRequestSize };
    return headers[i];
}

} // namespace echo::icmp
