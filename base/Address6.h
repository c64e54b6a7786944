#pragma once
// An IPv6 address with its zone, and the reading and writing of its text. Every layer that takes
// a host takes IPv6 as well, so the type is here and not in the engine.
//
// The text rules are inet_pton's (RFC 4291 forms, an embedded dotted quad allowed), plus what a
// user types around it: square brackets ("[fd00::1]", as in URLs and nmap's output) and a zone
// after '%' ("fe80::1%eth0" or "fe80::1%2"), which names the link of a link-local address.

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace base {

struct Address6 {
    std::array<uint8_t, 16> bytes {}; // network byte order
    uint32_t scope = 0; // the zone's interface index; 0: none

    friend bool operator==(const Address6&, const Address6&) = default;

    in6_addr In6() const
    {
        in6_addr out {};
        std::memcpy(&out, bytes.data(), 16);
        return out;
    }
    static Address6 From(const in6_addr& in, uint32_t scope = 0)
    {
        Address6 out;
        std::memcpy(out.bytes.data(), &in, 16);
        out.scope = scope;
        return out;
    }
    bool LinkLocal() const { return bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80; }
    // ::ffff:a.b.c.d, which names an IPv4 host and is never sent over ICMPv6.
    bool V4Mapped() const
    {
        static constexpr std::array<uint8_t, 12> kPrefix { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff,
            0xff };
        return std::memcmp(bytes.data(), kPrefix.data(), 12) == 0;
    }

    // The address `offset` after this one (the zone kept); wraps past ffff:...:ffff.
    Address6 Plus(uint64_t offset) const
    {
        Address6 out = *this;
        uint64_t carry = offset;
        for (int i = 15; i >= 0 && carry != 0; --i) {
            const uint64_t sum = uint64_t { out.bytes[static_cast<size_t>(i)] } + (carry & 0xff);
            out.bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(sum);
            carry = (carry >> 8) + (sum >> 8);
        }
        return out;
    }
    // The low 64 bits as a number, for counting the addresses of a range inside one /64.
    uint64_t Low64() const
    {
        uint64_t value = 0;
        for (size_t i = 8; i < 16; ++i)
            value = value << 8 | bytes[i];
        return value;
    }
    uint64_t High64() const
    {
        uint64_t value = 0;
        for (size_t i = 0; i < 8; ++i)
            value = value << 8 | bytes[i];
        return value;
    }
};

// The compressed text (RFC 5952, as inet_ntop writes it), without brackets; the zone after '%'
// (the interface's name while it exists, else its index) when `withZone` and there is one.
inline std::string FormatAddress6(const Address6& address, bool withZone = true)
{
    char text[INET6_ADDRSTRLEN] = {};
    const in6_addr in = address.In6();
    if (inet_ntop(AF_INET6, &in, text, sizeof text) == nullptr)
        return {};
    std::string out(text);
    if (withZone && address.scope != 0) {
        char name[IF_NAMESIZE] = {};
        out += '%';
        if (if_indextoname(address.scope, name) != nullptr)
            out += name;
        else
            out += std::to_string(address.scope);
    }
    return out;
}

// true when the text looks like an IPv6 literal (it has a ':'), so that a reader can refuse a
// malformed one with a message about IPv6 instead of taking it for a host name.
inline bool LooksLikeAddress6(std::string_view text)
{
    return text.find(':') != std::string_view::npos;
}

// The address the text names, or nullopt: an inet_pton IPv6 text, optionally in square brackets,
// optionally with a zone ("%eth0", "%2") that names an existing interface. A zone is taken on any
// address (the kernel uses it only where the address needs one). Nothing before or after.
inline std::optional<Address6> ParseAddress6(std::string_view text)
{
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
        text = text.substr(1, text.size() - 2);
    std::string_view zone;
    if (const size_t percent = text.find('%'); percent != std::string_view::npos) {
        zone = text.substr(percent + 1);
        text = text.substr(0, percent);
        if (zone.empty() || zone.size() >= IF_NAMESIZE)
            return std::nullopt;
    }
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN)
        return std::nullopt;
    const std::string plain(text);
    in6_addr in {};
    if (inet_pton(AF_INET6, plain.c_str(), &in) != 1)
        return std::nullopt;
    uint32_t scope = 0;
    if (!zone.empty()) {
        const std::string name(zone);
        if (name.find_first_not_of("0123456789") == std::string::npos) {
            // A numeric zone is an interface index, as getaddrinfo reads it.
            if (name.size() > 9)
                return std::nullopt;
            scope = static_cast<uint32_t>(std::stoul(name));
            if (scope == 0)
                return std::nullopt;
        } else {
            scope = if_nametoindex(name.c_str());
            if (scope == 0)
                return std::nullopt;
        }
    }
    return Address6::From(in, scope);
}

} // namespace base
