/*
 * Turns the words of the command line into a ParseOutcome: run with a filled SweepOptions, show
 * help, show the version, or an error with its message. ArgumentParser reads the words from left
 * to right; options store their values at once, while other words are collected and parsed
 * together as targets after the last word. Finish() then checks the combinations that no single
 * word can reveal, so its order of checks decides which message a command line with several faults
 * gets. A refusal travels as a false return with the text left in one shared error string, which
 * Parse() turns into the outcome. The family check and the shard parser stand outside the parser
 * class, in the enclosing namespace, and the help text repeats several of the limits enforced
 * here.
 */
#include "SweepOptions.h"

#include "AddressParse.h"
#include "AddressRange.h"
#include "EchoEngine.h"
#include "Licence.h"
#include "ResultText.h"
#include "SweepVersion.h"

#include <charconv>
#include <limits>

#include <arpa/inet.h>

namespace sweep {
namespace {

// Whole milliseconds from 0 to 2147483647; 0 is accepted, 2147483648 gives nullopt. The bound is
// tested on the parsed number before the cast, so the narrowing cannot change the value.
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
    // The range has to be tested before the cast: 4294967296 has ten digits just as the largest
    // accepted value has, and cast to 32 bits it would become 0. Zero itself is refused.
    if (!value || *value == 0 || *value > std::numeric_limits<uint32_t>::max())
        return std::nullopt;
    return static_cast<uint32_t>(*value);
}

// Packs a message into an Error outcome; the options in it keep their defaults, so a caller has to
// look at `kind` before using them.
ParseOutcome Fail(std::string message)
{
    ParseOutcome out;
    out.kind = ParseOutcome::Kind::Error;
    out.error = std::move(message);
    return out;
}

std::string Quoted(std::string_view text)
{
    return QuotedArgument(text);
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
        // The character after the name must be '=', so that one option name may begin another:
        // "--exclude-file=x" starts with "--exclude", but has '-' at index 9 and does not match
        // it.
        return arg == m_name
            || (arg.size() > m_name.size() && arg.starts_with(m_name) && arg[m_name.size()] == '=');
    }
    // The value; nullopt (with `error` set) when the option is last and has none. Given again,
    // the later value replaces the earlier one.
    std::optional<std::string_view> Take(
        const std::vector<std::string>& args, size_t& i, std::string_view what, std::string& error)
    {
        // Needs an args[i] for which Matches() was true. The returned view points into `args`, so
        // the strings must outlive its use.
        m_seen = true;
        const std::string_view arg = args[i];
        // A matching word longer than the name has '=' right after it, so the length alone tells
        // the two forms apart. For "--timeout=250" the name has 9 characters and the value starts
        // at 10, giving "250"; "--timeout=" gives an empty value, not nullopt, and is left to the
        // option's own handler.
        if (arg.size() > m_name.size())
            return arg.substr(m_name.size() + 1);
        if (i + 1 >= args.size()) {
            error = "option " + Quoted(m_name) + " needs " + std::string(what);
            return std::nullopt;
        }
        // Moves the caller's index onto the value, so that the loop in Parse() does not read it
        // again as a word of its own. The value is taken whatever it looks like, which is what
        // lets "--hosts -" work.
        return std::string_view(args[++i]);
    }
    // True once the option has been met, whatever value it had; Finish() asks this instead of
    // judging by the stored value.
    bool Seen() const { return m_seen; }

private:
    std::string_view m_name;
    bool m_seen = false;
};

// The option to name in a message. Any would come out as "-6", so both callers return before this
// point for Any.
const char* FamilyFlag(echo::AddressFamily family)
{
    return family == echo::AddressFamily::V4 ? "-4" : "-6";
}

} // namespace

// Explains why `host` cannot be probed under the chosen family, or returns an empty string when
// there is no conflict. Text that parses as neither kind of address, such as a host name, gives no
// conflict here, since its family is not known from the text.
std::string FamilyConflict(std::string_view host, echo::AddressFamily family)
{
    if (family == echo::AddressFamily::Any)
        return {};
    const std::string text(host);
    const bool v6 = base::ParseAddress6(text).has_value();
    // IPv4 is tried only when the text is not IPv6, so at most one of the two flags is set and the
    // message below can derive both family names from `v6` alone.
    const bool v4 = !v6 && echo::ParseInetAddr(text) != INADDR_NONE;
    if ((family == echo::AddressFamily::V4 && v6) || (family == echo::AddressFamily::V6 && v4))
        return std::string(FamilyFlag(family)) + " probes " + (v6 ? "IPv4" : "IPv6") + " only, and "
            + Quoted(host) + " is an " + (v6 ? "IPv6" : "IPv4") + " address";
    return {};
}

