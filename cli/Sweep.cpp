#include "Sweep.h"

#include "CacheFile.h"
#include "EchoEngine.h"
#include "EchoService.h"
#include "Profile.h"
#include "ProbeRun.h"
#include "ResultText.h"

#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

namespace sweep {
namespace {

constexpr const char* kProgramName = "halvoran-sweep";
// A row whose result has not arrived yet; no probe reports it (results are -1 or a time >= 0).
constexpr int32_t kPending = std::numeric_limits<int32_t>::min();
constexpr uint64_t kRunId = 1;
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);

void Message(std::FILE* err, const std::string& text)
{
    std::fprintf(err, "%s: %s\n", kProgramName, text.c_str());
}

// The rows of one sweep. A range keeps only its first address; host rows keep their text and
// the number shown in column N.
struct Rows {
    bool range = false;
    uint32_t first = 0;
    uint64_t count = 0;
    std::vector<std::string> hosts;
    std::vector<int> numbers;
};

struct ReadOutcome {
    bool ok = false;
    std::string error;
};

// The whole file, or why it cannot be read. open + read rather than a stream, so that a
// directory or a read error is reported instead of looking like an empty file. Not
// settings::ReadFileText, which refuses anything but a regular file: a hosts list from a pipe
// (--hosts /dev/stdin, or a shell's <(...)) is how scripts hand over a generated list.
ReadOutcome ReadWholeFile(const std::string& path, std::string& text)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return { false, std::strerror(errno) };
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int error = errno;
            ::close(fd);
            return { false, std::strerror(error) };
        }
        if (n == 0)
            break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return { true, {} };
}

std::string_view TrimBlanks(std::string_view text)
{
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return text;
}

// One host per line; blank lines give no row; N is the line number.
bool ReadHostsFile(const std::string& path, Rows& rows, std::FILE* err)
{
    std::string text;
    const ReadOutcome read = ReadWholeFile(path, text);
    if (!read.ok) {
        Message(err, "cannot read hosts file '" + path + "': " + read.error);
        return false;
    }
    std::string_view rest(text);
    int lineNumber = 0;
    while (!rest.empty()) {
        ++lineNumber;
        const size_t end = rest.find('\n');
        const std::string_view line = TrimBlanks(rest.substr(0, end));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (line.empty())
            continue;
        // A host text is handed to the resolver as a C string: a zero byte would make it probe
        // the text before the zero while showing the whole line.
        if (line.find('\0') != std::string_view::npos) {
            Message(err, "hosts file '" + path + "', line " + std::to_string(lineNumber)
                + ": holds a zero byte");
            return false;
        }
        rows.hosts.emplace_back(line);
        rows.numbers.push_back(lineNumber);
    }
    rows.count = rows.hosts.size();
    return true;
}

