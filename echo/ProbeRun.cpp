#include "ProbeRun.h"

#include "AddressParse.h"
#include "AddressRange.h"
#include "EchoEngine.h"
#include "EchoService.h"
#include "Resolver.h"
#include "ResolverPool.h"
#include "ResultText.h"
#include "Seams.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <optional>
#include <thread>

#include <netinet/in.h>

namespace echo {

// ---- ResultQueue ----

ResultQueue::ResultQueue(std::function<void()> wake)
    : m_wake(std::move(wake))
{
}

void ResultQueue::Push(const ProbeResult& result)
{
    Push(&result, 1);
}

void ResultQueue::Push(const ProbeResult* results, size_t count)
{
    if (count == 0)
        return;
    bool wasEmpty = false;
    {
        std::lock_guard lock(m_mutex);
        wasEmpty = m_items.empty();
        m_items.insert(m_items.end(), results, results + count);
    }
    if (wasEmpty && m_wake)
        m_wake();
}

size_t ResultQueue::Drain(std::vector<ProbeResult>& out)
{
    out.clear();
    std::lock_guard lock(m_mutex);
    out.swap(m_items); // the consumer's old buffer becomes the queue's next one
    return out.size();
}

namespace {

std::atomic<test_hooks::RunGuard> g_runGuard { nullptr };
std::atomic<test_hooks::RunGuard6> g_runGuard6 { nullptr };

constexpr size_t kFailBatch = 4096;

// Everything that decides whether a result may still be pushed. Pushes hold the mutex, so once
// Cancel has set the flag under it nothing more reaches the queue.
struct Gate {
    uint64_t id = 0;
    std::shared_ptr<ResultQueue> queue;
    std::mutex mutex;
    bool cancelled = false; // guarded by mutex
    std::atomic<uint64_t> delivered { 0 };

    void Push(const ProbeResult* results, size_t count)
    {
        std::lock_guard lock(mutex);
        if (cancelled || count == 0)
            return;
        // Counted before the push: a consumer that has drained a result also sees it counted
        // (the queue's lock orders the two).
        delivered.fetch_add(count, std::memory_order_relaxed);
        queue->Push(results, count);
    }

    void Close()
    {
        std::lock_guard lock(mutex);
        cancelled = true;
    }
};

int32_t ValueOf(const EchoOutcome& outcome)
{
    if (!outcome.replied || outcome.status != IP_SUCCESS)
        return kNoAnswer;
    return static_cast<int32_t>(std::min<uint32_t>(outcome.roundTripMs, INT32_MAX));
}

// Base of the run sources: outcomes become (run, row, value) records, delivered as one batch.
class RunSource : public EchoSource {
public:
    RunSource(std::shared_ptr<Gate> gate, uint32_t timeoutMs, bool v6)
        : EchoSource(timeoutMs)
        , m_gate(std::move(gate))
        , m_v6(v6)
    {
    }

    void Deliver(const EchoOutcome* outcomes, size_t count) override
    {
        m_results.resize(count);
        for (size_t i = 0; i < count; ++i) {
            ProbeResult& result = m_results[i];
            result.run = m_gate->id;
            result.row = static_cast<int32_t>(outcomes[i].cookie);
            result.value = ValueOf(outcomes[i]);
            // Not replied: timed out, or the request never left (a refused send).
            result.status = outcomes[i].replied || outcomes[i].status == IP_REQ_TIMED_OUT
                ? outcomes[i].status
                : kStatusNotSent;
            result.address = outcomes[i].destination;
            result.from = outcomes[i].from;
            result.roundTripUs = outcomes[i].roundTripUs;
            result.v6 = m_v6;
            if (m_v6) {
                result.address6 = outcomes[i].destination6;
                result.from6 = outcomes[i].from6;
            }
        }
        m_gate->Push(m_results.data(), count);
    }

protected:
    std::shared_ptr<Gate> m_gate;
    const bool m_v6;

private:
    std::vector<ProbeResult> m_results; // I/O thread only
};

// Rows 0 .. count-1 at first, first+stride, ... first+(count-1)*stride, generated as the engine
// asks for them.
class RangeSource final : public RunSource {
public:
    RangeSource(std::shared_ptr<Gate> gate, uint32_t timeoutMs, uint32_t first, uint64_t count,
        uint32_t stride)
        : RunSource(std::move(gate), timeoutMs, false)
        , m_first(first)
        , m_count(count)
        , m_stride(stride)
    {
    }