// The same check for a target that is already parsed; names pass, because their family depends on
// the lookup. With -4, an IPv6 target has v6 true against a family test that is false, so the two
// differ and the message is built; with -6 both are true and the result is empty.
std::string FamilyConflict(const Target& target, echo::AddressFamily family)
{
    if (family == echo::AddressFamily::Any || target.kind == Target::Kind::Name
        || target.v6 == (family == echo::AddressFamily::V6))
        return {};
    // The text is rebuilt from the parsed target and shows only its first address, so a range is
    // named by where it starts and the word " range" tells it from a single address.
    const std::string text
        = target.v6 ? base::FormatAddress6(target.first6) : echo::DottedQuad(target.first);
    const char* what = target.kind == Target::Kind::Address ? " address" : " range";
    return std::string(FamilyFlag(family)) + " probes " + (target.v6 ? "IPv4" : "IPv6")
        + " only, and " + Quoted(text) + " is an " + (target.v6 ? "IPv6" : "IPv4") + what;
}

std::optional<Shard> ParseShard(std::string_view text)
{
    const size_t slash = text.find('/');
    if (slash == std::string_view::npos)
        return std::nullopt;
    const auto index = ParsePlainNumber(text.substr(0, slash), 10);
    // With nothing after the slash, as in "4/", slash + 1 equals the length; substr allows that
    // and yields an empty text.
    const auto count = ParsePlainNumber(text.substr(slash + 1), 10);
    if (!index || !count || *count == 0 || *count > echo::kMaxRangeAddresses || *index >= *count)
        return std::nullopt;
    // Both casts rely on the check above: the count is bounded by kMaxRangeAddresses and the index
    // is smaller than the count.
    return Shard { static_cast<uint32_t>(*index), static_cast<uint32_t>(*count) };
}

