#pragma once
// Helpers shared by the echo tests: running this test program again in a child mode (fresh
// process state, another user or another network namespace), and collecting a run's results.

#include "EchoEngine.h"
#include "ProbeRun.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <arpa/inet.h>

namespace echotest {

// Built under ThreadSanitizer, which starts threads far slower: the few tests that start
// thousands of them give it more time.
#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif

// argv[1] of a child: "--echo-child=<mode>".
inline constexpr const char* kChildFlag = "--echo-child=";

// Runs this executable with --echo-child=<mode> as it is (root, same namespace) or as user
// nobody without capabilities; returns its exit status.
int RunChild(const std::string& mode);
int RunChildUnprivileged(const std::string& mode);
// Runs the mode in a child that first moves into a network namespace of its own (loopback up,
// ping_group_range as given) and then drops to user nobody when `unprivileged`.
int RunChildInOwnNetns(
    const std::string& mode, const std::string& pingGroupRange, bool unprivileged);

// Runs the mode (as root) in a child with a network namespace of its own (loopback up, ping
// sockets allowed) and a mount namespace of its own in which /etc/hosts holds `hosts`,
// /etc/resolv.conf holds `resolvConf` and names are looked up in files, then DNS. nftables there
// drops (and counts) every DNS packet: a name server that never answers.
int RunChildWithSilentResolver(
    const std::string& mode, const std::string& hosts, const std::string& resolvConf);
// Inside such a child: the DNS packets dropped so far; -1 when they cannot be read.
long DroppedDnsPackets();

// The child modes (main dispatches to it); returns the exit status.
int ChildMain(const std::string& mode);
// The modes of the names-under-pressure cases ("names-few:CASE", "names-behind:CASE").
int NamePressureMode(const std::string& mode);

// Every descriptor that is still free, taken until Release (or the end of its life).
class DescriptorHog final {
public:
    DescriptorHog();
    ~DescriptorHog();
    DescriptorHog(const DescriptorHog&) = delete;
    DescriptorHog& operator=(const DescriptorHog&) = delete;

    // true when the last one failed for the limit (EMFILE), so that none is left.
    bool TookAll() const { return m_error == EMFILE; }
    void Release();

private:
    std::vector<int> m_fds;
    int m_error = 0;
};

// The results of one or more runs, gathered from a ResultQueue by this test's own thread.
class Collector final {
public:
    Collector();
    std::shared_ptr<echo::ResultQueue> Queue() const { return m_queue; }
    // Waits until `count` results have arrived in total, or `limit` passed; returns them all.
    std::vector<echo::ProbeResult> WaitFor(size_t count, std::chrono::milliseconds limit);
    // Everything that arrived so far.
    std::vector<echo::ProbeResult> Take();

private:
    void Gather();
    struct Shared {
        std::mutex mutex;
        std::condition_variable cv;
        bool woken = false;
    };
    std::shared_ptr<Shared> m_shared;
    std::shared_ptr<echo::ResultQueue> m_queue;
    std::vector<echo::ProbeResult> m_all;
};

// One value per row 0 .. rows-1, kUnset where none came; fails the test on a duplicate row or a
// row out of range.
inline constexpr int32_t kUnset = -2;
std::vector<int32_t> ValuesByRow(const std::vector<echo::ProbeResult>& results, size_t rows);

// A range of loopback hosts handed straight to an engine of the test's own.
class RangeOfHosts final : public echo::EchoSource {
public:
    RangeOfHosts(uint32_t firstHost, uint32_t count, uint32_t timeoutMs)
        : EchoSource(timeoutMs)
        , m_first(firstHost)
        , m_count(count)
    {
    }

    size_t Pull(echo::EchoTarget* out, size_t max) override
    {
        size_t n = 0;
        while (n < max && m_next < m_count) {
            out[n].destination = htonl(m_first + m_next);
            out[n].cookie = m_next;
            ++n;
            ++m_next;
        }
        return n;
    }
    bool Exhausted() override { return m_next == m_count; }
    void Deliver(const echo::EchoOutcome* outcomes, size_t count) override
    {
        std::lock_guard lock(m_mutex);
        m_outcomes.insert(m_outcomes.end(), outcomes, outcomes + count);
        m_cv.notify_all();
    }

    std::vector<echo::EchoOutcome> WaitAll(std::chrono::seconds limit)
    {
        std::unique_lock lock(m_mutex);
        m_cv.wait_for(lock, limit, [this] { return m_outcomes.size() >= m_count; });
        return m_outcomes;
    }

private:
    const uint32_t m_first;
    const uint32_t m_count;
    uint32_t m_next = 0;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<echo::EchoOutcome> m_outcomes;
};

} // namespace echotest
