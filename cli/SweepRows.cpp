#include "SweepRows.h"

#include "AddressRange.h"
#include "CacheFile.h"
#include "Profile.h"
#include "ResultText.h"
#include "SweepMessage.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sweep {
namespace {

// A list can have no more lines than a range has addresses.
constexpr uint64_t kMaxHostLines = echo::kMaxRangeAddresses;

// Shard filter over the targets in order: keeps positions index, index+count, ...
struct ShardFilter {
    uint32_t index = 0;
    uint32_t count = 1;
    uint64_t position = 0;
    bool Take() { return position++ % count == index; }
};

std::string_view TrimBlanks(std::string_view text)
{
    const auto blank
        = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return text;
}

} // namespace

// The list is read as a stream with bounds, so that a device or a huge file (--hosts /dev/zero) is
// refused at once instead of being held in memory: a line longer than kMaxHostLineBytes, more than
// kMaxHostLines lines, or a zero byte (a host text goes to the resolver as a C string: a zero byte
// would make it probe the text before the zero while showing the whole line) ends the read with its
// line number. A pipe works as well as a file (--hosts -, /dev/stdin, a shell's <(...)), which is
// how scripts hand over a generated list.

bool ReadHostList(const std::string& path, const SweepOptions& options, Rows& rows, std::FILE* err)
{
    const bool standardInput = path == "-";
    const std::string name = standardInput ? "standard input" : "hosts file '" + path + "'";
    const int fd = standardInput ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        Message(err, "cannot read " + name + ": " + std::strerror(errno));
        return false;
    }
    struct Closer {
        int fd;
        bool close;
        ~Closer()
        {
            if (close)
                ::close(fd);
        }
    } closer { fd, !standardInput };

    ShardFilter shard { options.shardIndex, options.shardCount };
    std::string line;
    line.reserve(kMaxHostLineBytes + 1);
    uint64_t lineNumber = 0;
    bool inLine = false; // bytes of line lineNumber have been read and its end not yet
    const auto fail = [&](const std::string& what) {
        Message(err, name + ", line " + std::to_string(lineNumber) + ": " + what);
        return false;
    };
    const auto endLine = [&] {
        const std::string_view host = TrimBlanks(line);
        if (!host.empty() && shard.Take()) {
            rows.hosts.emplace_back(host);
            rows.numbers.push_back(static_cast<int>(lineNumber));
        }
        line.clear();
        inLine = false;
    };

    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            Message(err, "cannot read " + name + ": " + std::strerror(errno));
            return false;
        }
        if (n == 0)
            break;
        std::string_view rest(buf, static_cast<size_t>(n));
        while (!rest.empty()) {
            if (!inLine) {
                if (lineNumber == kMaxHostLines) {
                    ++lineNumber;
                    return fail("more than " + std::to_string(kMaxHostLines) + " lines");
                }
                ++lineNumber;
                inLine = true;
            }
            const size_t end = rest.find('\n');
            const std::string_view piece = rest.substr(0, end);
            if (std::memchr(piece.data(), '\0', piece.size()) != nullptr)
                return fail("holds a zero byte");
            if (line.size() + piece.size() > kMaxHostLineBytes)
                return fail("longer than " + std::to_string(kMaxHostLineBytes) + " bytes");
            line.append(piece);
            if (end == std::string_view::npos)
                break;
            endLine();
            rest.remove_prefix(end + 1);
        }
    }
    if (inLine)
        endLine();
    rows.count = rows.hosts.size();
    return true;
}

bool ReadCacheRows(const SweepOptions& options, uint32_t& timeoutMs, Rows& rows, std::FILE* err)
{
    const std::string file = options.file.empty() ? settings::LocateCacheFile() : options.file;
    struct stat st { };
    if (::stat(file.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
        Message(err, "cache file '" + file + "' does not exist");
        return false;
    }
    const std::string error = settings::ProfileReadError(file);
    if (!error.empty()) {
        Message(err, "cannot read cache file '" + file + "': " + error);
        return false;
    }
    if (!options.timeoutGiven) {
        // As the window takes it: the stored signed number, used as an unsigned timeout.
        timeoutMs = static_cast<uint32_t>(
            settings::ReadNumberSetting("Timeout", settings::kDefaultTimeout, file));
    }
    std::vector<settings::CacheEntry> entries = settings::ReadCacheHostList(file);
    // The same bound as for a range and a hosts list.
    if (entries.size() > kMaxHostLines) {
        Message(err,
            "cache file '" + file + "': more than " + std::to_string(kMaxHostLines) + " hosts");
        return false;
    }
    ShardFilter shard { options.shardIndex, options.shardCount };
    for (auto& entry : entries) {
        if (!shard.Take())
            continue;
        rows.numbers.push_back(entry.key);
        rows.hosts.push_back(std::move(entry.host));
    }
    rows.count = rows.hosts.size();
    return true;
}

std::string_view Rows::HostOf(size_t row, std::string& scratch) const
{
    if (!range)
        return hosts[row];
    scratch = echo::DottedQuad(AddressOf(row));
    return scratch;
}

bool RangeRows(const SweepOptions& options, Rows& rows, std::FILE* err)
{
    if (echo::RangeTooLarge(options.first, options.last)) {
        Message(err, echo::kRangeTooLargeText);
        return false;
    }
    const uint64_t whole = echo::RangeCount(options.first, options.last);
    rows.range = true;
    rows.rangeFirst = options.first;
    rows.rangeCount = whole;
    rows.stride = options.shardCount;
    rows.first = static_cast<uint32_t>(options.first + options.shardIndex);
    rows.numberBase = uint64_t { options.shardIndex } + 1;
    rows.count = options.shardIndex < whole
        ? (whole - options.shardIndex + options.shardCount - 1) / options.shardCount
        : 0;
    return true;
}

} // namespace sweep