// One string literal in static storage, so the pointer stays valid for the whole run. Limits such
// as 0 to 100 retries and 1 to 16 senders are written out as digits here and do not follow
// kMaxRetries or echo::kMaxSenders, so a change to those constants has to be repeated in the text.
const char* UsageText()
{
    return "usage: halvoran-sweep [OPTION]... TARGET... [--hosts FILE|-]\n"
           "       halvoran-sweep [OPTION]... --hosts FILE|-\n"
           "       halvoran-sweep [OPTION]... --cache [FILE]\n"
           "Probes every target with one ICMP echo request (up to three more only for a request\n"
           "that went out while the path was losing requests, and up to --retries more for a\n"
           "host that has not answered) and prints one line per row in the order of the targets,\n"
           "each as soon as every row before it is done. The status line goes to standard\n"
           "error.\n"
           "\n"
           "Targets, any number of them, mixed:\n"
           "  A.B.C.D              one address (four decimal octets, no leading zeros)\n"
           "  NAME                 a host name, looked up through the system's resolver\n"
           "  A.B.C.D/N            every address of the block; the network and broadcast address\n"
           "                       of a block of four or more are left out (see --all-addresses);\n"
           "                       host bits set in A.B.C.D mean the block that holds it\n"
           "  FIRST-LAST           every address from FIRST to LAST, both included\n"
           "  FIRST LAST           two dotted addresses in a row are read as a range, FIRST-LAST,\n"
           "                       not as two hosts; give one host as A.B.C.D/32 to keep them "
           "apart\n"
           "  IPV6                 one IPv6 address, in [brackets] or not, with a zone for a\n"
           "                       link-local one (fe80::1%eth0); probed over ICMPv6\n"
           "  IPV6/N               every address of an IPv6 block (N from 104 to 128; IPv6 has\n"
           "                       no broadcast, so none is left out)\n"
           "  IPV6-IPV6            every address from FIRST to LAST; two IPv6 addresses in a\n"
           "                       row are two hosts\n"
           "  --hosts FILE|-       the targets of FILE (or standard input for -), after those of "
           "the\n"
           "                       command line: any of the forms above but FIRST LAST, several "
           "on\n"
           "                       a line; blank lines and '#' comments are skipped\n"
           "  --cache [FILE]       the host list of a cache file (default: the window's, the\n"
           "                       IP.cache beside this program when there is one, otherwise\n"
           "                       $XDG_CONFIG_HOME/halvoran/IP.cache, by default\n"
           "                       ~/.config/halvoran/IP.cache); its Timeout applies too\n"
           "  A sweep may hold at most 16777216 addresses (a /8, an IPv6 /104). Row numbers are\n"
           "  the place of the row in the whole list of targets, from 1, so that shards merge by\n"
           "  them.\n"
           "\n"
           "Options:\n"
           "  --exclude TARGETS    never probe nor list these addresses, blocks and ranges\n"
           "                       (separated by commas or blanks)\n"
           "  --exclude-file FILE  the same, read from FILE (written like a --hosts file)\n"
           "  --all-addresses      keep the network and broadcast address of every block\n"
           "  -4, --ipv4           look names up for IPv4 only; an IPv6 address is refused\n"
           "  -6, --ipv6           look names up for IPv6 only; an IPv4 address is refused\n"
           "                       (without either, a name is probed over IPv4 when it has an\n"
           "                       IPv4 address, else over IPv6)\n"
           "  --timeout MS         wait up to MS milliseconds for each answer (default 5000)\n"
           "  --retries N          up to N more requests (0 to 100, default 0) to a host that has\n"
           "                       not answered, each after the timeout of the one before\n"
           "  --max-rate N         send at most N requests a second (1 to 4294967295); without it\n"
           "                       the sending follows what the path carries\n"
           "  --senders N          send from at most N threads, each on a socket of its own\n"
           "                       (1 to 16; default: half the cores, at most 4); more than one\n"
           "                       only while the path carries more than one can send\n"
           "  --alive              print only the rows that answered\n"
           "  --format FORMAT      text (the default: N, IP, Ping and outcome, by tabs),\n"
           "                       csv (RFC 4180 with a header) or json (one object per line)\n"
           "  --unordered          with --format json: print each row as its result arrives\n"
           "  --shard I/N          sweep only part I (from 0) of N disjoint, interleaved parts:\n"
           "                       the targets at positions I, I+N, I+2N, ...\n"
           "  --map FILE.png|-     also draw the one block or range as a picture, one pixel per\n"
           "                       address in Hilbert-curve order, coloured by outcome; FILE is\n"
           "                       opened before anything is probed; - writes the PNG to\n"
           "                       standard output instead of the rows\n"
           "  -q, --quiet          print no status line\n"
           "  -V, --version        print the version and exit\n"
           "  -h, --help           print this help and exit\n"
           "  --                   the words after it are targets, not options\n"
           "  An option given twice takes its last value.\n"
           "\n"
           "Outcomes (text's fourth column, and the outcome field of csv and json): answer,\n"
           "timeout, unreachable, prohibited (administratively), not-resolved, not-sent,\n"
           "lookup-failed (the program ran out of descriptors).\n"
           "Fields of csv and json: row, host, address, outcome, rtt_us, status (IP_STATUS\n"
           "code), from (the sender of an ICMP error); addresses are dotted or IPv6 text.\n"
           "--map draws IPv4 ranges only.\n"
           "\n"
           "Exit status: 0 every host answered, 1 some did not, 2 bad arguments, 3 ICMP echo\n"
           "not permitted, 4 the results could not be written, 5 out of memory, 130 and 143\n"
           "stopped by SIGINT or SIGTERM (the rows done so far are printed).\n";
}

std::string VersionText()
{
    return std::string("halvoran-sweep ") + kSweepVersion + "\n" + base::kLicenceNotice;
}

namespace {

// The command line read word by word; Step() takes one option or target.
class ArgumentParser final {
public:
    explicit ArgumentParser(const std::vector<std::string>& args)
        : m_args(args)
    {
    }

