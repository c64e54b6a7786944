#include "EchoEngine.h"

#include "EchoService.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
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
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

// How the engine works (one I/O thread owns everything below; other threads only Submit and Wake):
//
// Tags. Every outstanding request owns a slot; slot index = block * 65536 + sequence number. A
// ping socket carries one block (the kernel fixes its identifier, only the sequence is ours), so
// more than 65,536 outstanding requests open more ping sockets. A raw socket carries every block
// and writes identifier = base + block. A reply or error names its slot in O(1) by identifier and
// sequence; it is accepted only when the slot is out and the reply's source (for an error: the
// destination quoted in it) is the slot's destination, so a late reply to a reused tag is
// rejected instead of ending another host's request.
//
// Sending. Targets are pulled from the sources only when a slot is free, so a range is generated
// as it is sent. Requests go out in batches (sendmmsg). The deadline and the round-trip base are
// taken at the real send; a full send buffer (EAGAIN, ENOBUFS) leaves the request queued and
// waits for writability (or a millisecond) instead of failing it. Any other send error is tried
// again twice, because a socket reports an earlier asynchronous ICMP error on its next send once;
// then the request ends with no reply.
//
// Pacing. Loopback and short links answer within microseconds, faster than anything reads the
// socket. Before a batch would take the number of requests sent since the socket was last read
// past its budget (receive buffer / cost of one queued reply), the socket is read empty, so a
// default 208 KiB buffer holds every reply that can be waiting.
//
// Drops. The socket's drop counter (SO_MEMINFO; the counter SO_RXQ_OVFL would attach, which a
// ping socket never does) counts replies the kernel dropped from a full receive queue; it is
// read after every drain. When it grows, the requests of that socket sent in the last
// kResendWindowNs are sent again (up to kMaxResends times, keeping their deadline) and the
// socket's budget is halved; each clean drain gives one back. A lost reply must not be
// reported as no answer.
//
// Time-outs. One FIFO of (deadline, slot, generation) per distinct timeout: requests with the
// same timeout expire in the order they left. Entries whose slot was ended otherwise are stale
// (generation differs) and are skipped.
//
// Outcomes. Every reply, error, time-out and send failure goes through Complete(), which frees
// the slot and queues the outcome for its source; the queued outcomes are delivered in one batch
// per source per loop turn.

namespace echo {
namespace {

constexpr uint32_t kBlockSize = 65536;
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

int64_t NowNs()
{
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t { ts.tv_sec } * 1'000'000'000 + ts.tv_nsec;
}

uint16_t Checksum(const uint8_t* data, size_t size)
{
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < size; i += 2)
        sum += static_cast<uint32_t>((data[i] << 8) | data[i + 1]);
    if (size % 2 != 0)
        sum += static_cast<uint32_t>(data[size - 1] << 8);
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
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

uint16_t Get16(const uint8_t* p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

uint32_t GetAddress(const uint8_t* p)
{
    uint32_t value = 0;
    std::memcpy(&value, p, 4);
    return value;
}

// ICMP type and code of an error to the platform's status code.
uint32_t StatusOfIcmp(uint8_t type, uint8_t code)
{
    switch (type) {
    case ICMP_DEST_UNREACH:
        switch (code) {
        case ICMP_NET_UNREACH:
        case ICMP_NET_UNKNOWN:
        case ICMP_NET_ANO:
        case ICMP_NET_UNR_TOS:
            return IP_DEST_NET_UNREACHABLE;
        case ICMP_PROT_UNREACH:
            return IP_DEST_PROT_UNREACHABLE;
        case ICMP_PORT_UNREACH:
            return IP_DEST_PORT_UNREACHABLE;
        case ICMP_FRAG_NEEDED:
            return IP_PACKET_TOO_BIG;
        case ICMP_SR_FAILED:
            return IP_BAD_ROUTE;
        default:
            return IP_DEST_HOST_UNREACHABLE;
        }
    case ICMP_TIME_EXCEEDED:
        return code == ICMP_EXC_FRAGTIME ? IP_TTL_EXPIRED_REASSEM : IP_TTL_EXPIRED_TRANSIT;
    case ICMP_PARAMETERPROB:
        return IP_PARAM_PROBLEM;
    case ICMP_SOURCE_QUENCH:
        return IP_SOURCE_QUENCH;
    default:
        return IP_GENERAL_FAILURE;
    }
}

bool IsIcmpError(uint8_t type)
{
    return type == ICMP_DEST_UNREACH || type == ICMP_TIME_EXCEEDED || type == ICMP_PARAMETERPROB
        || type == ICMP_SOURCE_QUENCH;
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
    return fd;
}

enum SlotState : uint8_t { kFree, kQueued, kOut, kResend };

struct Slot {
    int64_t sentNs = 0; // last real send, the base of the round-trip time
    uint32_t destination = 0; // network byte order
    uint32_t cookie = 0;
    uint32_t source = 0;
    uint32_t gen = 0;
    uint8_t state = kFree;
    uint8_t resends = 0;
    uint8_t sendTries = 0;
};

struct SlotRef {
    uint32_t slot;
    uint32_t gen;
};

struct Deadline {
    int64_t deadlineNs;
    SlotRef ref;
};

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

struct Block {
    uint32_t sock = 0;
    uint16_t rawId = 0;
    std::unique_ptr<Slot[]> slots;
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
    uint8_t headers[kBatch][8] {};
    SlotRef refs[kBatch] {};
};

struct ReceiveBatch {
    mmsghdr messages[kBatch] {};
    iovec vectors[kBatch] {};
    sockaddr_in addresses[kBatch] {};
    uint8_t data[kBatch][kReceiveBytes] {};
};

} // namespace

struct EchoEngine::Impl {
    EngineOptions options;
    SocketKind kind = SocketKind::Ping;
    int epollFd = -1;
    int wakeFd = -1;
    std::thread thread;
    std::atomic<bool> stop { false };

