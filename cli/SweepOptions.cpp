#include "SweepOptions.h"

#include "ResultText.h"

#include <charconv>
#include <limits>

namespace sweep {
namespace {

std::optional<uint32_t> ParseTimeout(std::string_view text)
{
    if (text.empty() || text.size() > 10)
        return std::nullopt;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
    }
    uint64_t value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    // The window keeps its timeout as a signed 32-bit number; the sweep takes the same values.
    if (value > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
        return std::nullopt;
    return static_cast<uint32_t>(value);
}

// 1 .. 4294967295 requests a second, as plain decimal digits.
std::optional<uint32_t> ParseMaxRate(std::string_view text)
{
    if (text.empty() || text.size() > 10)
        return std::nullopt;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
    }
    uint64_t value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    if (value == 0 || value > std::numeric_limits<uint32_t>::max())
        return std::nullopt;
    return static_cast<uint32_t>(value);
}

ParseOutcome Fail(std::string message)
{
    ParseOutcome out;
    out.kind = ParseOutcome::Kind::Error;
    out.error = std::move(message);
    return out;
}

std::string Quoted(std::string_view text)
{
    return "'" + std::string(text) + "'";
}

} // namespace

std::optional<uint32_t> ParseDottedQuad(std::string_view text)
{
    uint32_t value = 0;
    int octets = 0;
    size_t pos = 0;
    while (octets < 4) {
        const size_t begin = pos;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - begin < 4)
            ++pos;
        const size_t digits = pos - begin;
        if (digits == 0 || digits > 3 || (digits > 1 && text[begin] == '0'))
            return std::nullopt;
        unsigned octet = 0;
        std::from_chars(text.data() + begin, text.data() + pos, octet);
        if (octet > 255)
            return std::nullopt;
        value = (value << 8) | octet;
        ++octets;
        if (octets < 4) {
            if (pos >= text.size() || text[pos] != '.')
                return std::nullopt;
            ++pos;
        }
    }
    if (pos != text.size())
        return std::nullopt;
    return value;
}

const char* UsageText()
{
    return "usage: halvoran-sweep [--timeout MS] [--max-rate N] [--alive] FIRST LAST\n"
           "       halvoran-sweep [--timeout MS] [--max-rate N] [--alive] --hosts FILE\n"
           "       halvoran-sweep [--timeout MS] [--max-rate N] [--alive] --cache [FILE]\n"
           "Probes every host once (one ICMP echo request each) and prints N, IP and Ping per\n"
           "row, then the status line. Exit status: 0 every host answered, 1 some did not,\n"
           "2 bad arguments, 3 ICMP echo not permitted, 4 the results could not be written.\n"
           "--max-rate N sends at most N requests a second (1 to 4294967295); without it the\n"
           "sending follows what the path carries.\n";
}

