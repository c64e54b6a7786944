#include "EchoService.h"

#include "EchoEngine.h"
#include "Ipv6Off.h"
#include "Seams.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <unordered_set>
#include <utility>
#include <vector>

#include <unistd.h>

namespace echo {
namespace {

// The engine lives from the first successful load to the end of the process, like the module
// reference it stands for; it is never destroyed, so no prober can outlive it.
std::atomic<EchoEngine*> g_engine { nullptr };
std::atomic<EchoEngine*> g_engine6 { nullptr };

std::mutex g_loadMutex;
std::string g_loadError; // guarded by g_loadMutex
EngineOptions g_engineOptions; // guarded by g_loadMutex
std::string g_failNextReason; // guarded by g_loadMutex
std::atomic<bool> g_failNext { false };
int g_providedFd = -1; // guarded by g_loadMutex
SocketKind g_providedKind = SocketKind::Ping; // guarded by g_loadMutex
std::vector<int> g_providedSenders; // guarded by g_loadMutex
int g_providedFd6 = -1; // guarded by g_loadMutex
SocketKind g_providedKind6 = SocketKind::Ping; // guarded by g_loadMutex
std::vector<int> g_providedSenders6; // guarded by g_loadMutex
bool g_tried6 = false; // guarded by g_loadMutex: the IPv6 engine is opened once
std::string g_load6Error; // guarded by g_loadMutex
std::string g_refuse6; // guarded by g_loadMutex: a reason the IPv6 engine is refused with
std::atomic<bool> g_missing6 { false };
std::atomic<bool> g_noticeGiven6 { false };
std::vector<int> g_providedFrames; // guarded by g_loadMutex

std::atomic<IcmpCreateFileFn> g_create { nullptr };
std::atomic<IcmpCloseHandleFn> g_close { nullptr };
std::atomic<IcmpSendEchoFn> g_send { nullptr };

std::mutex g_handleMutex;
std::unordered_set<IcmpHandle> g_handles; // guarded by g_handleMutex
IcmpHandle g_nextHandle = 1; // guarded by g_handleMutex

bool HandleOpen(IcmpHandle handle)
{
    std::lock_guard lock(g_handleMutex);
    return g_handles.count(handle) != 0;
}

// One request for a blocking caller: it waits until the engine delivers the outcome.
class SingleEcho final : public EchoSource {
public:
    SingleEcho(uint32_t destination, uint32_t timeoutMs)
        : EchoSource(timeoutMs)
        , m_destination(destination)
    {
    }

    size_t Pull(EchoTarget* out, size_t max) override
    {
        if (m_pulled || max == 0)
            return 0;
        m_pulled = true;
        out[0].destination = m_destination;
        out[0].cookie = 0;
        return 1;
    }
    bool Exhausted() override { return m_pulled; }
    void Deliver(const EchoOutcome* outcomes, size_t count) override
    {
        if (count == 0)
            return;
        std::lock_guard lock(m_mutex);
        m_outcome = outcomes[0];
        m_done = true;
        m_cv.notify_all();
    }

