#include "EchoEngine.h"

#include "EchoPacket.h"
#include "EchoService.h"
#include "EchoTesting.h"
#include "Pacer.h"
#include "SlotTable.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <linux/errqueue.h>
#include <linux/icmp.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

// How the engine works (one I/O thread owns everything below; other threads only Submit and Wake):
//
// Units. EchoPacket builds and reads the packets (bytes only), SlotTable holds the outstanding
// requests and their deadlines, Pacer decides how fast requests may leave. This file owns the
// sockets and the loop.
//
// Tags. Every outstanding request owns a slot; slot index = block * 65536 + slot in block. A
// ping socket carries one block (the kernel fixes its identifier, which the engine binds to a
// random value; only the sequence is ours), so more than 65,536 outstanding requests open more
// ping sockets. A raw socket carries every block. The tag hides the slot behind a keyed hash
// (SipHash, key from getrandom per engine) of the destination: raw identifier = (random base +
// block) XOR the hash's high half, sequence = slot XOR its low half; on a ping socket the 16 random
// bits of the bound identifier and the sequence's 16. A reply or error names its slot in O(1) by
// the same XOR; it is accepted only when the slot is out and the reply's source (for an error:
// the destination quoted in it, whose tag must be right too) is the slot's destination. So a
// late reply to a reused tag is rejected instead of ending another host's request, and a sender
// that never saw our requests must guess 32 bits to forge an answer or an error. A sender that
// does see them (on the path, or sniffing a shared link) can always forge a reply; no check on
// ICMP can stop that. On this machine a ping socket's identifier is no secret (/proc/net/icmp
// lists it), which leaves 16 bits against a local forger; but forging a reply takes
// CAP_NET_RAW, which lets that process sniff our requests (AF_PACKET) as well. A reply already read wins over an error for the same request: on a ping
// socket the receive queue is read before the error queue.
//
// Sending. Targets are pulled from the sources only when a slot is free and the pacer allows,
// so a range is generated as it is sent. Requests go out in batches (sendmmsg). The deadline
// and the round-trip base are taken at the real send; a full send buffer (EAGAIN, ENOBUFS)
// leaves the request queued and waits for writability (or a millisecond) instead of failing
// it. Any other send error is tried again twice, because a socket reports an earlier
// asynchronous ICMP error on its next send once; then the request ends with no reply.
//
// Path rate. The pacer (Pacer.h, whose comment holds its rules) learns from the answers'
// queueing delay how fast the path carries requests and holds the sending there; a fast path
// is never held. Every request is sent with the pacer's leave. Round-trip times are taken from
// the kernel's receive time stamp, so a late read of the socket does not look like a queue.
// When the pacer asks, a timing probe (a request of the engine's own, to a host that answered
// in this run; its outcome goes to the pacer only) goes out with the requests; one still
// unanswered after the pacer's stale time is reported lost.
//
// Recovery. A request sent while the pacer saw the path congested, and still unanswered after
// the pacer's stale time (or at its deadline), is sent once more at the learned rate with a new
// deadline counted from that send; its row keeps waiting. A request that ends with no answer
// therefore was sent at least once when the path was not known to be full.
//
// Receive pacing. Loopback and short links answer within microseconds, faster than anything
// reads the socket. Before a batch would take the number of requests sent since the socket was
// last read past its budget (receive buffer / cost of one queued reply), the socket is read
// empty, so a default 208 KiB buffer holds every reply that can be waiting.
//
// Drops. The socket's drop counter (SO_MEMINFO; the counter SO_RXQ_OVFL would attach, which a
// ping socket never does) counts replies the kernel dropped from a full receive queue; it is
// read after every drain. When it grows, the requests of that socket sent in the last
// kResendWindowNs are sent again (up to kMaxResends times, keeping their deadline) and the
// socket's budget is halved; each clean drain gives one back. The same window counts as
// suspect for recovery, since the burst may also have overflowed a queue whose drops we cannot
// count (the kernel's backlog). A lost reply must not be reported as no answer.
//
// Time-outs. SlotTable keeps one FIFO of deadlines per distinct timeout. A reply whose
// round-trip time exceeds the request's timeout is no answer: it ends the request as timed out.
//
// Outcomes. Every reply, error, time-out, send failure and cancellation goes through
// Complete(), the one place a request ends: it frees the slot and queues the outcome for its
// source (none for a cancelled source); the queued outcomes are delivered in one batch per
// source per loop turn.

