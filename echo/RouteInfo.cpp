#include "RouteInfo.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include <arpa/inet.h>
#include <linux/fib_rules.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

// The kernel's netlink macros (NLMSG_DATA, RTA_NEXT, ...) are C casts.
#pragma GCC diagnostic ignored "-Wold-style-cast"
#pragma GCC diagnostic ignored "-Wcast-align"

namespace echo::route {
namespace {

// A dump larger than this (a full Internet table, say) is not read on the engine's thread: no
// frame route then.
constexpr size_t kMaxRoutes = 4096;
constexpr size_t kMaxNeighbours = 8192;

uint32_t MaskOf(int length)
{
    return length <= 0 ? 0 : ~uint32_t { 0 } << (32 - length);
}

// One netlink conversation on a socket of its own, closed with it.
class Netlink final {
public:
    Netlink()
    {
        m_fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
        if (m_fd < 0)
            return;
        // The engine's thread asks: a kernel that never answers must not hold it.
        timeval limit { 0, 500'000 };
        setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    ~Netlink()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    Netlink(const Netlink&) = delete;
    Netlink& operator=(const Netlink&) = delete;

    // Sends the request (header and body, attributes appended) and calls `each` for every
    // message of the answer; false when it could not be read whole or the kernel refused.
    template <typename Each>
    bool Ask(uint16_t type, uint16_t flags, const void* body, size_t bodySize, Each&& each,
        const void* attributes = nullptr, size_t attributesSize = 0)
    {
        if (m_fd < 0)
            return false;
        alignas(nlmsghdr) uint8_t request[256] {};
        auto* header = reinterpret_cast<nlmsghdr*>(request);
        header->nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(bodySize) + attributesSize);
        if (header->nlmsg_len > sizeof request)
            return false;
        header->nlmsg_type = type;
        header->nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | flags);
        header->nlmsg_seq = ++m_sequence;
        std::memcpy(NLMSG_DATA(header), body, bodySize);
        if (attributesSize > 0)
            std::memcpy(request + NLMSG_LENGTH(bodySize), attributes, attributesSize);
        sockaddr_nl kernel {};
        kernel.nl_family = AF_NETLINK;
        if (sendto(m_fd, request, header->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
                sizeof kernel)
            < 0)
            return false;
        const bool dump = (flags & NLM_F_DUMP) != 0;
        std::vector<uint8_t> buffer(64 * 1024);
        for (;;) {
            const ssize_t got = recv(m_fd, buffer.data(), buffer.size(), 0);
            if (got < 0) {
                if (errno == EINTR)
                    continue;
                return false;
            }
            auto length = static_cast<unsigned>(got);
            for (auto* m = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(m, length);
                 m = NLMSG_NEXT(m, length)) {
                if (m->nlmsg_seq != m_sequence)
                    continue;
                if (m->nlmsg_type == NLMSG_DONE)
                    return true;
                if (m->nlmsg_type == NLMSG_ERROR) {
                    const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(m));
                    return error->error == 0 && !dump;
                }
                if (!each(m))
                    return false;
                if (!dump)
                    return true;
            }
        }
    }

private:
    int m_fd = -1;
    uint32_t m_sequence = 0;
};

struct RouteMessage {
    uint8_t type = 0;
    int length = 0;
    uint32_t table = 0;
    uint32_t destination = 0; // network byte order
    uint32_t gateway = 0;
    uint32_t preferredSource = 0;
    int oif = 0;
    bool multipath = false;
};

RouteMessage ReadRoute(const nlmsghdr* m)
{
    RouteMessage out;
    const auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(m));
    out.type = rt->rtm_type;
    out.length = rt->rtm_dst_len;
    out.table = rt->rtm_table;
    int left = static_cast<int>(RTM_PAYLOAD(m));
    for (auto* a = RTM_RTA(rt); RTA_OK(a, left); a = RTA_NEXT(a, left)) {
        const size_t size = RTA_PAYLOAD(a);
        switch (a->rta_type) {
        case RTA_DST:
            if (size == 4)
                std::memcpy(&out.destination, RTA_DATA(a), 4);
            break;
        case RTA_GATEWAY:
            if (size == 4)
                std::memcpy(&out.gateway, RTA_DATA(a), 4);
            break;
        case RTA_PREFSRC:
            if (size == 4)
                std::memcpy(&out.preferredSource, RTA_DATA(a), 4);
            break;
        case RTA_OIF:
            if (size == 4)
                std::memcpy(&out.oif, RTA_DATA(a), 4);
            break;
        case RTA_TABLE:
            if (size == 4)
                std::memcpy(&out.table, RTA_DATA(a), 4);
            break;
        case RTA_MULTIPATH:
        case RTA_VIA:
        case RTA_ENCAP:
            out.multipath = true; // more than one next hop, or one that is not a plain gateway
            break;
        default:
            break;
        }
    }
    return out;
}

