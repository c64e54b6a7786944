#include "Sweep.h"

#include "CacheFile.h"
#include "EchoEngine.h"
#include "EchoService.h"
#include "ProbeRun.h"
#include "Profile.h"
#include "ResultText.h"
#include "SweepMap.h"
#include "SweepVersion.h"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sweep {
namespace {

constexpr const char* kProgramName = "halvoran-sweep";
// A row whose result has not arrived yet; no probe reports it (results are -1 or a time >= 0).
constexpr int32_t kPending = std::numeric_limits<int32_t>::min();
constexpr uint64_t kRunId = 1;
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);
// A host list line can be no longer than this (a host name is at most 253 characters), and a
// list can have no more lines than a range has addresses.
constexpr size_t kMaxHostLineBytes = 1024;
constexpr uint64_t kMaxHostLines = echo::kMaxRangeAddresses;

void Message(std::FILE* err, const std::string& text)
{
    std::fprintf(err, "%s: %s\n", kProgramName, text.c_str());
}

// The rows of one sweep (one shard of the targets). A range keeps only its first address and
// the step between rows; host rows keep their text and the number shown in column N.
struct Rows {
    bool range = false;
    uint32_t first = 0; // address of row 0
    uint32_t stride = 1; // between the addresses of neighbouring rows
    uint64_t numberBase = 0; // a range row's number is numberBase + row * stride
    uint64_t count = 0;
    std::vector<std::string> hosts;
    std::vector<int> numbers;

    // The whole range before sharding, for the map.
    uint32_t rangeFirst = 0;
    uint64_t rangeCount = 0;
};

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

// One host per line; blank lines give no row; N is the line number. The list is read as a
// stream with bounds, so that a device or a huge file (--hosts /dev/zero) is refused at once
// instead of being held in memory: a line longer than kMaxHostLineBytes, more than kMaxHostLines
// lines, or a zero byte (a host text goes to the resolver as a C string: a zero byte would make
// it probe the text before the zero while showing the whole line) ends the read with its line
// number. A pipe works as well as a file (--hosts -, /dev/stdin, a shell's <(...)), which is how
// scripts hand over a generated list.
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

// The cache file's host list, read exactly as the window reads it, and its Timeout unless
// --timeout was given.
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

// The folder a map is to be written into must exist before anything is probed.
bool CheckMapFolder(const std::string& file, std::FILE* err)
{
    const size_t slash = file.rfind('/');
    const std::string folder = slash == std::string::npos ? "."
        : slash == 0                                      ? "/"
                                                          : file.substr(0, slash);
    struct stat st { };
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        Message(err, "cannot write map '" + file + "': folder '" + folder + "' does not exist");
        return false;
    }
    if (::stat(file.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        Message(err, "cannot write map '" + file + "': it is a folder");
        return false;
    }
    if (::access(folder.c_str(), W_OK) != 0) {
        Message(err,
            "cannot write map '" + file + "': folder '" + folder + "': " + std::strerror(errno));
        return false;
    }
    return true;
}

// Wakes the waiting main thread when results come in.
struct Wakeup {
    std::mutex mutex;
    std::condition_variable cv;
    bool pending = false;

    void Signal()
    {
        {
            std::lock_guard lock(mutex);
            pending = true;
        }
        cv.notify_one();
    }
};

class Progress final {
public:
    explicit Progress(std::FILE* err)
        : m_err(err)
        , m_enabled(::isatty(::fileno(err)) == 1)
    {
    }

    void Show(const std::string& line, bool force)
    {
        if (!m_enabled)
            return;
        const auto now = std::chrono::steady_clock::now();
        if (!force && now - m_last < kRedrawInterval)
            return;
        m_last = now;
        std::fprintf(m_err, "\r%s", line.c_str());
        std::fflush(m_err);
        m_drawn = true;
    }

    void Clear()
    {
        if (m_drawn) {
            std::fputs("\r\033[K", m_err);
            std::fflush(m_err);
        }
        m_drawn = false;
    }

private:
    std::FILE* m_err;
    bool m_enabled;
    bool m_drawn = false;
    std::chrono::steady_clock::time_point m_last {};
};

