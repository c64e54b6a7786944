#include "SweepRows.h"

#include "AddressRange.h"
#include "CacheFile.h"
#include "Profile.h"
#include "ResultText.h"
#include "SweepMessage.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sweep {
namespace {

// A sweep, and a list, can have no more rows or lines than a range has addresses.
constexpr uint64_t kMaxRows = echo::kMaxRangeAddresses;
constexpr uint64_t kMaxListLines = echo::kMaxRangeAddresses;

// Sorted, merged address intervals that are never probed nor listed.
class Exclusions final {
public:
    void Add(const Target& target) { m_spans.push_back({ target.first, target.last }); }
    void Seal()
    {
        std::sort(m_spans.begin(), m_spans.end());
        std::vector<Span> merged;
        for (const Span& span : m_spans) {
            if (!merged.empty() && uint64_t { merged.back().last } + 1 >= span.first)
                merged.back().last = std::max(merged.back().last, span.last);
            else
                merged.push_back(span);
        }
        m_spans = std::move(merged);
    }
    // Calls `keep(first, last)` for each part of first .. last that no exclusion covers, in order.
    template <typename Keep> void Subtract(uint32_t first, uint32_t last, Keep&& keep) const
    {
        uint64_t next = first;
        auto it = std::lower_bound(m_spans.begin(), m_spans.end(), first,
            [](const Span& span, uint32_t address) { return span.last < address; });
        for (; it != m_spans.end() && it->first <= last; ++it) {
            if (it->first > next)
                keep(static_cast<uint32_t>(next), it->first - 1);
            next = uint64_t { it->last } + 1;
        }
        if (next <= last)
            keep(static_cast<uint32_t>(next), last);
    }

private:
    struct Span {
        uint32_t first;
        uint32_t last;
        bool operator<(const Span& other) const
        {
            return first < other.first || (first == other.first && last < other.last);
        }
    };
    std::vector<Span> m_spans;
};

// The same for IPv6, on the address as a 128-bit number (the zone is not compared).
class Exclusions6 final {
public:
    __extension__ typedef unsigned __int128 Number;

    static Number ToNumber(const base::Address6& address)
    {
        return Number { address.High64() } << 64 | address.Low64();
    }
    void Add(const Target& target)
    {
        m_spans.push_back({ ToNumber(target.first6), ToNumber(target.last6) });
    }
    void Seal()
    {
        std::sort(m_spans.begin(), m_spans.end());
        std::vector<Span> merged;
        for (const Span& span : m_spans) {
            if (!merged.empty()
                && (merged.back().last == ~Number { 0 } || merged.back().last + 1 >= span.first))
                merged.back().last = std::max(merged.back().last, span.last);
            else
                merged.push_back(span);
        }
        m_spans = std::move(merged);
    }
    // Calls `keep(offset, count)` for each part of the `count` addresses from `first` that no
    // exclusion covers, in order (offsets from `first`).
    template <typename Keep>
    void Subtract(const base::Address6& first, uint64_t count, Keep&& keep) const
    {
        const Number start = ToNumber(first);
        const Number end = start + (count - 1);
        Number next = start;
        bool done = false;
        auto it = std::lower_bound(m_spans.begin(), m_spans.end(), start,
            [](const Span& span, Number address) { return span.last < address; });
        for (; it != m_spans.end() && it->first <= end && !done; ++it) {
            if (it->first > next)
                keep(static_cast<uint64_t>(next - start), static_cast<uint64_t>(it->first - next));
            if (it->last >= end)
                done = true;
            else
                next = it->last + 1;
        }
        if (!done && next <= end)
            keep(static_cast<uint64_t>(next - start), static_cast<uint64_t>(end - next + 1));
    }

private:
    struct Span {
        Number first;
        Number last;
        bool operator<(const Span& other) const
        {
            return first < other.first || (first == other.first && last < other.last);
        }
    };
    std::vector<Span> m_spans;
};

// Every exclusion, of both families: an IPv4 one never covers an IPv6 target, nor the other way.
struct AllExclusions {
    Exclusions v4;
    Exclusions6 v6;