    size_t Pull(EchoTarget* out, size_t max) override
    {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(max, m_count - m_next));
        for (size_t i = 0; i < n; ++i, ++m_next) {
            out[i].destination = htonl(static_cast<uint32_t>(m_first + m_next * m_stride));
            out[i].cookie = static_cast<uint32_t>(m_next);
        }
        return n;
    }
    bool Exhausted() override { return m_next == m_count; }

private:
    const uint64_t m_first;
    const uint64_t m_count;
    const uint64_t m_stride;
    uint64_t m_next = 0; // I/O thread only
};

// The same over ICMPv6: the row is the handle, its address first + row * stride.
class RangeSource6 final : public RunSource {
public:
    RangeSource6(std::shared_ptr<Gate> gate, uint32_t timeoutMs, const base::Address6& first,
        uint64_t count, uint64_t stride)
        : RunSource(std::move(gate), timeoutMs, true)
        , m_first(first)
        , m_count(count)
        , m_stride(stride)
    {
    }

    size_t Pull(EchoTarget* out, size_t max) override
    {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(max, m_count - m_next));
        for (size_t i = 0; i < n; ++i, ++m_next) {
            out[i].destination = static_cast<uint32_t>(m_next);
            out[i].cookie = static_cast<uint32_t>(m_next);
        }
        return n;
    }
    bool Exhausted() override { return m_next == m_count; }
    base::Address6 Address6Of(const EchoTarget& target) override
    {
        return m_first.Plus(uint64_t { target.destination } * m_stride);
    }

private:
    const base::Address6 m_first;
    const uint64_t m_count;
    const uint64_t m_stride;
    uint64_t m_next = 0; // I/O thread only
};

// One run's listed hosts of one family, on that family's engine: addresses are ready at once,
// names join when the resolver pool has them. The names still out are counted by the run's
// HostsWaiter, for both families: a source is exhausted only once no name is left that might
// still give it a row.
class HostsSource final : public RunSource {
public:
    HostsSource(std::shared_ptr<Gate> gate, uint32_t timeoutMs, bool v6, EchoEngine* engine,
        std::shared_ptr<const std::atomic<size_t>> pendingNames)
        : RunSource(std::move(gate), timeoutMs, v6)
        , m_engine(engine)
        , m_pendingNames(std::move(pendingNames))
    {
    }

    // Before Submit: a row with its address (IPv4: network byte order).
    void AddReady(int32_t row, const HostAddress& address)
    {
        m_ready.push_back({ static_cast<uint32_t>(row), address });
    }
    // From the resolver's threads (the caller wakes the engine once it has counted the name).
    void AddResolved(int32_t row, const HostAddress& address)
    {
        std::lock_guard lock(m_mutex);
        m_resolved.push_back({ static_cast<uint32_t>(row), address });
    }
    void Wake() { m_engine->Wake(); }

    size_t Pull(EchoTarget* out, size_t max) override
    {
        size_t n = 0;
        while (n < max && m_nextReady < m_ready.size())
            out[n++] = Target(m_ready[m_nextReady++]);
        std::lock_guard lock(m_mutex);
        while (n < max && !m_resolved.empty()) {
            out[n++] = Target(m_resolved.front());
            m_resolved.pop_front();
        }
        return n;
    }

    bool Exhausted() override
    {
        if (m_nextReady < m_ready.size() || m_pendingNames->load() != 0)
            return false;
        std::lock_guard lock(m_mutex);
        return m_resolved.empty();
    }

    base::Address6 Address6Of(const EchoTarget& target) override
    {
        return target.destination < m_pulled6.size() ? m_pulled6[target.destination]
                                                     : base::Address6 {};
    }

private:
    struct Row {
        uint32_t row;
        HostAddress address;
    };

    // IPv6: the handle is the address's place among those pulled (I/O thread only).
    EchoTarget Target(const Row& row)
    {
        if (!m_v6)
            return { row.address.v4, row.row };
        m_pulled6.push_back(row.address.v6address);
        return { static_cast<uint32_t>(m_pulled6.size() - 1), row.row };
    }