    // Call once: a successful run moves the collected options out. Help ends the reading on the
    // spot, so words after it are not checked, while a bad option before it is reported first.
    ParseOutcome Parse()
    {
        for (size_t i = 0; i < m_args.size(); ++i) {
            const std::string_view arg = m_args[i];
            // A lone "-" and an empty word count as targets, and the empty test has to come before
            // front(), which needs at least one character. After "--" every remaining word lands
            // here, even one that starts with '-'.
            if (m_optionsEnded || arg == "-" || arg.empty() || arg.front() != '-') {
                m_positional.push_back(arg);
                continue;
            }
            if (arg == "-h" || arg == "--help")
                return Outcome(ParseOutcome::Kind::Help);
            if (!Step(i))
                return Fail(m_error);
        }
        // The version waits until all words have been read, so "--version --bogus" is still an
        // error and "--version --help" shows the help. It skips Finish(), so the targets and
        // combinations are not checked.
        if (m_version)
            return Outcome(ParseOutcome::Kind::Version);
        if (!Finish())
            return Fail(m_error);
        ParseOutcome out = Outcome(ParseOutcome::Kind::Run);
        out.options = std::move(m_options);
        return out;
    }

private:
    static ParseOutcome Outcome(ParseOutcome::Kind kind)
    {
        ParseOutcome out;
        out.kind = kind;
        return out;
    }

    // Stores the message and returns false, so that a handler can refuse in a single return
    // statement.
    bool Refuse(std::string message)
    {
        m_error = std::move(message);
        return false;
    }

    // A flag; false when `arg` is none.
    bool Flag(std::string_view arg)
    {
        // Words are compared whole, so joined short options such as "-qV" match nothing and end as
        // an unknown option. Of -4 and -6 the later one wins, since both write the same field.
        if (arg == "--")
            m_optionsEnded = true;
        else if (arg == "-V" || arg == "--version")
            m_version = true;
        else if (arg == "--alive")
            m_options.alive = true;
        else if (arg == "--unordered")
            m_options.unordered = true;
        else if (arg == "-q" || arg == "--quiet")
            m_options.quiet = true;
        else if (arg == "--all-addresses")
            m_options.allAddresses = true;
        else if (arg == "-4" || arg == "--ipv4")
            m_options.family = echo::AddressFamily::V4;
        else if (arg == "-6" || arg == "--ipv6")
            m_options.family = echo::AddressFamily::V6;
        else
            return false;
        return true;
    }

    // Handles the option at `i` and leaves `i` on the last word it used; the loop in Parse() then
    // steps past it. On false, m_error holds the reason.
    bool Step(size_t& i)
    {
        const std::string_view arg = m_args[i];
        if (Flag(arg))
            return true;
        // Handled apart from the table because its value is optional, whereas ValueOption::Take()
        // reports a missing value as an error.
        if (arg == "--cache" || arg.starts_with("--cache="))
            return Cache(i);
        for (Valued& option : m_valued) {
            if (!option.option.Matches(arg))
                continue;
            const auto value = option.option.Take(m_args, i, option.what, m_error);
            // Either step may fail and each has then set m_error itself: Take() when the value is
            // missing, the handler through Refuse() when the value is bad.
            return value && (this->*option.take)(*value);
        }
        return Refuse("unknown option " + Quoted(arg));
    }

    // Reads both forms. "--cache FILE" takes the next word only if it does not start with '-', so
    // "--cache -q" leaves the name empty and -q is read as an option; a file whose name starts
    // with '-' needs the "--cache=" form. An empty cacheFile therefore means that no name was
    // given, which is why "--cache=" with nothing after it is refused.
    bool Cache(size_t& i)
    {
        const std::string_view arg = m_args[i];
        m_cacheSeen = true;
        if (arg == "--cache") {
            // FILE is optional: the next argument is it unless it is an option.
            m_options.cacheFile.clear();
            if (i + 1 < m_args.size() && !m_args[i + 1].starts_with("-"))
                m_options.cacheFile = m_args[++i];
            return true;
        }
        m_options.cacheFile = std::string(arg.substr(std::string_view("--cache=").size()));
        if (m_options.cacheFile.empty())
            return Refuse("option '--cache=' needs a FILE, not an empty name");
        return true;
    }