    void Add(const Target& target)
    {
        if (target.v6)
            v6.Add(target);
        else
            v4.Add(target);
    }
    void Seal()
    {
        v4.Seal();
        v6.Seal();
    }
};

// Lays the targets out in order: each target's addresses take the next places of the whole
// list, and this shard keeps the places p with p % count == index.
class RowBuilder final {
public:
    RowBuilder(Rows& rows, const SweepOptions& options, const AllExclusions& exclusions)
        : m_rows(rows)
        , m_index(options.shardIndex)
        , m_count(options.shardCount)
        , m_allAddresses(options.allAddresses)
        , m_family(options.family)
        , m_exclusions(exclusions)
    {
        m_rows.stride = m_count;
    }

    // "" or why the target cannot be taken.
    std::string Add(const Target& target)
    {
        if (std::string why = FamilyConflict(target, m_family); !why.empty())
            return why;
        if (target.v6)
            return Add6(target);
        uint32_t first = target.first;
        uint32_t last = target.last;
        switch (target.kind) {
        case Target::Kind::Name:
            return AddHost(target.name, std::nullopt);
        case Target::Kind::Address: {
            bool excluded = true;
            m_exclusions.v4.Subtract(first, last, [&](uint32_t, uint32_t) { excluded = false; });
            return excluded ? std::string() : AddHost(echo::DottedQuad(first), std::nullopt);
        }
        case Target::Kind::Block:
            // Like fping -g: a block of four or more without its network and broadcast address,
            // which a LAN never answers from (the broadcast cannot even be sent).
            if (!m_allAddresses && echo::RangeCount(first, last) >= 4) {
                ++first;
                --last;
            }
            break;
        case Target::Kind::Range:
            break;
        }
        std::string why;
        m_exclusions.v4.Subtract(first, last, [&](uint32_t a, uint32_t b) {
            if (why.empty())
                why = AddRange(a, echo::RangeCount(a, b));
        });
        return why;
    }

    // A host row whose N is given (the cache's key), or its place.
    std::string AddHost(std::string_view text, std::optional<int> number)
    {
        if (m_position == kMaxRows)
            return TooMany();
        const uint64_t place = m_position++;
        if (place % m_count != m_index)
            return {};
        Segment* last = m_rows.segments.empty() ? nullptr : &m_rows.segments.back();
        if (last == nullptr || last->range
            || last->firstPosition + last->count * m_count != place) {
            m_rows.segments.push_back({ false, m_rows.count, 0, place, 0, m_rows.hosts.size() });
            last = &m_rows.segments.back();
        }
        ++last->count;
        m_rows.hosts.emplace_back(text);
        if (number)
            m_rows.numbers.push_back(*number);
        ++m_rows.count;
        return {};
    }

private:
    // An IPv6 address, block or range: an address is a host row (its compressed text, which the
    // probe run reads as a literal), a block or range keeps every address (IPv6 has no
    // broadcast, and a block's first address is a router's anycast address, which answers).
    std::string Add6(const Target& target)
    {
        const uint64_t count = RangeCount6(target.first6, target.last6);
        if (target.kind == Target::Kind::Address) {
            bool excluded = true;
            m_exclusions.v6.Subtract(
                target.first6, 1, [&](uint64_t, uint64_t) { excluded = false; });
            return excluded ? std::string()
                            : AddHost(base::FormatAddress6(target.first6), std::nullopt);
        }
        std::string why;
        m_exclusions.v6.Subtract(target.first6, count, [&](uint64_t offset, uint64_t n) {
            if (why.empty())
                why = AddRange6(target.first6.Plus(offset), n);
        });
        return why;
    }

    std::string AddRange(uint32_t first, uint64_t count)
    {
        if (count > kMaxRows - m_position)
            return TooMany();
        const uint64_t skip = (m_index + m_count - m_position % m_count) % m_count;
        if (skip < count) {
            const uint64_t taken = (count - skip + m_count - 1) / m_count;
            m_rows.segments.push_back({ true, m_rows.count, taken, m_position + skip,
                static_cast<uint32_t>(first + skip), 0 });
            m_rows.count += taken;
        }
        m_position += count;
        return {};
    }

    std::string AddRange6(const base::Address6& first, uint64_t count)
    {
        if (count > kMaxRows - m_position)
            return TooMany();
        const uint64_t skip = (m_index + m_count - m_position % m_count) % m_count;
        if (skip < count) {
            const uint64_t taken = (count - skip + m_count - 1) / m_count;
            Segment segment { true, m_rows.count, taken, m_position + skip, 0, 0 };
            segment.v6 = true;
            segment.firstAddress6 = first.Plus(skip);
            m_rows.segments.push_back(segment);
            m_rows.count += taken;
        }
        m_position += count;
        return {};
    }

