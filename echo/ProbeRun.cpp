#include "ProbeRun.h"

#include "AddressParse.h"
#include "AddressRange.h"
#include "EchoEngine.h"
#include "EchoService.h"
#include "ResolverPool.h"
#include "ResultText.h"
#include "Seams.h"

#include <algorithm>
#include <atomic>
#include <deque>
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
    RunSource(std::shared_ptr<Gate> gate, uint32_t timeoutMs)
        : EchoSource(timeoutMs)
        , m_gate(std::move(gate))
    {
    }

    void Deliver(const EchoOutcome* outcomes, size_t count) override
    {
        m_results.resize(count);
        for (size_t i = 0; i < count; ++i) {
            m_results[i].run = m_gate->id;
            m_results[i].row = static_cast<int32_t>(outcomes[i].cookie);
            m_results[i].value = ValueOf(outcomes[i]);
            // Not replied: timed out, or the request never left (a refused send).
            m_results[i].status = outcomes[i].replied || outcomes[i].status == IP_REQ_TIMED_OUT
                ? outcomes[i].status
                : kStatusNotSent;
            m_results[i].address = outcomes[i].destination;
            m_results[i].from = outcomes[i].from;
            m_results[i].roundTripUs = outcomes[i].roundTripUs;
        }
        m_gate->Push(m_results.data(), count);
    }

protected:
    std::shared_ptr<Gate> m_gate;

private:
    std::vector<ProbeResult> m_results; // I/O thread only
};

// Rows 0 .. count-1 at first, first+stride, ... first+(count-1)*stride, generated as the engine
// asks for them.
class RangeSource final : public RunSource {
public:
    RangeSource(std::shared_ptr<Gate> gate, uint32_t timeoutMs, uint32_t first, uint64_t count,
        uint32_t stride)
        : RunSource(std::move(gate), timeoutMs)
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

// Listed hosts: addresses are ready at once, names join when the resolver pool has them.
class HostsSource final : public RunSource, public NameWaiter {
public:
    HostsSource(std::shared_ptr<Gate> gate, uint32_t timeoutMs, EchoEngine* engine)
        : RunSource(std::move(gate), timeoutMs)
        , m_engine(engine)
    {
    }

    void AddReady(const EchoTarget& target) { m_ready.push_back(target); }
    void NameQueued() { m_pendingNames.fetch_add(1); }

    // From the resolver pool: IP_SUCCESS and the address, or why there is none
    // (kStatusNotResolved, kStatusLookUpFailed).
    void NameResolved(int32_t row, uint32_t status, uint32_t destination) override
    {
        if (status == IP_SUCCESS) {
            std::lock_guard lock(m_mutex);
            m_resolved.push_back({ destination, static_cast<uint32_t>(row) });
        } else {
            ProbeResult result { m_gate->id, row, kNoAnswer };
            result.status = status;
            m_gate->Push(&result, 1);
        }
        m_pendingNames.fetch_sub(1);
        m_engine->Wake();
    }

    bool RunCancelled() const override { return Cancelled(); }

    size_t Pull(EchoTarget* out, size_t max) override
    {
        size_t n = 0;
        while (n < max && m_nextReady < m_ready.size())
            out[n++] = m_ready[m_nextReady++];
        std::lock_guard lock(m_mutex);
        while (n < max && !m_resolved.empty()) {
            out[n++] = m_resolved.front();
            m_resolved.pop_front();
        }
        return n;
    }

    bool Exhausted() override
    {
        if (m_nextReady < m_ready.size() || m_pendingNames.load() != 0)
            return false;
        std::lock_guard lock(m_mutex);
        return m_resolved.empty();
    }

private:
    EchoEngine* const m_engine;
    std::vector<EchoTarget> m_ready; // filled before Submit, then I/O thread only
    size_t m_nextReady = 0;
    std::atomic<size_t> m_pendingNames { 0 };
    std::mutex m_mutex;
    std::deque<EchoTarget> m_resolved; // guarded by m_mutex
};

} // namespace

// ---- ProbeRun ----

struct ProbeRun::State {
    std::shared_ptr<Gate> gate;
    std::shared_ptr<EchoSource> source; // null when the echo service is not available
    EchoEngine* engine = nullptr;
    std::thread failer; // reports every row as no answer when there is no engine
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
// caller is not held up by a /8.
void FailAll(ProbeRun::State& state, std::vector<int32_t> rows, uint64_t rangeCount)
{
    ProbeRun::State* raw = &state;
    state.failer = std::thread([raw, rows = std::move(rows), rangeCount] {
        std::vector<ProbeResult> batch;
        const uint64_t total = rows.empty() ? rangeCount : rows.size();
        for (uint64_t i = 0; i < total && !raw->stopFailer.load();) {
            batch.clear();
            for (; i < total && batch.size() < kFailBatch; ++i) {
                const int32_t row = rows.empty() ? static_cast<int32_t>(i) : rows[i];
                ProbeResult result { raw->gate->id, row, kNoAnswer };
                result.status = kStatusNotSent;
                batch.push_back(result);
            }
            raw->gate->Push(batch.data(), batch.size());
        }
    });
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
    state->engine = SharedEngine();
    if (state->engine == nullptr) {
        FailAll(*state, {}, count);
    } else {
        state->source = std::make_shared<RangeSource>(state->gate, timeoutMs, first, count, stride);
        state->engine->Submit(state->source);
    }
    return std::make_shared<ProbeRun>(std::move(state));
}

std::shared_ptr<ProbeRun> ProbeRun::StartRange6(uint64_t id, const base::Address6& first,
    uint64_t count, uint32_t timeoutMs, std::shared_ptr<ResultQueue> queue, uint64_t stride)
{
    static_cast<void>(timeoutMs);
    if (!queue || count > kMaxRangeAddresses || stride == 0 || first.V4Mapped())
        return nullptr;
    if (const test_hooks::RunGuard6 guard = g_runGuard6.load())
        guard(first, count, stride);
    // The ICMPv6 engine is not there yet: every row fails as not sent.
    auto state = NewState(id, std::move(queue));
    FailAll(*state, {}, count);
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
    // A failed load leaves no engine, and every row fails below.
    static_cast<void>(LoadEchoService());
    state->engine = SharedEngine();
    if (state->engine == nullptr) {
        std::vector<int32_t> rows;
        rows.reserve(targets.size());
        for (const HostTarget& target : targets)
            rows.push_back(target.row);
        if (!rows.empty())
            FailAll(*state, std::move(rows), 0);
        return std::make_shared<ProbeRun>(std::move(state));
    }
    auto source = std::make_shared<HostsSource>(state->gate, timeoutMs, state->engine);
    std::vector<ResolverPool::Name> names;
    for (HostTarget& target : targets) {
        const uint32_t dotted = ParseInetAddr(target.host);
        if (dotted != INADDR_NONE) {
            source->AddReady({ dotted, static_cast<uint32_t>(target.row) });
        } else {
            source->NameQueued();
            names.push_back({ std::move(target.host), target.row });
        }
    }
    state->source = source;
    state->engine->Submit(source);
    if (!names.empty())
        ResolverPool::Instance().Add(source, std::move(names));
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
    if (m_state->source) {
        m_state->source->MarkCancelled();
        m_state->engine->Wake();
    }
}

uint64_t ProbeRun::Delivered() const
{
    return m_state->gate->delivered.load(std::memory_order_relaxed);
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
