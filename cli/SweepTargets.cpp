/*
 * Turns target words into Target values, or into one message that refuses them. Each word goes
 * through ParseTargetWord, which tries the forms in a fixed order: IPv6, block, dotted address,
 * dashed range and last a name, so that a mistyped address is refused and not looked up. The three
 * list readers differ in how they split their input and stop at the first refusal, giving up the
 * targets read so far. Range sizes are checked before a Target is returned, against the same limit
 * in both families.
 */
#include "SweepTargets.h"

#include "AddressParse.h"
#include "AddressRange.h"
#include "ResultText.h"

#include <charconv>

#include <arpa/inet.h>

namespace sweep {
namespace {

// Counted in bytes: a text of 80 is quoted whole, one of 81 is cut and its length added.
constexpr size_t kQuotedArgumentBytes = 80;

// '\r' is here so that a line ending in CRLF leaves nothing on its last word. '\n' is not:
// ParseExcludeWords adds it for itself.
bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// Made only of digits, dots and dashes: an address someone meant, never a name.
bool LooksLikeAddress(std::string_view word)
{
    return word.find_first_not_of("0123456789.-") == std::string_view::npos;
}

// Takes unsigned char because the test for 0x80 and above would fail on a negative plain char; the
// caller casts.
bool IsNameByte(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'
        || c == '.' || c == '_' || c >= 0x80;
}

bool IsName(std::string_view word)
{
    if (word.empty() || word.front() == '-' || word.front() == '.')
        return false;
    for (const char c : word) {
        if (!IsNameByte(static_cast<unsigned char>(c)))
            return false;
    }
    return true;
}

base::Failure NotADottedAddress(std::string_view word)
{
    return base::Fail(
        QuotedArgument(word) + " is not a dotted address (four decimal octets such as 127.0.0.1)");
}

// The texts are quoted as typed and uncut: both have already parsed as dotted addresses, so they
// are short.
base::Result<Target> RangeOf(
    uint32_t first, uint32_t last, std::string_view firstText, std::string_view lastText)
{
    // Must come before the size check, which counts a reversed range as 0 addresses and would let
    // it through.
    if (first > last)
        return base::Fail(
            "FIRST " + std::string(firstText) + " is greater than LAST " + std::string(lastText));
    if (echo::RangeTooLarge(first, last))
        return base::Fail(std::string(firstText) + " .. " + std::string(lastText) + ": "
            + echo::kRangeTooLargeText);
    return Target { Target::Kind::Range, first, last, {} };
}

base::Result<Target> ParseBlockWord(std::string_view word)
{
    // The caller has seen a '/'. A second one ends up in bitsText, where ParsePlainNumber refuses
    // it.
    const size_t slash = word.find('/');
    const std::string_view bitsText = word.substr(slash + 1);
    const auto address = echo::ParseStrictDottedQuad(word.substr(0, slash));
    const auto bits = ParsePlainNumber(bitsText, 2);
    if (!address || !bits || *bits > 32)
        return base::Fail(QuotedArgument(word)
            + " is not an address block A.B.C.D/N with N from 0 to 32 (such as 127.0.0.0/24)");
    const uint32_t hostMask = *bits == 0 ? 0xFFFFFFFFu : (uint32_t { 1 } << (32 - *bits)) - 1;
    const uint32_t first = *address & ~hostMask;
    const uint32_t last = *address | hostMask;
    // A /8 holds exactly 16,777,216 addresses and passes; /7 down to /0 are refused here.
    if (echo::RangeTooLarge(first, last))
        return base::Fail(std::string(word) + ": " + echo::kRangeTooLargeText);
    return Target { Target::Kind::Block, first, last, {} };
}

base::Result<Target> ParseDashRange(std::string_view word, size_t dash)
{
    const std::string_view firstText = word.substr(0, dash);
    const std::string_view lastText = word.substr(dash + 1);
    const auto first = echo::ParseStrictDottedQuad(firstText);
    const auto last = echo::ParseStrictDottedQuad(lastText);
    if (!first || !last)
        return base::Fail(QuotedArgument(word)
            + " is not a range FIRST-LAST of two dotted addresses (such as 127.0.0.1-127.0.0.9)");
    return RangeOf(*first, *last, firstText, lastText);
}

// The zone after '%' when `text` is an IPv6 address but for a zone that names no interface of
// this machine (a typo, or another machine's name for the link); empty otherwise.
std::string_view UnknownZone(std::string_view text)
{
    if (base::ParseAddress6(text))
        return {};
    // Without this the zone of "[fe80::1%eth9]" would be read as "eth9]".
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
        text = text.substr(1, text.size() - 2);
    const size_t percent = text.find('%');
    if (percent == std::string_view::npos || percent + 1 == text.size()
        || !base::ParseAddress6(text.substr(0, percent)))
        return {};
    // No interface name holds a ':' or '/' (the kernel refuses them): such a "zone" is the rest
    // of a range, not a name.
    const std::string_view zone = text.substr(percent + 1);
    if (zone.find_first_of(":/%") != std::string_view::npos)
        return {};
    return zone;
}

base::Failure NoSuchZone(std::string_view word, std::string_view zone)
{
    return base::Fail(QuotedArgument(word) + ": no network interface " + QuotedArgument(zone)
        + " on this machine for the zone after '%' (give one that 'ip link' lists, by name or "
          "index, such as fe80::1%eth0 or fe80::1%2)");
}

base::Failure NotAnAddress6(std::string_view word)
{
    // The whole word comes first, since a zone may itself hold a '-': "fe80::1%eth-9" is one
    // address with the zone "eth-9".
    if (const std::string_view zone = UnknownZone(word); !zone.empty())
        return NoSuchZone(word, zone);
    // FIRST-LAST with a zone that names no interface on either end.
    for (size_t dash = word.find('-'); dash != std::string_view::npos;
         dash = word.find('-', dash + 1)) {
        for (const std::string_view end : { word.substr(0, dash), word.substr(dash + 1) }) {
            const std::string_view zone = UnknownZone(end);
            // Only the first half begins where the word begins, so comparing the pointers tells
            // which half is the other one.
            const std::string_view other
                = end.data() == word.data() ? word.substr(dash + 1) : word.substr(0, dash);
            // The other half must be an address too, apart from its zone, or this dash does not
            // join two ends. In "fd00::1%eth9-fd00::9" with no eth9 here, the first half gives the
            // zone "eth9" and the second parses, so the message names eth9.
            if (!zone.empty() && (base::ParseAddress6(other) || !UnknownZone(other).empty()))
                return NoSuchZone(word, zone);
        }
    }
    return base::Fail(QuotedArgument(word)
        + " is not an IPv6 address, block or range (such as ::1, fd00::/120 or fd00::1-fd00::9)");
}

// The last step for IPv6 blocks and ranges alike; `word` serves only the messages.
base::Result<Target> Range6Of(const base::Address6& first, const base::Address6& last,
    std::string_view word, Target::Kind kind)
{
    // Testing the two ends is enough: the mapped addresses are one run of 2^32, too long to lie
    // inside a range that passes the size check below.
    if (first.V4Mapped() || last.V4Mapped())
        return base::Fail(QuotedArgument(word)
            + " holds IPv4 addresses written as IPv6: give them as dotted addresses");
    // RangeCount6 ignores zones, so ends on different links have to be refused before counting.
    if (first.scope != last.scope)
        return base::Fail(QuotedArgument(word) + ": FIRST and LAST are on different zones");
    const uint64_t count = RangeCount6(first, last);
    if (count == 0)
        return base::Fail("FIRST " + base::FormatAddress6(first) + " is greater than LAST "
            + base::FormatAddress6(last));
    // A saturated count is over the limit as well, so huge ranges are refused here too.
    if (count > echo::kMaxRangeAddresses)
        return base::Fail(std::string(word) + ": " + echo::kRangeTooLargeText);
    Target target { kind, 0, 0, {} };
    target.v6 = true;
    target.first6 = first;
    target.last6 = last;
    return target;
}

// ADDR, ADDR/N or FIRST-LAST in IPv6 (the word has a ':').
base::Result<Target> ParseWord6(std::string_view word)
{
    if (const size_t slash = word.find('/'); slash != std::string_view::npos) {
        const auto address = base::ParseAddress6(word.substr(0, slash));
        const auto bits = ParsePlainNumber(word.substr(slash + 1), 3);
        // Asked before the general refusal, so that a mistyped zone is named and not reported as a
        // bad block.
        if (const std::string_view zone = UnknownZone(word.substr(0, slash));
            !address && !zone.empty())
            return NoSuchZone(word, zone);
        if (!address || !bits || *bits > 128)
            return base::Fail(QuotedArgument(word)
                + " is not an IPv6 address block ADDR/N with N from 0 to 128 (such as "
                  "fd00::/120)");
        // A /104 holds 16,777,216 addresses; a larger block is refused before its bits are set.
        if (*bits < 104)
            return base::Fail(std::string(word) + ": " + echo::kRangeTooLargeText);
        // Both ends start as copies, zone included, so Range6Of finds them on the same zone.
        base::Address6 first = *address;
        base::Address6 last = *address;
        // Bit 0 is the top bit of byte 0. For fd00::ab/120, bits 120 to 127 are all of byte 15:
        // cleared in first and set in last, they give fd00:: to fd00::ff. A /128 skips the loop
        // and holds one address.
        for (uint64_t bit = *bits; bit < 128; ++bit) {
            const auto byte = static_cast<size_t>(bit / 8);
            const auto mask = static_cast<uint8_t>(0x80u >> (bit % 8));
            first.bytes[byte] &= static_cast<uint8_t>(~mask);
            last.bytes[byte] |= mask;
        }
        return Range6Of(first, last, word, Target::Kind::Block);
    }
    // Tried before any split at a '-', so that an address whose zone holds a dash stays one
    // address.
    if (const auto address = base::ParseAddress6(word)) {
        if (address->V4Mapped())
            return base::Fail(QuotedArgument(word)
                + " is an IPv4 address written as IPv6: give it as a dotted address");
        Target target { Target::Kind::Address, 0, 0, {} };
        target.v6 = true;
        target.first6 = *address;
        target.last6 = *address;
        return target;
    }
    // FIRST-LAST: no address text holds a '-', but an interface name (the zone) may.
    for (size_t dash = word.find('-'); dash != std::string_view::npos;
         dash = word.find('-', dash + 1)) {
        const auto first = base::ParseAddress6(word.substr(0, dash));
        const auto last = base::ParseAddress6(word.substr(dash + 1));
        // The first dash with an address on both sides wins. In "fe80::1%br-lan-fe80::2%br-lan"
        // the first dash leaves "lan-fe80::2%br-lan", which is no address, and the second dash
        // splits the range properly.
        if (first && last)
            return Range6Of(*first, *last, word, Target::Kind::Range);
    }
    return NotAnAddress6(word);
}

} // namespace

uint64_t RangeCount6(const base::Address6& first, const base::Address6& last)
{
    const uint64_t firstHigh = first.High64();
    const uint64_t lastHigh = last.High64();
    const uint64_t firstLow = first.Low64();
    const uint64_t lastLow = last.Low64();
    if (lastHigh < firstHigh || (lastHigh == firstHigh && lastLow < firstLow))
        return 0;
    // last - first as a 128-bit difference: more than 64 bits saturates.
    const uint64_t low = lastLow - firstLow;
    // Takes away the borrow of the low halves. From high 0, low UINT64_MAX to high 1, low 1, low
    // wraps to 2 and high becomes 1 - 0 - 1 = 0, so the count is 3.
    const uint64_t high = lastHigh - firstHigh - (lastLow < firstLow ? 1 : 0);
    // A low of UINT64_MAX means 2^64 addresses; adding 1 would wrap to 0, which callers read as a
    // reversed range.
    if (high != 0 || low == UINT64_MAX)
        return UINT64_MAX;
    return low + 1;
}

std::optional<uint64_t> ParseDigits(std::string_view text, size_t maxDigits)
{
    if (text.empty() || text.size() > maxDigits)
        return std::nullopt;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
    }
    uint64_t value = 0;
    // The result needs no check while maxDigits is at most 19: the text is all digits, and 19 of
    // them fit in 64 bits. A caller that allows more could overflow, and value would stay 0.
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

std::optional<uint64_t> ParsePlainNumber(std::string_view text, size_t maxDigits)
{
    if (text.size() > 1 && text.front() == '0')
        return std::nullopt;
    return ParseDigits(text, maxDigits);
}

std::string QuotedArgument(std::string_view text)
{
    if (text.size() <= kQuotedArgumentBytes)
        return "'" + std::string(text) + "'";
    return "'" + std::string(text.substr(0, kQuotedArgumentBytes)) + "...' ("
        + std::to_string(text.size()) + " bytes)";
}

base::Result<Target> ParseTargetWord(std::string_view word)
{
    if (word.empty())
        return base::Fail("an empty target: give an address, a block, a range or a name");
    if (base::LooksLikeAddress6(word))
        return ParseWord6(word);
    // No name may hold a '/', so "example/24" is refused as a bad block and not tried as a name.
    if (word.find('/') != std::string_view::npos)
        return ParseBlockWord(word);
    if (const auto address = echo::ParseStrictDottedQuad(word))
        return Target { Target::Kind::Address, *address, *address, {} };
    const size_t dash = word.find('-');
    if (dash != std::string_view::npos && dash > 0
        && echo::ParseStrictDottedQuad(word.substr(0, dash)))
        return ParseDashRange(word, dash);
    // Must follow the strict parse, since plain dotted addresses match here too. It stops "1.2.3"
    // and "0x7f.1", which IsName would accept, from being looked up as names.
    if (LooksLikeAddress(word) || echo::ParseInetAddr(std::string(word)) != INADDR_NONE)
        return NotADottedAddress(word);
    if (!IsName(word))
        return base::Fail(
            QuotedArgument(word) + " is not a host name, an address, a block or a range");
    return Target { Target::Kind::Name, 0, 0, std::string(word) };
}

base::Result<std::vector<Target>> ParseTargetWords(const std::vector<std::string_view>& words)
{
    std::vector<Target> targets;
    for (size_t i = 0; i < words.size(); ++i) {
        auto target = ParseTargetWord(words[i]);
        if (!target)
            return target.failure();
        // FIRST LAST in two words is fping's -g of two dotted addresses; an IPv6 address
        // before a dotted one starts no range (its IPv4 half is unset).
        if (target->kind == Target::Kind::Address && !target->v6 && i + 1 < words.size()) {
            if (const auto last = echo::ParseStrictDottedQuad(words[i + 1])) {
                auto range = RangeOf(target->first, *last, words[i], words[i + 1]);
                if (!range)
                    return range.failure();
                targets.push_back(*range);
                // Steps over LAST; the loop's own step then moves to the word after it.
                ++i;
                continue;
            }
        }
        targets.push_back(std::move(*target));
    }
    return targets;
}

base::Result<std::vector<Target>> ParseHostLine(std::string_view line)
{
    // The '#' counts even inside a word: "web#1" is the target "web". With no '#', find gives npos
    // and the whole line is kept.
    line = line.substr(0, line.find('#'));
    std::vector<Target> targets;
    size_t pos = 0;
    while (pos < line.size()) {
        while (pos < line.size() && IsBlank(line[pos]))
            ++pos;
        size_t end = pos;
        while (end < line.size() && !IsBlank(line[end]))
            ++end;
        // Reached only when blanks ran to the end of the line, so no empty word goes to
        // ParseTargetWord.
        if (end == pos)
            break;
        auto target = ParseTargetWord(line.substr(pos, end - pos));
        if (!target)
            return target.failure();
        targets.push_back(std::move(*target));
        pos = end;
    }
    return targets;
}

base::Result<std::vector<Target>> ParseExcludeWords(std::string_view words)
{
    std::vector<Target> targets;
    size_t pos = 0;
    const auto separator = [](char c) { return c == ',' || IsBlank(c) || c == '\n'; };
    while (pos < words.size()) {
        while (pos < words.size() && separator(words[pos]))
            ++pos;
        size_t end = pos;
        while (end < words.size() && !separator(words[end]))
            ++end;
        if (end == pos)
            break;
        const std::string_view word = words.substr(pos, end - pos);
        // Each word stands alone here: two addresses in a row exclude two hosts, not the range
        // between them.
        auto target = ParseTargetWord(word);
        if (!target)
            return target.failure();
        if (target->kind == Target::Kind::Name)
            return base::Fail("cannot exclude the name " + QuotedArgument(word)
                + ": give addresses, blocks or ranges");
        targets.push_back(std::move(*target));
        pos = end;
    }
    return targets;
}

} // namespace sweep