// The kernel's route for `destination`: the matched table entry (RTM_F_FIB_MATCH: its block,
// gateway and device) or the route as a request would take it (its source address).
bool GetRoute(Netlink& netlink, uint32_t destination, bool fibMatch, RouteMessage* out)
{
    rtmsg body {};
    body.rtm_family = AF_INET;
    body.rtm_dst_len = 32;
    body.rtm_flags = fibMatch ? RTM_F_FIB_MATCH : 0;
    alignas(rtattr) uint8_t attribute[RTA_SPACE(4)] {};
    auto* a = reinterpret_cast<rtattr*>(attribute);
    a->rta_type = RTA_DST;
    a->rta_len = RTA_LENGTH(4);
    std::memcpy(RTA_DATA(a), &destination, 4);
    bool got = false;
    const bool asked = netlink.Ask(
        RTM_GETROUTE, 0, &body, sizeof body,
        [&](const nlmsghdr* m) {
            if (m->nlmsg_type != RTM_NEWROUTE)
                return false;
            *out = ReadRoute(m);
            got = true;
            return true;
        },
        attribute, sizeof attribute);
    return asked && got;
}

// Only the kernel's own three rules (local, main, default, for every packet): any other could
// send some of the block elsewhere.
bool OnlyDefaultRules(Netlink& netlink)
{
    fib_rule_hdr body {};
    body.family = AF_INET;
    size_t rules = 0;
    bool plain = true;
    const bool asked = netlink.Ask(
        RTM_GETRULE, NLM_F_DUMP, &body, sizeof body, [&](const nlmsghdr* m) {
            if (m->nlmsg_type != RTM_NEWRULE)
                return true;
            const auto* rule = static_cast<const fib_rule_hdr*>(NLMSG_DATA(m));
            ++rules;
            uint32_t table = rule->table;
            int left = static_cast<int>(m->nlmsg_len - NLMSG_LENGTH(sizeof *rule));
            const auto* a = reinterpret_cast<const rtattr*>(
                reinterpret_cast<const uint8_t*>(rule) + NLMSG_ALIGN(sizeof *rule));
            for (; RTA_OK(a, left); a = RTA_NEXT(a, left)) {
                switch (a->rta_type) {
                case FRA_TABLE:
                    if (RTA_PAYLOAD(a) == 4)
                        std::memcpy(&table, RTA_DATA(a), 4);
                    break;
                case FRA_PRIORITY:
                case FRA_PROTOCOL:
                case FRA_SUPPRESS_PREFIXLEN:
                case FRA_SUPPRESS_IFGROUP:
                    break;
                default:
                    plain = false; // a selector (device, mark, ports, user, ...)
                    break;
                }
            }
            plain = plain && rule->action == FR_ACT_TO_TBL && rule->dst_len == 0
                && rule->src_len == 0 && rule->tos == 0
                && (table == RT_TABLE_LOCAL || table == RT_TABLE_MAIN || table == RT_TABLE_DEFAULT);
            return true;
        });
    return asked && plain && rules == 3;
}

bool AllRoutes(Netlink& netlink, std::vector<Prefix>* out)
{
    rtmsg body {};
    body.rtm_family = AF_INET;
    return netlink.Ask(RTM_GETROUTE, NLM_F_DUMP, &body, sizeof body, [&](const nlmsghdr* m) {
        if (m->nlmsg_type != RTM_NEWROUTE)
            return true;
        if (out->size() >= kMaxRoutes)
            return false;
        const RouteMessage route = ReadRoute(m);
        out->push_back(Prefix { ntohl(route.destination), route.length });
        return true;
    });
}

