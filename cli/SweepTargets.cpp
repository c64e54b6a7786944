#include "SweepTargets.h"

#include "AddressParse.h"
#include "AddressRange.h"
#include "ResultText.h"

#include <charconv>

#include <arpa/inet.h>

namespace sweep {
namespace {

constexpr size_t kQuotedArgumentBytes = 80;

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// Made only of digits, dots and dashes: an address someone meant, never a name.
bool LooksLikeAddress(std::string_view word)
{
    return word.find_first_not_of("0123456789.-") == std::string_view::npos;
}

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

base::Result<Target> RangeOf(
    uint32_t first, uint32_t last, std::string_view firstText, std::string_view lastText)
{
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

} // namespace

std::optional<uint64_t> ParseDigits(std::string_view text, size_t maxDigits)
{
    if (text.empty() || text.size() > maxDigits)
        return std::nullopt;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
    }
    uint64_t value = 0;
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
    if (word.find('/') != std::string_view::npos)
        return ParseBlockWord(word);
    if (const auto address = echo::ParseStrictDottedQuad(word))
        return Target { Target::Kind::Address, *address, *address, {} };
    const size_t dash = word.find('-');
    if (dash != std::string_view::npos && dash > 0
        && echo::ParseStrictDottedQuad(word.substr(0, dash)))
        return ParseDashRange(word, dash);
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
        if (target->kind == Target::Kind::Address && i + 1 < words.size()) {
            if (const auto last = echo::ParseStrictDottedQuad(words[i + 1])) {
                auto range = RangeOf(target->first, *last, words[i], words[i + 1]);
                if (!range)
                    return range.failure();
                targets.push_back(*range);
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
    line = line.substr(0, line.find('#'));
    std::vector<Target> targets;
    size_t pos = 0;
    while (pos < line.size()) {
        while (pos < line.size() && IsBlank(line[pos]))
            ++pos;
        size_t end = pos;
        while (end < line.size() && !IsBlank(line[end]))
            ++end;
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