namespace echo {
namespace {

constexpr uint32_t kBlockSize = SlotTable::kBlockSize;
constexpr size_t kBatch = 64; // messages per sendmmsg / recvmmsg
constexpr size_t kRoundLimit = 4096; // requests sent per loop turn before events are looked at
constexpr size_t kQueuedLimit = 8192; // requests waiting for a blocked socket before pulling stops
constexpr int64_t kResendWindowNs = 250'000'000;
constexpr uint8_t kMaxResends = 8;
constexpr uint8_t kMaxSendTries = 3;
constexpr int kReplyCostBytes = 2048; // what one small queued reply costs a receive buffer
constexpr int kDefaultReceiveBuffer = 32 * 1024 * 1024;
constexpr int kSendBuffer = 4 * 1024 * 1024;
constexpr size_t kReceiveBytes = 192; // IP header, ICMP error header, quoted IP and ICMP headers
constexpr size_t kControlBytes = 64; // one SCM_TIMESTAMPNS

int64_t ClockNs(clockid_t clock)
{
    timespec ts {};
    clock_gettime(clock, &ts);
    return int64_t { ts.tv_sec } * 1'000'000'000 + ts.tv_nsec;
}

int64_t NowNs()
{
    return ClockNs(CLOCK_MONOTONIC);
}

// CLOCK_REALTIME minus CLOCK_MONOTONIC, read between two monotonic readings close together (a
// thread preempted between the readings would put the offset off by the time it lost).
int64_t RealtimeOffsetNs()
{
    int64_t offset = 0;
    for (int attempt = 0; attempt < 4; ++attempt) {
        const int64_t before = NowNs();
        const int64_t real = ClockNs(CLOCK_REALTIME);
        const int64_t after = NowNs();
        offset = real - (before + (after - before) / 2);
        if (after - before < 20'000)
            break;
    }
    return offset;
}

// One message of a sendmmsg or recvmmsg batch: one address, one buffer.
void PointHeader(msghdr& header, sockaddr_in* address, iovec* vector)
{
    header = {};
    header.msg_name = address;
    header.msg_namelen = sizeof *address;
    header.msg_iov = vector;
    header.msg_iovlen = 1;
}

// Opens one ICMP socket of the kind with every option the engine relies on; -1 and errno when
// the socket itself is refused. Options that fail only weaken pacing or error reports.
int OpenIcmpSocket(bool raw, int receiveCap)
{
    const int fd = socket(
        AF_INET, (raw ? SOCK_RAW : SOCK_DGRAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0)
        return -1;
    const int one = 1;
    const int ttl = 255;
    setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
    // Errors for our requests (and, on a raw socket, ENOBUFS on send) are reported only with it.
    setsockopt(fd, IPPROTO_IP, IP_RECVERR, &one, sizeof one);
    // The kernel doubles what it is given; FORCE works with CAP_NET_ADMIN, plain is bounded by
    // net.core.rmem_max.
    const int want
        = (receiveCap > 0 ? std::min(receiveCap, kDefaultReceiveBuffer) : kDefaultReceiveBuffer)
        / 2;
    if (receiveCap > 0 || setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &want, sizeof want) != 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &want, sizeof want);
    const int sendWant = kSendBuffer / 2;
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &sendWant, sizeof sendWant) != 0)
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendWant, sizeof sendWant);
    if (raw) {
        // A raw ICMP socket sees every ICMP packet of the host, our own requests on loopback
        // included; let only replies and errors through.
        icmp_filter filter {};
        filter.data = ~((1U << ICMP_ECHOREPLY) | (1U << ICMP_DEST_UNREACH)
            | (1U << ICMP_SOURCE_QUENCH) | (1U << ICMP_TIME_EXCEEDED) | (1U << ICMP_PARAMETERPROB));
        setsockopt(fd, SOL_RAW, ICMP_FILTER, &filter, sizeof filter);
    }
    // The kernel's receive time of every packet: round-trip times then leave out how late
    // the socket was read.
    setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
    return fd;
}

// A ping socket's identifier is its port: bound to a random one, it is a secret of this engine
// as well (16 bits of the tag). Returns the identifier; false when no bind succeeded, which
// leaves the kernel's own choice (learned with getsockname) and a weaker tag.
bool BindRandomIdentifier(int fd, uint16_t* identifier)
{
    for (int attempt = 0; attempt < 16; ++attempt) {
        uint16_t value = 0;
        if (getrandom(&value, sizeof value, 0) != sizeof value)
            break;
        if (value == 0)
            continue;
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(value);
        if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            *identifier = value;
            return true;
        }
        if (errno != EADDRINUSE)
            break;
    }
    return false;
}

struct Sock {
    int fd = -1;
    bool raw = false;
    uint32_t block = 0; // ping socket: its one block
    uint32_t budget = 0;
    uint32_t fullBudget = 0; // what the buffer allows; the budget grows back to it
    uint32_t unread = 0; // requests sent since the receive queue was last read empty
    uint32_t drops = 0; // drop counter last seen
    bool blocked = false; // waiting for writability
    bool blockedNoBuffers = false; // ENOBUFS: retry on a short timer too
};

struct BlockInfo {
    uint32_t sock = 0;
};

struct SourceEntry {
    std::shared_ptr<EchoSource> source;
    uint32_t outstanding = 0;
    std::vector<EchoOutcome> pending;
    bool cancelSeen = false;
};

struct SendBatch {
    size_t count = 0;
    mmsghdr messages[kBatch] {};
    iovec vectors[kBatch] {};
    sockaddr_in addresses[kBatch] {};
    uint8_t headers[kBatch][packet::kRequestSize] {};
    SlotRef refs[kBatch] {};
};

struct ReceiveBatch {
    mmsghdr messages[kBatch] {};
    iovec vectors[kBatch] {};
    sockaddr_in addresses[kBatch] {};
    uint8_t data[kBatch][kReceiveBytes] {};
    alignas(cmsghdr) uint8_t control[kBatch][kControlBytes] {};
};

// A request sent at sentNs, looked at again after the pacer's stale time.
struct Watch {
    int64_t sentNs;
    SlotRef ref;
};

enum class Round { Idle, More, Paced };

// The source of the pacer's timing probes: their outcomes go to the pacer only.
constexpr uint32_t kProbeSource = UINT32_MAX;
constexpr uint32_t kProbeTimeoutMs = 2000;
constexpr size_t kAnsweredKept = 64; // hosts that answered, for timing probes

} // namespace

struct EchoEngine::Impl {
    EngineOptions options;
    SocketKind kind = SocketKind::Ping;
    int epollFd = -1;
    int wakeFd = -1;
    std::thread thread;
    std::atomic<bool> stop { false };
    std::atomic<uint32_t> maxRate { 0 };

    std::mutex inboxMutex;
    std::vector<std::shared_ptr<EchoSource>> inbox;