    EchoEngine* const m_engine;
    // Shared with the run's HostsWaiter: the engine may still ask a source of a run that has
    // ended whether it is exhausted, after the run let go of its waiter.
    const std::shared_ptr<const std::atomic<size_t>> m_pendingNames;
    std::vector<Row> m_ready; // filled before Submit, then I/O thread only
    size_t m_nextReady = 0;
    std::vector<base::Address6> m_pulled6; // I/O thread only
    std::mutex m_mutex;
    std::deque<Row> m_resolved; // guarded by m_mutex
};

// A failed row of a host run, pushed at once: `v6` and the address when there is one.
ProbeResult FailedRow(uint64_t run, int32_t row, uint32_t status)
{
    ProbeResult result { run, row, kNoAnswer };
    result.status = status;
    return result;
}

ProbeResult FailedRow6(uint64_t run, int32_t row, uint32_t status, const base::Address6& address)
{
    ProbeResult result = FailedRow(run, row, status);
    result.v6 = true;
    result.address6 = address;
    return result;
}

// The side of a host run that the resolver pool answers: each answer goes to the source of its
// family, or fails its row when that family has no engine.
class HostsWaiter final : public NameWaiter {
public:
    explicit HostsWaiter(std::shared_ptr<Gate> gate)
        : m_gate(std::move(gate))
    {
    }

    std::shared_ptr<HostsSource> v4; // null when the run has no IPv4 engine
    std::shared_ptr<HostsSource> v6; // null when the run has no IPv6 engine
    const std::shared_ptr<std::atomic<size_t>> pending = std::make_shared<std::atomic<size_t>>(0);

    void NameResolved(int32_t row, uint32_t status, const HostAddress& address) override
    {
        const std::shared_ptr<HostsSource>& source = address.v6 ? v6 : v4;
        if (status == IP_SUCCESS && source) {
            // Queued before the name stops counting: the source must not look exhausted
            // in between.
            source->AddResolved(row, address);
            pending->fetch_sub(1);
            WakeBoth();
            return;
        }
        ProbeResult result = FailedRow(m_gate->id, row, status);
        if (status == IP_SUCCESS) {
            // The family's engine could not be had: nothing was sent.
            result.status = kStatusNotSent;
            if (address.v6) {
                result = FailedRow6(m_gate->id, row, kStatusNotSent, address.v6address);
                NoteEcho6Missing();
            } else {
                result.address = address.v4;
            }
        }
        m_gate->Push(&result, 1);
        pending->fetch_sub(1);
        WakeBoth();
    }

    // Cancel marks every source of the run.
    bool RunCancelled() const override { return v4->Cancelled(); }

private:
    // A source waiting for its last name may now be exhausted, whichever family it is.
    void WakeBoth()
    {
        v4->Wake();
        if (v6)
            v6->Wake();
    }

    std::shared_ptr<Gate> m_gate;
};

} // namespace

// ---- ProbeRun ----

struct ProbeRun::State {
    std::shared_ptr<Gate> gate;
    // The run's sources, each with the engine it was submitted to (none when the echo service
    // is not available).
    std::vector<std::pair<std::shared_ptr<EchoSource>, EchoEngine*>> sources;
    std::shared_ptr<HostsWaiter> waiter; // host runs with names
    std::thread failer; // reports rows as no answer when there is no engine for them
    std::atomic<bool> stopFailer { false };

    ~State()
    {
        stopFailer.store(true);
        if (failer.joinable())
            failer.join();
    }
};

namespace {

std::shared_ptr<ProbeRun::State> NewState(uint64_t id, std::shared_ptr<ResultQueue> queue)
{
    auto state = std::make_shared<ProbeRun::State>();
    state->gate = std::make_shared<Gate>();
    state->gate->id = id;
    state->gate->queue = std::move(queue);
    return state;
}

// Without ICMP every probe fails: the rows still get their "-", from a thread of the run so the
// caller is not held up by a /8. `fill` gives row i's result.
void FailAll(ProbeRun::State& state, uint64_t total, std::function<ProbeResult(uint64_t)> fill)
{
    ProbeRun::State* raw = &state;
    state.failer = std::thread([raw, total, fill = std::move(fill)] {
        std::vector<ProbeResult> batch;
        for (uint64_t i = 0; i < total && !raw->stopFailer.load();) {
            batch.clear();
            for (; i < total && batch.size() < kFailBatch; ++i)
                batch.push_back(fill(i));
            raw->gate->Push(batch.data(), batch.size());
        }
    });
}

// The engines of a run: the IPv4 one, and the IPv6 one beside it when the run may need it
// (either may be missing).
void LoadEngines(bool needV6, EchoEngine** engine4, EchoEngine** engine6)
{
    // A failed load leaves no engine, and the rows that need it fail.
    static_cast<void>(LoadEchoService());
    *engine4 = SharedEngine();
    *engine6 = needV6 ? LoadEngine6() : nullptr;
}

// Whether a host row may be probed over IPv6: anything but an IPv4 literal or a name asked for
// over IPv4 only.
bool MayNeedV6(const ProbeRun::HostTarget& target)
{
    return target.family != AddressFamily::V4 && ParseInetAddr(target.host) == INADDR_NONE;
}

} // namespace