    std::mutex inboxMutex;
    std::vector<std::shared_ptr<EchoSource>> inbox;

    std::atomic<uint64_t> statSent { 0 }, statResent { 0 }, statDrops { 0 }, statMatched { 0 },
        statRejected { 0 };
    std::atomic<uint32_t> statSockets { 0 };
    std::atomic<int> statReceiveBuffer { 0 };

    // I/O thread only from here on (the first socket is opened before the thread starts).
    std::vector<Sock> socks;
    std::vector<Block> blocks;
    uint16_t rawIdBase = 0; // written before the I/O thread starts, read-only afterwards
    std::deque<uint32_t> freeSlots;
    std::deque<SlotRef> sendQueue;
    std::map<uint32_t, std::deque<Deadline>> deadlines; // by timeout in ms
    std::vector<SourceEntry> sources;
    std::vector<uint32_t> freeSources;
    size_t nextSource = 0;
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

    Slot& SlotAt(uint32_t index) { return blocks[index / kBlockSize].slots[index % kBlockSize]; }

    bool Live(SlotRef ref)
    {
        if (ref.slot / kBlockSize >= blocks.size())
            return false;
        const Slot& slot = SlotAt(ref.slot);
        return slot.gen == ref.gen && slot.state != kFree;
    }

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
        if (blocks.size() >= options.maxBlocks)
            return false;
        uint32_t sockIndex = 0;
        if (kind == SocketKind::Ping && !blocks.empty()) {
            const int fd = OpenIcmpSocket(false, options.receiveBufferCap);
            if (fd < 0)
                return false;
            if (!AddSocket(fd, false)) {
                close(fd);
                return false;
            }
            sockIndex = static_cast<uint32_t>(socks.size() - 1);
        }
        Block block;
        block.sock = sockIndex;
        block.rawId = static_cast<uint16_t>(rawIdBase + blocks.size());
        block.slots = std::make_unique<Slot[]>(kBlockSize);
        const auto blockIndex = static_cast<uint32_t>(blocks.size());
        if (kind == SocketKind::Ping)
            socks[sockIndex].block = blockIndex;
        blocks.push_back(std::move(block));
        for (uint32_t i = 0; i < kBlockSize; ++i)
            freeSlots.push_back(blockIndex * kBlockSize + i);
        return true;
    }