    std::atomic<uint64_t> statSent { 0 }, statResent { 0 }, statDrops { 0 }, statMatched { 0 },
        statRejected { 0 }, statRecovered { 0 }, statLate { 0 }, statProbes { 0 },
        statProbesLost { 0 };
    std::atomic<uint32_t> statSockets { 0 };
    std::atomic<int> statReceiveBuffer { 0 };
    std::atomic<bool> statCongestion { false };

    // Written before the I/O thread starts, read-only afterwards.
    packet::TagKey key;
    uint16_t rawIdBase = 0;
    uint16_t firstPingId = 0;

    // I/O thread only from here on (the first socket is opened before the thread starts).
    std::vector<Sock> socks;
    SlotTable table;
    std::vector<BlockInfo> blocks;
    std::deque<SlotRef> sendQueue;
    std::deque<Watch> watch;
    Pacer pacer;
    uint32_t pacerCap = 0;
    std::vector<SourceEntry> sources;
    std::vector<uint32_t> freeSources;
    size_t nextSource = 0;
    uint64_t outstanding = 0; // taken slots
    std::vector<uint32_t> answered; // destinations that answered in this run, for probes
    size_t answeredNext = 0;
    bool probeOut = false;
    SlotRef probeRef {};
    std::vector<SendBatch> batches; // one per socket
    std::unique_ptr<ReceiveBatch> receive = std::make_unique<ReceiveBatch>();

    ~Impl()
    {
        for (Sock& sock : socks)
            close(sock.fd);
        if (wakeFd >= 0)
            close(wakeFd);
        if (epollFd >= 0)
            close(epollFd);
    }

    Slot& SlotAt(uint32_t index) { return table.At(index); }
    bool Live(SlotRef ref) const { return table.Live(ref); }
    uint32_t SockOf(uint32_t index) const { return blocks[index / kBlockSize].sock; }

