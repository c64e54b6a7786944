#include "ProbeRun.h"

#include "AddressRange.h"
#include "EchoEngine.h"
#include "EchoService.h"
#include "Resolver.h"
#include "ResultText.h"
#include "Seams.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <optional>
#include <thread>
#include <unordered_map>

#include <dirent.h>
#include <pthread.h>
#include <sys/resource.h>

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
class HostsSource final : public RunSource {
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
    void NameResolved(int32_t row, uint32_t status, uint32_t destination)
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

// Names are looked up on threads of their own, a thread for every name waiting, up to a high
// bound: a look-up can take the resolver's whole time-out (seconds per name when a name server
// does not answer), and a name behind it must not wait for it. A name that is being looked up
// already is not asked again; every row waiting for it, in this run or another, gets its answer.
// The caller only queues the names and starts a thread or two; each thread that starts starts
// up to two more while names wait for one, so a long list gets its threads in a few rounds
// without holding up the caller (the window's thread) for a thousand thread starts.
//
// Descriptors bound the look-ups at once, not threads: every look-up of a name the name server
// does not answer holds a socket for the whole time-out. So the look-ups at once follow the
// descriptors that are free (less a share left for the rest of the program); with room for them
// all, a name behind thousands of unanswered ones starts at once. Fewer descriptors make names
// wait their turn, in the order they came, rather than fail. A look-up that ran out of
// descriptors all the same (the rest of the program took them) is asked again: when another
// look-up ends and gives its descriptors back, or after a back-off, for kLocalRetryFor and for
// as long as first look-ups of other names (which may hold sockets) are still running. Then its
// rows end as kStatusLookUpFailed, a local failure, never as a name that was not found.
class ResolverPool final {
public:
    struct Name {
        std::string host;
        int32_t row;
    };

    // Process-wide and never destroyed, like the engine: a thread stuck in a slow DNS look-up
    // must not hold up the end of the program.
    static ResolverPool& Instance()
    {
        static ResolverPool* const pool = new ResolverPool;
        return *pool;
    }

    void Add(const std::shared_ptr<HostsSource>& source, std::vector<Name> names)
    {
        std::vector<Waiter> unserved;
        {
            std::lock_guard lock(m_mutex);
            for (Name& name : names) {
                const auto [it, fresh] = m_waiting.try_emplace(name.host);
                it->second.push_back({ source, name.row });
                if (fresh)
                    m_names.push_back(std::move(name.host));
            }
            UpdateCap(Clock::now(), true);
            Grow();
            m_cv.notify_all();
            if (m_threads == 0) {
                // Not a single thread could be started: no name can be looked up at all.
                for (const std::string& host : m_names) {
                    for (Waiter& waiter : m_waiting[host])
                        unserved.push_back(std::move(waiter));
                }
                m_names.clear();
                m_waiting.clear();
            }
        }
        for (Waiter& waiter : unserved)
            waiter.source->NameResolved(waiter.row, kStatusNotResolved, 0);
    }

private:
    using Clock = std::chrono::steady_clock;

    struct Waiter {
        std::shared_ptr<HostsSource> source;
        int32_t row;
    };

    // A name whose look-up ran out of descriptors, waiting to be asked again.
    struct Retry {
        std::string host;
        Clock::time_point due;
        Clock::duration backOff;
        Clock::time_point giveUpAfter;
    };

    // Up to this many look-ups at once; threads beyond the first few end when idle for a while.
    static constexpr size_t kMaxThreads = 8192;
    static constexpr size_t kKeptThreads = 4;
    static constexpr auto kIdleEnd = std::chrono::seconds(10);
    // getaddrinfo and the modules it loads need little stack; the default 8 MiB per thread
    // would reserve gigabytes for a long list of names. At 256 KiB glibc's resolver still puts
    // its buffers on the stack as it does at 1 MiB (its cut-off is a quarter of the stack, at
    // most 64 KiB).
    static constexpr size_t kStackBytes = size_t { 256 } << 10;
    // Descriptors left for the rest of the program: at least this many, or a sixteenth of the
    // limit.
    static constexpr long kSpareDescriptors = 16;
    // How often the free descriptors are counted again while names wait for room.
    static constexpr auto kCapRecount = std::chrono::milliseconds(100);
    static constexpr auto kFirstBackOff = std::chrono::milliseconds(20);
    static constexpr auto kLongestBackOff = std::chrono::seconds(1);
    static constexpr auto kLocalRetryFor = std::chrono::seconds(5);

