#pragma once
// What the kernel would do with a request to one destination, read over netlink, so that a
// sender may build the whole Ethernet frame itself (PacketSender.h) instead of passing through
// the kernel's IP layer. A frame is built only where the answer is the same for a whole block of
// destinations and certain: one unicast route with one gateway on one Ethernet device, the
// gateway's MAC resolved in the neighbour table, the source address the kernel would choose, no
// more specific route inside the block and no policy rule but the kernel's own three. Anything
// else (loopback, a connected route whose every host is a neighbour of its own, several next
// hops, an unresolved neighbour) is "no frame route": the request goes through the ICMP socket.
//
// Needs no privilege: route, rule and neighbour dumps and the device's address are readable by
// any process.

#include <cstdint>
#include <span>

namespace echo::route {

// Where a frame to the block goes and what it carries.
struct FrameRoute {
    int ifindex = 0;
    uint8_t sourceMac[6] {};
    uint8_t gatewayMac[6] {};
    uint32_t source = 0; // network byte order
};

// One look-up's answer: the block it holds for and, when `usable`, the route.
struct Lookup {
    bool usable = false;
    uint32_t first = 0; // host byte order: the block's first address
    int length = 32; // its prefix length
    FrameRoute route;
};

// The answer for `destination` (network byte order). On any failure to read the kernel's
// tables: not usable, for that one address.
Lookup LookUp(uint32_t destination);

// A route's destination block: first address in host byte order, prefix length.
struct Prefix {
    uint32_t first = 0;
    int length = 0;
};

// The prefix length of the largest block that holds `destination` (host byte order) inside
// `matched` and overlaps none of `others` (the other routes of every table, less specific ones
// and `matched` itself included or not); -1 when a more specific route than `matched` holds the
// destination itself (the kernel's answer came from another table, or changed meanwhile). The
// rule that splits a route's block where more specific routes sit inside it.
int FreeBlockLength(uint32_t destination, Prefix matched, std::span<const Prefix> others);

} // namespace echo::route
