#pragma once
// Whether this machine can send any IPv6 packet at all. With IPv6 turned off
// (net.ipv6.conf.all.disable_ipv6 = 1) an ICMPv6 socket still opens, but no interface holds an
// IPv6 address, not even ::1 on loopback, and every request fails to be sent
// (EADDRNOTAVAIL): the rows would end as not sent without a word of why.

#include <string>

namespace echo {

inline constexpr const char* kIpv6AddressList = "/proc/net/if_inet6";
inline constexpr const char* kIpv6DisableSetting = "/proc/sys/net/ipv6/conf/all/disable_ipv6";

// Why no IPv6 request can be sent here, in a sentence; empty when some interface holds an IPv6
// address, or when the kernel's list of them cannot be read (a kernel without IPv6: the ICMPv6
// socket then says why). `addressList` is the kernel's list of IPv6 addresses, one a line;
// `disableSetting` the sysctl that turns IPv6 off, named in the sentence when it is 1.
std::string Ipv6OffReason(
    const char* addressList = kIpv6AddressList, const char* disableSetting = kIpv6DisableSetting);

} // namespace echo