// One row as the structured formats give it.
struct RowFields {
    uint64_t number = 0; // N for host rows; the position in the whole range, from 1, for ranges
    std::string_view host;
    uint32_t address = 0; // host byte order; valid when hasAddress
    bool hasAddress = false;
    echo::Outcome outcome = echo::Outcome::Timeout;
    uint32_t roundTripUs = 0;
    uint32_t status = 0;
    uint32_t from = 0; // network byte order, 0: none
};

// Rows are written through one large buffer: a /8 is 16,777,216 lines.
class Output final {
public:
    explicit Output(std::FILE* out)
        : m_out(out)
    {
        m_buffer.reserve(kFlushAt + 2048);
    }
    ~Output() { Flush(); }
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    void Row(std::string_view n, std::string_view ip, int32_t value)
    {
        m_buffer.append(n);
        m_buffer.push_back('\t');
        m_buffer.append(ip);
        m_buffer.push_back('\t');
        if (value == echo::kNoAnswer)
            m_buffer.push_back('-');
        else if (value == 0)
            m_buffer.append("<10");
        else
            Number(static_cast<uint32_t>(value));
        m_buffer.push_back('\n');
        FlushWhenFull();
    }

    // RFC 4180: fields with a comma, a quote or a line break are quoted, quotes doubled;
    // records end with CR LF.
    void CsvHeader() { m_buffer.append("row,host,address,outcome,rtt_us,status,from\r\n"); }
    void CsvRow(const RowFields& r)
    {
        Number(r.number);
        m_buffer.push_back(',');
        CsvField(r.host);
        m_buffer.push_back(',');
        if (r.hasAddress)
            Dotted(r.address);
        m_buffer.push_back(',');
        m_buffer.append(echo::OutcomeName(r.outcome));
        m_buffer.push_back(',');
        if (r.outcome == echo::Outcome::Answer)
            Number(r.roundTripUs);
        m_buffer.push_back(',');
        Number(r.status);
        m_buffer.push_back(',');
        if (r.outcome == echo::Outcome::Unreachable && r.from != 0)
            Dotted(ntohl(r.from));
        m_buffer.append("\r\n");
        FlushWhenFull();
    }

    // One JSON object per line; absent values are null.
    void JsonRow(const RowFields& r)
    {
        m_buffer.append("{\"row\":");
        Number(r.number);
        m_buffer.append(",\"host\":");
        JsonString(r.host);
        m_buffer.append(",\"address\":");
        if (r.hasAddress) {
            m_buffer.push_back('"');
            Dotted(r.address);
            m_buffer.push_back('"');
        } else {
            m_buffer.append("null");
        }
        m_buffer.append(",\"outcome\":\"");
        m_buffer.append(echo::OutcomeName(r.outcome));
        m_buffer.append("\",\"rtt_us\":");
        if (r.outcome == echo::Outcome::Answer)
            Number(r.roundTripUs);
        else
            m_buffer.append("null");
        m_buffer.append(",\"status\":");
        Number(r.status);
        m_buffer.append(",\"from\":");
        if (r.outcome == echo::Outcome::Unreachable && r.from != 0) {
            m_buffer.push_back('"');
            Dotted(ntohl(r.from));
            m_buffer.push_back('"');
        } else {
            m_buffer.append("null");
        }
        m_buffer.append("}\n");
        FlushWhenFull();
    }