    bool AddSocket(int fd, bool raw)
    {
        Sock sock;
        sock.fd = fd;
        sock.raw = raw;
        int got = 0;
        socklen_t length = sizeof got;
        getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &got, &length);
        sock.budget = options.pacingBudget != 0
            ? options.pacingBudget
            : static_cast<uint32_t>(std::clamp(got / kReplyCostBytes, 16, 8192));
        sock.fullBudget = sock.budget;
        epoll_event event {};
        event.events = EPOLLIN;
        event.data.u32 = static_cast<uint32_t>(socks.size());
        if (epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &event) != 0)
            return false;
        if (socks.empty())
            statReceiveBuffer.store(got);
        socks.push_back(sock);
        batches.emplace_back();
        statSockets.store(static_cast<uint32_t>(socks.size()));
        return true;
    }

    // One more block of 65,536 tags: a new ping socket, or a new identifier on the raw socket.
    bool OpenBlock()
    {
        if (table.Blocks() >= options.maxBlocks)
            return false;
        uint32_t sockIndex = 0;
        if (kind == SocketKind::Ping && table.Blocks() > 0) {
            const int fd = OpenIcmpSocket(false, options.receiveBufferCap);
            if (fd < 0)
                return false;
            uint16_t identifier = 0;
            BindRandomIdentifier(fd, &identifier);
            if (!AddSocket(fd, false)) {
                close(fd);
                return false;
            }
            sockIndex = static_cast<uint32_t>(socks.size() - 1);
        }
        const uint32_t blockIndex = table.AddBlock();
        blocks.push_back({ sockIndex });
        if (kind == SocketKind::Ping)
            socks[sockIndex].block = blockIndex;
        return true;
    }

    // The one place a request ends.
    void Complete(uint32_t index, bool replied, uint32_t status, int64_t elapsedNs, uint32_t from)
    {
        Slot& slot = SlotAt(index);
        if (slot.source == kProbeSource) {
            if (replied)
                pacer.OnProbeAnswered(slot.sentNs);
            else
                pacer.OnProbeEnded();
            --outstanding;
            table.Release(index);
            return;
        }
        SourceEntry& entry = sources[slot.source];
        if (!entry.cancelSeen && !entry.source->Cancelled()) {
            EchoOutcome outcome;
            outcome.cookie = slot.cookie;
            outcome.replied = replied;
            outcome.status = status;
            outcome.roundTripMs
                = static_cast<uint32_t>(std::min<int64_t>(elapsedNs / 1'000'000, INT32_MAX));
            outcome.roundTripUs
                = static_cast<uint32_t>(std::min<int64_t>(elapsedNs / 1'000, UINT32_MAX));
            outcome.destination = slot.destination;
            outcome.from = from;
            entry.pending.push_back(outcome);
        }
        --entry.outstanding;
        --outstanding;
        table.Release(index);
    }

    void TakeInbox()
    {
        std::vector<std::shared_ptr<EchoSource>> taken;
        {
            std::lock_guard lock(inboxMutex);
            taken.swap(inbox);
        }
        for (auto& source : taken) {
            uint32_t index = 0;
            if (!freeSources.empty()) {
                index = freeSources.back();
                freeSources.pop_back();
            } else {
                index = static_cast<uint32_t>(sources.size());
                sources.emplace_back();
            }
            sources[index] = SourceEntry {};
            sources[index].source = std::move(source);
        }
    }

    // A cancelled source gives its slots back at once, so a new run need not wait for them.
    void ReapCancelled()
    {
        std::vector<uint32_t> cancelled;
        for (uint32_t i = 0; i < sources.size(); ++i) {
            SourceEntry& entry = sources[i];
            if (entry.source && !entry.cancelSeen && entry.source->Cancelled()) {
                entry.cancelSeen = true;
                entry.pending.clear();
                if (entry.outstanding > 0)
                    cancelled.push_back(i);
            }
        }
        if (cancelled.empty())
            return;
        table.ForEachTaken([&](uint32_t index) {
            if (std::find(cancelled.begin(), cancelled.end(), SlotAt(index).source)
                != cancelled.end())
                Complete(index, false, IP_REQ_TIMED_OUT, 0, 0);
        });
    }

    // Queues a request that went out while the path was congested to be asked once more.
    void Recover(uint32_t index)
    {
        Slot& slot = SlotAt(index);
        slot.recovered = true;
        slot.state = kResend;
        slot.rearm = true;
        statRecovered.fetch_add(1, std::memory_order_relaxed);
        sendQueue.push_back(table.Ref(index));
    }

    void Expire(int64_t now)
    {
        uint32_t index = 0;
        while (table.NextExpired(now, &index)) {
            Slot& slot = SlotAt(index);
            if (slot.rearm)
                continue; // asked once more: its deadline counts from that send
            if (slot.source != kProbeSource && !slot.recovered && pacer.Suspect(slot.sentNs))
                Recover(index);
            else
                Complete(index, false, IP_REQ_TIMED_OUT, 0, 0);
        }
    }

    // How long a sent request stays watched: its stale time, and a probe interval more, since
    // a lost probe makes the requests sent before it suspect too.
    int64_t WatchNs() const { return pacer.StaleAfterNs() + pacer.ProbeIntervalNs(); }

    // Timing probes not answered within a few round trips, and requests sent while the path
    // was congested and not answered within a few round trips.
    void LookAtStale(int64_t now)
    {
        if (probeOut && Live(probeRef)) {
            const Slot& probe = SlotAt(probeRef.slot);
            if (probe.state == kOut && probe.sentNs + pacer.StaleAfterNs() <= now) {
                statProbesLost.fetch_add(1, std::memory_order_relaxed);
                probeOut = false;
                pacer.OnProbeLost(now, probe.sentNs);
                Complete(probeRef.slot, false, IP_REQ_TIMED_OUT, 0, 0);
            }
        } else {
            probeOut = false;
        }
        const int64_t watched = WatchNs();
        while (!watch.empty() && watch.front().sentNs + watched <= now) {
            const Watch entry = watch.front();
            watch.pop_front();
            if (!pacer.CongestionSeen() || !Live(entry.ref))
                continue;
            Slot& slot = SlotAt(entry.ref.slot);
            if (slot.state == kOut && !slot.recovered && slot.sentNs == entry.sentNs
                && slot.source != kProbeSource && pacer.Suspect(slot.sentNs))
                Recover(entry.ref.slot);
        }
    }

    void ScheduleResends(uint32_t sockIndex, int64_t now)
    {
        table.ForEachSentSince(now - kResendWindowNs, [&](uint32_t index) {
            Slot& slot = SlotAt(index);
            if (slot.state != kOut || SockOf(index) != sockIndex || slot.resends >= kMaxResends)
                return;
            ++slot.resends;
            slot.state = kResend;
            sendQueue.push_back(table.Ref(index));
        });
    }

    void NoteDrops(uint32_t sockIndex, uint32_t counter, int64_t now)
    {
        Sock& sock = socks[sockIndex];
        if (counter == sock.drops)
            return;
        statDrops.fetch_add(counter - sock.drops, std::memory_order_relaxed);
        sock.drops = counter;
        sock.budget = std::max<uint32_t>(1, sock.budget / 2);
        ScheduleResends(sockIndex, now);
        // The burst that overflowed this queue may have overflowed one we cannot see (the
        // kernel's backlog drops requests and replies without a count of ours): what was sent
        // meanwhile and stays unanswered is asked once more before it is given up.
        pacer.MarkSuspect(now - kResendWindowNs, now);
    }

    // A reply or an ICMP error read from a socket at `arrivalNs` (the kernel's receive time
    // when it gave one), `now` being the time it was read.
    void Match(uint32_t sockIndex, const packet::Parsed& parsed, int64_t arrivalNs, int64_t now)
    {
        const Sock& sock = socks[sockIndex];
        uint32_t index = 0;
        if (sock.raw) {
            index = packet::RawSlot(
                key, rawIdBase, { parsed.identifier, parsed.sequence }, parsed.destination);
        } else {
            index = sock.block * kBlockSize
                + packet::PingSlot(key, parsed.sequence, parsed.destination);
        }
        if (!table.Exists(index) || SockOf(index) != sockIndex) {
            statRejected.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        Slot& slot = SlotAt(index);
        if ((slot.state != kOut && slot.state != kResend)
            || slot.destination != parsed.destination) {
            statRejected.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        // A stamp outside the request's life (a clock stepped, a preempted conversion) is not
        // believed: the time of reading is later than the truth, never earlier.
        const int64_t at
            = arrivalNs > slot.sentNs && arrivalNs <= now ? arrivalNs : std::max(slot.sentNs, now);
        const int64_t elapsed = at - slot.sentNs;
        statMatched.fetch_add(1, std::memory_order_relaxed);
        pacer.OnAnswer(at, slot.sentNs, slot.sentOrder, elapsed);
        if (parsed.status == IP_SUCCESS && slot.source != kProbeSource) {
            if (answered.size() < kAnsweredKept)
                answered.push_back(parsed.destination);
            else
                answered[answeredNext++ % kAnsweredKept] = parsed.destination;
        }
        if (elapsed > int64_t { slot.timeoutMs } * 1'000'000) {
            // Came back, but later than the request allowed: no answer.
            statLate.fetch_add(1, std::memory_order_relaxed);
            Complete(index, false, IP_REQ_TIMED_OUT, 0, 0);
            return;
        }
        Complete(index, true, parsed.status, elapsed, parsed.from);
    }

    // Reads the socket's receive queue empty.
    void DrainReceive(uint32_t sockIndex)
    {
        ReceiveBatch& batch = *receive;
        const int fd = socks[sockIndex].fd;
        const bool raw = socks[sockIndex].raw;
        for (int round = 0; round < 1024; ++round) {
            // recvmmsg writes into the headers (name length, flags): each round points them afresh.
            for (size_t i = 0; i < kBatch; ++i) {
                batch.vectors[i] = { batch.data[i], kReceiveBytes };
                PointHeader(batch.messages[i].msg_hdr, &batch.addresses[i], &batch.vectors[i]);
                batch.messages[i].msg_hdr.msg_control = batch.control[i];
                batch.messages[i].msg_hdr.msg_controllen = kControlBytes;
            }
            const int got = recvmmsg(fd, batch.messages, kBatch, MSG_DONTWAIT, nullptr);
            if (got < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK)
                    break;
                // EINTR, or an asynchronous ICMP error the socket reports once: read on.
                continue;
            }
            const int64_t now = NowNs();
            // Kernel time stamps are CLOCK_REALTIME; taken a moment ago, so the offset holds.
            const int64_t realOffset = RealtimeOffsetNs();
            for (int i = 0; i < got; ++i) {
                msghdr& header = batch.messages[i].msg_hdr;
                const size_t size = batch.messages[i].msg_len;
                const packet::Parsed parsed = raw
                    ? packet::ParseRaw(batch.data[i], size)
                    : packet::ParsePing(batch.data[i], size, batch.addresses[i].sin_addr.s_addr);
                if (parsed.kind == packet::Kind::Ignore)
                    continue;
                int64_t arrival = now;
                for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr;
                     c = CMSG_NXTHDR(&header, c)) {
                    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                        timespec stamp {};
                        std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
                        arrival
                            = int64_t { stamp.tv_sec } * 1'000'000'000 + stamp.tv_nsec - realOffset;
                    }
                }
                Match(sockIndex, parsed, arrival, now);
            }
            if (static_cast<size_t>(got) < kBatch)
                break;
        }
        Sock& sock = socks[sockIndex];
        sock.unread = 0;
        // The kernel's drop counter of the socket (what SO_RXQ_OVFL reports, which a ping socket
        // never attaches to its messages).
        uint32_t memory[SK_MEMINFO_VARS] {};
        socklen_t length = sizeof memory;
        if (getsockopt(fd, SOL_SOCKET, SO_MEMINFO, memory, &length) == 0
            && length > SK_MEMINFO_DROPS * sizeof(uint32_t)) {
            if (memory[SK_MEMINFO_DROPS] != sock.drops)
                NoteDrops(sockIndex, memory[SK_MEMINFO_DROPS], NowNs());
            else if (sock.budget < sock.fullBudget)
                ++sock.budget;
        }
    }

    // ICMP errors for our requests, as IP_RECVERR queues them. A ping socket learns of its
    // errors only here; a raw socket also receives the error packet itself (packet::ParseRaw), so
    // its queue is only emptied.
    void DrainErrors(uint32_t sockIndex)
    {
        const Sock& sock = socks[sockIndex];
        for (int round = 0; round < 65536; ++round) {
            uint8_t data[kReceiveBytes];
            alignas(cmsghdr) uint8_t control[256];
            sockaddr_in destination {};
            iovec vector { data, sizeof data };
            msghdr header {};
            header.msg_name = &destination;
            header.msg_namelen = sizeof destination;
            header.msg_iov = &vector;
            header.msg_iovlen = 1;
            header.msg_control = control;
            header.msg_controllen = sizeof control;
            const ssize_t got = recvmsg(sock.fd, &header, MSG_ERRQUEUE | MSG_DONTWAIT);
            if (got < 0) {
                if (errno == EINTR)
                    continue;
                break;
            }
            if (sock.raw)
                continue;
            for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
                if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_RECVERR)
                    continue;
                sock_extended_err error {};
                std::memcpy(&error, CMSG_DATA(c), sizeof error);
                if (error.ee_origin != SO_EE_ORIGIN_ICMP)
                    continue;
                sockaddr_in offender {};
                const auto* extended = reinterpret_cast<const sock_extended_err*>(CMSG_DATA(c));
                std::memcpy(&offender, SO_EE_OFFENDER(extended), sizeof offender);
                const packet::Parsed parsed = packet::ParsePingError(data, static_cast<size_t>(got),
                    destination.sin_addr.s_addr, offender.sin_addr.s_addr, error.ee_type,
                    error.ee_code);
                if (parsed.kind != packet::Kind::Ignore) {
                    const int64_t now = NowNs();
                    Match(sockIndex, parsed, now, now);
                }
            }
        }
    }

    void SetWantWrite(uint32_t sockIndex, bool want)
    {
        epoll_event event {};
        event.events = EPOLLIN | (want ? EPOLLOUT : 0u);
        event.data.u32 = sockIndex;
        epoll_ctl(epollFd, EPOLL_CTL_MOD, socks[sockIndex].fd, &event);
    }

    void AddToBatch(SlotRef ref)
    {
        const uint32_t sockIndex = SockOf(ref.slot);
        SendBatch& batch = batches[sockIndex];
        const Slot& slot = SlotAt(ref.slot);
        const size_t i = batch.count++;
        const bool raw = socks[sockIndex].raw;
        packet::Tag tag;
        if (raw) {
            tag = packet::RawTag(key, rawIdBase, ref.slot, slot.destination);
        } else {
            tag.sequence = packet::PingSequence(
                key, static_cast<uint16_t>(ref.slot % kBlockSize), slot.destination);
        }
        packet::BuildRequest(batch.headers[i], tag.identifier, tag.sequence, raw);
        batch.addresses[i] = {};
        batch.addresses[i].sin_family = AF_INET;
        batch.addresses[i].sin_addr.s_addr = slot.destination;
        batch.vectors[i] = { batch.headers[i], packet::kRequestSize };
        batch.refs[i] = ref;
        if (batch.count == kBatch)
            FlushBatch(sockIndex);
    }

    void Sent(SlotRef ref, int64_t at, uint64_t order)
    {
        statSent.fetch_add(1, std::memory_order_relaxed);
        // A resend whose first reply arrived while its batch was being sent has ended already.
        if (!Live(ref))
            return;
        Slot& slot = SlotAt(ref.slot);
        slot.sentNs = at;
        slot.sentOrder = order;
        if (slot.state == kQueued || slot.rearm) {
            table.Arm(ref.slot, at);
            slot.rearm = false;
            if (slot.state != kQueued)
                statResent.fetch_add(1, std::memory_order_relaxed);
        } else {
            statResent.fetch_add(1, std::memory_order_relaxed);
        }
        if (!slot.recovered)
            watch.push_back({ at, ref });
        slot.state = kOut;
    }

    void FlushBatch(uint32_t sockIndex)
    {
        SendBatch& batch = batches[sockIndex];
        Sock& sock = socks[sockIndex];
        // sendmmsg leaves the headers as they are, so one pass serves every retry below.
        for (size_t i = 0; i < batch.count; ++i)
            PointHeader(batch.messages[i].msg_hdr, &batch.addresses[i], &batch.vectors[i]);
        size_t done = 0;
        while (done < batch.count) {
            if (sock.blocked) {
                // Back to the head of the queue, in order.
                for (size_t i = batch.count; i > done; --i)
                    sendQueue.push_front(batch.refs[i - 1]);
                break;
            }
            const size_t n
                = std::min<size_t>(batch.count - done, std::max<uint32_t>(1, sock.budget));
            if (sock.unread + n > sock.budget)
                DrainReceive(sockIndex);
            const int64_t at = NowNs();
            const int sent = sendmmsg(sock.fd, batch.messages + done, static_cast<unsigned>(n), 0);
            if (sent > 0) {
                const uint64_t order = pacer.SentOrder();
                for (size_t i = done; i < done + static_cast<size_t>(sent); ++i)
                    Sent(batch.refs[i], at, order + (i - done));
                pacer.OnSent(at, static_cast<uint64_t>(sent));
                sock.unread += static_cast<uint32_t>(sent);
                done += static_cast<size_t>(sent);
                continue;
            }
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) {
                sock.blocked = true;
                sock.blockedNoBuffers = errno == ENOBUFS;
                SetWantWrite(sockIndex, true);
                continue;
            }
            // This request was refused (or the socket reported an older error once).
            const SlotRef ref = batch.refs[done];
            if (!Live(ref)) {
                ++done;
                continue;
            }
            Slot& slot = SlotAt(ref.slot);
            if (++slot.sendTries >= kMaxSendTries) {
                if (slot.state == kQueued || slot.rearm)
                    Complete(
                        ref.slot, false, slot.rearm ? IP_REQ_TIMED_OUT : IP_GENERAL_FAILURE, 0, 0);
                else
                    slot.state = kOut; // a resend that cannot go: its deadline still runs
                ++done;
            }
        }
        batch.count = 0;
    }

    void FlushAllBatches()
    {
        for (uint32_t i = 0; i < socks.size(); ++i) {
            if (batches[i].count > 0)
                FlushBatch(i);
        }
    }

    // Sends what is queued, then pulls new targets round-robin, as far as the pacer allows.
    Round SendRound()
    {
        const uint64_t allowance = pacer.Allowance(NowNs());
        const size_t limit = static_cast<size_t>(std::min<uint64_t>(kRoundLimit, allowance));
        size_t sent = 0;
        while (!sendQueue.empty() && sent < limit) {
            const SlotRef ref = sendQueue.front();
            if (!Live(ref)) {
                sendQueue.pop_front();
                continue;
            }
            if (socks[SockOf(ref.slot)].blocked)
                break;
            sendQueue.pop_front();
            Slot& slot = SlotAt(ref.slot);
            if (slot.source != kProbeSource && sources[slot.source].cancelSeen) {
                Complete(ref.slot, false, IP_REQ_TIMED_OUT, 0, 0);
                continue;
            }
            AddToBatch(ref);
            ++sent;
        }
        FlushAllBatches();
        const bool paced = limit < kRoundLimit;
        if (!sendQueue.empty() && sent >= limit)
            return paced ? Round::Paced : Round::More;

        bool more = false;
        EchoTarget targets[256];
        const size_t count = sources.size();
        for (size_t step = 0; step < count && sent < limit; ++step) {
            const size_t index = (nextSource + step) % count;
            SourceEntry& entry = sources[index];
            if (!entry.source || entry.cancelSeen)
                continue;
            if (sendQueue.size() >= kQueuedLimit)
                break;
            const size_t room = std::min<size_t>(256, limit - sent);
            size_t wanted = room;
            if (table.FreeCount() < wanted) {
                while (table.FreeCount() < wanted && OpenBlock()) { }
                wanted = std::min(wanted, table.FreeCount());
            }
            if (wanted == 0)
                break;
            const size_t got = entry.source->Pull(targets, wanted);
            for (size_t i = 0; i < got; ++i) {
                const uint32_t slotIndex = table.Take(targets[i].destination, targets[i].cookie,
                    static_cast<uint32_t>(index), entry.source->TimeoutMs());
                ++entry.outstanding;
                ++outstanding;
                const SlotRef ref = table.Ref(slotIndex);
                if (socks[SockOf(slotIndex)].blocked)
                    sendQueue.push_back(ref);
                else
                    AddToBatch(ref);
            }
            sent += got;
            if (got == room)
                more = true;
        }
        nextSource = count == 0 ? 0 : (nextSource + 1) % count;
        if (sent > 0)
            SendProbe();
        FlushAllBatches();
        if (table.FreeCount() == 0 && table.Blocks() >= options.maxBlocks)
            more = false; // wait for slots to come back
        if (paced && sent >= limit) {
            // Held by the pacer: come back when it allows, if anything is left to send.
            bool waiting = more || !sendQueue.empty();
            for (size_t i = 0; i < count && !waiting; ++i) {
                SourceEntry& entry = sources[i];
                waiting = entry.source && !entry.cancelSeen && !entry.source->Exhausted();
            }
            if (waiting)
                return Round::Paced;
        }
        return more ? Round::More : Round::Idle;
    }

    // A timing probe to a host that answered in this run, when the pacer asks for one.
    void SendProbe()
    {
        const int64_t now = NowNs();
        if (answered.empty() || table.FreeCount() == 0 || !pacer.WantProbe(now))
            return;
        const uint32_t destination = answered[(answeredNext + statProbes.load()) % answered.size()];
        const uint32_t index = table.Take(destination, 0, kProbeSource, kProbeTimeoutMs);
        ++outstanding;
        pacer.OnProbeSent(now);
        statProbes.fetch_add(1, std::memory_order_relaxed);
        const SlotRef ref = table.Ref(index);
        probeOut = true;
        probeRef = ref;
        if (socks[SockOf(index)].blocked)
            sendQueue.push_back(ref);
        else
            AddToBatch(ref);
    }

    void Deliver()
    {
        for (SourceEntry& entry : sources) {
            if (!entry.source || entry.pending.empty())
                continue;
            if (!entry.cancelSeen && !entry.source->Cancelled())
                entry.source->Deliver(entry.pending.data(), entry.pending.size());
            entry.pending.clear();
        }
    }

    void Retire()
    {
        for (uint32_t i = 0; i < sources.size(); ++i) {
            SourceEntry& entry = sources[i];
            if (!entry.source || entry.outstanding != 0 || !entry.pending.empty())
                continue;
            if (entry.cancelSeen || entry.source->Exhausted()) {
                entry = SourceEntry {};
                freeSources.push_back(i);
            }
        }
    }

    void Loop()
    {
        epoll_event events[64];
        while (!stop.load(std::memory_order_acquire)) {
            const uint32_t cap = maxRate.load(std::memory_order_relaxed);
            if (cap != pacerCap) {
                pacerCap = cap;
                pacer.SetMaxRate(cap);
            }
            TakeInbox();
            ReapCancelled();
            const int64_t turn = NowNs();
            Expire(turn);
            LookAtStale(turn);
            const Round round = SendRound();
            Deliver();
            Retire();
            if (pacer.CongestionSeen())
                statCongestion.store(true, std::memory_order_relaxed);
            if (outstanding == 0 && sendQueue.empty() && freeSources.size() == sources.size()) {
                // No run and nothing out: the next run may take another path.
                watch.clear();
                answered.clear();
                pacer.Restart();
            }

            bool anyBlocked = false;
            bool noBuffers = false;
            for (const Sock& sock : socks) {
                anyBlocked = anyBlocked || sock.blocked;
                noBuffers = noBuffers || sock.blockedNoBuffers;
            }
            const int64_t now = NowNs();
            const bool sendable = round == Round::More
                || (round != Round::Paced && !sendQueue.empty() && !anyBlocked);
            int64_t wait = sendable ? 0 : table.UntilNextDeadline(now);
            if (round == Round::Paced && !anyBlocked) {
                const int64_t next = std::max<int64_t>(0, pacer.NextSendNs(now) - now);
                wait = wait < 0 ? next : std::min(wait, next);
            }
            if (probeOut && Live(probeRef) && SlotAt(probeRef.slot).state == kOut) {
                const int64_t next = std::max<int64_t>(
                    0, SlotAt(probeRef.slot).sentNs + pacer.StaleAfterNs() - now);
                wait = wait < 0 ? next : std::min(wait, next);
            }
            if (!watch.empty() && pacer.CongestionSeen()) {
                const int64_t next = std::max<int64_t>(0, watch.front().sentNs + WatchNs() - now);
                wait = wait < 0 ? next : std::min(wait, next);
            }
            if (noBuffers && (wait < 0 || wait > 1'000'000))
                wait = 1'000'000;
            timespec timeout {};
            timespec* timeoutPointer = nullptr;
            if (wait >= 0) {
                timeout.tv_sec = wait / 1'000'000'000;
                timeout.tv_nsec = wait % 1'000'000'000;
                timeoutPointer = &timeout;
            }
            const int n = epoll_pwait2(epollFd, events, 64, timeoutPointer, nullptr);
            if (noBuffers) {
                for (uint32_t i = 0; i < socks.size(); ++i) {
                    if (socks[i].blockedNoBuffers) {
                        socks[i].blocked = socks[i].blockedNoBuffers = false;
                        SetWantWrite(i, false);
                    }
                }
            }
            for (int e = 0; e < n; ++e) {
                const uint32_t tag = events[e].data.u32;
                if (tag == UINT32_MAX) {
                    uint64_t value = 0;
                    [[maybe_unused]] const ssize_t r = read(wakeFd, &value, sizeof value);
                    continue;
                }
                // Replies first: one already received wins over an error for the same request.
                if (events[e].events & (EPOLLIN | EPOLLERR))
                    DrainReceive(tag);
                if (events[e].events & EPOLLERR)
                    DrainErrors(tag);
                if ((events[e].events & EPOLLOUT) && socks[tag].blocked) {
                    socks[tag].blocked = socks[tag].blockedNoBuffers = false;
                    SetWantWrite(tag, false);
                }
            }
        }
    }
};
EchoEngine::EchoEngine(std::unique_ptr<Impl> impl)
    : m_impl(std::move(impl))
{
}

