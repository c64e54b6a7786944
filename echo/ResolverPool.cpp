#include "ResolverPool.h"

#include "IcmpStatus.h"
#include "Resolver.h"
#include "ResultText.h"

#include <algorithm>
#include <cerrno>

#include <dirent.h>
#include <pthread.h>
#include <sys/resource.h>

namespace echo {

ResolverPool& ResolverPool::Instance()
{
    static ResolverPool* const pool = new ResolverPool;
    return *pool;
}

std::string ResolverPool::KeyOf(const Name& name)
{
    std::string key(1, static_cast<char>('0' + static_cast<int>(name.family)));
    key += name.host;
    return key;
}

void ResolverPool::Add(const std::shared_ptr<NameWaiter>& source, std::vector<Name> names)
{
    std::vector<Waiter> unserved;
    {
        std::lock_guard lock(m_mutex);
        for (Name& name : names) {
            std::string key = KeyOf(name);
            const auto [it, fresh] = m_waiting.try_emplace(key);
            it->second.push_back({ source, name.row });
            if (fresh)
                m_names.push_back(std::move(key));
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
        waiter.source->NameResolved(waiter.row, kStatusNotResolved, {});
}

// Descriptors that can still be opened, less the spare ones; -1 when that cannot be told.
long ResolverPool::FreeDescriptors()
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
    const long spare = std::max<long>(kSpareDescriptors, static_cast<long>(limit.rlim_cur / 16));
    return std::max<long>(0, static_cast<long>(limit.rlim_cur) - open - spare);
}

// Sets the look-ups allowed at once from the descriptors free now: those running, plus one
// for every kLookUpDescriptors free. Counted again at most every kCapRecount unless `now`.
// Called with the lock held.
void ResolverPool::UpdateCap(Clock::time_point now, bool force)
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
void ResolverPool::Grow()
{
    for (int started = 0; started < 2; ++started) {
        if (m_names.size() + m_retries.size() <= m_threads - m_busy
            || m_threads >= std::min(m_cap + 1, kMaxThreads) || !StartThread())
            return;
        ++m_threads;
    }
}

bool ResolverPool::StartThread()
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

bool ResolverPool::AllCancelled(const std::vector<Waiter>& waiters)
{
    return std::all_of(waiters.begin(), waiters.end(),
        [](const Waiter& waiter) { return waiter.source->RunCancelled(); });
}

// The retry that is due first, or m_retries.end().
std::vector<ResolverPool::Retry>::iterator ResolverPool::FirstDue()
{
    return std::min_element(m_retries.begin(), m_retries.end(),
        [](const Retry& a, const Retry& b) { return a.due < b.due; });
}

// Takes the next name to look up: a retry that is due (it has waited longest), else the
// next fresh name; none while the look-ups at once are at the cap. Returns false and the
// time to wait until otherwise. Called with the lock held.
bool ResolverPool::Take(Clock::time_point now, std::string& host, std::optional<Retry>& retry,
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

// A thread's loop: take a name, look it up without the lock, then ask it again or give its
// answer to every row waiting for it.
void ResolverPool::Work()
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
            if (EndWhenIdle(now, idleSince))
                return;
            m_cv.wait_until(lock, wakeAt);
            continue;
        }
        Answer answer = LookUp(lock, host, !retry);
        idleSince = Clock::now();
        if (answer.local) {
            if (AskAgain(host, retry, idleSince))
                continue;
            answer.status = kStatusLookUpFailed;
        } else {
            RetriesDueNow(idleSince);
        }
        Deliver(lock, host, answer);
    }
}

// true when this thread ends: nothing has waited for kIdleEnd and more than the kept threads
// are running. Called with the lock held.
bool ResolverPool::EndWhenIdle(Clock::time_point now, Clock::time_point& idleSince)
{
    if (m_names.empty() && m_retries.empty() && now - idleSince >= kIdleEnd) {
        if (m_threads > kKeptThreads) {
            --m_threads;
            return true;
        }
        idleSince = now;
    }
    return false;
}

// Looks the name up with the lock released, counted among the busy look-ups meanwhile; not at
// all when every row waiting for it belongs to a cancelled run (its results would be dropped).
ResolverPool::Answer ResolverPool::LookUp(
    std::unique_lock<std::mutex>& lock, const std::string& host, bool firstTry)
{
    ++m_busy;
    m_busyFirstTry += firstTry ? 1 : 0;
    Answer answer { kStatusNotResolved, {}, false };
    if (!AllCancelled(m_waiting[host])) {
        lock.unlock();
        try {
            // The key: the family's digit, then the host text.
            const auto family = static_cast<AddressFamily>(host.front() - '0');
            const std::string text = host.substr(1);
            const base::Result<HostAddress> address = LookUpHost(text, family);
            if (address) {
                answer.status = IP_SUCCESS;
                answer.address = *address;
            } else {
                answer.local = IsLocalLookUpFailure(address.failure());
            }
        } catch (...) {
            answer.status = kStatusNotResolved;
        }
        lock.lock();
    }
    --m_busy;
    m_busyFirstTry -= firstTry ? 1 : 0;
    return answer;
}

// After a look-up that ran out of descriptors: queues the name to be asked again and returns
// true, or false when its time for asking again is over. Called with the lock held.
bool ResolverPool::AskAgain(
    const std::string& host, std::optional<Retry>& retry, Clock::time_point now)
{
    UpdateCap(now, false);
    // While first look-ups of names are running (a name the name server does not answer holds
    // its socket for the whole time-out), descriptors come back when they end; past
    // kLocalRetryFor nothing else is waited for.
    if (!retry || now < retry->giveUpAfter || m_busyFirstTry > 0) {
        Retry next = retry ? std::move(*retry)
                           : Retry { host, {}, kFirstBackOff / 2, now + kLocalRetryFor };
        next.backOff = std::min<Clock::duration>(next.backOff * 2, kLongestBackOff);
        next.due = now + next.backOff;
        m_retries.push_back(std::move(next));
        Grow();
        m_cv.notify_one();
        return true;
    }
    return false;
}

// This look-up's descriptors are free again: the names that ran out may have them. Called with
// the lock held.
void ResolverPool::RetriesDueNow(Clock::time_point now)
{
    if (m_retries.empty())
        return;
    for (Retry& waiting : m_retries)
        waiting.due = std::min(waiting.due, now);
    m_cv.notify_all();
}

// Gives the answer to every row waiting for the name, with the lock released.
void ResolverPool::Deliver(
    std::unique_lock<std::mutex>& lock, const std::string& host, const Answer& answer)
{
    std::vector<Waiter> waiters;
    if (const auto it = m_waiting.find(host); it != m_waiting.end()) {
        waiters.swap(it->second);
        m_waiting.erase(it);
    }
    lock.unlock();
    for (Waiter& waiter : waiters)
        waiter.source->NameResolved(waiter.row, answer.status, answer.address);
    waiters.clear();
    lock.lock();
}

} // namespace echo
