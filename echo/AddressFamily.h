#pragma once
// Which family a host is probed over, for the places that take a host text (a run's hosts, the
// resolver).

#include <cstdint>

namespace echo {

enum class AddressFamily : uint8_t {
    Any, // IPv4 when the name has an IPv4 address, else IPv6; a literal by its own family
    V4, // IPv4 only: an IPv6 literal, or a name with only IPv6 addresses, does not resolve
    V6, // IPv6 only: an IPv4 literal, or a name with only IPv4 addresses, does not resolve
};

} // namespace echo