    void Text(std::string_view text) { m_buffer.append(text); }
    void Line(std::string_view text)
    {
        m_buffer.append(text);
        m_buffer.push_back('\n');
    }
    void Flush()
    {
        if (!m_buffer.empty()
            && std::fwrite(m_buffer.data(), 1, m_buffer.size(), m_out) != m_buffer.size()
            && m_error == 0)
            m_error = errno;
        m_buffer.clear();
        if (std::fflush(m_out) != 0 && m_error == 0)
            m_error = errno;
    }
    bool Failed() const { return m_error != 0 || std::ferror(m_out); }
    // Everything written, or why not: a full disk must not pass for a sweep that printed its
    // rows. Returns the status to exit with.
    int Finish(int status, std::FILE* err)
    {
        Flush();
        if (!Failed())
            return status;
        Message(err,
            std::string("cannot write the results: ")
                + (m_error != 0 ? std::strerror(m_error) : "write error"));
        return kWriteFailed;
    }

private:
    void FlushWhenFull()
    {
        if (m_buffer.size() >= kFlushAt)
            Flush();
    }
    void Number(uint64_t value)
    {
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
        m_buffer.append(digits, end);
    }
    void Dotted(uint32_t addressHost)
    {
        Number(addressHost >> 24);
        m_buffer.push_back('.');
        Number((addressHost >> 16) & 0xFF);
        m_buffer.push_back('.');
        Number((addressHost >> 8) & 0xFF);
        m_buffer.push_back('.');
        Number(addressHost & 0xFF);
    }
    void CsvField(std::string_view text)
    {
        if (text.find_first_of(",\"\r\n") == std::string_view::npos) {
            m_buffer.append(text);
            return;
        }
        m_buffer.push_back('"');
        for (const char c : text) {
            if (c == '"')
                m_buffer.push_back('"');
            m_buffer.push_back(c);
        }
        m_buffer.push_back('"');
    }
    // Host texts are 8-bit text: valid UTF-8 passes as it is; any other byte above 0x7F is
    // written as the code point of the same number (Latin-1), so that the line stays valid JSON.
    void JsonString(std::string_view text)
    {
        static constexpr char kHex[] = "0123456789abcdef";
        m_buffer.push_back('"');
        for (size_t i = 0; i < text.size(); ++i) {
            const auto c = static_cast<unsigned char>(text[i]);
            if (c == '"' || c == '\\') {
                m_buffer.push_back('\\');
                m_buffer.push_back(static_cast<char>(c));
            } else if (c < 0x20 || c == 0x7F) {
                m_buffer.append("\\u00");
                m_buffer.push_back(kHex[c >> 4]);
                m_buffer.push_back(kHex[c & 0xF]);
            } else if (c < 0x80) {
                m_buffer.push_back(static_cast<char>(c));
            } else {
                const size_t length = Utf8SequenceLength(text.substr(i));
                if (length > 0) {
                    m_buffer.append(text.substr(i, length));
                    i += length - 1;
                } else {
                    m_buffer.append("\\u00");
                    m_buffer.push_back(kHex[c >> 4]);
                    m_buffer.push_back(kHex[c & 0xF]);
                }
            }
        }
        m_buffer.push_back('"');
    }
    // Length of the well-formed UTF-8 sequence at the start of `text`, 0 when there is none.
    static size_t Utf8SequenceLength(std::string_view text)
    {
        const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
        const unsigned char lead = byte(0);
        size_t length = 0;
        uint32_t min = 0;
        uint32_t cp = 0;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            min = 0x80;
            cp = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            min = 0x800;
            cp = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            min = 0x10000;
            cp = lead & 0x07;
        } else {
            return 0;
        }
        if (text.size() < length)
            return 0;
        for (size_t i = 1; i < length; ++i) {
            if ((byte(i) & 0xC0) != 0x80)
                return 0;
            cp = (cp << 6) | (byte(i) & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return 0;
        return length;
    }

    static constexpr size_t kFlushAt = 1 << 20;
    std::FILE* m_out;
    std::string m_buffer;
    int m_error = 0; // errno of the first failed write
};

// What the sweep keeps of each row until it is printed. Text needs only the value; CSV and JSON
// also the status, the round-trip time in microseconds, the router of an ICMP error and, for host
// rows, the address a name resolved to.
struct Results {
    std::vector<int32_t> values;
    std::vector<uint16_t> status;
    std::vector<uint32_t> roundTripUs;
    std::vector<uint32_t> from;
    std::vector<uint32_t> address;
};

std::string RangeCaption(const Rows& rows, const SweepOptions& options)
{
    std::string caption = echo::DottedQuad(rows.rangeFirst) + " - "
        + echo::DottedQuad(static_cast<uint32_t>(rows.rangeFirst + rows.rangeCount - 1)) + " ("
        + std::to_string(rows.rangeCount) + (rows.rangeCount == 1 ? " address" : " addresses");
    if (options.shardCount > 1)
        caption += ", shard " + std::to_string(options.shardIndex) + "/"
            + std::to_string(options.shardCount);
    return caption + ")";
}

} // namespace

