#pragma once
// Host text to IPv4 address. A text that inet_addr takes as an address (ParseInetAddr) is used as
// it is (no reverse look-up); anything else is a name, resolved thread-safely with getaddrinfo
// (AF_INET), so /etc/hosts, DNS and nsswitch modules all work. The first address of the answer is
// used.

#include "AddressParse.h"

#include <cstdint>
#include <string>

namespace echo {

// true and the first IPv4 address (network byte order) when the text is an address or a name
// that resolves; false when the name is not found.
bool ResolveHost(const std::string& host, uint32_t* addressNet);

} // namespace echo
