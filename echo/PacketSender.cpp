/*
 * Sends a batch of echo requests as ready-made Ethernet frames and decides whether a batch can go
 * that way. FrameRoutes::For accepts a batch only if cached or fresh look-ups give one route for
 * all its destinations. FrameBatch::Build then lays out one frame per request over that route, and
 * Send passes them to the kernel. Build copies the request bytes, so FillPingHeaders has to run
 * before it on a batch that needs it.
 */
#include "PacketSender.h"

#include "EchoPacket.h"

#include <algorithm>
#include <cstring>

#include <arpa/inet.h>
#include <net/ethernet.h>
#include <netinet/ip.h>
#include <sys/socket.h>
#include <unistd.h>

namespace echo::frames {
namespace {

uint32_t MaskOf(int length)
{
    // Length 24 gives ~0 << 8 = 0xFFFFFF00. Zero is handled apart because shifting a 32-bit value
    // by 32 is undefined.
    return length <= 0 ? 0 : ~uint32_t { 0 } << (32 - length);
}

// Compares the routes, not the blocks they came from, so destinations in different blocks can
// still share a batch.
bool SameRoute(const route::FrameRoute& a, const route::FrameRoute& b)
{
    return a.ifindex == b.ifindex && a.source == b.source
        && std::memcmp(a.gatewayMac, b.gatewayMac, 6) == 0
        && std::memcmp(a.sourceMac, b.sourceMac, 6) == 0;
}

} // namespace

int OpenFrameSocket()
{
    // Protocol 0: the socket is bound to no packet type, so it receives nothing.
    const int fd = socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    icmp::SetSendBuffer(fd);
    return fd;
}

void BuildFrame(uint8_t (&out)[kFrameBytes], const route::FrameRoute& route, uint32_t destination,
    uint16_t ipId, const uint8_t (&request)[packet::kRequestSize])
{
    std::memcpy(out, route.gatewayMac, 6);
    std::memcpy(out + 6, route.sourceMac, 6);
    out[12] = ETHERTYPE_IP >> 8;
    out[13] = ETHERTYPE_IP & 0xFF;
    iphdr ip {};
    ip.version = 4;
    ip.ihl = 5;
    ip.tot_len = htons(static_cast<uint16_t>(sizeof ip + packet::kRequestSize));
    ip.id = htons(ipId);
    ip.frag_off = htons(IP_DF);
    ip.ttl = kTtl;
    ip.protocol = IPPROTO_ICMP;
    ip.saddr = route.source;
    ip.daddr = destination;
    std::memcpy(out + 14, &ip, sizeof ip);
    // The checksum field is still zero here from `ip {}`, as the sum requires; the result goes in
    // high byte first.
    const uint16_t sum = packet::Checksum(out + 14, sizeof ip);
    out[14 + 10] = static_cast<uint8_t>(sum >> 8);
    out[14 + 11] = static_cast<uint8_t>(sum);
    std::memcpy(out + kHeaderBytes, request, packet::kRequestSize);
}

void FillPingHeaders(icmp::SendBatch* batch, uint16_t identifier)
{
    for (size_t i = 0; i < batch->count; ++i) {
        uint8_t(&header)[packet::kRequestSize] = batch->headers[i];
        // The old checksum must be cleared first, since the new sum covers these two bytes too.
        header[2] = header[3] = 0;
        header[4] = static_cast<uint8_t>(identifier >> 8);
        header[5] = static_cast<uint8_t>(identifier);
        const uint16_t sum = packet::Checksum(header, packet::kRequestSize);
        header[2] = static_cast<uint8_t>(sum >> 8);
        header[3] = static_cast<uint8_t>(sum);
    }
}

void FrameBatch::Build(const icmp::SendBatch& batch, const route::FrameRoute& route, uint16_t* ipId)
{
    count = batch.count;
    to = {};
    to.sll_family = AF_PACKET;
    to.sll_protocol = htons(ETH_P_IP);
    to.sll_ifindex = route.ifindex;
    to.sll_halen = 6;
    std::memcpy(to.sll_addr, route.gatewayMac, 6);
    for (size_t i = 0; i < count; ++i) {
        BuildFrame(
            frames[i], route, batch.addresses[i].v4.sin_addr.s_addr, (*ipId)++, batch.headers[i]);
        vectors[i] = { frames[i], kFrameBytes };
        msghdr& header = messages[i].msg_hdr;
        header = {};
        // The messages point into this object's own `to` and `vectors`, so a copied or moved
        // FrameBatch must be built again before Send.
        header.msg_name = &to;
        header.msg_namelen = sizeof to;
        header.msg_iov = &vectors[i];
        header.msg_iovlen = 1;
    }
}

int FrameBatch::Send(int fd, size_t from, size_t n)
{
    // May send fewer than n; the caller goes on from `from` plus the result.
    return sendmmsg(fd, messages + from, static_cast<unsigned>(n), 0);
}

// The pointer holds only until the next call, which may erase blocks or grow the vector.
const FrameRoutes::Block* FrameRoutes::Find(uint32_t destination, int64_t now)
{
    const uint32_t host = ntohl(destination);
    const auto holds = [host, now](const Block& block) {
        return block.until > now && (host & MaskOf(block.answer.length)) == block.answer.first;
    };
    // m_last may be stale after an erase or Forget, hence the bounds check and the full test of
    // the block.
    if (m_last < m_blocks.size() && holds(m_blocks[m_last]))
        return &m_blocks[m_last];
    for (size_t i = 0; i < m_blocks.size(); ++i) {
        if (holds(m_blocks[i])) {
            m_last = i;
            return &m_blocks[i];
        }
    }
    // Not known: look it up, where there is room (an old answer makes room; a run over many
    // small blocks goes through the socket once every room is taken, rather than asking the
    // kernel for every batch).
    std::erase_if(m_blocks, [now](const Block& block) { return block.until <= now; });
    if (m_blocks.size() >= kMaxBlocks)
        return nullptr;
    ++m_lookUps;
    // Unusable answers are kept too, so a refused block is not looked up again until it expires.
    m_blocks.push_back(Block { m_lookUp(destination), now + kLifetimeNs });
    m_last = m_blocks.size() - 1;
    return &m_blocks.back();
}

bool FrameRoutes::For(const icmp::SendBatch& batch, int64_t now, route::FrameRoute* route)
{
    if (batch.count == 0)
        return false;
    for (size_t i = 0; i < batch.count; ++i) {
        const Block* block = Find(batch.addresses[i].v4.sin_addr.s_addr, now);
        if (block == nullptr || !block->answer.usable)
            return false;
        // `*route` is written at the first request, so it may be set even when the result is
        // false.
        if (i == 0)
            *route = block->answer.route;
        else if (!SameRoute(*route, block->answer.route))
            return false;
    }
    return true;
}

} // namespace echo::frames
