#include "Sweep.h"

#include "EchoEngine.h"
#include "EchoService.h"
#include "ProbeRun.h"
#include "ResultText.h"
#include "SweepMap.h"
#include "SweepMessage.h"
#include "SweepOutput.h"
#include "SweepRows.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sweep {
namespace {

// A row whose result has not arrived yet; no probe reports it (results are -1 or a time >= 0).
constexpr int32_t kPending = std::numeric_limits<int32_t>::min();
constexpr uint64_t kRunId = 1;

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

bool CheckMap(const SweepOptions& options, std::FILE* err)
{
    if (!MapSupported()) {
        Message(err, "cannot write map '" + options.mapFile + "': " + WriteMap({}, {}, {}));
        return false;
    }
    return CheckMapFolder(options.mapFile, err);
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

// What the sweep keeps of each row until it is printed. Text needs only the value; CSV and JSON
// also the status, the round-trip time in microseconds, the router of an ICMP error and, for host
// rows, the address a name resolved to.
struct Results {
    std::vector<int32_t> values;
    std::vector<uint16_t> status;
    std::vector<uint32_t> roundTripUs;
    std::vector<uint32_t> from;
    std::vector<uint32_t> address;

    // Per-row storage, all of it before the first probe: running out of memory ends the sweep
    // before anything is sent.
    void Reserve(const Rows& rows, bool structured)
    {
        values.assign(rows.count, kPending);
        if (!structured)
            return;
        status.assign(rows.count, 0);
        roundTripUs.assign(rows.count, 0);
        from.assign(rows.count, 0);
        if (!rows.range)
            address.assign(rows.count, 0);
    }
    void Keep(size_t row, const echo::ProbeResult& result)
    {
        if (status.empty())
            return;
        status[row] = static_cast<uint16_t>(std::min<uint32_t>(result.status, 0xFFFF));
        roundTripUs[row] = result.roundTripUs;
        from[row] = result.from;
        if (!address.empty())
            address[row] = result.address;
    }
    RowResult Of(size_t row) const
    {
        RowResult r;
        r.value = values[row];
        if (status.empty())
            return r;
        r.status = status[row];
        r.roundTripUs = roundTripUs[row];
        r.from = from[row];
        r.address = address.empty() ? 0 : address[row];
        return r;
    }
};

RowResult ResultOf(const echo::ProbeResult& result, int32_t value)
{
    return { value, result.status, result.roundTripUs, result.from, result.address };
}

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

bool LoadRows(const SweepOptions& options, uint32_t& timeoutMs, Rows& rows, std::FILE* err)
{
    switch (options.source) {
    case Source::Range:
        return RangeRows(options, rows, err);
    case Source::Hosts:
        return ReadHostList(options.file, options, rows, err);
    case Source::Cache:
        return ReadCacheRows(options, timeoutMs, rows, err);
    }
    return false;
}

// One sweep in progress: the rows, what has come back and where it goes.
class SweepRun final {
public:
    SweepRun(const SweepOptions& options, const Rows& rows, std::FILE* out, std::FILE* err)
        : m_options(options)
        , m_rows(rows)
        , m_err(err)
        , m_structured(options.format != Format::Text)
        , m_streaming(options.format == Format::Json && options.unordered)
        , m_output(out)
    {
    }

    // The status line closes a text listing; beside CSV or JSON it goes to standard error, so
    // that standard output holds nothing but rows.
    void StatusLine(const std::string& line)
    {
        if (m_structured)
            std::fprintf(m_err, "%s\n", line.c_str());
        else
            m_output.Line(line);
    }

    // No row: the header and the empty status line (and an empty map).
    int Empty()
    {
        if (m_options.format == Format::Csv)
            m_output.CsvHeader();
        StatusLine(echo::FormatStatusLine(0, 0, 0, 0));
        const int status = m_output.Finish(kAllAnswered, m_err);
        if (!m_options.mapFile.empty()
            && !DrawMap(std::vector<uint8_t>(m_rows.rangeCount, kMapNotProbed)))
            return kWriteFailed;
        return status;
    }

    int Run(uint32_t timeoutMs)
    {
        m_results.Reserve(m_rows, m_structured && !m_streaming);
        if (!m_options.mapFile.empty())
            m_colours.assign(m_rows.rangeCount, kMapNotProbed);
        if (m_options.format == Format::Csv)
            m_output.CsvHeader();
        Collect(timeoutMs);
        if (!m_streaming)
            PrintOrdered();
        StatusLine(echo::FormatStatusLine(Total(), 0, m_ok, m_failed));
        const int status = m_output.Finish(m_failed == 0 ? kAllAnswered : kSomeFailed, m_err);
        if (!m_options.mapFile.empty() && !DrawMap(m_colours))
            return kWriteFailed;
        return status;
    }

private:
    int32_t Total() const { return static_cast<int32_t>(m_rows.count); }

    std::shared_ptr<echo::ProbeRun> Start(
        uint32_t timeoutMs, std::shared_ptr<echo::ResultQueue> queue)
    {
        if (m_rows.range)
            return echo::ProbeRun::StartRange(
                kRunId, m_rows.first, m_rows.count, timeoutMs, std::move(queue), m_rows.stride);
        std::vector<echo::ProbeRun::HostTarget> targets;
        targets.reserve(m_rows.hosts.size());
        for (size_t i = 0; i < m_rows.hosts.size(); ++i)
            targets.push_back({ static_cast<int32_t>(i), m_rows.hosts[i] });
        return echo::ProbeRun::StartHosts(kRunId, std::move(targets), timeoutMs, std::move(queue));
    }

    // Probes every row and takes each result as it arrives, until every row has one.
    void Collect(uint32_t timeoutMs)
    {
        auto wakeup = std::make_shared<Wakeup>();
        auto queue = std::make_shared<echo::ResultQueue>([wakeup] { wakeup->Signal(); });
        std::shared_ptr<echo::ProbeRun> run = Start(timeoutMs, queue);
        Progress progress(m_err);
        const int32_t total = Total();
        progress.Show(echo::FormatStatusLine(total, total, 0, 0), true);
        std::vector<echo::ProbeResult> batch;
        while (m_ok + m_failed < total) {
            {
                std::unique_lock lock(wakeup->mutex);
                wakeup->cv.wait_for(
                    lock, Progress::kRedrawInterval, [&] { return wakeup->pending; });
                wakeup->pending = false;
            }
            queue->Drain(batch);
            bool printed = false;
            for (const auto& result : batch)
                printed |= Take(result);
            if (printed)
                m_output.Flush(); // a pipeline sees each batch as it arrives
            progress.Show(
                echo::FormatStatusLine(total, total - m_ok - m_failed, m_ok, m_failed), false);
        }
        run->Cancel();
        run.reset();
        progress.Clear();
    }

    // One result; true when it printed a row.
    bool Take(const echo::ProbeResult& result)
    {
        // Only this run's rows, each once: a stray or repeated result must not end the sweep
        // early with a row still unprobed.
        if (result.run != kRunId || result.row < 0 || result.row >= Total()
            || m_results.values[static_cast<size_t>(result.row)] != kPending)
            return false;
        const auto row = static_cast<size_t>(result.row);
        const int32_t value = result.value < 0 ? echo::kNoAnswer : result.value;
        m_results.values[row] = value;
        if (value == echo::kNoAnswer)
            ++m_failed;
        else
            ++m_ok;
        if (!m_colours.empty()) {
            const uint64_t offset = m_rows.numberBase - 1 + row * m_rows.stride;
            m_colours[offset]
                = MapColourOf(echo::OutcomeOf(value, result.status), result.roundTripUs);
        }
        if (!m_streaming) {
            m_results.Keep(row, result);
            return false;
        }
        if (m_options.alive && value == echo::kNoAnswer)
            return false;
        m_output.JsonRow(FillFields(m_rows, row, ResultOf(result, value), m_scratch));
        return true;
    }

    void PrintOrdered()
    {
        for (size_t i = 0; i < m_rows.count; ++i) {
            const RowResult result = m_results.Of(i);
            if (m_options.alive && result.value == echo::kNoAnswer)
                continue;
            if (!m_structured) {
                if (m_rows.range)
                    m_output.TextRow("-", m_rows.HostOf(i, m_scratch), result.value);
                else
                    m_output.TextRow(
                        std::to_string(m_rows.numbers[i]), m_rows.hosts[i], result.value);
            } else if (m_options.format == Format::Csv) {
                m_output.CsvRow(FillFields(m_rows, i, result, m_scratch));
            } else {
                m_output.JsonRow(FillFields(m_rows, i, result, m_scratch));
            }
        }
    }

    bool DrawMap(const std::vector<uint8_t>& colours)
    {
        const std::string why
            = WriteMap(m_options.mapFile, colours, RangeCaption(m_rows, m_options));
        if (why.empty())
            return true;
        Message(m_err, "cannot write map '" + m_options.mapFile + "': " + why);
        return false;
    }

    const SweepOptions& m_options;
    const Rows& m_rows;
    std::FILE* m_err;
    const bool m_structured;
    const bool m_streaming;
    Output m_output;
    Results m_results;
    std::vector<uint8_t> m_colours;
    int32_t m_ok = 0;
    int32_t m_failed = 0;
    std::string m_scratch;
};

} // namespace

int RunSweep(const SweepOptions& options, std::FILE* out, std::FILE* err)
{
    uint32_t timeoutMs = options.timeoutMs;
    Rows rows;
    if (!LoadRows(options, timeoutMs, rows, err))
        return kBadArguments;
    if (!options.mapFile.empty() && !CheckMap(options, err))
        return kBadArguments;
    SweepRun sweep(options, rows, out, err);
    if (rows.count == 0)
        return sweep.Empty();
    if (!echo::LoadEchoService()) {
        const std::string why = echo::EchoServiceError();
        Message(err, why.empty() ? echo::kIcmpNotPermittedText : why);
        return kIcmpNotPermitted;
    }
    if (echo::EchoEngine* engine = echo::SharedEngine())
        engine->SetMaxRate(options.maxRate);
    return sweep.Run(timeoutMs);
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