    void FreeSlot(uint32_t index)
    {
        Slot& slot = SlotAt(index);
        slot.state = kFree;
        ++slot.gen;
        // Reused last: the longest possible time before a tag comes back.
        freeSlots.push_back(index);
    }

    // The one place a request ends.
    void Complete(uint32_t index, bool replied, uint32_t status, int64_t elapsedNs, uint32_t from)
    {
        Slot& slot = SlotAt(index);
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
        FreeSlot(index);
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
        for (uint32_t b = 0; b < blocks.size(); ++b) {
            for (uint32_t s = 0; s < kBlockSize; ++s) {
                Slot& slot = blocks[b].slots[s];
                if (slot.state != kFree
                    && std::find(cancelled.begin(), cancelled.end(), slot.source)
                        != cancelled.end()) {
                    --sources[slot.source].outstanding;
                    FreeSlot(b * kBlockSize + s);
                }
            }
        }
    }

    void Expire(int64_t now)
    {
        for (auto& [timeout, fifo] : deadlines) {
            while (!fifo.empty()) {
                const Deadline& front = fifo.front();
                if (!Live(front.ref)) {
                    fifo.pop_front();
                    continue;
                }
                if (front.deadlineNs > now)
                    break;
                const uint32_t index = front.ref.slot;
                fifo.pop_front();
                Complete(index, false, IP_REQ_TIMED_OUT, 0, 0);
            }
        }
    }

    // Nanoseconds until the earliest live deadline, or -1 when nothing is out.
    int64_t UntilNextDeadline(int64_t now)
    {
        int64_t best = -1;
        for (auto& [timeout, fifo] : deadlines) {
            while (!fifo.empty() && !Live(fifo.front().ref))
                fifo.pop_front();
            if (fifo.empty())
                continue;
            const int64_t wait = std::max<int64_t>(0, fifo.front().deadlineNs - now);
            if (best < 0 || wait < best)
                best = wait;
        }
        return best;
    }

    void ScheduleResends(uint32_t sockIndex, int64_t now)
    {
        const int64_t cutoff = now - kResendWindowNs;
        for (auto& [timeout, fifo] : deadlines) {
            const int64_t timeoutNs = int64_t { timeout } * 1'000'000;
            for (auto it = fifo.rbegin(); it != fifo.rend(); ++it) {
                if (it->deadlineNs - timeoutNs < cutoff)
                    break;
                if (!Live(it->ref))
                    continue;
                Slot& slot = SlotAt(it->ref.slot);
                if (slot.state != kOut || blocks[it->ref.slot / kBlockSize].sock != sockIndex
                    || slot.resends >= kMaxResends)
                    continue;
                ++slot.resends;
                slot.state = kResend;
                sendQueue.push_back(it->ref);
            }
        }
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
    }