ParseOutcome ParseArguments(const std::vector<std::string>& args)
{
    SweepOptions options;
    bool timeoutSeen = false;
    bool maxRateSeen = false;
    bool hostsSeen = false;
    bool cacheSeen = false;
    std::vector<std::string_view> positional;

    for (size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        if (arg == "-h" || arg == "--help") {
            ParseOutcome out;
            out.kind = ParseOutcome::Kind::Help;
            return out;
        }
        if (arg == "--alive") {
            options.alive = true;
            continue;
        }
        if (arg == "--timeout" || arg.starts_with("--timeout=")) {
            std::string_view value;
            if (arg == "--timeout") {
                if (i + 1 >= args.size())
                    return Fail("option '--timeout' needs a value in milliseconds");
                value = args[++i];
            } else {
                value = arg.substr(std::string_view("--timeout=").size());
            }
            if (timeoutSeen)
                return Fail("option '--timeout' is given more than once");
            const auto timeout = ParseTimeout(value);
            if (!timeout)
                return Fail("bad timeout " + Quoted(value)
                    + ": give whole milliseconds from 0 to 2147483647");
            options.timeoutMs = *timeout;
            timeoutSeen = true;
            continue;
        }
        if (arg == "--max-rate" || arg.starts_with("--max-rate=")) {
            std::string_view value;
            if (arg == "--max-rate") {
                if (i + 1 >= args.size())
                    return Fail("option '--max-rate' needs a number of requests a second");
                value = args[++i];
            } else {
                value = arg.substr(std::string_view("--max-rate=").size());
            }
            if (maxRateSeen)
                return Fail("option '--max-rate' is given more than once");
            const auto rate = ParseMaxRate(value);
            if (!rate)
                return Fail("bad rate " + Quoted(value)
                    + ": give whole requests a second from 1 to 4294967295");
            options.maxRate = *rate;
            maxRateSeen = true;
            continue;
        }
        if (arg == "--hosts" || arg.starts_with("--hosts=")) {
            if (hostsSeen)
                return Fail("option '--hosts' is given more than once");
            std::string_view value;
            if (arg == "--hosts") {
                if (i + 1 >= args.size())
                    return Fail("option '--hosts' needs a FILE");
                value = args[++i];
            } else {
                value = arg.substr(std::string_view("--hosts=").size());
            }
            if (value.empty())
                return Fail("option '--hosts' needs a FILE, not an empty name");
            options.file = std::string(value);
            hostsSeen = true;
            continue;
        }
        if (arg == "--cache" || arg.starts_with("--cache=")) {
            if (cacheSeen)
                return Fail("option '--cache' is given more than once");
            if (arg == "--cache") {
                // FILE is optional: the next argument is it unless it is an option.
                if (i + 1 < args.size() && !args[i + 1].starts_with("-"))
                    options.file = args[++i];
            } else {
                options.file = std::string(arg.substr(std::string_view("--cache=").size()));
                if (options.file.empty())
                    return Fail("option '--cache=' needs a FILE, not an empty name");
            }
            cacheSeen = true;
            continue;
        }
        if (arg.size() > 1 && arg.front() == '-')
            return Fail("unknown option " + Quoted(arg));
        positional.push_back(arg);
    }

    if (hostsSeen && cacheSeen)
        return Fail("options '--hosts' and '--cache' cannot be combined");
    if (hostsSeen || cacheSeen) {
        if (!positional.empty())
            return Fail("unexpected argument " + Quoted(positional.front()) + " after "
                + (hostsSeen ? "'--hosts FILE'" : "'--cache'"));
        options.source = hostsSeen ? Source::Hosts : Source::Cache;
        ParseOutcome out;
        out.kind = ParseOutcome::Kind::Run;
        out.options = std::move(options);
        return out;
    }

    if (positional.empty())
        return Fail("nothing to sweep: give FIRST LAST, --hosts FILE or --cache [FILE]");
    if (positional.size() == 1)
        return Fail("missing LAST after FIRST " + Quoted(positional[0]));
    if (positional.size() > 2)
        return Fail("unexpected argument " + Quoted(positional[2]) + " after FIRST LAST");
    const auto first = ParseDottedQuad(positional[0]);
    if (!first)
        return Fail("FIRST " + Quoted(positional[0]) + " is not a dotted address (such as 127.0.0.1)");
    const auto last = ParseDottedQuad(positional[1]);
    if (!last)
        return Fail("LAST " + Quoted(positional[1]) + " is not a dotted address (such as 127.0.0.1)");
    if (*first > *last)
        return Fail("FIRST " + std::string(positional[0]) + " is greater than LAST "
            + std::string(positional[1]));
    if (RangeCount(*first, *last) > echo::kMaxRangeAddresses)
        return Fail(std::string(positional[0]) + " .. " + std::string(positional[1]) + ": "
            + echo::kRangeTooLargeText);
    options.source = Source::Range;
    options.first = *first;
    options.last = *last;
    ParseOutcome out;
    out.kind = ParseOutcome::Kind::Run;
    out.options = std::move(options);
    return out;
}

} // namespace sweep