int EchoEngine::OpenSocket(const EngineOptions& options, SocketKind* kind, std::string* error)
{
    int fd = -1;
    int pingError = 0;
    if (options.kind != SocketKind::Raw) {
        fd = OpenIcmpSocket(false, options.receiveBufferCap);
        pingError = errno;
        *kind = SocketKind::Ping;
    }
    if (fd < 0 && options.kind != SocketKind::Ping) {
        fd = OpenIcmpSocket(true, options.receiveBufferCap);
        if (fd >= 0)
            *kind = SocketKind::Raw;
        else if (options.kind == SocketKind::Raw)
            pingError = errno;
    }
    if (fd < 0 && error != nullptr) {
        const int why = errno;
        if (why == EPERM || why == EACCES || pingError == EACCES || pingError == EPERM)
            *error = kIcmpNotPermittedText;
        else
            *error = std::string("No ICMP socket could be opened: ") + std::strerror(why) + ".";
    }
    return fd;
}

std::unique_ptr<EchoEngine> EchoEngine::Open(const EngineOptions& options, std::string* error)
{
    SocketKind kind = SocketKind::Ping;
    const int fd = OpenSocket(options, &kind, error);
    if (fd < 0)
        return nullptr;
    return Adopt(fd, kind, options, error);
}

std::unique_ptr<EchoEngine> EchoEngine::Adopt(
    int fd, SocketKind kind, const EngineOptions& options, std::string* error)
{
    auto impl = std::make_unique<Impl>();
    impl->options = options;
    impl->options.maxBlocks = std::clamp<uint32_t>(options.maxBlocks, 1, 256);
    impl->kind = kind == SocketKind::Raw ? SocketKind::Raw : SocketKind::Ping;
    impl->epollFd = epoll_create1(EPOLL_CLOEXEC);
    impl->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (impl->epollFd < 0 || impl->wakeFd < 0
        || !impl->AddSocket(fd, impl->kind == SocketKind::Raw)) {
        if (impl->socks.empty())
            close(fd);
        if (error != nullptr)
            *error = std::string("The echo engine could not start: ") + std::strerror(errno) + ".";
        return nullptr;
    }
    epoll_event event {};
    event.events = EPOLLIN;
    event.data.u32 = UINT32_MAX;
    // Without the wake descriptor the I/O thread would never see a submission or the stop.
    if (epoll_ctl(impl->epollFd, EPOLL_CTL_ADD, impl->wakeFd, &event) != 0) {
        if (error != nullptr)
            *error = std::string("The echo engine could not start: ") + std::strerror(errno) + ".";
        return nullptr;
    }
    // The secret of the tags; without it an off-path sender could forge answers.
    uint64_t secret[3] {};
    if (getrandom(secret, sizeof secret, 0) != static_cast<ssize_t>(sizeof secret)) {
        if (error != nullptr)
            *error = std::string("The echo engine could not start: ") + std::strerror(errno) + ".";
        return nullptr;
    }
    impl->key = { secret[0], secret[1] };
    impl->rawIdBase = static_cast<uint16_t>(secret[2]);
    if (impl->kind == SocketKind::Ping)
        BindRandomIdentifier(fd, &impl->firstPingId);
    impl->maxRate.store(options.maxRate);
    if (!impl->OpenBlock()) {
        if (error != nullptr)
            *error = "The echo engine could not start: no room for requests.";
        return nullptr;
    }
    Impl* raw = impl.get();
    impl->thread = std::thread([raw] { raw->Loop(); });
    return std::unique_ptr<EchoEngine>(new EchoEngine(std::move(impl)));
}

