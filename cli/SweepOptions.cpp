#include "SweepOptions.h"

#include "AddressParse.h"
#include "EchoEngine.h"
#include "ResultText.h"
#include "SweepVersion.h"

#include <charconv>
#include <limits>

namespace sweep {
namespace {

// Decimal digits only, no sign, at most maxDigits of them (so the value fits in 64 bits).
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

// As ParseDigits, and no leading zero (but "0" itself).
std::optional<uint64_t> ParsePlainNumber(std::string_view text, size_t maxDigits)
{
    if (text.size() > 1 && text.front() == '0')
        return std::nullopt;
    return ParseDigits(text, maxDigits);
}

std::optional<uint32_t> ParseTimeout(std::string_view text)
{
    const auto value = ParseDigits(text, 10);
    // The window keeps its timeout as a signed 32-bit number; the sweep takes the same values.
    if (!value || *value > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
        return std::nullopt;
    return static_cast<uint32_t>(*value);
}

// 1 .. 4294967295 requests a second, as plain decimal digits.
std::optional<uint32_t> ParseMaxRate(std::string_view text)
{
    const auto value = ParseDigits(text, 10);
    if (!value || *value == 0 || *value > std::numeric_limits<uint32_t>::max())
        return std::nullopt;
    return static_cast<uint32_t>(*value);
}

std::optional<uint32_t> ParseSenders(std::string_view text)
{
    const auto value = ParseDigits(text, 10);
    if (!value || *value == 0 || *value > echo::kMaxSenders)
        return std::nullopt;
    return static_cast<uint32_t>(*value);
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

// An option that takes a value, as "--name VALUE" or "--name=VALUE".
class ValueOption final {
public:
    explicit ValueOption(std::string_view name)
        : m_name(name)
    {
    }
    bool Matches(std::string_view arg) const
    {
        return arg == m_name
            || (arg.size() > m_name.size() && arg.starts_with(m_name) && arg[m_name.size()] == '=');
    }
    // The value; nullopt (with `error` set) when the option is last and has none, or repeats.
    std::optional<std::string_view> Take(
        const std::vector<std::string>& args, size_t& i, std::string_view what, std::string& error)
    {
        if (m_seen) {
            error = "option " + Quoted(m_name) + " is given more than once";
            return std::nullopt;
        }
        m_seen = true;
        const std::string_view arg = args[i];
        if (arg.size() > m_name.size())
            return arg.substr(m_name.size() + 1);
        if (i + 1 >= args.size()) {
            error = "option " + Quoted(m_name) + " needs " + std::string(what);
            return std::nullopt;
        }
        return std::string_view(args[++i]);
    }
    bool Seen() const { return m_seen; }

private:
    std::string_view m_name;
    bool m_seen = false;
};

} // namespace

std::optional<Block> ParseCidr(std::string_view text)
{
    const size_t slash = text.find('/');
    if (slash == std::string_view::npos)
        return std::nullopt;
    const auto address = echo::ParseStrictDottedQuad(text.substr(0, slash));
    const auto bits = ParsePlainNumber(text.substr(slash + 1), 2);
    if (!address || !bits || *bits > 32)
        return std::nullopt;
    const uint32_t hostMask = *bits == 0 ? 0xFFFFFFFFu : (uint32_t { 1 } << (32 - *bits)) - 1;
    return Block { *address & ~hostMask, *address | hostMask };
}

std::optional<Shard> ParseShard(std::string_view text)
{
    const size_t slash = text.find('/');
    if (slash == std::string_view::npos)
        return std::nullopt;
    const auto index = ParsePlainNumber(text.substr(0, slash), 10);
    const auto count = ParsePlainNumber(text.substr(slash + 1), 10);
    if (!index || !count || *count == 0 || *count > echo::kMaxRangeAddresses || *index >= *count)
        return std::nullopt;
    return Shard { static_cast<uint32_t>(*index), static_cast<uint32_t>(*count) };
}

const char* UsageText()
{
    return "usage: halvoran-sweep [OPTION]... FIRST LAST\n"
           "       halvoran-sweep [OPTION]... A.B.C.D/N\n"
           "       halvoran-sweep [OPTION]... --hosts FILE|-\n"
           "       halvoran-sweep [OPTION]... --cache [FILE]\n"
           "Probes every host with one ICMP echo request (a second one only for a request that\n"
           "went out while the path was congested) and prints one line per row in row order,\n"
           "then the status line.\n"
           "\n"
           "Targets:\n"
           "  FIRST LAST           every address from FIRST to LAST, both included\n"
           "  A.B.C.D/N            every address of the block, network and broadcast included;\n"
           "                       host bits set in A.B.C.D mean the block that holds it\n"
           "  --hosts FILE|-       one host (a name or a dotted address) per line of FILE, or of\n"
           "                       standard input for -; N is the line number\n"
           "  --cache [FILE]       the host list of a cache file (default: the IP.cache beside\n"
           "                       this program, the window's); its Timeout applies too\n"
           "  A range may hold at most 16777216 addresses (a /8).\n"
           "\n"
           "Options:\n"
           "  --timeout MS         wait up to MS milliseconds for each answer (default 5000)\n"
           "  --max-rate N         send at most N requests a second (1 to 4294967295); without it\n"
           "                       the sending follows what the path carries\n"
           "  --senders N          send from at most N threads, each on a socket of its own\n"
           "                       (1 to 16; default: half the cores, at most 4); more than one\n"
           "                       only while the path carries more than one can send\n"
           "  --alive              print only the rows that answered\n"
           "  --format FORMAT      text (the default: N, IP and Ping, then the status line),\n"
           "                       csv (RFC 4180 with a header) or json (one object per line);\n"
           "                       csv and json print the status line on standard error\n"
           "  --unordered          with --format json: print each row as its result arrives\n"
           "  --shard I/N          sweep only part I (from 0) of N disjoint, interleaved parts:\n"
           "                       the targets at positions I, I+N, I+2N, ...\n"
           "  --map FILE.png       also draw the range as a picture, one pixel per address in\n"
           "                       Hilbert-curve order, coloured by outcome\n"
           "  --version            print the version and exit\n"
           "  -h, --help           print this help and exit\n"
           "\n"
           "Fields of csv and json: row, host, address, outcome (answer, timeout, unreachable,\n"
           "not-resolved, not-sent), rtt_us, status (IP_STATUS code), from (the sender of an\n"
           "ICMP error).\n"
           "\n"
           "Exit status: 0 every host answered, 1 some did not, 2 bad arguments, 3 ICMP echo\n"
           "not permitted, 4 the results could not be written, 5 out of memory.\n";
}

std::string VersionText()
{
    return std::string("halvoran-sweep ") + kSweepVersion + "\n";
}

ParseOutcome ParseArguments(const std::vector<std::string>& args)
{
    SweepOptions options;
    ValueOption timeoutOption("--timeout");
    ValueOption maxRateOption("--max-rate");
    ValueOption sendersOption("--senders");
    ValueOption hostsOption("--hosts");
    ValueOption formatOption("--format");
    ValueOption shardOption("--shard");
    ValueOption mapOption("--map");
    bool cacheSeen = false;
    bool versionSeen = false;
    std::vector<std::string_view> positional;
    std::string error;

    for (size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        if (arg == "-h" || arg == "--help") {
            ParseOutcome out;
            out.kind = ParseOutcome::Kind::Help;
            return out;
        }
        if (arg == "--version") {
            versionSeen = true;
            continue;
        }
        if (arg == "--alive") {
            options.alive = true;
            continue;
        }
        if (arg == "--unordered") {
            options.unordered = true;
            continue;
        }
        if (timeoutOption.Matches(arg)) {
            const auto value = timeoutOption.Take(args, i, "a value in milliseconds", error);
            if (!value)
                return Fail(error);
            const auto timeout = ParseTimeout(*value);
            if (!timeout)
                return Fail("bad timeout " + Quoted(*value)
                    + ": give whole milliseconds from 0 to 2147483647");
            options.timeoutMs = *timeout;
            options.timeoutGiven = true;
            continue;
        }
        if (maxRateOption.Matches(arg)) {
            const auto value = maxRateOption.Take(args, i, "a number of requests a second", error);
            if (!value)
                return Fail(error);
            const auto rate = ParseMaxRate(*value);
            if (!rate)
                return Fail("bad rate " + Quoted(*value)
                    + ": give whole requests a second from 1 to 4294967295");
            options.maxRate = *rate;
            continue;
        }
        if (sendersOption.Matches(arg)) {
            const auto value = sendersOption.Take(args, i, "a number of senders", error);
            if (!value)
                return Fail(error);
            const auto senders = ParseSenders(*value);
            if (!senders)
                return Fail("bad number of senders " + Quoted(*value) + ": give 1 to 16");
            options.senders = *senders;
            continue;
        }
        if (hostsOption.Matches(arg)) {
            const auto value = hostsOption.Take(args, i, "a FILE", error);
            if (!value)
                return Fail(error);
            if (value->empty())
                return Fail("option '--hosts' needs a FILE, not an empty name");
            options.file = std::string(*value);
            continue;
        }
        if (formatOption.Matches(arg)) {
            const auto value = formatOption.Take(args, i, "text, csv or json", error);
            if (!value)
                return Fail(error);
            if (*value == "text")
                options.format = Format::Text;
            else if (*value == "csv")
                options.format = Format::Csv;
            else if (*value == "json")
                options.format = Format::Json;
            else
                return Fail("unknown format " + Quoted(*value) + ": give text, csv or json");
            continue;
        }
        if (shardOption.Matches(arg)) {
            const auto value = shardOption.Take(args, i, "I/N", error);
            if (!value)
                return Fail(error);
            const auto shard = ParseShard(*value);
            if (!shard)
                return Fail("bad shard " + Quoted(*value)
                    + ": give I/N with N from 1 to 16777216 and I from 0 to N-1");
            options.shardIndex = shard->index;
            options.shardCount = shard->count;
            continue;
        }
        if (mapOption.Matches(arg)) {
            const auto value = mapOption.Take(args, i, "a FILE.png", error);
            if (!value)
                return Fail(error);
            if (value->empty())
                return Fail("option '--map' needs a FILE.png, not an empty name");
            options.mapFile = std::string(*value);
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

    if (versionSeen) {
        ParseOutcome out;
        out.kind = ParseOutcome::Kind::Version;
        return out;
    }
    if (options.unordered && options.format != Format::Json)
        return Fail("option '--unordered' needs '--format json'");

    const bool hostsSeen = hostsOption.Seen();
    if (hostsSeen && cacheSeen)
        return Fail("options '--hosts' and '--cache' cannot be combined");
    if (hostsSeen || cacheSeen) {
        if (!positional.empty())
            return Fail("unexpected argument " + Quoted(positional.front()) + " after "
                + (hostsSeen ? "'--hosts FILE'" : "'--cache'"));
        if (!options.mapFile.empty())
            return Fail("option '--map' needs a range (FIRST LAST or A.B.C.D/N): a host list "
                        "has no address order to draw");
        options.source = hostsSeen ? Source::Hosts : Source::Cache;
        ParseOutcome out;
        out.kind = ParseOutcome::Kind::Run;
        out.options = std::move(options);
        return out;
    }

    if (positional.empty())
        return Fail("nothing to sweep: give FIRST LAST, A.B.C.D/N, --hosts FILE or --cache [FILE]");
    uint32_t first = 0;
    uint32_t last = 0;
    if (positional[0].find('/') != std::string_view::npos) {
        if (positional.size() > 1)
            return Fail("unexpected argument " + Quoted(positional[1]) + " after A.B.C.D/N");
        const auto block = ParseCidr(positional[0]);
        if (!block)
            return Fail(Quoted(positional[0])
                + " is not an address block A.B.C.D/N with N from 0 to 32 (such as 127.0.0.0/24)");
        first = block->first;
        last = block->last;
    } else {
        if (positional.size() == 1)
            return Fail("missing LAST after FIRST " + Quoted(positional[0]));
        if (positional.size() > 2)
            return Fail("unexpected argument " + Quoted(positional[2]) + " after FIRST LAST");
        const auto parsedFirst = echo::ParseStrictDottedQuad(positional[0]);
        if (!parsedFirst)
            return Fail(
                "FIRST " + Quoted(positional[0]) + " is not a dotted address (such as 127.0.0.1)");
        const auto parsedLast = echo::ParseStrictDottedQuad(positional[1]);
        if (!parsedLast)
            return Fail(
                "LAST " + Quoted(positional[1]) + " is not a dotted address (such as 127.0.0.1)");
        if (*parsedFirst > *parsedLast)
            return Fail("FIRST " + std::string(positional[0]) + " is greater than LAST "
                + std::string(positional[1]));
        first = *parsedFirst;
        last = *parsedLast;
    }
    if (echo::RangeTooLarge(first, last)) {
        const std::string range = positional.size() == 1
            ? std::string(positional[0])
            : std::string(positional[0]) + " .. " + std::string(positional[1]);
        return Fail(range + ": " + echo::kRangeTooLargeText);
    }
    options.source = Source::Range;
    options.first = first;
    options.last = last;
    ParseOutcome out;
    out.kind = ParseOutcome::Kind::Run;
    out.options = std::move(options);
    return out;
}

} // namespace sweep