    ResolverPool() = default;

    // Descriptors that can still be opened, less the spare ones; -1 when that cannot be told.
    static long FreeDescriptors()
    {
        rlimit limit {};
        if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
            return -1;
        DIR* dir = opendir("/proc/self/fd");
        if (dir == nullptr)
            return errno == EMFILE || errno == ENFILE ? 0 : -1;
        long open = -1; // the directory's own descriptor is listed too
        while (const dirent* entry = readdir(dir)) {
            if (entry->d_name[0] != '.')
                ++open;
        }
        closedir(dir);
        const long spare
            = std::max<long>(kSpareDescriptors, static_cast<long>(limit.rlim_cur / 16));
        return std::max<long>(0, static_cast<long>(limit.rlim_cur) - open - spare);
    }

    // Sets the look-ups allowed at once from the descriptors free now: those running, plus one
    // for every kLookUpDescriptors free. Counted again at most every kCapRecount unless `now`.
    // Called with the lock held.
    void UpdateCap(Clock::time_point now, bool force)
    {
        if (!force && now - m_capCountedAt < kCapRecount)
            return;
        m_capCountedAt = now;
        const long free = FreeDescriptors();
        const size_t room = free < 0 ? kMaxThreads : static_cast<size_t>(free / kLookUpDescriptors);
        m_cap = std::clamp<size_t>(m_busy + room, 1, kMaxThreads);
    }

    // Starts up to two threads while more names wait than threads are free, up to one more than
    // the look-ups allowed at once: that one counts the free descriptors again while the others
    // wait for their name servers. Called with the lock held.
    void Grow()
    {
        for (int started = 0; started < 2; ++started) {
            if (m_names.size() + m_retries.size() <= m_threads - m_busy
                || m_threads >= std::min(m_cap + 1, kMaxThreads) || !StartThread())
                return;
            ++m_threads;
        }
    }

    bool StartThread()
    {
        pthread_attr_t attr;
        if (pthread_attr_init(&attr) != 0)
            return false;
        pthread_attr_setstacksize(&attr, kStackBytes);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        pthread_t thread;
        const int failed = pthread_create(
            &thread, &attr,
            [](void* pool) -> void* {
                static_cast<ResolverPool*>(pool)->Work();
                return nullptr;
            },
            this);
        pthread_attr_destroy(&attr);
        return failed == 0;
    }

    static bool AllCancelled(const std::vector<Waiter>& waiters)
    {
        return std::all_of(waiters.begin(), waiters.end(),
            [](const Waiter& waiter) { return waiter.source->Cancelled(); });
    }

    // The retry that is due first, or m_retries.end().
    std::vector<Retry>::iterator FirstDue()
    {
        return std::min_element(m_retries.begin(), m_retries.end(),
            [](const Retry& a, const Retry& b) { return a.due < b.due; });
    }

    // Takes the next name to look up: a retry that is due (it has waited longest), else the
    // next fresh name; none while the look-ups at once are at the cap. Returns false and the
    // time to wait until otherwise. Called with the lock held.
    bool Take(Clock::time_point now, std::string& host, std::optional<Retry>& retry,
        Clock::time_point& wakeAt)
    {
        wakeAt = now + kIdleEnd;
        if (m_busy >= m_cap && (!m_names.empty() || !m_retries.empty())) {
            UpdateCap(now, false);
            if (m_busy >= m_cap) {
                wakeAt = std::min(wakeAt, m_capCountedAt + kCapRecount);
                return false;
            }
            Grow();
        }
        if (const auto first = FirstDue(); first != m_retries.end()) {
            if (first->due <= now) {
                retry = std::move(*first);
                m_retries.erase(first);
                host = retry->host;
                return true;
            }
            wakeAt = std::min(wakeAt, first->due);
        }
        if (!m_names.empty()) {
            host = std::move(m_names.front());
            m_names.pop_front();
            return true;
        }
        return false;
    }