EchoEngine::~EchoEngine()
{
    m_impl->stop.store(true, std::memory_order_release);
    Wake();
    if (m_impl->thread.joinable())
        m_impl->thread.join();
}

void EchoEngine::Submit(std::shared_ptr<EchoSource> source)
{
    {
        std::lock_guard lock(m_impl->inboxMutex);
        m_impl->inbox.push_back(std::move(source));
    }
    Wake();
}

void EchoEngine::Wake()
{
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t r = write(m_impl->wakeFd, &one, sizeof one);
}

void EchoEngine::SetMaxRate(uint32_t perSecond)
{
    m_impl->maxRate.store(perSecond, std::memory_order_relaxed);
    Wake();
}

SocketKind EchoEngine::Kind() const
{
    return m_impl->kind;
}

EngineStats EchoEngine::Stats() const
{
    EngineStats stats;
    stats.sent = m_impl->statSent.load();
    stats.resent = m_impl->statResent.load();
    stats.dropsSeen = m_impl->statDrops.load();
    stats.repliesMatched = m_impl->statMatched.load();
    stats.repliesRejected = m_impl->statRejected.load();
    stats.sockets = m_impl->statSockets.load();
    stats.receiveBuffer = m_impl->statReceiveBuffer.load();
    stats.recovered = m_impl->statRecovered.load();
    stats.late = m_impl->statLate.load();
    stats.probes = m_impl->statProbes.load();
    stats.probesLost = m_impl->statProbesLost.load();
    stats.congestionSeen = m_impl->statCongestion.load();
    return stats;
}

namespace test_hooks {

bool FirstTagForTesting(
    const EchoEngine& engine, uint32_t destination, uint16_t* identifier, uint16_t* sequence)
{
    const EchoEngine::Impl& impl = *engine.m_impl;
    if (impl.kind == SocketKind::Raw) {
        const packet::Tag tag = packet::RawTag(impl.key, impl.rawIdBase, 0, destination);
        *identifier = tag.identifier;
        *sequence = tag.sequence;
    } else {
        *identifier = impl.firstPingId;
        *sequence = packet::PingSequence(impl.key, 0, destination);
    }
    return true;
}

} // namespace test_hooks

} // namespace echo