    static std::string TooMany()
    {
        return "the targets hold more than " + std::to_string(kMaxRows) + " addresses (a /8)";
    }

    Rows& m_rows;
    const uint64_t m_index;
    const uint64_t m_count;
    const bool m_allAddresses;
    const echo::AddressFamily m_family;
    const AllExclusions& m_exclusions;
    uint64_t m_position = 0; // places of the whole list taken so far
};

// Reads a file descriptor line by line within the bounds of a list.
class LineReader final {
public:
    LineReader(int fd, std::string name, std::FILE* err)
        : m_fd(fd)
        , m_name(std::move(name))
        , m_err(err)
    {
        m_line.reserve(kMaxHostLineBytes + 1);
    }

    // Calls `line(text)` for every line; `line` returns "" or why the line is refused.
    template <typename Line> bool Read(Line&& line)
    {
        char buf[65536];
        for (;;) {
            const ssize_t n = ::read(m_fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                Message(m_err, "cannot read " + m_name + ": " + std::strerror(errno));
                return false;
            }
            if (n == 0)
                break;
            if (!Split(std::string_view(buf, static_cast<size_t>(n)), line))
                return false;
        }
        return !m_inLine || EndLine(line);
    }

private:
    template <typename Line> bool Split(std::string_view rest, Line& line)
    {
        while (!rest.empty()) {
            if (!m_inLine) {
                if (m_lineNumber == kMaxListLines) {
                    ++m_lineNumber;
                    return Fail("more than " + std::to_string(kMaxListLines) + " lines");
                }
                ++m_lineNumber;
                m_inLine = true;
            }
            const size_t end = rest.find('\n');
            const std::string_view piece = rest.substr(0, end);
            if (std::memchr(piece.data(), '\0', piece.size()) != nullptr)
                return Fail("holds a zero byte");
            if (m_line.size() + piece.size() > kMaxHostLineBytes)
                return Fail("longer than " + std::to_string(kMaxHostLineBytes) + " bytes");
            m_line.append(piece);
            if (end == std::string_view::npos)
                break;
            if (!EndLine(line))
                return false;
            rest.remove_prefix(end + 1);
        }
        return true;
    }

    template <typename Line> bool EndLine(Line& line)
    {
        const std::string why = line(std::string_view(m_line));
        m_line.clear();
        m_inLine = false;
        return why.empty() || Fail(why);
    }

    bool Fail(const std::string& what)
    {
        Message(m_err, m_name + ", line " + std::to_string(m_lineNumber) + ": " + what);
        return false;
    }

    const int m_fd;
    const std::string m_name;
    std::FILE* const m_err;
    std::string m_line;
    uint64_t m_lineNumber = 0;
    bool m_inLine = false; // bytes of line m_lineNumber have been read and its end not yet
};

bool ReadExclusions(const SweepOptions& options, AllExclusions& exclusions, std::FILE* err)
{
    for (const Target& target : options.excludes)
        exclusions.Add(target);
    if (!options.excludeFile.empty()) {
        const bool read = ReadTargetList(
            options.excludeFile, "exclude file",
            [&](const Target& target) -> std::string {
                if (target.kind == Target::Kind::Name)
                    return "cannot exclude the name " + QuotedArgument(target.name)
                        + ": give addresses, blocks or ranges";
                exclusions.Add(target);
                return {};
            },
            err);
        if (!read)
            return false;
    }
    exclusions.Seal();
    return true;
}

} // namespace

const Segment& Rows::SegmentOf(size_t row) const
{
    const auto it = std::upper_bound(segments.begin(), segments.end(), uint64_t { row },
        [](uint64_t r, const Segment& segment) { return r < segment.firstRow; });
    return *(it - 1);
}

uint64_t Rows::NumberOf(size_t row) const
{
    const Segment& segment = SegmentOf(row);
    const uint64_t k = row - segment.firstRow;
    if (!segment.range && !numbers.empty())
        return static_cast<uint64_t>(numbers[segment.firstHost + k]);
    return segment.firstPosition + k * stride + 1;
}

uint32_t Rows::AddressOf(size_t row) const
{
    const Segment& segment = SegmentOf(row);
    return static_cast<uint32_t>(segment.firstAddress + (row - segment.firstRow) * stride);
}

