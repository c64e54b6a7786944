#pragma once
// Echo requests as whole Ethernet frames through AF_PACKET, for the sender threads of a run that
// held CAP_NET_RAW when it opened its sockets (raw or ping):
// past the kernel's IP layer (route look-up, IP header, IP-ID hashing, neighbour output) a
// sender thread sends nearly twice as many requests a second (bench/sendpath.cpp: 330k against
// 190k on one thread, 1.3 M against 0.7 M on four). sendmmsg, not a TX ring: the ring measured
// slower here (285k on one thread, 1.0 M on four), and sendmmsg keeps the senders' batches and
// their error handling as they are. The device's queueing discipline is kept (no
// PACKET_QDISC_BYPASS): it measured no faster on a veth, and a shaper on the device stays in
// force as for the ICMP socket.
//
// A frame is built only where RouteInfo.h finds one route and one resolved neighbour for a
// whole block; the loop's FrameRoutes say which route a batch takes, the sender only builds and
// sends. What a frame carries is what the kernel would have sent from the raw socket: the
// source address it would choose, TTL 255, don't-fragment, a fresh IP ID. Replies and errors come
// back to the engine's ICMP sockets as before, whoever sent the request: every raw ICMP socket
// receives every ICMP packet, and the kernel hands a ping socket the replies and errors that
// carry its bound identifier. The packet socket itself receives nothing (protocol 0).
//
// One packet socket serves every sender: closing one waits for an RCU grace period
// (synchronize_net, about 25 ms here), which fifteen of them added to the end of every run
// (0.4 s on a silent /16), and four threads sent as fast on one shared socket as on one each
// (1.11-1.26 M against 1.20-1.29 M requests a second).

#include "IcmpSocket.h"
#include "RouteInfo.h"

#include <cstdint>
#include <vector>

#include <linux/if_packet.h>

namespace echo::frames {

constexpr size_t kHeaderBytes = 14 + 20; // Ethernet and IP headers
constexpr size_t kFrameBytes = kHeaderBytes + packet::kRequestSize;
constexpr uint8_t kTtl = 255; // as the ICMP sockets send

// An AF_PACKET socket that only sends, non-blocking; -1 and errno when refused (it needs
// CAP_NET_RAW, like the raw ICMP socket).
int OpenFrameSocket();

// Up to kBatch frames for one sendmmsg, built from a batch of echo requests.
struct FrameBatch {
    size_t count = 0;
    mmsghdr messages[icmp::kBatch] {};
    iovec vectors[icmp::kBatch] {};
    sockaddr_ll to {};
    uint8_t frames[icmp::kBatch][kFrameBytes] {};

    // The frames of `batch` (its requests with their checksums) over `route`; `ipId` is the
    // next IP ID, advanced by one a frame.
    void Build(const icmp::SendBatch& batch, const route::FrameRoute& route, uint16_t* ipId);
    // sendmmsg of frames [from, from + n): how many left, or -1 and errno.
    int Send(int fd, size_t from, size_t n);
};

// A ping socket's requests made whole: the identifier the socket is bound to (the kernel fills
// it in, and finds the socket of a reply by it) and the checksum.
void FillPingHeaders(icmp::SendBatch* batch, uint16_t identifier);

// Writes one frame: Ethernet header, IP header with its checksum, then the request.
void BuildFrame(uint8_t (&out)[kFrameBytes], const route::FrameRoute& route, uint32_t destination,
    uint16_t ipId, const uint8_t (&request)[packet::kRequestSize]);

// The loop thread's answers to "may this batch go as frames, and over which route", kept per
// block for a short while: a look-up reads the kernel's tables over netlink (a fraction of a
// millisecond), a run sends millions of requests into one block. Kept for kLifetimeNs, so that
// a changed route or neighbour is seen within it, and forgotten when the engine is idle.
class FrameRoutes final {
public:
    static constexpr int64_t kLifetimeNs = 2'000'000'000;
    static constexpr size_t kMaxBlocks = 64;
    using LookUpFunction = route::Lookup (*)(uint32_t destination);

    explicit FrameRoutes(LookUpFunction lookUp = &route::LookUp)
        : m_lookUp(lookUp)
    {
    }

    // true when every request of `batch` may go as a frame over one route (then in `route`).
    bool For(const icmp::SendBatch& batch, int64_t now, route::FrameRoute* route);
    void Forget() { m_blocks.clear(); }
    size_t LookUps() const { return m_lookUps; }

private:
    struct Block {
        route::Lookup answer;
        int64_t until = 0;
    };
    const Block* Find(uint32_t destination, int64_t now);

    LookUpFunction m_lookUp;
    std::vector<Block> m_blocks;
    size_t m_last = 0;
    size_t m_lookUps = 0;
};

} // namespace echo::frames
