#pragma once
// Address texts are read by three rules, each right where it is used and each named for its rule:
// - ParseInetAddr: the C library's inet_addr, for host texts (hosts files, the cache's host list).
//   Octal and hexadecimal parts, and fewer than four parts, are addresses there, as every other
//   tool that takes such host texts reads them: "010.0.0.1" is 8.0.0.1, "1.2.3" is 1.2.0.3.
// - ParseStrictDottedQuad: halvoran-sweep's FIRST and LAST. Only four plain decimal octets, so
//   that "010.0.0.1" is refused instead of silently sweeping 8.0.0.1 (or 10.0.0.1).
// - profile::ParseLenientDottedQuad (settings/): the cache file's IpFrom and IpTo, which accept
//   leading zeros as decimal: "010.0.0.1" is 10.0.0.1.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace echo {

// inet_addr's reading: the address in network byte order, or INADDR_NONE (0xFFFFFFFF) when the
// text is not an address (and for "255.255.255.255" itself, as inet_addr has it). Leading
// whitespace is refused; the address ends at the first whitespace after it.
uint32_t ParseInetAddr(const std::string& text);

// Exactly four decimal octets 0-255 joined by dots, without leading zeros and with nothing before
// or after: the address value in host byte order (first octet in the top byte), or nullopt.
std::optional<uint32_t> ParseStrictDottedQuad(std::string_view text);

} // namespace echo
