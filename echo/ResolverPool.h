#pragma once
// The name look-ups of the probe runs, in a unit of their own: their threads, their bound and
// their retries are one idea, apart from the runs that wait for the answers.
//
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

#include "AddressFamily.h"
#include "Resolver.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace echo {

// The side of a run that waits for names: it is given every name's answer and says whether its
// rows still want one.
class NameWaiter {
public:
    // IP_SUCCESS and the address, or why there is none (kStatusNotResolved, kStatusLookUpFailed).
    virtual void NameResolved(int32_t row, uint32_t status, const HostAddress& address) = 0;
    virtual bool RunCancelled() const = 0;

protected:
    ~NameWaiter() = default;
};

class ResolverPool final {
public:
    struct Name {
        std::string host;
        int32_t row;
        AddressFamily family = AddressFamily::V4; // which addresses of the name count
    };

    // Process-wide and never destroyed, like the engine: a thread stuck in a slow DNS look-up
    // must not hold up the end of the program.
    static ResolverPool& Instance();

    void Add(const std::shared_ptr<NameWaiter>& source, std::vector<Name> names);

private:
    using Clock = std::chrono::steady_clock;

    struct Waiter {
        std::shared_ptr<NameWaiter> source;
        int32_t row;
    };

    // A name whose look-up ran out of descriptors, waiting to be asked again.
    struct Retry {
        std::string host;
        Clock::time_point due;
        Clock::duration backOff;
        Clock::time_point giveUpAfter;
    };

    // What one look-up found: the status and address the rows get, and whether it failed for
    // want of descriptors (IsLocalLookUpFailure).
    struct Answer {
        uint32_t status;
        HostAddress address;
        bool local;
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

    static long FreeDescriptors();
    void UpdateCap(Clock::time_point now, bool force);
    void Grow();
    bool StartThread();
    static bool AllCancelled(const std::vector<Waiter>& waiters);
    std::vector<Retry>::iterator FirstDue();
    bool Take(Clock::time_point now, std::string& host, std::optional<Retry>& retry,
        Clock::time_point& wakeAt);

    void Work();
    bool EndWhenIdle(Clock::time_point now, Clock::time_point& idleSince);
    Answer LookUp(std::unique_lock<std::mutex>& lock, const std::string& host, bool firstTry);
    bool AskAgain(const std::string& host, std::optional<Retry>& retry, Clock::time_point now);
    void RetriesDueNow(Clock::time_point now);
    void Deliver(std::unique_lock<std::mutex>& lock, const std::string& host, const Answer& answer);

    std::mutex m_mutex;
    std::condition_variable m_cv;
    // Names are kept under a key of the family asked for and the host text (KeyOf): a name
    // asked for with two families is two look-ups.
    static std::string KeyOf(const Name& name);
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

} // namespace echo
