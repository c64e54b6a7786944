#pragma once
// Targets as a sweep takes them, on its command line and in a --hosts list, the way fping and
// nmap users write them:
// - A.B.C.D: one address (four decimal octets, no leading zero);
// - A.B.C.D/N: an address block (host bits set mean the block that holds the address);
// - FIRST-LAST: every address from FIRST to LAST, both dotted addresses;
// - a name, looked up when the sweep starts (letters, digits, '-', '.', '_' and bytes above
//   0x7F, not beginning with '-' or '.');
// - the same forms in IPv6: ADDR (in square brackets or not, with a zone "%eth0" or not),
//   ADDR/N and FIRST-LAST, of at most 16,777,216 addresses as for IPv4 (a /104). A word with a
//   ':' is always meant as IPv6 (no name has one) and is refused when it is not.
// A word made of digits and dots (or one that inet_addr would read, such as 0x7f.1) that is not
// one of these is refused rather than guessed at. On the command line two dotted addresses in
// a row are FIRST LAST, a range, as they always have been and as the window's range mode has
// it; in a list each word stands alone. Two IPv6 addresses in a row are two hosts: the window's
// range mode is IPv4, and an IPv6 range is written FIRST-LAST or ADDR/N.

#include "Address6.h"
#include "Result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sweep {

struct Target {
    enum class Kind { Address, Name, Block, Range };
    Kind kind = Kind::Address;
    uint32_t first = 0; // host byte order; Address: first == last
    uint32_t last = 0;
    std::string name; // Kind::Name only
    // IPv6 addresses, blocks and ranges: first6 .. last6 (first and last are 0), one zone.
    bool v6 = false;
    base::Address6 first6 {};
    base::Address6 last6 {};

    bool operator==(const Target&) const = default;
};

// Number of addresses of first .. last, both included; 0 when last < first, and saturated at
// UINT64_MAX (far past any range a sweep takes). The zones are not compared.
uint64_t RangeCount6(const base::Address6& first, const base::Address6& last);

// One word; the message names the word (cut when it is long).
base::Result<Target> ParseTargetWord(std::string_view word);

// The command line's target words in order, two dotted addresses in a row read as FIRST LAST.
base::Result<std::vector<Target>> ParseTargetWords(const std::vector<std::string_view>& words);

// One line of a hosts list: '#' starts a comment that runs to the end of the line, white space
// separates targets, and a blank line has none.
base::Result<std::vector<Target>> ParseHostLine(std::string_view line);

// Targets that may be excluded: addresses, blocks and ranges, not names (an exclusion is never
// looked up). `words` are separated by commas or white space, as nmap's --exclude takes them.
base::Result<std::vector<Target>> ParseExcludeWords(std::string_view words);

// Decimal digits only, no sign, at most maxDigits of them (so the value fits in 64 bits): the
// numbers of the command line (--timeout, --max-rate, --retries, the bits of a block, a shard).
std::optional<uint64_t> ParseDigits(std::string_view text, size_t maxDigits);
// As ParseDigits, and no leading zero (but "0" itself).
std::optional<uint64_t> ParsePlainNumber(std::string_view text, size_t maxDigits);

// "'TEXT'", with a long text cut to its first bytes and "...": one bad argument of a megabyte
// must not become a megabyte of message.
std::string QuotedArgument(std::string_view text);

} // namespace sweep
