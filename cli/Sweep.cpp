#include "Sweep.h"

#include "AddressParse.h"
#include "EchoEngine.h"
#include "EchoService.h"
#include "ProbeRun.h"
#include "ResultText.h"
#include "SweepMap.h"
#include "SweepMessage.h"
#include "SweepOutput.h"
#include "SweepRows.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <unordered_map>

#include <arpa/inet.h>
#include <sys/mman.h>
#include <unistd.h>

namespace sweep {
namespace {

// A row whose result has not arrived yet; no probe reports it (results are -1 or a time >= 0).

// SIGINT or SIGTERM: stop sending, print what is done, exit 128 + the signal.
std::atomic<int> g_stopSignal { 0 };

void OnStopSignal(int signal)
{
    g_stopSignal.store(signal, std::memory_order_relaxed);
}

// Catches SIGINT and SIGTERM for the life of a sweep, and gives the old handlers back after.
class StopSignals final {
public:
    StopSignals()
    {
        g_stopSignal.store(0);
        struct sigaction action { };
        action.sa_handler = OnStopSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART; // a write of finished rows goes on whole
        sigaction(SIGINT, &action, &m_oldInt);
        sigaction(SIGTERM, &action, &m_oldTerm);
    }
    ~StopSignals()
    {
        sigaction(SIGINT, &m_oldInt, nullptr);
        sigaction(SIGTERM, &m_oldTerm, nullptr);
    }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    static int Caught() { return g_stopSignal.load(std::memory_order_relaxed); }

private:
    struct sigaction m_oldInt { };
    struct sigaction m_oldTerm { };
};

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

// Per-row storage that is asked for whole before the first probe, so that a sweep whose rows
// could not all be held ends before anything is sent, but is touched only where rows are kept:
// pages of rows already printed are given back (they read as zeros again, which is why zero
// means "no result" in every array here). The engine pulls a range's rows in order, so what is
// resident is about as many rows as there are requests out at once, not the whole range (a
// /8 at 4 bytes a row is 64 MB, more than the engine's own state).
template <typename T> class RowArray final {
public:
    RowArray() = default;
    ~RowArray()
    {
        if (m_data != nullptr)
            munmap(m_data, m_bytes);
    }
    RowArray(const RowArray&) = delete;
    RowArray& operator=(const RowArray&) = delete;

    // Throws std::bad_alloc when the address space has no room for `count` rows.
    void Allocate(size_t count)
    {
        m_bytes = std::max<size_t>(1, count * sizeof(T));
        void* data
            = mmap(nullptr, m_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (data == MAP_FAILED)
            throw std::bad_alloc();
        m_data = static_cast<T*>(data);
    }
    bool Empty() const { return m_data == nullptr; }
    T& operator[](size_t row) { return m_data[row]; }
    const T& operator[](size_t row) const { return m_data[row]; }
    // The rows before `row` are no longer read: their whole pages go back to the system.
    void Discard(size_t row)
    {
        static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        const size_t bytes = row * sizeof(T) / page * page;
        if (bytes <= m_discarded)
            return;
        madvise(
            reinterpret_cast<uint8_t*>(m_data) + m_discarded, bytes - m_discarded, MADV_DONTNEED);
        m_discarded = bytes;
    }

private:
    T* m_data = nullptr;
    size_t m_bytes = 0;
    size_t m_discarded = 0;
};

// What the sweep keeps of each row until it is printed: one bit that says the row has its result,
// then 4 bytes for text (1 + the time, or for a failed row INT32_MIN + its status code), 14 more
// for CSV and JSON (the status, the round-trip time in microseconds, the router of an ICMP error
// and the address a name resolved to). JSON without order keeps only the bit, and --alive keeps
// nothing but the bit of a failed row, since neither prints from what is kept: a silent range
// touches an eighth of a byte a row. Rows before `done` all have their result and were printed
// (or streamed).
struct Results {
    RowArray<uint64_t> doneBits;
    RowArray<int32_t> values;
    RowArray<uint16_t> status;
    RowArray<uint32_t> roundTripUs;
    RowArray<uint32_t> from;
    RowArray<uint32_t> address;
    size_t done = 0;
    bool keepFailed = true;
    // IPv6 rows' addresses, kept only where the row does not give them (a host row's address,
    // the router of an ICMPv6 error): an IPv6 range of answering or silent hosts costs nothing
    // more than an IPv4 one.
    struct Addresses6 {
        base::Address6 address;
        base::Address6 from;
    };
    std::unordered_map<size_t, Addresses6> v6;

    // Per-row storage, all of it before the first probe: running out of memory ends the sweep
    // before anything is sent.
    void Reserve(uint64_t count, bool printed, bool structured, bool failedPrinted)
    {
        keepFailed = failedPrinted;
        doneBits.Allocate((count + 63) / 64);
        if (!printed)
            return;
        values.Allocate(count);
        if (!structured)
            return;
        status.Allocate(count);
        roundTripUs.Allocate(count);
        from.Allocate(count);
        address.Allocate(count);
    }
    bool Has(size_t row) const { return (doneBits[row / 64] >> (row % 64) & 1) != 0; }
    bool Pending(size_t row) const { return row >= done && !Has(row); }
    // `rangeRow`: the row's address is its range's, so only a router is kept for it.
    void Keep(size_t row, const echo::ProbeResult& result, int32_t value, bool rangeRow)
    {
        doneBits[row / 64] |= uint64_t { 1 } << (row % 64);
        if (values.Empty() || (value < 0 && !keepFailed))
            return;
        if (result.v6
            && ((!rangeRow && result.address6 != base::Address6 {})
                || result.from6 != base::Address6 {}))
            v6[row] = { rangeRow ? base::Address6 {} : result.address6, result.from6 };
        const uint16_t code = static_cast<uint16_t>(std::min<uint32_t>(result.status, 0xFFFF));
        values[row] = value >= 0 ? std::min(value, INT32_MAX - 1) + 1
                                 : std::numeric_limits<int32_t>::min() + int32_t { code };
        if (status.Empty())
            return;
        status[row] = code;
        roundTripUs[row] = result.roundTripUs;
        from[row] = result.from;
        address[row] = result.address;
    }
    // A row that has its result (a failed one not kept reads as no answer).
    RowResult Of(size_t row) const
    {
        RowResult r;
        const int32_t stored = values[row];
        r.value = stored > 0 ? stored - 1 : echo::kNoAnswer;
        r.status
            = stored >= 0 ? 0 : static_cast<uint32_t>(stored - std::numeric_limits<int32_t>::min());
        if (status.Empty())
            return r;
        r.status = status[row];
        r.roundTripUs = roundTripUs[row];
        r.from = from[row];
        r.address = address[row];
        if (const auto it = v6.find(row); it != v6.end()) {
            r.v6 = true;
            r.hasAddress6 = it->second.address != base::Address6 {};
            r.address6 = it->second.address;
            r.from6 = it->second.from;
        }
        return r;
    }
    // Every row before `row` has its result and will not be read again.
    void DoneBefore(size_t row)
    {
        done = std::max(done, row);
        doneBits.Discard(done / 64);
        if (values.Empty())
            return;
        values.Discard(done);
        if (status.Empty())
            return;
        status.Discard(done);
        roundTripUs.Discard(done);
        from.Discard(done);
        address.Discard(done);
    }
    // The rows with a result at the front are done (streamed as they came).
    void DoneAtFront(size_t count)
    {
        size_t row = done;
        while (row < count && Has(row))
            ++row;
        DoneBefore(row);
    }
};

RowResult ResultOf(const echo::ProbeResult& result, int32_t value)
{
    RowResult r { value, result.status, result.roundTripUs, result.from, result.address };
    r.v6 = result.v6;
    r.hasAddress6 = result.v6 && result.address6 != base::Address6 {};
    r.address6 = result.address6;
    r.from6 = result.from6;
    return r;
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

// Which families the rows may probe: a range's own, a literal's own, and for a name the families
// -4 or -6 leave it.
struct Families {
    bool v4 = false;
    bool v6 = false;
};
Families FamiliesOf(const Rows& rows, echo::AddressFamily family)
{
    Families out;
    for (const Segment& segment : rows.segments) {
        if (segment.range) {
            (segment.v6 ? out.v6 : out.v4) = true;
            continue;
        }
        for (uint64_t k = 0; k < segment.count && !(out.v4 && out.v6); ++k) {
            const std::string& host = rows.hosts[segment.firstHost + k];
            if (echo::ParseInetAddr(host) != INADDR_NONE)
                out.v4 = true;
            else if (base::ParseAddress6(host))
                out.v6 = true;
            else {
                out.v4 |= family != echo::AddressFamily::V6;
                out.v6 |= family != echo::AddressFamily::V4;
            }
        }
    }
    return out;
}

// --max-rate holds for the whole sweep: with rows of both families each engine paces on its
// own, so each gets half the rate (at least one request a second).
void SetMaxRates(const Rows& rows, const SweepOptions& options)
{
    if (options.maxRate == 0)
        return;
    const Families families = FamiliesOf(rows, options.family);
    const uint32_t rate
        = families.v4 && families.v6 ? std::max(options.maxRate / 2, 1u) : options.maxRate;
    if (echo::EchoEngine* engine = echo::SharedEngine())
        engine->SetMaxRate(rate);
    if (families.v6) {
        if (echo::EchoEngine* engine6 = echo::LoadEngine6())
            engine6->SetMaxRate(rate);
    }
}

bool LoadRows(const SweepOptions& options, uint32_t& timeoutMs, Rows& rows, std::FILE* err)
{
    if (options.source == Source::Cache)
        return ReadCacheRows(options, timeoutMs, rows, err);
    return TargetRows(options, rows, err);
}

// The probe runs of a sweep: one per block or range segment, one for every host row, and one
// for each round of retries. A run's results carry its id; its rows are numbered from `base`.
class Runs final {
public:
    explicit Runs(std::shared_ptr<echo::ResultQueue> queue, uint32_t timeoutMs)
        : m_queue(std::move(queue))
        , m_timeoutMs(timeoutMs)
    {
    }
    ~Runs() { CancelAll(); }
    Runs(const Runs&) = delete;
    Runs& operator=(const Runs&) = delete;

    // false when the engine refuses the range (an IPv6 range that wraps, which the targets'
    // reading never gives).
    bool StartRange(const Segment& segment, uint32_t stride)
    {
        const uint64_t id = NextId(segment.firstRow);
        auto run = segment.v6 ? echo::ProbeRun::StartRange6(
                       id, segment.firstAddress6, segment.count, m_timeoutMs, m_queue, stride)
                              : echo::ProbeRun::StartRange(id, segment.firstAddress, segment.count,
                                  m_timeoutMs, m_queue, stride);
        if (!run)
            return false;
        m_active.push_back({ std::move(run), segment.count });
        return true;
    }
    void StartHosts(std::vector<echo::ProbeRun::HostTarget> targets)
    {
        if (targets.empty())
            return;
        const uint64_t id = NextId(0);
        const uint64_t count = targets.size();
        m_active.push_back(
            { echo::ProbeRun::StartHosts(id, std::move(targets), m_timeoutMs, m_queue), count });
    }
    // The sweep row of a result, or -1 for one that no run of this sweep gave.
    int64_t RowOf(const echo::ProbeResult& result) const
    {
        if (result.run == 0 || result.run > m_bases.size() || result.row < 0)
            return -1;
        return static_cast<int64_t>(m_bases[result.run - 1] + static_cast<uint64_t>(result.row));
    }
    // Lets go of the runs that have delivered every row.
    void Prune()
    {
        std::erase_if(
            m_active, [](const Active& a) { return !a.run || a.run->Delivered() >= a.rows; });
    }
    void CancelAll()
    {
        for (Active& a : m_active) {
            if (a.run)
                a.run->Cancel();
        }
        m_active.clear();
    }

private:
    uint64_t NextId(uint64_t base)
    {
        m_bases.push_back(base);
        return m_bases.size();
    }

    struct Active {
        std::shared_ptr<echo::ProbeRun> run;
        uint64_t rows;
    };
    std::shared_ptr<echo::ResultQueue> m_queue;
    const uint32_t m_timeoutMs;
    std::vector<uint64_t> m_bases; // by run id - 1
    std::vector<Active> m_active;
};

// One sweep in progress: the rows, what has come back and where it goes.
class SweepRun final {
public:
    // With the picture on standard output (`--map -`) the rows are left out.
    SweepRun(const SweepOptions& options, const Rows& rows, std::optional<MapFile>& map,
        std::FILE* out, std::FILE* err)
        : m_options(options)
        , m_rows(rows)
        , m_map(map)
        , m_err(err)
        , m_structured(options.format != Format::Text)
        , m_streaming(options.format == Format::Json && options.unordered)
        , m_rowsOut(!(map && map->ToStandardOutput()))
        , m_output(out)
    {
    }

    // No row: the header and the empty status line (and an empty map).
    int Empty()
    {
        if (m_options.format == Format::Csv && m_rowsOut)
            m_output.CsvHeader();
        const int status = m_output.Finish(kAllAnswered, m_err);
        StatusLine(echo::FormatStatusLine(0, 0, 0, 0));
        if (m_map && !DrawMap(std::vector<uint8_t>(m_rows.rangeCount, kMapNotProbed)))
            return kWriteFailed;
        return status;
    }

    int Run(uint32_t timeoutMs)
    {
        m_results.Reserve(m_rows.count, !m_streaming, m_structured, !m_options.alive);
        if (m_options.retries > 0)
            m_retriesLeft.assign(m_rows.count, static_cast<uint8_t>(m_options.retries));
        if (m_map)
            m_colours.assign(m_rows.rangeCount, kMapNotProbed);
        if (m_options.format == Format::Csv && m_rowsOut)
            m_output.CsvHeader();
        StopSignals signals;
        Collect(timeoutMs);
        if (m_refused)
            return kBadArguments;
        const int stopped = StopSignals::Caught();
        if (!m_streaming)
            PrintReady(stopped != 0);
        int status
            = m_output.Finish(m_failed == 0 && stopped == 0 ? kAllAnswered : kSomeFailed, m_err);
        // An IPv6 row found no ICMPv6 socket (IPv4 went on): why, once, before the status line.
        if (const std::string notice = echo::TakeEcho6Notice(); !notice.empty())
            Message(m_err, notice);
        const int32_t total = Total();
        StatusLine(echo::FormatStatusLine(total, total - m_ok - m_failed, m_ok, m_failed));
        if (m_map && !DrawMap(m_colours))
            return kWriteFailed;
        if (status != kWriteFailed && stopped != 0)
            status = 128 + stopped;
        return status;
    }

private:
    int32_t Total() const { return static_cast<int32_t>(m_rows.count); }

    // The final status line goes to standard error, so that standard output holds nothing but
    // rows; --quiet leaves it out.
    void StatusLine(const std::string& line)
    {
        if (!m_options.quiet)
            std::fprintf(m_err, "%s\n", line.c_str());
    }

    bool StartAll(Runs& runs)
    {
        std::vector<echo::ProbeRun::HostTarget> hosts;
        hosts.reserve(m_rows.hosts.size());
        for (const Segment& segment : m_rows.segments) {
            if (segment.range) {
                if (!runs.StartRange(segment, m_rows.stride)) {
                    Message(m_err,
                        "the probe engine refused the range from "
                            + std::string(m_rows.HostOf(segment.firstRow, m_scratch)));
                    return false;
                }
                continue;
            }
            for (uint64_t k = 0; k < segment.count; ++k)
                hosts.push_back({ static_cast<int32_t>(segment.firstRow + k),
                    m_rows.hosts[segment.firstHost + k], m_options.family });
        }
        runs.StartHosts(std::move(hosts));
        return true;
    }

    // Probes every row and takes each result as it arrives, until every row has one or a
    // signal stops the sweep.
    void Collect(uint32_t timeoutMs)
    {
        auto wakeup = std::make_shared<Wakeup>();
        auto queue = std::make_shared<echo::ResultQueue>([wakeup] { wakeup->Signal(); });
        Runs runs(queue, timeoutMs);
        if (!StartAll(runs)) {
            m_refused = true;
            return;
        }
        Progress progress(m_err);
        const int32_t total = Total();
        if (!m_options.quiet)
            progress.Show(echo::FormatStatusLine(total, total, 0, 0), true);
        std::vector<echo::ProbeResult> batch;
        while (m_ok + m_failed < total && StopSignals::Caught() == 0) {
            {
                std::unique_lock lock(wakeup->mutex);
                wakeup->cv.wait_for(
                    lock, Progress::kRedrawInterval, [&] { return wakeup->pending; });
                wakeup->pending = false;
            }
            queue->Drain(batch);
            bool printed = false;
            for (const auto& result : batch)
                printed |= Take(runs.RowOf(result), result);
            runs.StartHosts(std::move(m_retries));
            m_retries.clear();
            runs.Prune();
            if (!m_streaming)
                printed |= PrintReady(false);
            if (printed)
                m_output.Flush(); // a pipeline sees each batch as it arrives
            if (!m_options.quiet)
                progress.Show(
                    echo::FormatStatusLine(total, total - m_ok - m_failed, m_ok, m_failed), false);
        }
        runs.CancelAll();
        progress.Clear();
    }

    // A row that timed out with retries left is asked again, right after its timeout.
    bool Retry(size_t row, const echo::ProbeResult& result, int32_t value)
    {
        if (m_retriesLeft.empty() || m_retriesLeft[row] == 0 || value != echo::kNoAnswer
            || echo::OutcomeOf(value, result.status) != echo::Outcome::Timeout
            || (result.v6 ? result.address6 == base::Address6 {} : result.address == 0))
            return false;
        --m_retriesLeft[row];
        // The address the row was probed at, as a literal: a name is not looked up again.
        m_retries.push_back({ static_cast<int32_t>(row),
            result.v6 ? base::FormatAddress6(result.address6)
                      : echo::DottedQuad(ntohl(result.address)),
            m_options.family });
        return true;
    }

    // One result; true when it printed a row.
    bool Take(int64_t sweepRow, const echo::ProbeResult& result)
    {
        // Only this sweep's rows, each once: a stray or repeated result must not end the sweep
        // early with a row still unprobed.
        if (sweepRow < 0 || sweepRow >= Total()
            || !m_results.Pending(static_cast<size_t>(sweepRow)))
            return false;
        const auto row = static_cast<size_t>(sweepRow);
        const int32_t value = result.value < 0 ? echo::kNoAnswer : result.value;
        if (Retry(row, result, value))
            return false;
        m_results.Keep(row, result, value, result.v6 && m_rows.IsRangeRow(row));
        if (m_streaming)
            m_results.DoneAtFront(m_rows.count);
        if (value == echo::kNoAnswer)
            ++m_failed;
        else
            ++m_ok;
        if (!m_colours.empty() && m_rows.IsRangeRow(row)) {
            const uint64_t offset = m_rows.AddressOf(row) - m_rows.rangeFirst;
            m_colours[offset]
                = MapColourOf(echo::OutcomeOf(value, result.status), result.roundTripUs);
        }
        if (!m_streaming || !m_rowsOut || (m_options.alive && value == echo::kNoAnswer))
            return false;
        m_output.JsonRow(FillFields(m_rows, row, ResultOf(result, value), m_scratch));
        return true;
    }

    // Prints the rows in order as far as every row before them is done; with `all`, every done
    // row (a stopped sweep). True when it printed one.
    bool PrintReady(bool all)
    {
        bool printed = false;
        for (; m_nextRow < m_rows.count; ++m_nextRow) {
            if (m_results.Pending(m_nextRow)) {
                if (!all)
                    break;
                continue;
            }
            printed |= PrintRow(m_nextRow);
        }
        if (!all)
            m_results.DoneBefore(m_nextRow);
        return printed;
    }

    bool PrintRow(size_t i)
    {
        const RowResult result = m_results.Of(i);
        if (!m_rowsOut || (m_options.alive && result.value == echo::kNoAnswer))
            return false;
        if (m_structured) {
            const RowFields fields = FillFields(m_rows, i, result, m_scratch);
            if (m_options.format == Format::Csv)
                m_output.CsvRow(fields);
            else
                m_output.JsonRow(fields);
            return true;
        }
        const echo::Outcome outcome = echo::OutcomeOf(result.value, result.status);
        if (m_rows.IsRangeRow(i))
            m_output.TextRow("-", m_rows.HostOf(i, m_scratch), result.value, outcome);
        else
            m_output.TextRow(std::to_string(m_rows.NumberOf(i)), m_rows.HostOf(i, m_scratch),
                result.value, outcome);
        return true;
    }

    bool DrawMap(const std::vector<uint8_t>& colours)
    {
        const auto written = m_map->Write(colours, RangeCaption(m_rows, m_options));
        if (!written)
            Message(m_err, written.error());
        return written.ok();
    }

    const SweepOptions& m_options;
    const Rows& m_rows;
    std::optional<MapFile>& m_map;
    std::FILE* m_err;
    const bool m_structured;
    const bool m_streaming;
    const bool m_rowsOut; // false when the picture goes to standard output
    Output m_output;
    Results m_results;
    std::vector<uint8_t> m_retriesLeft; // by row; empty without --retries
    std::vector<echo::ProbeRun::HostTarget> m_retries; // to be sent again after this batch
    std::vector<uint8_t> m_colours;
    int32_t m_ok = 0;
    int32_t m_failed = 0;
    bool m_refused = false; // the engine took not every run
    size_t m_nextRow = 0; // the first row not yet printed
    std::string m_scratch;
};

} // namespace

int RunSweep(const SweepOptions& options, std::FILE* out, std::FILE* err)
{
    uint32_t timeoutMs = options.timeoutMs;
    Rows rows;
    if (!LoadRows(options, timeoutMs, rows, err))
        return kBadArguments;
    // The map file is opened before anything is probed: one that cannot be written is found now.
    std::optional<MapFile> map;
    if (!options.mapFile.empty()) {
        auto opened = MapFile::Open(options.mapFile);
        if (!opened) {
            Message(err, opened.error());
            return kBadArguments;
        }
        map.emplace(std::move(*opened));
    }
    SweepRun sweep(options, rows, map, out, err);
    if (rows.count == 0)
        return sweep.Empty();
    echo::SetEchoSenders(options.senders);
    if (!echo::LoadEchoService()) {
        const std::string why = echo::EchoServiceError();
        Message(err, why.empty() ? echo::kIcmpNotPermittedText : why);
        return kIcmpNotPermitted;
    }
    SetMaxRates(rows, options);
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