// The gateway's MAC on `ifindex` when the neighbour table holds it resolved.
bool ResolvedNeighbour(Netlink& netlink, int ifindex, uint32_t gateway, uint8_t (&mac)[6])
{
    ndmsg body {};
    body.ndm_family = AF_INET;
    bool found = false;
    size_t seen = 0;
    const bool asked = netlink.Ask(
        RTM_GETNEIGH, NLM_F_DUMP, &body, sizeof body, [&](const nlmsghdr* m) {
            if (m->nlmsg_type != RTM_NEWNEIGH)
                return true;
            if (++seen > kMaxNeighbours)
                return false;
            const auto* neighbour = static_cast<const ndmsg*>(NLMSG_DATA(m));
            constexpr uint16_t kResolved
                = NUD_REACHABLE | NUD_STALE | NUD_DELAY | NUD_PROBE | NUD_PERMANENT;
            if (neighbour->ndm_ifindex != ifindex || (neighbour->ndm_state & kResolved) == 0)
                return true;
            uint32_t address = 0;
            bool haveAddress = false;
            bool haveMac = false;
            uint8_t lladdr[6] {};
            int left = static_cast<int>(m->nlmsg_len - NLMSG_LENGTH(sizeof *neighbour));
            for (auto* a = reinterpret_cast<const rtattr*>(
                     reinterpret_cast<const uint8_t*>(neighbour) + NLMSG_ALIGN(sizeof *neighbour));
                 RTA_OK(a, left); a = RTA_NEXT(a, left)) {
                if (a->rta_type == NDA_DST && RTA_PAYLOAD(a) == 4) {
                    std::memcpy(&address, RTA_DATA(a), 4);
                    haveAddress = true;
                } else if (a->rta_type == NDA_LLADDR && RTA_PAYLOAD(a) == 6) {
                    std::memcpy(lladdr, RTA_DATA(a), 6);
                    haveMac = true;
                }
            }
            if (haveAddress && haveMac && address == gateway) {
                std::memcpy(mac, lladdr, 6);
                found = true;
            }
            return true;
        });
    return asked && found;
}

// The device's own MAC, when it is an Ethernet device (loopback, tunnels and the like are not).
bool EthernetAddress(int ifindex, uint8_t (&mac)[6])
{
    ifreq request {};
    if (if_indextoname(static_cast<unsigned>(ifindex), request.ifr_name) == nullptr)
        return false;
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const bool got = ioctl(fd, SIOCGIFHWADDR, &request) == 0;
    close(fd);
    if (!got || request.ifr_hwaddr.sa_family != ARPHRD_ETHER)
        return false;
    std::memcpy(mac, request.ifr_hwaddr.sa_data, 6);
    return true;
}

} // namespace

int FreeBlockLength(uint32_t destination, Prefix matched, std::span<const Prefix> others)
{
    for (const Prefix& other : others) {
        // A more specific route that holds the destination itself: the matched one is not
        // what the kernel would take.
        if (other.length > matched.length
            && (destination & MaskOf(other.length)) == (other.first & MaskOf(other.length)))
            return -1;
    }
    for (int length = matched.length; length <= 32; ++length) {
        const uint32_t first = destination & MaskOf(length);
        bool free = true;
        for (const Prefix& other : others) {
            // Routes no more specific than the matched one lose to it; one more specific
            // inside this block would take part of it.
            if (other.length > matched.length && other.length >= length
                && (other.first & MaskOf(length)) == first) {
                free = false;
                break;
            }
        }
        if (free)
            return length;
    }
    return -1;
}

Lookup LookUp(uint32_t destination)
{
    Lookup out;
    out.first = ntohl(destination);
    out.length = 32;
    Netlink netlink;
    RouteMessage matched;
    RouteMessage taken;
    if (!GetRoute(netlink, destination, true, &matched)
        || !GetRoute(netlink, destination, false, &taken))
        return out;
    // What holds for the whole block, usable or not: a request's way is decided by the matched
    // entry alone, once no more specific route and no rule cuts into it.
    std::vector<Prefix> routes;
    if (!OnlyDefaultRules(netlink) || !AllRoutes(netlink, &routes))
        return out;
    const Prefix block { ntohl(matched.destination) & MaskOf(matched.length), matched.length };
    const int length = FreeBlockLength(out.first, block, routes);
    if (length < 0)
        return out;
    out.length = length;
    out.first &= MaskOf(length);
    if (matched.type != RTN_UNICAST || taken.type != RTN_UNICAST || matched.multipath
        || taken.multipath || matched.gateway == 0 || taken.gateway != matched.gateway
        || matched.oif == 0 || taken.oif != matched.oif || taken.preferredSource == 0)
        return out;
    FrameRoute route;
    route.ifindex = matched.oif;
    route.source = taken.preferredSource;
    if (!EthernetAddress(route.ifindex, route.sourceMac)
        || !ResolvedNeighbour(netlink, route.ifindex, matched.gateway, route.gatewayMac))
        return out;
    out.route = route;
    out.usable = true;
    return out;
}

} // namespace echo::route