base::Address6 Rows::Address6Of(size_t row) const
{
    const Segment& segment = SegmentOf(row);
    return segment.firstAddress6.Plus((row - segment.firstRow) * stride);
}

std::string_view Rows::HostOf(size_t row, std::string& scratch) const
{
    const Segment& segment = SegmentOf(row);
    if (!segment.range)
        return hosts[segment.firstHost + (row - segment.firstRow)];
    scratch = segment.v6 ? base::FormatAddress6(Address6Of(row)) : echo::DottedQuad(AddressOf(row));
    return scratch;
}

// The list is read as a stream with bounds, so that a device or a huge file (--hosts /dev/zero)
// is refused at once instead of being held in memory: a line longer than kMaxHostLineBytes, more
// than kMaxListLines lines, or a zero byte (a host text goes to the resolver as a C string: a
// zero byte would make it probe the text before the zero while showing the whole line) ends the
// read with its line number. A pipe works as well as a file (--hosts -, /dev/stdin, a shell's
// <(...)), which is how scripts hand over a generated list.
bool ReadTargetList(const std::string& path, const char* what,
    const std::function<std::string(const Target&)>& take, std::FILE* err)
{
    const bool standardInput = path == "-";
    const std::string name
        = standardInput ? "standard input" : std::string(what) + " '" + path + "'";
    const int fd = standardInput ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        Message(err, "cannot read " + name + ": " + std::strerror(errno));
        return false;
    }
    LineReader reader(fd, name, err);
    const bool read = reader.Read([&](std::string_view line) -> std::string {
        auto targets = ParseHostLine(line);
        if (!targets)
            return targets.error();
        for (const Target& target : *targets) {
            if (std::string why = take(target); !why.empty())
                return why;
        }
        return {};
    });
    if (!standardInput)
        ::close(fd);
    return read;
}

bool TargetRows(const SweepOptions& options, Rows& rows, std::FILE* err)
{
    AllExclusions exclusions;
    if (!ReadExclusions(options, exclusions, err))
        return false;
    RowBuilder builder(rows, options, exclusions);
    for (const Target& target : options.targets) {
        if (std::string why = builder.Add(target); !why.empty()) {
            Message(err, why);
            return false;
        }
    }
    if (!options.hostsFile.empty()
        && !ReadTargetList(
            options.hostsFile, "hosts file",
            [&](const Target& target) { return builder.Add(target); }, err))
        return false;
    if (!options.mapFile.empty() && !options.targets.empty() && !options.targets.front().v6) {
        rows.mapRange = true;
        rows.rangeFirst = options.targets.front().first;
        rows.rangeCount
            = echo::RangeCount(options.targets.front().first, options.targets.front().last);
    }
    return true;
}

bool ReadCacheRows(const SweepOptions& options, uint32_t& timeoutMs, Rows& rows, std::FILE* err)
{
    const std::string file
        = options.cacheFile.empty() ? settings::LocateCacheFile() : options.cacheFile;
    struct stat st { };
    if (::stat(file.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
        Message(err, "cache file '" + file + "' does not exist");
        return false;
    }
    auto entries = settings::ReadCacheHostList(file);
    if (!entries) {
        Message(err, entries.error());
        return false;
    }
    if (!options.timeoutGiven) {
        // As the window takes it: the stored signed number, used as an unsigned timeout.
        timeoutMs = static_cast<uint32_t>(
            settings::ReadNumberSetting("Timeout", settings::kDefaultTimeout, file));
    }
    // The same bound as for the targets and a hosts list.
    if (entries->size() > kMaxRows) {
        Message(err, "cache file '" + file + "': more than " + std::to_string(kMaxRows) + " hosts");
        return false;
    }
    // The cache's texts are the window's: each entry is one row, whatever it holds; only an
    // address of the family that -4 or -6 leaves out is refused.
    AllExclusions none;
    RowBuilder builder(rows, options, none);
    for (const auto& entry : *entries) {
        if (std::string why = FamilyConflict(entry.host, options.family); !why.empty()) {
            Message(
                err, "cache file '" + file + "', host " + std::to_string(entry.key) + ": " + why);
            return false;
        }
        builder.AddHost(entry.host, entry.key);
    }
    return true;
}

} // namespace sweep