int RunSweep(const SweepOptions& options, std::FILE* out, std::FILE* err)
{
    uint32_t timeoutMs = options.timeoutMs;
    Rows rows;
    switch (options.source) {
    case Source::Range: {
        if (echo::RangeTooLarge(options.first, options.last)) {
            Message(err, echo::kRangeTooLargeText);
            return kBadArguments;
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
        break;
    }
    case Source::Hosts:
        if (!ReadHostList(options.file, options, rows, err))
            return kBadArguments;
        break;
    case Source::Cache:
        if (!ReadCacheRows(options, timeoutMs, rows, err))
            return kBadArguments;
        break;
    }
    const bool drawMap = !options.mapFile.empty();
    if (drawMap) {
        if (!MapSupported()) {
            Message(err, "cannot write map '" + options.mapFile + "': " + WriteMap({}, {}, {}));
            return kBadArguments;
        }
        if (!CheckMapFolder(options.mapFile, err))
            return kBadArguments;
    }

    const bool structured = options.format != Format::Text;
    const bool streaming = options.format == Format::Json && options.unordered;
    // The status line closes a text listing; beside CSV or JSON it goes to standard error, so
    // that standard output holds nothing but rows.
    const auto statusLine = [&](Output& output, const std::string& line) {
        if (structured)
            std::fprintf(err, "%s\n", line.c_str());
        else
            output.Line(line);
    };

    const auto total = static_cast<int32_t>(rows.count);
    if (total == 0) {
        Output output(out);
        if (options.format == Format::Csv)
            output.CsvHeader();
        statusLine(output, echo::FormatStatusLine(0, 0, 0, 0));
        if (drawMap) {
            const std::string why = WriteMap(options.mapFile,
                std::vector<uint8_t>(rows.rangeCount, kMapNotProbed), RangeCaption(rows, options));
            if (!why.empty()) {
                Message(err, "cannot write map '" + options.mapFile + "': " + why);
                output.Finish(kAllAnswered, err);
                return kWriteFailed;
            }
        }
        return output.Finish(kAllAnswered, err);
    }

    echo::SetEchoSenders(options.senders);
    if (!echo::LoadEchoService()) {
        const std::string why = echo::EchoServiceError();
        Message(err, why.empty() ? echo::kIcmpNotPermittedText : why);
        return kIcmpNotPermitted;
    }
    if (echo::EchoEngine* engine = echo::SharedEngine())
        engine->SetMaxRate(options.maxRate);

    // Per-row storage, all of it before the first probe: running out of memory ends the sweep
    // before anything is sent.
    Results results;
    results.values.assign(rows.count, kPending);
    if (structured && !streaming) {
        results.status.assign(rows.count, 0);
        results.roundTripUs.assign(rows.count, 0);
        results.from.assign(rows.count, 0);
        if (!rows.range)
            results.address.assign(rows.count, 0);
    }
    std::vector<uint8_t> colours;
    if (drawMap)
        colours.assign(rows.rangeCount, kMapNotProbed);

    const auto hostOf = [&](size_t row, std::string& scratch) -> std::string_view {
        if (!rows.range)
            return rows.hosts[row];
        scratch = echo::DottedQuad(static_cast<uint32_t>(rows.first + row * rows.stride));
        return scratch;
    };
    const auto numberOf = [&](size_t row) -> uint64_t {
        return rows.range ? rows.numberBase + row * rows.stride
                          : static_cast<uint64_t>(rows.numbers[row]);
    };

    Output output(out);
    if (options.format == Format::Csv)
        output.CsvHeader();

    auto wakeup = std::make_shared<Wakeup>();
    auto queue = std::make_shared<echo::ResultQueue>([wakeup] { wakeup->Signal(); });
    std::shared_ptr<echo::ProbeRun> run;
    if (rows.range) {
        run = echo::ProbeRun::StartRange(
            kRunId, rows.first, rows.count, timeoutMs, queue, rows.stride);
    } else {
        std::vector<echo::ProbeRun::HostTarget> targets;
        targets.reserve(rows.hosts.size());
        for (size_t i = 0; i < rows.hosts.size(); ++i)
            targets.push_back({ static_cast<int32_t>(i), rows.hosts[i] });
        run = echo::ProbeRun::StartHosts(kRunId, std::move(targets), timeoutMs, queue);
    }

    Progress progress(err);
    int32_t ok = 0;
    int32_t failed = 0;
    progress.Show(echo::FormatStatusLine(total, total, 0, 0), true);
    std::vector<echo::ProbeResult> batch;
    std::string scratch;
    while (ok + failed < total) {
        {
            std::unique_lock lock(wakeup->mutex);
            wakeup->cv.wait_for(lock, kRedrawInterval, [&] { return wakeup->pending; });
            wakeup->pending = false;
        }
        queue->Drain(batch);
        bool printed = false;
        for (const auto& result : batch) {
            // Only this run's rows, each once: a stray or repeated result must not end the sweep
            // early with a row still unprobed.
            if (result.run != kRunId || result.row < 0 || result.row >= total
                || results.values[static_cast<size_t>(result.row)] != kPending)
                continue;
            const auto row = static_cast<size_t>(result.row);
            const int32_t value = result.value < 0 ? echo::kNoAnswer : result.value;
            results.values[row] = value;
            if (value == echo::kNoAnswer)
                ++failed;
            else
                ++ok;
            if (drawMap) {
                const uint64_t offset = rows.numberBase - 1 + row * rows.stride;
                colours[offset]
                    = MapColourOf(echo::OutcomeOf(value, result.status), result.roundTripUs);
            }
            if (streaming) {
                if (options.alive && value == echo::kNoAnswer)
                    continue;
                RowFields fields;
                fields.number = numberOf(row);
                fields.host = hostOf(row, scratch);
                fields.hasAddress = result.address != 0 || rows.range;
                fields.address = rows.range ? static_cast<uint32_t>(rows.first + row * rows.stride)
                                            : ntohl(result.address);
                fields.outcome = echo::OutcomeOf(value, result.status);
                fields.roundTripUs = result.roundTripUs;
                fields.status = result.status;
                fields.from = result.from;
                output.JsonRow(fields);
                printed = true;
            } else if (structured) {
                results.status[row]
                    = static_cast<uint16_t>(std::min<uint32_t>(result.status, 0xFFFF));
                results.roundTripUs[row] = result.roundTripUs;
                results.from[row] = result.from;
                if (!rows.range)
                    results.address[row] = result.address;
            }
        }
        if (printed)
            output.Flush(); // a pipeline sees each batch as it arrives
        progress.Show(echo::FormatStatusLine(total, total - ok - failed, ok, failed), false);
    }
    run->Cancel();
    run.reset();
    progress.Clear();

    if (!streaming) {
        for (size_t i = 0; i < rows.count; ++i) {
            const int32_t value = results.values[i];
            if (options.alive && value == echo::kNoAnswer)
                continue;
            if (!structured) {
                if (rows.range)
                    output.Row("-", hostOf(i, scratch), value);
                else
                    output.Row(std::to_string(rows.numbers[i]), rows.hosts[i], value);
                continue;
            }
            RowFields fields;
            fields.number = numberOf(i);
            fields.host = hostOf(i, scratch);
            fields.hasAddress = rows.range || results.address[i] != 0;
            fields.address = rows.range ? static_cast<uint32_t>(rows.first + i * rows.stride)
                                        : ntohl(results.address[i]);
            fields.status = results.status[i];
            fields.outcome = echo::OutcomeOf(value, fields.status);
            fields.roundTripUs = results.roundTripUs[i];
            fields.from = results.from[i];
            if (options.format == Format::Csv)
                output.CsvRow(fields);
            else
                output.JsonRow(fields);
        }
    }
    statusLine(output, echo::FormatStatusLine(total, 0, ok, failed));
    const int status = output.Finish(failed == 0 ? kAllAnswered : kSomeFailed, err);
    if (drawMap) {
        const std::string why = WriteMap(options.mapFile, colours, RangeCaption(rows, options));
        if (!why.empty()) {
            Message(err, "cannot write map '" + options.mapFile + "': " + why);
            return kWriteFailed;
        }
    }
    return status;
}

int SweepMain(const std::vector<std::string>& args, std::FILE* out, std::FILE* err)
{
    const ParseOutcome parsed = ParseArguments(args);
    switch (parsed.kind) {
    case ParseOutcome::Kind::Help: {
        Output output(out);
        output.Text(UsageText());
        return output.Finish(kAllAnswered, err);
    }
    case ParseOutcome::Kind::Version: {
        Output output(out);
        output.Text(VersionText());
        return output.Finish(kAllAnswered, err);
    }
    case ParseOutcome::Kind::Error:
        Message(err, parsed.error);
        return kBadArguments;
    case ParseOutcome::Kind::Run:
        break;
    }
    try {
        return RunSweep(parsed.options, out, err);
    } catch (const std::bad_alloc&) {
        // No std::string here: there may be no memory for one.
        std::fputs("halvoran-sweep: out of memory\n", err);
        return kOutOfMemory;
    }
}

} // namespace sweep