ProbeRun::ProbeRun(std::shared_ptr<State> state)
    : m_state(std::move(state))
{
}

ProbeRun::~ProbeRun()
{
    Cancel();
}

std::shared_ptr<ProbeRun> ProbeRun::StartRange(uint64_t id, uint32_t first, uint64_t count,
    uint32_t timeoutMs, std::shared_ptr<ResultQueue> queue, uint32_t stride)
{
    // A range past 255.255.255.255 or larger than a /8 is not a run.
    if (!queue || count > kMaxRangeAddresses || stride == 0
        || (count > 0 && uint64_t { first } + (count - 1) * stride > 0xFFFFFFFFu))
        return nullptr;
    // A strided run (one shard of a range) spans first .. first + (count - 1) * stride.
    if (const test_hooks::RunGuard guard = g_runGuard.load())
        guard(first, count == 0 ? 0 : (count - 1) * stride + 1, {});
    auto state = NewState(id, std::move(queue));
    // A failed load leaves no engine, and every row fails below.
    static_cast<void>(LoadEchoService());
    EchoEngine* engine = SharedEngine();
    if (engine == nullptr) {
        const uint64_t run = id;
        FailAll(*state, count,
            [run](uint64_t i) { return FailedRow(run, static_cast<int32_t>(i), kStatusNotSent); });
    } else {
        auto source = std::make_shared<RangeSource>(state->gate, timeoutMs, first, count, stride);
        state->sources.emplace_back(source, engine);
        engine->Submit(source);
    }
    return std::make_shared<ProbeRun>(std::move(state));
}

std::shared_ptr<ProbeRun> ProbeRun::StartRange6(uint64_t id, const base::Address6& first,
    uint64_t count, uint32_t timeoutMs, std::shared_ptr<ResultQueue> queue, uint64_t stride)
{
    if (!queue || count > kMaxRangeAddresses || stride == 0 || first.V4Mapped())
        return nullptr;
    // The last address must not wrap past ffff:...:ffff, and the span must fit 64 bits.
    if (count > 0) {
        if (count > 1 && stride > UINT64_MAX / (count - 1))
            return nullptr;
        const base::Address6 last = first.Plus((count - 1) * stride);
        if (last.High64() < first.High64()
            || (last.High64() == first.High64() && last.Low64() < first.Low64()))
            return nullptr;
    }
    if (const test_hooks::RunGuard6 guard = g_runGuard6.load())
        guard(first, count, stride);
    auto state = NewState(id, std::move(queue));
    EchoEngine* engine4 = nullptr;
    EchoEngine* engine6 = nullptr;
    LoadEngines(true, &engine4, &engine6);
    if (engine6 == nullptr) {
        if (count > 0)
            NoteEcho6Missing();
        FailAll(*state, count, [id, first, stride](uint64_t i) {
            return FailedRow6(id, static_cast<int32_t>(i), kStatusNotSent, first.Plus(i * stride));
        });
    } else {
        auto source = std::make_shared<RangeSource6>(state->gate, timeoutMs, first, count, stride);
        state->sources.emplace_back(source, engine6);
        engine6->Submit(source);
    }
    return std::make_shared<ProbeRun>(std::move(state));
}