// The cache file's host list, read exactly as the window reads it.
bool ReadCacheRows(const std::string& fileOption, Rows& rows, std::FILE* err)
{
    const std::string file = fileOption.empty() ? settings::LocateCacheFile() : fileOption;
    const std::string error = settings::ProfileReadError(file);
    if (!error.empty()) {
        Message(err, "cannot read cache file '" + file + "': " + error);
        return false;
    }
    for (auto& entry : settings::ReadCacheHostList(file)) {
        rows.numbers.push_back(entry.key);
        rows.hosts.push_back(std::move(entry.host));
    }
    rows.count = rows.hosts.size();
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

// Rows are written through one large buffer: a /8 is 16,777,216 lines.
class Output final {
public:
    explicit Output(std::FILE* out)
        : m_out(out)
    {
        m_buffer.reserve(kFlushAt + 256);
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
        m_buffer.append(echo::ProbeResultText(value));
        m_buffer.push_back('\n');
        if (m_buffer.size() >= kFlushAt)
            Flush();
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
    // Everything written, or why not: a full disk must not pass for a sweep that printed its
    // rows. Returns the status to exit with.
    int Finish(int status, std::FILE* err)
    {
        Flush();
        if (m_error == 0 && !std::ferror(m_out))
            return status;
        Message(err,
            std::string("cannot write the results: ")
                + (m_error != 0 ? std::strerror(m_error) : "write error"));
        return kWriteFailed;
    }

private:
    static constexpr size_t kFlushAt = 1 << 20;
    std::FILE* m_out;
    std::string m_buffer;
    int m_error = 0; // errno of the first failed write
};

} // namespace

int RunSweep(const SweepOptions& options, std::FILE* out, std::FILE* err)
{
    Rows rows;
    switch (options.source) {
    case Source::Range:
        rows.range = true;
        rows.first = options.first;
        rows.count = RangeCount(options.first, options.last);
        if (rows.count > echo::kMaxRangeAddresses) {
            Message(err, echo::kRangeTooLargeText);
            return kBadArguments;
        }
        break;
    case Source::Hosts:
        if (!ReadHostsFile(options.file, rows, err))
            return kBadArguments;
        break;
    case Source::Cache:
        if (!ReadCacheRows(options.file, rows, err))
            return kBadArguments;
        break;
    }

    const auto total = static_cast<int32_t>(rows.count);
    if (total == 0) {
        Output output(out);
        output.Line(echo::FormatStatusLine(0, 0, 0, 0));
        return output.Finish(kAllAnswered, err);
    }

    if (!echo::LoadEchoService()) {
        const std::string why = echo::EchoServiceError();
        Message(err, why.empty() ? echo::kIcmpNotPermittedText : why);
        return kIcmpNotPermitted;
    }
    if (echo::EchoEngine* engine = echo::SharedEngine())
        engine->SetMaxRate(options.maxRate);

    std::vector<int32_t> values(rows.count, kPending);
    auto wakeup = std::make_shared<Wakeup>();
    auto queue = std::make_shared<echo::ResultQueue>([wakeup] { wakeup->Signal(); });
    std::shared_ptr<echo::ProbeRun> run;
    if (rows.range) {
        run = echo::ProbeRun::StartRange(kRunId, rows.first, rows.count, options.timeoutMs, queue);
    } else {
        std::vector<echo::ProbeRun::HostTarget> targets;
        targets.reserve(rows.hosts.size());
        for (size_t i = 0; i < rows.hosts.size(); ++i)
            targets.push_back({ static_cast<int32_t>(i), rows.hosts[i] });
        run = echo::ProbeRun::StartHosts(kRunId, std::move(targets), options.timeoutMs, queue);
    }

    Progress progress(err);
    int32_t ok = 0;
    int32_t failed = 0;
    progress.Show(echo::FormatStatusLine(total, total, 0, 0), true);
    std::vector<echo::ProbeResult> batch;
    while (ok + failed < total) {
        {
            std::unique_lock lock(wakeup->mutex);
            wakeup->cv.wait_for(lock, kRedrawInterval, [&] { return wakeup->pending; });
            wakeup->pending = false;
        }
        queue->Drain(batch);
        for (const auto& result : batch) {
            // Only this run's rows, each once: a stray or repeated result must not end the sweep
            // early with a row still unprobed.
            if (result.run != kRunId || result.row < 0 || result.row >= total
                || values[static_cast<size_t>(result.row)] != kPending)
                continue;
            const int32_t value = result.value < 0 ? echo::kNoAnswer : result.value;
            values[static_cast<size_t>(result.row)] = value;
            if (value == echo::kNoAnswer)
                ++failed;
            else
                ++ok;
        }
        progress.Show(echo::FormatStatusLine(total, total - ok - failed, ok, failed), false);
    }
    run->Cancel();
    run.reset();
    progress.Clear();

    Output output(out);
    for (uint64_t i = 0; i < rows.count; ++i) {
        const int32_t value = values[i];
        if (options.alive && value == echo::kNoAnswer)
            continue;
        if (rows.range)
            output.Row("-", echo::DottedQuad(rows.first + static_cast<uint32_t>(i)), value);
        else
            output.Row(std::to_string(rows.numbers[i]), rows.hosts[i], value);
    }
    output.Line(echo::FormatStatusLine(total, 0, ok, failed));
    return output.Finish(failed == 0 ? kAllAnswered : kSomeFailed, err);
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
    case ParseOutcome::Kind::Error:
        Message(err, parsed.error);
        return kBadArguments;
    case ParseOutcome::Kind::Run:
        break;
    }
    return RunSweep(parsed.options, out, err);
}

} // namespace sweep