    bool Timeout(std::string_view value)
    {
        const auto timeout = ParseTimeout(value);
        if (!timeout)
            return Refuse(
                "bad timeout " + Quoted(value) + ": give whole milliseconds from 0 to 2147483647");
        m_options.timeoutMs = *timeout;
        // Tells a timeout given on the command line from the default, which timeoutMs alone could
        // not do when someone gives the default value itself.
        m_options.timeoutGiven = true;
        return true;
    }

    bool MaxRate(std::string_view value)
    {
        const auto rate = ParseMaxRate(value);
        if (!rate)
            return Refuse("bad rate " + Quoted(value)
                + ": give whole requests a second from 1 to 4294967295");
        m_options.maxRate = *rate;
        return true;
    }

    bool Senders(std::string_view value)
    {
        const auto senders = ParseDigits(value, 10);
        // The message has its upper limit written out as 16, so it must be changed together with
        // echo::kMaxSenders.
        if (!senders || *senders == 0 || *senders > echo::kMaxSenders)
            return Refuse("bad number of senders " + Quoted(value) + ": give 1 to 16");
        m_options.senders = static_cast<uint32_t>(*senders);
        return true;
    }

    bool Retries(std::string_view value)
    {
        const auto retries = ParseDigits(value, 3);
        if (!retries || *retries > kMaxRetries)
            return Refuse("bad retries " + Quoted(value) + ": give a whole number from 0 to "
                + std::to_string(kMaxRetries));
        m_options.retries = static_cast<uint32_t>(*retries);
        return true;
    }

    bool Hosts(std::string_view value)
    {
        if (value.empty())
            return Refuse("option '--hosts' needs a FILE, not an empty name");
        m_options.hostsFile = std::string(value);
        return true;
    }

    // An unknown word is refused with the format left as it was; the comparison is exact, so
    // "JSON" is not accepted.
    bool FormatValue(std::string_view value)
    {
        if (value == "text")
            m_options.format = Format::Text;
        else if (value == "csv")
            m_options.format = Format::Csv;
        else if (value == "json")
            m_options.format = Format::Json;
        else
            return Refuse("unknown format " + Quoted(value) + ": give text, csv or json");
        return true;
    }

    bool ShardValue(std::string_view value)
    {
        const auto shard = ParseShard(value);
        if (!shard)
            return Refuse("bad shard " + Quoted(value)
                + ": give I/N with N from 1 to 16777216 and I from 0 to N-1");
        // Index and count are stored as a pair from one checked Shard, so the index stays below
        // the count even when the option is repeated.
        m_options.shardIndex = shard->index;
        m_options.shardCount = shard->count;
        return true;
    }

    bool Map(std::string_view value)
    {
        if (value.empty())
            return Refuse("option '--map' needs a FILE.png, not an empty name");
        m_options.mapFile = std::string(value);
        return true;
    }

    bool Exclude(std::string_view value)
    {
        // The list is parsed at once, so a bad list is refused even if a later --exclude would
        // have replaced it. The later list replaces the earlier one and is not added to it. The
        // file of --exclude-file goes into its own field, so the two options can be given
        // together.
        auto excludes = ParseExcludeWords(value);
        if (!excludes)
            return Refuse("option '--exclude': " + excludes.error());
        m_options.excludes = std::move(*excludes);
        return true;
    }

    bool ExcludeFile(std::string_view value)
    {
        if (value.empty())
            return Refuse("option '--exclude-file' needs a FILE, not an empty name");
        m_options.excludeFile = std::string(value);
        return true;
    }

