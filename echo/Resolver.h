#pragma once
// Host text to IPv4 address. A text that inet_addr takes as an address (ParseInetAddr) is used as
// it is (no reverse look-up); anything else is a name, resolved thread-safely with getaddrinfo
// (AF_INET), so /etc/hosts, DNS and nsswitch modules all work. The first address of the answer is
// used.
//
// A look-up needs descriptors (the hosts file, a socket per name server). When the process has
// none left, the resolver's answer says nothing about the name: glibc 2.36 returns EAI_SYSTEM
// with EMFILE when the hosts file cannot be opened, but EAI_NONAME, exactly as for a name that
// does not exist, when only the name server's socket cannot be opened. Such a look-up is a local
// failure, told apart from "not found" so that it can be asked again.

#include "Address6.h"
#include "AddressFamily.h"
#include "AddressParse.h"
#include "Result.h"

#include <cstdint>
#include <string>

namespace echo {

// The descriptors one look-up holds at most at once: the hosts file or a name server's socket,
// and a second one for a name server reached over TCP or a resolv.conf read again.
inline constexpr int kLookUpDescriptors = 2;

// The first IPv4 address (network byte order) when the text is an address or a name that
// resolves. Otherwise the reason: code 0 when the name was not found, EMFILE or ENFILE when the
// look-up could not be made for want of descriptors (see IsLocalLookUpFailure).
base::Result<uint32_t> LookUpHost(const std::string& host);

// A host's address of either family.
struct HostAddress {
    bool v6 = false;
    uint32_t v4 = 0; // network byte order, when !v6
    base::Address6 v6address {}; // when v6
};

// The address to probe a host text at, for `family`: an IPv4 text (ParseInetAddr) or an IPv6
// literal (base::ParseAddress6: brackets, a zone) is used as it is, without a look-up, when it
// is of a family asked for; a name is looked up for both families (getaddrinfo, AF_UNSPEC) and
// Any takes its first IPv4 address when it has one, else its first IPv6 address. An IPv4-mapped
// IPv6 answer counts as IPv4. Failures as for the IPv4 LookUpHost: code 0 when there is no
// address of the family, EMFILE/ENFILE for want of descriptors.
base::Result<HostAddress> LookUpHost(const std::string& host, AddressFamily family);

// true when the failure is the process's own (no descriptors), not an answer about the name.
bool IsLocalLookUpFailure(const base::Failure& failure);

// true and the address when LookUpHost finds one; false for every failure.
bool ResolveHost(const std::string& host, uint32_t* addressNet);

} // namespace echo