    EchoOutcome Wait()
    {
        std::unique_lock lock(m_mutex);
        m_cv.wait(lock, [this] { return m_done; });
        return m_outcome;
    }

private:
    const uint32_t m_destination;
    bool m_pulled = false; // I/O thread only
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_done = false;
    EchoOutcome m_outcome;
};

} // namespace

EchoEngine* SharedEngine()
{
    return g_engine.load(std::memory_order_acquire);
}

EchoEngine* SharedEngine6()
{
    return g_engine6.load(std::memory_order_acquire);
}

std::string Echo6Error()
{
    std::lock_guard lock(g_loadMutex);
    return g_load6Error;
}

void NoteEcho6Missing()
{
    g_missing6.store(true, std::memory_order_relaxed);
}

namespace {
void StartEngine6();
} // namespace

EchoEngine* LoadEngine6()
{
    if (EchoEngine* engine = SharedEngine6())
        return engine;
    std::lock_guard lock(g_loadMutex);
    StartEngine6();
    return SharedEngine6();
}

std::string TakeEcho6Notice()
{
    if (!g_missing6.load(std::memory_order_relaxed) || g_noticeGiven6.exchange(true))
        return {};
    std::lock_guard lock(g_loadMutex);
    return g_load6Error;
}

namespace {

// The IPv6 engine, once, beside a running IPv4 one. Called with g_loadMutex held.
void StartEngine6()
{
    if (g_tried6)
        return;
    if (!g_refuse6.empty()) {
        g_tried6 = true;
        g_load6Error = g_refuse6;
        return;
    }
    // With IPv6 off every request would fail to be sent: no engine, and the reason said, until a
    // later run finds IPv6 on (so this is asked again, once a run).
    if (std::string off = Ipv6OffReason(); !off.empty()) {
        g_load6Error = std::move(off);
        return;
    }
    g_tried6 = true;
    g_load6Error.clear();
    EngineOptions options = g_engineOptions;
    options.family = AddressFamily::V6;
    auto engine = g_providedFd6 >= 0 ? EchoEngine::Adopt(std::exchange(g_providedFd6, -1),
                      g_providedKind6, options, std::exchange(g_providedSenders6, {}))
                                     : EchoEngine::Open(options);
    if (!engine) {
        g_load6Error = engine.error();
        return;
    }
    g_engine6.store(engine->release(), std::memory_order_release);
}

} // namespace

IcmpHandle IcmpCreateFile()
{
    if (SharedEngine() == nullptr)
        return INVALID_HANDLE_VALUE;
    std::lock_guard lock(g_handleMutex);
    const IcmpHandle handle = g_nextHandle++;
    g_handles.insert(handle);
    return handle;
}

uint32_t IcmpSendEcho(IcmpHandle handle, uint32_t destination, const void* requestData,
    uint16_t requestSize, const IpOptionInformation* options, void* replyBuffer, uint32_t replySize,
    uint32_t timeoutMs)
{
    (void)requestData;
    (void)options; // the engine's sockets always send with time to live 255
    // The engine sends the bare echo header; the prober never asks for data. A buffer without
    // room for one record gets nothing, rather than a write past its end.
    if (!HandleOpen(handle) || requestSize != 0 || replyBuffer == nullptr
        || replySize < sizeof(IcmpEchoReply))
        return 0;
    EchoEngine* engine = SharedEngine();
    if (engine == nullptr)
        return 0;
    auto request = std::make_shared<SingleEcho>(destination, timeoutMs);
    engine->Submit(request);
    const EchoOutcome outcome = request->Wait();
    if (!outcome.replied)
        return 0;
    IcmpEchoReply reply;
    reply.Address = outcome.from;
    reply.Status = outcome.status;
    reply.RoundTripTime = outcome.roundTripMs;
    *static_cast<IcmpEchoReply*>(replyBuffer) = reply;
    return 1;
}

bool IcmpCloseHandle(IcmpHandle handle)
{
    std::lock_guard lock(g_handleMutex);
    return g_handles.erase(handle) != 0;
}

EchoServiceRecord EchoService()
{
    EchoServiceRecord record;
    record.create = g_create.load(std::memory_order_acquire);
    record.close = g_close.load(std::memory_order_acquire);
    record.send = g_send.load(std::memory_order_acquire);
    return record;
}

base::Result<void> LoadEchoService()
{
    std::lock_guard lock(g_loadMutex);
    if (g_failNext.exchange(false)) {
        g_loadError = g_failNextReason;
        return base::Fail(g_loadError);
    }
    if (SharedEngine() == nullptr) {
        // The engine owns a provided socket from here on, also when it could not start.
        auto engine = g_providedFd >= 0
            ? EchoEngine::Adopt(std::exchange(g_providedFd, -1), g_providedKind, g_engineOptions,
                std::exchange(g_providedSenders, {}), std::exchange(g_providedFrames, {}))
            : EchoEngine::Open(g_engineOptions);
        if (!engine) {
            g_loadError = engine.error();
            return engine.failure();
        }
        g_engine.store(engine->release(), std::memory_order_release);
    }
    // Stored again on every success, always the same three.
    g_create.store(&IcmpCreateFile, std::memory_order_release);
    g_close.store(&IcmpCloseHandle, std::memory_order_release);
    g_send.store(&IcmpSendEcho, std::memory_order_release);
    g_loadError.clear();
    return base::Ok();
}

void ProvideEchoSocket(
    int fd, SocketKind kind, std::vector<int> senderFds, std::vector<int> frameFds)
{
    std::lock_guard lock(g_loadMutex);
    if (g_providedFd >= 0)
        close(g_providedFd);
    for (const int sender : g_providedSenders)
        close(sender);
    for (const int frame : g_providedFrames)
        close(frame);
    g_providedFd = fd;
    g_providedKind = kind;
    g_providedSenders = std::move(senderFds);
    g_providedFrames = std::move(frameFds);
}

void ProvideEchoSocket6(int fd, SocketKind kind, std::vector<int> senderFds)
{
    std::lock_guard lock(g_loadMutex);
    if (g_providedFd6 >= 0)
        close(g_providedFd6);
    for (const int sender : g_providedSenders6)
        close(sender);
    g_providedFd6 = fd;
    g_providedKind6 = kind;
    g_providedSenders6 = std::move(senderFds);
}

void SetEchoSenders(uint32_t senders)
{
    std::lock_guard lock(g_loadMutex);
    g_engineOptions.senders = senders;
}

std::string EchoServiceError()
{
    std::lock_guard lock(g_loadMutex);
    return g_loadError;
}

void seams::SetLoadOptions(const EngineOptions& options)
{
    std::lock_guard lock(g_loadMutex);
    g_engineOptions = options;
}

void seams::RefuseEngine6(const std::string& reason)
{
    std::lock_guard lock(g_loadMutex);
    g_refuse6 = reason;
}

void seams::FailNextLoad(const std::string& reason)
{
    std::lock_guard lock(g_loadMutex);
    g_failNextReason = reason;
    g_failNext.store(true);
}

} // namespace echo