    void Work()
    {
        std::unique_lock lock(m_mutex);
        Grow();
        Clock::time_point idleSince = Clock::now();
        for (;;) {
            std::string host;
            std::optional<Retry> retry;
            Clock::time_point wakeAt;
            const Clock::time_point now = Clock::now();
            if (!Take(now, host, retry, wakeAt)) {
                if (m_names.empty() && m_retries.empty() && now - idleSince >= kIdleEnd) {
                    if (m_threads > kKeptThreads) {
                        --m_threads;
                        return;
                    }
                    idleSince = now;
                }
                m_cv.wait_until(lock, wakeAt);
                continue;
            }
            ++m_busy;
            m_busyFirstTry += retry ? 0 : 1;
            uint32_t status = kStatusNotResolved;
            uint32_t destination = 0;
            bool local = false;
            // Rows of cancelled runs only: their results would be dropped, nothing to ask.
            if (!AllCancelled(m_waiting[host])) {
                lock.unlock();
                try {
                    const base::Result<uint32_t> address = LookUpHost(host);
                    if (address) {
                        status = IP_SUCCESS;
                        destination = *address;
                    } else {
                        local = IsLocalLookUpFailure(address.failure());
                    }
                } catch (...) {
                    status = kStatusNotResolved;
                }
                lock.lock();
            }
            --m_busy;
            m_busyFirstTry -= retry ? 0 : 1;
            idleSince = Clock::now();
            if (local) {
                UpdateCap(idleSince, false);
                // While first look-ups of names are running (a name the name server does not
                // answer holds its socket for the whole time-out), descriptors come back when they
                // end; past kLocalRetryFor nothing else is waited for.
                if (!retry || idleSince < retry->giveUpAfter || m_busyFirstTry > 0) {
                    Retry next = retry
                        ? std::move(*retry)
                        : Retry { host, {}, kFirstBackOff / 2, idleSince + kLocalRetryFor };
                    next.backOff = std::min<Clock::duration>(next.backOff * 2, kLongestBackOff);
                    next.due = idleSince + next.backOff;
                    m_retries.push_back(std::move(next));
                    Grow();
                    m_cv.notify_one();
                    continue;
                }
                status = kStatusLookUpFailed;
            } else if (!m_retries.empty()) {
                // This look-up's descriptors are free again: the names that ran out may have them.
                for (Retry& waiting : m_retries)
                    waiting.due = std::min(waiting.due, idleSince);
                m_cv.notify_all();
            }
            std::vector<Waiter> waiters;
            if (const auto it = m_waiting.find(host); it != m_waiting.end()) {
                waiters.swap(it->second);
                m_waiting.erase(it);
            }
            lock.unlock();
            for (Waiter& waiter : waiters)
                waiter.source->NameResolved(waiter.row, status, destination);
            waiters.clear();
            lock.lock();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<std::string> m_names; // not picked up by a thread yet
    std::vector<Retry> m_retries; // ran out of descriptors, to be asked again
    // Every name queued, being looked up or waiting to be asked again, with its rows.
    std::unordered_map<std::string, std::vector<Waiter>> m_waiting;
    size_t m_threads = 0; // started and not ended
    size_t m_busy = 0; // looking a name up
    size_t m_busyFirstTry = 0; // of them, names that have not run out of descriptors before
    size_t m_cap = kMaxThreads; // look-ups allowed at once
    Clock::time_point m_capCountedAt {};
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

} // namespace echo
