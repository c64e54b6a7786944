#pragma once
// The probe engine: the ICMP sockets of the process and the one I/O thread that sends every echo
// request, matches every reply and error and expires every request. Everything that probes
// (the blocking IcmpSendEcho of a prober and the asynchronous probe runs) hands its targets to it
// as an EchoSource; the engine pulls targets from a source only as fast as it can keep them
// outstanding, so a run over a /8 never holds more than the requests that are really out.

#include "Address6.h"
#include "AddressFamily.h"
#include "Result.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace echo {

enum class SocketKind {
    Auto, // a ping socket when ping_group_range allows it, a raw socket otherwise
    Ping, // SOCK_DGRAM / IPPROTO_ICMP only
    Raw, // SOCK_RAW / IPPROTO_ICMP only
};

// EngineOptions::maxBlocks unless set.
inline constexpr uint32_t kDefaultMaxBlocks = 90;

struct EngineOptions {
    SocketKind kind = SocketKind::Auto;
    // Upper bound for the receive buffer asked for (bytes); 0: as large as the system allows.
    int receiveBufferCap = 0;
    // Requests sent on one socket before its receive queue is read again; 0: derived from the
    // receive buffer the socket really got.
    uint32_t pacingBudget = 0;
    // Blocks of 65,536 outstanding requests (one ping socket each), opened as the requests
    // need them: at most 65,536 (what a raw identifier names). The default bounds the table by
    // memory: 90 blocks, 5.9 million requests out, 180 MiB at 32 bytes a request (its slot and
    // deadline entry). That is 1.18 million requests a second at a 5 s timeout, as fast as the
    // senders go, so the rate stays the limit there; a longer timeout at such a rate waits for
    // free slots instead of growing the process without bound (with the rest of a sweep, under
    // 200 MiB).
    uint32_t maxBlocks = kDefaultMaxBlocks;
    // At most this many requests a second (resends included); 0: only what the path carries.
    uint32_t maxRate = 0;
    // Sender threads where the path carries more than one thread can send (each on a socket of
    // its own); 1: the I/O thread sends everything itself; 0: by the cores (AutoSenders).
    uint32_t senders = 0;
    // V6: the engine probes over ICMPv6 (sockets of its own, beside an IPv4 engine's); V4 (and
    // Any): over ICMP.
    AddressFamily family = AddressFamily::V4;
};

// The senders an engine uses when the options leave it open: half the cores, at most four (the
// I/O thread receives and decides on a core of its own).
uint32_t AutoSenders();
constexpr uint32_t kMaxSenders = 16;

// One request a source asks for: destination in network byte order and the source's own tag.
// An IPv6 engine takes the destination as the source's handle for the address, which it asks
// for with EchoSource::Address6Of.
struct EchoTarget {
    uint32_t destination = 0;
    uint32_t cookie = 0;
};

// How one request ended.
struct EchoOutcome {
    uint32_t cookie = 0;
    bool replied = false; // a reply or an ICMP error came back (one reply record)
    uint32_t status = 0; // IP_STATUS code when replied
    uint32_t roundTripMs = 0; // whole milliseconds from the real send, truncated
    uint32_t roundTripUs = 0; // the same time in microseconds, as measured (saturates)
    uint32_t destination = 0; // network byte order: the address the request went to
    uint32_t from = 0; // network byte order: who answered (the router for an error)
    // An IPv6 engine's: the address the request went to, and who answered (all zeros: nobody).
    // `destination` and `from` are 0 then.
    base::Address6 destination6 {};
    base::Address6 from6 {};
};

// A producer of requests. Pull, Exhausted and Deliver are called on the I/O thread only.
class EchoSource {
public:
    explicit EchoSource(uint32_t timeoutMs)
        : m_timeoutMs(timeoutMs)
    {
    }
    virtual ~EchoSource() = default;
    EchoSource(const EchoSource&) = delete;
    EchoSource& operator=(const EchoSource&) = delete;

    uint32_t TimeoutMs() const { return m_timeoutMs; }
    // Outcomes of a cancelled source are dropped and its requests still out are forgotten.
    // Call EchoEngine::Wake afterwards so the engine lets go of it promptly.
    void MarkCancelled() { m_cancelled.store(true, std::memory_order_release); }
    bool Cancelled() const { return m_cancelled.load(std::memory_order_acquire); }

