#pragma once
// The engine side of a probe run: every row of a run is one probe task on the shared engine
// (no thread per row, no row left unprobed), and every outcome reaches one consumer thread
// through a ResultQueue as the (value, row) pair the window's result handler takes.
//
// Rules:
// - A run is started with its targets and one timeout and has an identity (its id) that every
//   result carries, so that a consumer can drop results of a run it has superseded.
// - Cancel() stops the run's probes that are still out; once it returns, the run pushes nothing
//   more into its queue. Destroying the last reference to a run cancels it.
// - Every name's look-up starts at once (a thread each, up to a high bound and as many as free
//   descriptors allow), so a slow name never holds up another row; a name listed more than once
//   is looked up once and every row of it gets the answer. A row whose name does not resolve
//   reports kNoAnswer without anything being sent; so does a name that could not be looked up
//   for want of descriptors, after it was asked again for a while (kStatusLookUpFailed).
// - Results are pushed in completion order; the queue wakes its consumer when it goes from
//   empty to non-empty, and the consumer drains a whole batch at once.

#include "AddressFamily.h"
#include "ResultText.h"

#include "Address6.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace echo {

struct ProbeResult {
    uint64_t run = 0; // id of the run that produced it
    int32_t row = 0; // row index the probe was started for
    int32_t value = 0; // round-trip time in ms, or kNoAnswer (-1)
    // Why and how the row ended, for texts that say more than the value: the IP_STATUS code
    // (kStatusNotResolved for a name that did not resolve, kStatusLookUpFailed for one that could
    // not be looked up, kStatusNotSent when nothing could be sent), the address probed and who
    // answered (a router for an ICMP error), both in network byte order and 0 when unknown, and the
    // round-trip time in microseconds as measured.
    uint32_t status = 0;
    uint32_t address = 0;
    uint32_t from = 0;
    uint32_t roundTripUs = 0;
    // An IPv6 row: address6 and from6 hold the addresses (address and from are 0 then). from6 is
    // all zeros when unknown.
    bool v6 = false;
    base::Address6 address6 {};
    base::Address6 from6 {};
};

// Many producers (the engine's I/O thread, the resolver pool), one consumer.
class ResultQueue final {
public:
    // `wake` is called (from a producer thread, without the queue's lock held) each time the
    // queue goes from empty to non-empty. It must be cheap and must not call back into the queue;
    // a run's push holds that run's gate, so it must not cancel or release a run either.
    explicit ResultQueue(std::function<void()> wake);
    ResultQueue(const ResultQueue&) = delete;
    ResultQueue& operator=(const ResultQueue&) = delete;

    void Push(const ProbeResult& result);
    void Push(const ProbeResult* results, size_t count);
    // Moves every queued result into `out` (which is cleared first); returns how many.
    size_t Drain(std::vector<ProbeResult>& out);

private:
    std::function<void()> m_wake;
    std::mutex m_mutex;
    std::vector<ProbeResult> m_items;
};

class ProbeRun final {
public:
    struct HostTarget {
        int32_t row;
        std::string host; // a dotted address, an IPv6 literal or a name, passed on untrimmed
        // The family a name is probed over; a literal is probed over its own family (and does
        // not resolve when the family asked for is the other one).
        AddressFamily family = AddressFamily::Any;
    };

    // Rows 0 .. count-1 probe the addresses first .. first+count-1 (host byte order values);
    // count may be up to kMaxRangeAddresses and the range may end at 255.255.255.255. With a
    // stride, row i probes first + i*stride instead (one shard of a larger range).
    static std::shared_ptr<ProbeRun> StartRange(uint64_t id, uint32_t first, uint64_t count,
        uint32_t timeoutMs, std::shared_ptr<ResultQueue> queue, uint32_t stride = 1);
    // The same over ICMPv6: row i probes first.Plus(i * stride) (its zone kept); count may be up
    // to kMaxRangeAddresses. nullptr for a range that wraps past ffff:...:ffff, a stride of 0
    // or an IPv4-mapped first address.
    static std::shared_ptr<ProbeRun> StartRange6(uint64_t id, const base::Address6& first,
        uint64_t count, uint32_t timeoutMs, std::shared_ptr<ResultQueue> queue,
        uint64_t stride = 1);
    // One task per target; rows need not be contiguous.
    static std::shared_ptr<ProbeRun> StartHosts(uint64_t id, std::vector<HostTarget> targets,
        uint32_t timeoutMs, std::shared_ptr<ResultQueue> queue);

    ~ProbeRun();
    ProbeRun(const ProbeRun&) = delete;
    ProbeRun& operator=(const ProbeRun&) = delete;

    uint64_t Id() const;
    void Cancel();
    // Number of results this run has pushed so far (for tests and progress).
    uint64_t Delivered() const;
    // Whether an engine or the resolver pool still holds a part of the run (a source, or the side
    // that waits for names). Once not, the last hold is this object's: dropping it destroys the
    // run's every part on the dropping thread (for tests that need that done at a known time).
    bool HeldElsewhere() const;

    struct State; // the engine's bookkeeping
    explicit ProbeRun(std::shared_ptr<State> state);

private:
    std::shared_ptr<State> m_state;
};

} // namespace echo