std::shared_ptr<ProbeRun> ProbeRun::StartHosts(uint64_t id, std::vector<HostTarget> targets,
    uint32_t timeoutMs, std::shared_ptr<ResultQueue> queue)
{
    if (!queue)
        return nullptr;
    if (const test_hooks::RunGuard guard = g_runGuard.load())
        guard(0, 0, targets);
    auto state = NewState(id, std::move(queue));
    EchoEngine* engine4 = nullptr;
    EchoEngine* engine6 = nullptr;
    LoadEngines(std::any_of(targets.begin(), targets.end(), MayNeedV6), &engine4, &engine6);
    if (engine4 == nullptr) {
        // Without the echo service nothing is sent at all.
        std::vector<int32_t> rows;
        rows.reserve(targets.size());
        for (const HostTarget& target : targets)
            rows.push_back(target.row);
        if (!rows.empty()) {
            const size_t total = rows.size();
            FailAll(*state, total, [id, rows = std::move(rows)](uint64_t i) {
                return FailedRow(id, rows[i], kStatusNotSent);
            });
        }
        return std::make_shared<ProbeRun>(std::move(state));
    }
    auto waiter = std::make_shared<HostsWaiter>(state->gate);
    waiter->v4
        = std::make_shared<HostsSource>(state->gate, timeoutMs, false, engine4, waiter->pending);
    if (engine6 != nullptr)
        waiter->v6
            = std::make_shared<HostsSource>(state->gate, timeoutMs, true, engine6, waiter->pending);
    std::vector<ResolverPool::Name> names;
    std::vector<ProbeResult> failed; // rows that end before anything is sent
    for (HostTarget& target : targets) {
        const bool wantV4 = target.family != AddressFamily::V6;
        const bool wantV6 = target.family != AddressFamily::V4;
        HostAddress address;
        bool literal = false;
        if (const uint32_t dotted = ParseInetAddr(target.host); dotted != INADDR_NONE) {
            literal = true;
            address.v4 = dotted;
        } else if (const std::optional<base::Address6> v6 = base::ParseAddress6(target.host)) {
            literal = true;
            if (v6->V4Mapped()) {
                std::memcpy(&address.v4, v6->bytes.data() + 12, 4);
            } else {
                address.v6 = true;
                address.v6address = *v6;
            }
        } else if (base::LooksLikeAddress6(target.host)) {
            // A malformed IPv6 text (or a zone that names no interface) is no name to look up.
            failed.push_back(FailedRow(id, target.row, kStatusNotResolved));
            continue;
        }
        if (!literal) {
            waiter->pending->fetch_add(1);
            names.push_back({ std::move(target.host), target.row, target.family });
            continue;
        }
        if (address.v6 ? !wantV6 : !wantV4) {
            // A literal of the other family than the one asked for.
            failed.push_back(FailedRow(id, target.row, kStatusNotResolved));
        } else if (!address.v6) {
            waiter->v4->AddReady(target.row, address);
        } else if (waiter->v6) {
            waiter->v6->AddReady(target.row, address);
        } else {
            NoteEcho6Missing();
            failed.push_back(FailedRow6(id, target.row, kStatusNotSent, address.v6address));
        }
    }
    state->gate->Push(failed.data(), failed.size());
    state->sources.emplace_back(waiter->v4, engine4);
    engine4->Submit(waiter->v4);
    if (waiter->v6) {
        state->sources.emplace_back(waiter->v6, engine6);
        engine6->Submit(waiter->v6);
    }
    state->waiter = waiter;
    if (!names.empty())
        ResolverPool::Instance().Add(waiter, std::move(names));
    return std::make_shared<ProbeRun>(std::move(state));
}

uint64_t ProbeRun::Id() const
{
    return m_state->gate->id;
}

void ProbeRun::Cancel()
{
    m_state->gate->Close();
    m_state->stopFailer.store(true);
    for (const auto& [source, engine] : m_state->sources) {
        source->MarkCancelled();
        engine->Wake();
    }
}

uint64_t ProbeRun::Delivered() const
{
    return m_state->gate->delivered.load(std::memory_order_relaxed);
}

bool ProbeRun::HeldElsewhere() const
{
    const std::shared_ptr<HostsWaiter>& waiter = m_state->waiter;
    // Beside the state's own hold, a host run's waiter holds its sources.
    if (waiter && waiter.use_count() > 1)
        return true;
    for (const auto& [source, engine] : m_state->sources) {
        const bool waiterHolds = waiter && (source == waiter->v4 || source == waiter->v6);
        if (source.use_count() > (waiterHolds ? 2 : 1))
            return true;
    }
    return false;
}

void seams::SetRunGuard(test_hooks::RunGuard guard)
{
    g_runGuard.store(guard);
}

void seams::SetRunGuard6(test_hooks::RunGuard6 guard)
{
    g_runGuard6.store(guard);
}

} // namespace echo