    // Up to `max` further targets; 0 when none is ready right now.
    virtual size_t Pull(EchoTarget* out, size_t max) = 0;
    // true once Pull will never give anything again.
    virtual bool Exhausted() = 0;
    // Outcomes in completion order.
    virtual void Deliver(const EchoOutcome* outcomes, size_t count) = 0;
    // IPv6 engines only: the address of a target this source gave.
    virtual base::Address6 Address6Of(const EchoTarget& target)
    {
        static_cast<void>(target);
        return {};
    }

private:
    const uint32_t m_timeoutMs;
    std::atomic<bool> m_cancelled { false };
};

struct EngineStats {
    uint64_t sent = 0; // echo requests that left, resends included
    uint64_t sentBySenders = 0; // of the sent, those that left from a sender thread
    uint64_t sentAsFrames = 0; // of those, sent as Ethernet frames (AF_PACKET)
    uint64_t resent = 0; // requests sent once more (after a receive drop, or recovered)
    uint64_t overflowResent = 0; // of them, queued again because a receive queue overflowed
    uint64_t dropsSeen = 0; // packets the kernel reported dropped from our receive queues
    uint64_t foreignOverflows = 0; // overflows by packets that were mostly not ours: none resent
    uint64_t repliesMatched = 0; // replies and errors that ended a request
    uint64_t repliesRejected = 0; // replies whose tag or source did not fit an outstanding request
    uint32_t sockets = 0; // ICMP sockets open that receive
    uint32_t senders = 0; // sender threads (0: the I/O thread sends)
    int receiveBuffer = 0; // bytes, as the kernel reports it for the first socket
    uint64_t recovered = 0; // re-asks (up to three a request) because the path lost requests
    uint64_t late = 0; // replies that came back after their request's timeout (no answer)
    uint64_t probes = 0; // timing probes sent to hosts that answered already
    uint64_t probesLost = 0; // of them, not answered within a few round trips
    bool congestionSeen = false; // the path was seen congested at least once
};

class EchoEngine final {
public:
    // Opens the first socket and starts the I/O thread; the reason when no ICMP socket may be
    // opened (kIcmpNotPermittedText then) or the engine could not start.
    static base::Result<std::unique_ptr<EchoEngine>> Open(const EngineOptions& options);
    // The first half of Open: opens the socket of the options' kind (Auto: a ping socket, else a
    // raw one) with every option the engine sets, and says which kind it is; the reason when
    // none may be opened. Holding CAP_NET_RAW (or CAP_NET_ADMIN for the larger buffers) matters
    // only here: the engine never needs a capability afterwards.
    struct OpenedSocket {
        int fd = -1;
        SocketKind kind = SocketKind::Ping; // Ping or Raw
        // Raw: send-only sockets for the sender threads (as many as the options' senders, none
        // for one sender); a ping socket's senders need no privilege and open theirs later.
        std::vector<int> senderFds;
        // The one AF_PACKET socket of the senders (none for one sender, or without
        // CAP_NET_RAW), on which they send prebuilt Ethernet frames where the route allows
        // (PacketSender.h).
        std::vector<int> frameFds;
    };
    static base::Result<OpenedSocket> OpenSocket(const EngineOptions& options);
    // The second half: starts the I/O thread on a socket from OpenSocket, which it then owns
    // (and the raw send-only sockets, of which it uses as many as the options' senders, and
    // their frame sockets); the reason when the engine could not start (the sockets are closed
    // then).
    static base::Result<std::unique_ptr<EchoEngine>> Adopt(int fd, SocketKind kind,
        const EngineOptions& options, std::vector<int> senderFds = {},
        std::vector<int> frameFds = {});
    ~EchoEngine(); // stops and joins the I/O thread, closes the sockets
    EchoEngine(const EchoEngine&) = delete;
    EchoEngine& operator=(const EchoEngine&) = delete;

    void Submit(std::shared_ptr<EchoSource> source);
    // Tells the I/O thread that a source has new targets or was cancelled.
    void Wake();

    // At most `perSecond` requests a second from now on; 0: no cap.
    void SetMaxRate(uint32_t perSecond);

    SocketKind Kind() const; // Ping or Raw
    EngineStats Stats() const;

    // The engine's state, defined in EngineImpl.h for the engine's own files.
    struct Impl;
    const Impl& State() const { return *m_impl; }

private:
    explicit EchoEngine(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

// The process-wide engine that LoadEchoService started; null before that.
EchoEngine* SharedEngine();

} // namespace echo