    // A reply (error == false: `from` must be the destination) or an ICMP error (the quoted
    // destination must be).
    void Match(uint32_t sockIndex, uint32_t blockIndex, uint16_t sequence, uint32_t from,
        uint32_t destination, uint32_t status, int64_t now)
    {
        if (blockIndex >= blocks.size() || blocks[blockIndex].sock != sockIndex) {
            statRejected.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        const uint32_t index = blockIndex * kBlockSize + sequence;
        Slot& slot = SlotAt(index);
        if ((slot.state != kOut && slot.state != kResend) || slot.destination != destination) {
            statRejected.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        const int64_t elapsed = std::max<int64_t>(0, now - slot.sentNs);
        statMatched.fetch_add(1, std::memory_order_relaxed);
        Complete(index, true, status, elapsed, from);
    }

    uint32_t RawBlockOf(uint16_t identifier) const
    {
        return static_cast<uint16_t>(identifier - rawIdBase);
    }

    void ParsePacket(
        uint32_t sockIndex, const uint8_t* data, size_t size, uint32_t from, int64_t now)
    {
        const Sock& sock = socks[sockIndex];
        if (!sock.raw) {
            // A ping socket gives the ICMP message only, and only replies to its own identifier.
            if (size < 8 || data[0] != ICMP_ECHOREPLY)
                return;
            Match(sockIndex, sock.block, Get16(data + 6), from, from, IP_SUCCESS, now);
            return;
        }
        if (size < 20)
            return;
        const size_t ipLength = size_t { data[0] & 0x0Fu } * 4;
        if (ipLength < 20 || size < ipLength + 8)
            return;
        const uint8_t* icmp = data + ipLength;
        const uint32_t source = GetAddress(data + 12);
        if (icmp[0] == ICMP_ECHOREPLY) {
            Match(sockIndex, RawBlockOf(Get16(icmp + 4)), Get16(icmp + 6), source, source,
                IP_SUCCESS, now);
            return;
        }
        if (!IsIcmpError(icmp[0]))
            return;
        const uint8_t* inner = icmp + 8;
        const size_t innerAvailable = size - ipLength - 8;
        if (innerAvailable < 20)
            return;
        const size_t innerLength = size_t { inner[0] & 0x0Fu } * 4;
        if (innerLength < 20 || innerAvailable < innerLength + 8 || inner[9] != IPPROTO_ICMP)
            return;
        const uint8_t* quoted = inner + innerLength;
        if (quoted[0] != ICMP_ECHO)
            return;
        Match(sockIndex, RawBlockOf(Get16(quoted + 4)), Get16(quoted + 6), source,
            GetAddress(inner + 16), StatusOfIcmp(icmp[0], icmp[1]), now);
    }

    // Reads the socket's receive queue empty.
    void DrainReceive(uint32_t sockIndex)
    {
        ReceiveBatch& batch = *receive;
        const int fd = socks[sockIndex].fd;
        for (int round = 0; round < 1024; ++round) {
            // recvmmsg writes into the headers (name length, flags): each round points them afresh.
            for (size_t i = 0; i < kBatch; ++i) {
                batch.vectors[i] = { batch.data[i], kReceiveBytes };
                PointHeader(batch.messages[i].msg_hdr, &batch.addresses[i], &batch.vectors[i]);
            }
            const int got = recvmmsg(fd, batch.messages, kBatch, MSG_DONTWAIT, nullptr);
            if (got < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK)
                    break;
                // EINTR, or an asynchronous ICMP error the socket reports once: read on.
                continue;
            }
            const int64_t now = NowNs();
            for (int i = 0; i < got; ++i) {
                ParsePacket(sockIndex, batch.data[i], batch.messages[i].msg_len,
                    batch.addresses[i].sin_addr.s_addr, now);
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
    // errors only here; a raw socket also receives the error packet itself (ParsePacket), so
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
            if (sock.raw || got < 8 || data[0] != ICMP_ECHO)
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
                Match(sockIndex, sock.block, Get16(data + 6), offender.sin_addr.s_addr,
                    destination.sin_addr.s_addr, StatusOfIcmp(error.ee_type, error.ee_code),
                    NowNs());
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
        const Block& block = blocks[ref.slot / kBlockSize];
        SendBatch& batch = batches[block.sock];
        const Slot& slot = SlotAt(ref.slot);
        const size_t i = batch.count++;
        uint8_t* header = batch.headers[i];
        header[0] = ICMP_ECHO;
        header[1] = 0;
        header[2] = header[3] = 0;
        header[4] = static_cast<uint8_t>(block.rawId >> 8);
        header[5] = static_cast<uint8_t>(block.rawId);
        header[6] = static_cast<uint8_t>(ref.slot >> 8);
        header[7] = static_cast<uint8_t>(ref.slot);
        if (socks[block.sock].raw) {
            const uint16_t sum = Checksum(header, 8);
            header[2] = static_cast<uint8_t>(sum >> 8);
            header[3] = static_cast<uint8_t>(sum);
        }
        batch.addresses[i] = {};
        batch.addresses[i].sin_family = AF_INET;
        batch.addresses[i].sin_addr.s_addr = slot.destination;
        batch.vectors[i] = { header, 8 };
        batch.refs[i] = ref;
        if (batch.count == kBatch)
            FlushBatch(block.sock);
    }

    void Sent(SlotRef ref, int64_t at)
    {
        statSent.fetch_add(1, std::memory_order_relaxed);
        // A resend whose first reply arrived while its batch was being sent has ended already.
        if (!Live(ref))
            return;
        Slot& slot = SlotAt(ref.slot);
        slot.sentNs = at;
        if (slot.state == kQueued) {
            const uint32_t timeout = sources[slot.source].source->TimeoutMs();
            deadlines[timeout].push_back({ at + int64_t { timeout } * 1'000'000, ref });
        } else {
            statResent.fetch_add(1, std::memory_order_relaxed);
        }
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
                for (size_t i = done; i < done + static_cast<size_t>(sent); ++i)
                    Sent(batch.refs[i], at);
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
                if (slot.state == kQueued)
                    Complete(ref.slot, false, IP_GENERAL_FAILURE, 0, 0);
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

    // Sends what is queued, then pulls new targets round-robin. true when more is ready to go.
    bool SendRound()
    {
        size_t sent = 0;
        while (!sendQueue.empty() && sent < kRoundLimit) {
            const SlotRef ref = sendQueue.front();
            if (!Live(ref)) {
                sendQueue.pop_front();
                continue;
            }
            if (socks[blocks[ref.slot / kBlockSize].sock].blocked)
                break;
            sendQueue.pop_front();
            Slot& slot = SlotAt(ref.slot);
            if (sources[slot.source].cancelSeen) {
                --sources[slot.source].outstanding;
                FreeSlot(ref.slot);
                continue;
            }
            AddToBatch(ref);
            ++sent;
        }
        FlushAllBatches();
        if (!sendQueue.empty() && sent >= kRoundLimit)
            return true;

        bool more = false;
        EchoTarget targets[256];
        const size_t count = sources.size();
        for (size_t step = 0; step < count && sent < kRoundLimit; ++step) {
            const size_t index = (nextSource + step) % count;
            SourceEntry& entry = sources[index];
            if (!entry.source || entry.cancelSeen)
                continue;
            if (sendQueue.size() >= kQueuedLimit)
                break;
            const size_t room = std::min<size_t>(256, kRoundLimit - sent);
            size_t wanted = room;
            if (freeSlots.size() < wanted) {
                while (freeSlots.size() < wanted && OpenBlock()) { }
                wanted = std::min(wanted, freeSlots.size());
            }
            if (wanted == 0)
                break;
            const size_t got = entry.source->Pull(targets, wanted);
            for (size_t i = 0; i < got; ++i) {
                const uint32_t slotIndex = freeSlots.front();
                freeSlots.pop_front();
                Slot& slot = SlotAt(slotIndex);
                slot.destination = targets[i].destination;
                slot.cookie = targets[i].cookie;
                slot.source = static_cast<uint32_t>(index);
                slot.state = kQueued;
                slot.resends = 0;
                slot.sendTries = 0;
                ++entry.outstanding;
                const SlotRef ref { slotIndex, slot.gen };
                if (socks[blocks[slotIndex / kBlockSize].sock].blocked)
                    sendQueue.push_back(ref);
                else
                    AddToBatch(ref);
            }
            sent += got;
            if (got == room)
                more = true;
        }
        nextSource = count == 0 ? 0 : (nextSource + 1) % count;
        FlushAllBatches();
        if (freeSlots.empty() && blocks.size() >= options.maxBlocks)
            more = false; // wait for slots to come back
        return more;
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
            TakeInbox();
            ReapCancelled();
            Expire(NowNs());
            const bool more = SendRound();
            Deliver();
            Retire();

            bool anyBlocked = false;
            bool noBuffers = false;
            for (const Sock& sock : socks) {
                anyBlocked = anyBlocked || sock.blocked;
                noBuffers = noBuffers || sock.blockedNoBuffers;
            }
            const bool sendable = more || (!sendQueue.empty() && !anyBlocked);
            int64_t wait = sendable ? 0 : UntilNextDeadline(NowNs());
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
                if (events[e].events & EPOLLERR)
                    DrainErrors(tag);
                if (events[e].events & EPOLLIN)
                    DrainReceive(tag);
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
    epoll_ctl(impl->epollFd, EPOLL_CTL_ADD, impl->wakeFd, &event);
    impl->rawIdBase = static_cast<uint16_t>(static_cast<uint32_t>(getpid()) * 2654435761u >> 16);
    impl->OpenBlock();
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
    stats.rawIdentifierBase = m_impl->rawIdBase;
    return stats;
}

} // namespace echo