    // What can only be checked once every argument is read.
    bool Finish()
    {
        // Tested here and not when the flag is read, because --format may come after --unordered.
        if (m_options.unordered && m_options.format != Format::Json)
            return Refuse("option '--unordered' needs '--format json'");
        // Standard output carries either the rows or the picture: options that shape the rows
        // would have nothing to shape.
        if (m_options.mapFile == "-" && (m_options.format != Format::Text || m_options.alive))
            return Refuse(std::string("option '--map -' writes the picture to standard output, "
                                      "which then holds no rows: it cannot be combined with ")
                + (m_options.alive ? "'--alive'" : "'--format'"));
        auto targets = ParseTargetWords(m_positional);
        if (!targets)
            return Refuse(targets.error());
        m_options.targets = std::move(*targets);
        // Has to wait for the last word too, since -4 or -6 may follow the targets it applies to.
        for (const Target& target : m_options.targets) {
            if (std::string why = FamilyConflict(target, m_options.family); !why.empty())
                return Refuse(why);
        }
        const bool hosts = m_valued[kHosts].option.Seen();
        const bool excludes
            = m_valued[kExclude].option.Seen() || m_valued[kExcludeFile].option.Seen();
        // The cache is a source of its own and excludes targets, --hosts and both exclude options,
        // whichever order they were written in. Testing m_cacheSeen and not the file name matters,
        // because a plain "--cache" leaves the name empty.
        if (m_cacheSeen) {
            if (hosts)
                return Refuse("options '--hosts' and '--cache' cannot be combined");
            if (!m_positional.empty())
                return Refuse(
                    "unexpected argument " + Quoted(m_positional.front()) + " after '--cache'");
            if (excludes)
                return Refuse("option '--exclude' applies to targets and '--hosts', not '--cache'");
            m_options.source = Source::Cache;
        } else if (m_positional.empty() && !hosts) {
            return Refuse("nothing to sweep: give targets (addresses, names, A.B.C.D/N, "
                          "FIRST-LAST), --hosts FILE or --cache [FILE]");
        }
        // The size test comes first and protects the two front() calls, which would be undefined
        // on an empty list. --hosts rules a map out even beside a single range, because the file
        // can add further targets.
        const bool oneRange = m_options.targets.size() == 1 && !hosts && !m_cacheSeen
            && m_options.targets.front().kind != Target::Kind::Name
            && m_options.targets.front().kind != Target::Kind::Address;
        if (!m_options.mapFile.empty() && !oneRange)
            return Refuse("option '--map' needs a range (one A.B.C.D/N, FIRST LAST or FIRST-LAST "
                          "and nothing else): a host list has no address order to draw");
        // front() is valid here because the check above has already refused a map without exactly
        // one target.
        if (!m_options.mapFile.empty() && m_options.targets.front().v6)
            return Refuse("option '--map' draws IPv4 ranges only: " + Quoted(m_positional.front())
                + " is an IPv6 range, whose addresses are listed in the rows");
        return true;
    }

    // One row of the option table: the option, the words that complete "option ... needs ..." when
    // its value is missing, and the member that checks and stores the value.
    struct Valued {
        ValueOption option;
        const char* what;
        bool (ArgumentParser::*take)(std::string_view);
    };
    // Positions in m_valued that Finish() looks up by number. Nothing ties them to the table, so a
    // row inserted before one of these options shifts it and the constant must follow; a row added
    // at the end, as --senders is, changes none of them.
    enum { kHosts = 0, kExclude = 7, kExcludeFile = 8 };

    // A reference, not a copy: m_positional and the values handed to the handlers are views into
    // these strings, so the vector must stay alive and unchanged while the parser works.
    const std::vector<std::string>& m_args;
    SweepOptions m_options;
    std::vector<std::string_view> m_positional;
    bool m_optionsEnded = false;
    bool m_version = false;
    bool m_cacheSeen = false;
    std::string m_error;
    Valued m_valued[10] = {
        { ValueOption("--hosts"), "a FILE", &ArgumentParser::Hosts },
        { ValueOption("--timeout"), "a value in milliseconds", &ArgumentParser::Timeout },
        { ValueOption("--max-rate"), "a number of requests a second", &ArgumentParser::MaxRate },
        { ValueOption("--retries"), "a number of requests", &ArgumentParser::Retries },
        { ValueOption("--format"), "text, csv or json", &ArgumentParser::FormatValue },
        { ValueOption("--shard"), "I/N", &ArgumentParser::ShardValue },
        { ValueOption("--map"), "a FILE.png", &ArgumentParser::Map },
        { ValueOption("--exclude"), "TARGETS", &ArgumentParser::Exclude },
        { ValueOption("--exclude-file"), "a FILE", &ArgumentParser::ExcludeFile },
        { ValueOption("--senders"), "a number of senders", &ArgumentParser::Senders },
    };
};

} // namespace

// The parser lives only for this expression, within the lifetime of `args`. Handlers that keep
// text copy it into std::string, so the file names in the returned options do not point back into
// the arguments.
ParseOutcome ParseArguments(const std::vector<std::string>& args)
{
    return ArgumentParser(args).Parse();
}

} // namespace sweep
