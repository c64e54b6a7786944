#include "EchoEngine.h"

#include "EchoService.h"
#include "EngineImpl.h"
#include "Icmp6Packet.h"
#include "IcmpStatus.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <unistd.h>

// How the engine works (one I/O thread owns everything; other threads only Submit and Wake, and
// the sender threads only hand the batches it built to the kernel, Senders.h):
//
// Sending. Targets are pulled from the sources only when a slot is free and the pacer allows,
//   so a range is generated as it is sent; requests leave in batches (sendmmsg). The deadline
//   and the round-trip base are taken at the real send. A full send buffer (EAGAIN, ENOBUFS)
//   leaves the request queued until the socket is writable; any other send error is tried
//   twice more, then the request ends with no reply. Before a batch would take the requests
//   sent since the socket was last read past its budget, the receive queue is read empty.
//   While the pacer lets more than a round go, full batches are handed to the sender threads
//   (the budget counts them when handed); a request's send time (and so its deadline) is the
//   one its sender reports, and an answer to a request whose report is still to come waits
//   for it.
// Answering. A reply or an error names its slot by its tag (EchoTag.h) and ends the request
//   when the slot is out and the sender fits; a reply already read wins over an error.
// Timing out. Each request ends with no answer at its deadline, counted from its last send;
//   a reply later than the request's timeout is no answer too.
// Asking again. A request that may have been lost (sent while the path was congested, or just
//   before our own answers overflowed a receive queue of ours) is sent again, as often as its
//   sends fell into suspect sending and at most three times (Recovery.h); the rate is the
//   pacer's (Pacer.h), which hears only echo replies, never ICMP errors.
// Every ending goes through Complete(), which queues the outcome for its source; outcomes are
// delivered in one batch per source per loop turn.

namespace echo {

using namespace engine;

bool EchoEngine::Impl::AddSocket(int fd, const KindFunctions& socketFunctions)
{
    Sock sock;
    sock.fd = fd;
    sock.kind = &socketFunctions;
    const int got = icmp::ReceiveBufferOf(fd);
    sock.budget = options.pacingBudget != 0
        ? options.pacingBudget
        : static_cast<uint32_t>(std::clamp(got / kReplyCostBytes, 16, 8192));
    sock.fullBudget = sock.bufferBudget = sock.budget;
    epoll_event event {};
    event.events = EPOLLIN;
    event.data.u32 = static_cast<uint32_t>(socks.size());
    if (epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &event) != 0)
        return false;
    if (socks.empty())
        counters.receiveBuffer.store(got);
    socks.push_back(sock);
    pendingSends.emplace_back();
    counters.sockets.store(static_cast<uint32_t>(socks.size()));
    return true;
}

// One more block of 65,536 tags: a new ping socket, or a new identifier on the raw socket.
bool EchoEngine::Impl::OpenBlock()
{
    if (table.Blocks() >= options.maxBlocks)
        return false;
    if (kind != SocketKind::Ping || table.Blocks() == 0) {
        blockSock.push_back(0);
        const uint32_t blockIndex = table.AddBlock();
        if (kind == SocketKind::Ping)
            socks[0].block = blockIndex;
        return true;
    }
    // Ping senders: as many blocks at once as there are senders, their slots taken in turn, so
    // that the requests keep going to every sender's socket.
    const uint32_t group
        = std::min<uint32_t>(std::max<uint32_t>(1, static_cast<uint32_t>(senders.Size())),
            options.maxBlocks - table.Blocks());
    std::vector<uint32_t> opened;
    for (uint32_t i = 0; i < group; ++i) {
        const int fd = pingKind->open(options.receiveBufferCap);
        if (fd < 0)
            break;
        uint16_t identifier = 0;
        pingKind->bindIdentifier(fd, &identifier);
        if (!AddSocket(fd, *pingKind)) {
            close(fd);
            break;
        }
        opened.push_back(static_cast<uint32_t>(socks.size() - 1));
        socks.back().identifier = identifier;
    }
    if (opened.empty())
        return false;
    const uint32_t first = table.AddBlocks(static_cast<uint32_t>(opened.size()));
    for (uint32_t i = 0; i < opened.size(); ++i) {
        blockSock.push_back(opened[i]);
        socks[opened[i]].block = first + i;
    }
    return true;
}

// The one place a request ends.
void EchoEngine::Impl::Complete(uint32_t index, bool replied, uint32_t status, int64_t elapsedNs,
    uint32_t from, const base::Address6* from6)
{
    Slot& slot = SlotAt(index);
    bool wasHeld = false;
    base::Address6 heldFrom6 {};
    if (const auto h = held.find(index); h != held.end()) {
        // Asked once more for its round trip: the smaller of its two answers is the host's (no
        // queue of ours adds to it). A second request lost or late leaves the first answer.
        if (!replied || status != IP_SUCCESS || h->second.elapsedNs <= elapsedNs) {
            replied = true;
            status = IP_SUCCESS;
            elapsedNs = h->second.elapsedNs;
            from = h->second.from;
            heldFrom6 = h->second.from6;
            from6 = &heldFrom6;
        }
        held.erase(h);
        wasHeld = true;
    }
    if (slot.source == kProbeSource) {
        // A probe answered by an error says nothing of the path: it only ended.
        if (replied && status == IP_SUCCESS)
            pacer.OnProbeAnswered(table.SentNs(index, icmp::NowNs()));
        else
            pacer.OnProbeEnded();
    } else {
        if (replied && status == IP_SUCCESS && !wasHeld)
            recovery.Answered(slot);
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
        if (v6) {
            outcome.destination = 0;
            outcome.destination6 = book.At(index);
            if (from6 != nullptr)
                outcome.from6 = *from6;
        }
        sources.Ended(slot.source, outcome);
    }
    --outstanding;
    table.Release(index);
}

// A cancelled source gives its slots back at once, so a new run need not wait for them.
void EchoEngine::Impl::EndCancelled()
{
    const std::vector<uint32_t> cancelled = sources.TakeCancelled();
    if (cancelled.empty())
        return;
    table.ForEachTaken([&](uint32_t index) {
        if (std::find(cancelled.begin(), cancelled.end(), SlotAt(index).source) != cancelled.end())
            Complete(index, false, IP_REQ_TIMED_OUT, 0, 0);
    });
}

// The receive queue of the socket overflowed; `read` packets were read in the drain that saw
// it. Whose packets filled the queue is judged from the recent ones (a few thousand). When the
// overflow was ours, what it may have lost is asked again, and the budget shrinks to half of
// what the queue was seen to hold, until the engine is idle again: a request is asked again only
// once, so the requests asked again must not overflow it once more.
void EchoEngine::Impl::NoteDrops(uint32_t sockIndex, uint32_t counter, uint32_t read, int64_t now)
{
    Sock& sock = socks[sockIndex];
    EngineCounters::Add(counters.drops, counter - sock.drops);
    sock.drops = counter;
    if (recovery.AfterOverflow(sockIndex, sock.recentRead, sock.recentOurs, now, *this)) {
        sock.fullBudget = std::max<uint32_t>(1, std::min(sock.fullBudget, read) / 2);
        sock.budget = std::max<uint32_t>(1, std::min(sock.budget, read) / 2);
    }
}

// A reply or an ICMP error read from a socket at `arrivalNs` (the kernel's receive time when it
// gave one), `now` being the time it was read. true when it was the answer to one of ours.
bool EchoEngine::Impl::Match(
    uint32_t sockIndex, const packet::Parsed& parsed, int64_t arrivalNs, int64_t now)
{
    const Sock& sock = socks[sockIndex];
    const uint32_t index = sock.kind->slot(secret, sock.block, parsed);
    if (!table.Exists(index) || SockOf(index) != sockIndex) {
        EngineCounters::Add(counters.rejected);
        return false;
    }
    Slot& slot = SlotAt(index);
    if (slot.handed && !WaitUntilSent(table.Ref(index))) {
        EngineCounters::Add(counters.rejected);
        return false;
    }
    if ((slot.state != kOut && slot.state != kResend) || slot.destination != parsed.destination
        || (v6 && !packet::SameHost6(book.At(index), parsed.destination6))) {
        EngineCounters::Add(counters.rejected);
        return false;
    }
    // A stamp outside the request's life (a clock stepped, a preempted conversion) is not
    // believed: the time of reading is later than the truth, never earlier.
    const int64_t sentNs = table.SentNs(index, now);
    if (now < sentNs && (slot.recovered > 0 || slot.resends > 0)) {
        // Read before the request now out left (its row was asked again meanwhile, and the
        // sender stamped it after this read): the reply of an earlier ask, whose send time is
        // gone. Its round trip is unknown, and read as none it passed any timeout: the row
        // waits for the reply to the request out. (A first ask's reply read before its stamp
        // is its own: the stamp came late, and the round trip is short, below.)
        EngineCounters::Add(counters.matched);
        return true;
    }
    const int64_t at = arrivalNs > sentNs && arrivalNs <= now ? arrivalNs : std::max(sentNs, now);
    // No reply comes back in no time. A sender thread stamps the send once sendmmsg returned,
    // which on loopback can be after the reply arrived and after `now` was taken: the difference
    // is 0 then, and under a timeout of 0 such a reply would count as within it.
    const int64_t elapsed = std::max<int64_t>(at - sentNs, 1);
    EngineCounters::Add(counters.matched);
    // Only echo replies to a request sent once pace (Recovery::Paces).
    if (Recovery::Paces(slot, parsed.status))
        pacer.OnAnswer(at, sentNs, FullOrder(pacer.SentOrder(), slot.sentOrder), elapsed,
            slot.source == kProbeSource);
    else if (parsed.status == IP_SUCCESS)
        pacer.OnAnsweredAgain(at);
    if (parsed.status == IP_SUCCESS && slot.source != kProbeSource) {
        if (answered.size() < kAnsweredKept) {
            answered.push_back(parsed.destination);
            if (v6)
                answered6.push_back(book.At(index));
        } else {
            if (v6)
                answered6[answeredNext % kAnsweredKept] = book.At(index);
            answered[answeredNext++ % kAnsweredKept] = parsed.destination;
        }
    }
    if (elapsed > int64_t { table.TimeoutMs(index) } * 1'000'000) {
        // Came back, but later than the request allowed: no answer.
        EngineCounters::Add(counters.late);
        Complete(index, false, IP_REQ_TIMED_OUT, 0, 0);
        return true;
    }
    const auto h = held.find(index);
    const bool first = slot.source != kProbeSource && slot.recovered == 0 && slot.resends == 0;
    const bool again = h != held.end() && h->second.asks < kRoundTripAsks;
    if (parsed.status == IP_SUCCESS && (first || again) && pacer.AskAgainForRoundTrip(elapsed)) {
        // Its round trip carries a queue of ours: asked once more at the learned rate (once
        // more again where that answer met a queue too), and no loss re-ask after that (the row
        // has its answer). The smallest round trip stands.
        if (first) {
            held[index] = HeldAnswer { elapsed, parsed.from, parsed.from6, 1 };
        } else {
            const uint32_t asks = h->second.asks + 1;
            if (elapsed < h->second.elapsedNs)
                h->second = HeldAnswer { elapsed, parsed.from, parsed.from6, asks };
            h->second.asks = asks;
        }
        slot.recovered = Recovery::kMaxAsks;
        slot.state = kResend;
        slot.rearm = true;
        heldOrder.push_back(table.Ref(index));
        SendAgain(table.Ref(index));
        return true;
    }
    Complete(index, true, parsed.status, elapsed, parsed.from, &parsed.from6);
    return true;
}

void EchoEngine::Impl::EndHeld(int64_t now)
{
    while (!heldOrder.empty()) {
        const SlotRef ref = heldOrder.front();
        if (!Live(ref) || held.find(ref.slot) == held.end()) {
            heldOrder.pop_front();
            continue;
        }
        const Slot& slot = SlotAt(ref.slot);
        if (slot.rearm || slot.state != kOut
            || table.SentNs(ref.slot, now) + pacer.StaleAfterNs() > now)
            return;
        heldOrder.pop_front();
        Complete(ref.slot, false, IP_REQ_TIMED_OUT, 0, 0);
    }
}

int64_t EchoEngine::Impl::UntilHeldDueNs(int64_t now) const
{
    for (const SlotRef ref : heldOrder) {
        if (!table.Live(ref) || held.find(ref.slot) == held.end())
            continue;
        const Slot& slot = table.At(ref.slot);
        if (slot.rearm || slot.state != kOut)
            return -1; // not sent again yet: its send wakes the loop
        return std::max<int64_t>(0, table.SentNs(ref.slot, now) + pacer.StaleAfterNs() - now);
    }
    return -1;
}

// Reads the socket's receive queue empty, then looks at its drop counter.
void EchoEngine::Impl::DrainReceive(uint32_t sockIndex)
{
    icmp::ReceiveBatch& batch = *receive;
    const int fd = socks[sockIndex].fd;
    const KindFunctions& functions = *socks[sockIndex].kind;
    uint32_t read = 0; // packets read, and of them the answers to our requests
    uint32_t ours = 0;
    for (int round = 0; round < 1024; ++round) {
        const int got = batch.Read(fd);
        if (got < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                break;
            // EINTR, or an asynchronous ICMP error the socket reports once: read on.
            continue;
        }
        const int64_t now = icmp::NowNs();
        // Kernel time stamps are CLOCK_REALTIME; taken a moment ago, so the offset holds.
        const int64_t realOffset = icmp::RealtimeOffsetNs();
        read += static_cast<uint32_t>(got);
        for (size_t i = 0; i < static_cast<size_t>(got); ++i) {
            const packet::Parsed parsed = functions.parseReply(batch, i);
            if (parsed.kind != packet::Kind::Ignore
                && Match(sockIndex, parsed, batch.ArrivalNs(i, now, realOffset), now))
                ++ours;
        }
        // A short batch means an empty queue, except on a ping socket: there every ICMP error
        // sets the socket's pending error, which cuts a batch short (and fails the next read
        // once) while replies still wait; stopping then would let their errors win.
        if (static_cast<size_t>(got) < icmp::kBatch && functions.raw)
            break;
    }
    Sock& sock = socks[sockIndex];
    sock.unread = 0;
    sock.recentRead += read;
    sock.recentOurs += ours;
    if (sock.recentRead > kRecentPackets) {
        sock.recentRead /= 2;
        sock.recentOurs /= 2;
    }
    uint32_t counter = 0;
    if (icmp::ReadDropCounter(fd, &counter)) {
        if (counter != sock.drops)
            NoteDrops(sockIndex, counter, read, icmp::NowNs());
        else if (sock.budget < sock.fullBudget)
            ++sock.budget;
    }
}

// ICMP errors for our requests, as IP_RECVERR queues them (on a raw socket only emptied: the
// error packets themselves come through the receive queue). A ping socket keeps replies and
// errors in two queues: a reply and an error that land together while errors are being read
// would have the error matched first. So the receive queue is read again after each batch of
// errors is taken and before it is matched: a reply that came before its error wins.
void EchoEngine::Impl::DrainErrors(uint32_t sockIndex)
{
    packet::Parsed errors[icmp::kBatch];
    for (int round = 0; round < 1024; ++round) {
        const size_t got
            = socks[sockIndex].kind->readErrors(socks[sockIndex].fd, errors, icmp::kBatch);
        if (got > 0 && !socks[sockIndex].kind->raw)
            DrainReceive(sockIndex);
        for (size_t i = 0; i < got; ++i) {
            if (errors[i].kind != packet::Kind::Ignore) {
                const int64_t now = icmp::NowNs();
                Match(sockIndex, errors[i], now, now);
            }
        }
        if (got < icmp::kBatch)
            break;
    }
}

// Asks epoll for the socket's writability, or stops asking. A change epoll refuses must not
// leave a blocked socket waiting for an event that never comes: it is then retried on the
// loop's short timer, as after ENOBUFS. One refused when stopping leaves the socket watched,
// and the next writability event asks again.
void EchoEngine::Impl::SetWantWrite(uint32_t sockIndex, bool want)
{
    Sock& sock = socks[sockIndex];
    epoll_event event {};
    event.events = EPOLLIN | (want ? EPOLLOUT : 0u);
    event.data.u32 = sockIndex;
    if (epoll_ctl(epollFd, EPOLL_CTL_MOD, sock.fd, &event) == 0)
        sock.watchingWrite = want;
    else if (want)
        sock.blockedNoBuffers = true;
}

// How long the loop may sleep in epoll: nanoseconds, -1 for until an event. Not at all when
// more may be sent now; otherwise until the next deadline, the pacer's next leave, the next
// stale look, and at most a millisecond while a socket is out of buffers (ENOBUFS gives no
// writability event).
int64_t EchoEngine::Impl::WaitNs(Round round, bool anyBlocked, bool noBuffers)
{
    const int64_t now = icmp::NowNs();
    const bool sendable
        = round == Round::More || (round != Round::Paced && !sendQueue.empty() && !anyBlocked);
    int64_t wait = sendable ? 0 : table.UntilNextDeadline(now);
    const auto earliest = [&wait](int64_t next) {
        if (next >= 0)
            wait = wait < 0 ? next : std::min(wait, next);
    };
    if (round == Round::Paced && !anyBlocked)
        earliest(std::max<int64_t>(0, pacer.NextSendNs(now) - now));
    earliest(recovery.UntilNextLookNs(now));
    earliest(UntilHeldDueNs(now));
    if (noBuffers && (wait < 0 || wait > 1'000'000))
        wait = 1'000'000;
    return wait;
}

void EchoEngine::Impl::HandleEvents(const epoll_event* events, int count, bool noBuffers)
{
    if (noBuffers) {
        for (uint32_t i = 0; i < socks.size(); ++i) {
            if (socks[i].blockedNoBuffers) {
                socks[i].blocked = socks[i].blockedNoBuffers = false;
                SetWantWrite(i, false);
            }
        }
    }
    for (int e = 0; e < count; ++e) {
        const uint32_t tag = events[e].data.u32;
        if (tag == kWakeEvent) {
            uint64_t value = 0;
            [[maybe_unused]] const ssize_t r = read(wakeFd, &value, sizeof value);
            TakeSent();
            continue;
        }
        // Replies first: one already received wins over an error for the same request.
        if (events[e].events & (EPOLLIN | EPOLLERR))
            DrainReceive(tag);
        if (events[e].events & EPOLLERR)
            DrainErrors(tag);
        if ((events[e].events & EPOLLOUT) && (socks[tag].blocked || socks[tag].watchingWrite)) {
            socks[tag].blocked = socks[tag].blockedNoBuffers = false;
            SetWantWrite(tag, false);
        }
    }
}

void EchoEngine::Impl::Loop()
{
    epoll_event events[64];
    while (!stop.load(std::memory_order_acquire)) {
        const uint32_t cap = maxRate.load(std::memory_order_relaxed);
        if (cap != pacerCap) {
            pacerCap = cap;
            pacer.SetMaxRate(cap);
        }
        sources.TakeInbox();
        TakeSent();
        EndCancelled();
        const int64_t turn = icmp::NowNs();
        recovery.Expire(turn, *this);
        recovery.LookAtStale(turn, *this);
        EndHeld(turn);
        const Round round = SendRound();
        sources.Deliver();
        sources.Retire();
        if (pacer.CongestionSeen())
            counters.congestion.store(true, std::memory_order_relaxed);
        if (outstanding == 0 && sendQueue.empty() && sources.Idle()) {
            // No run and nothing out: the next run may take another path.
            recovery.Forget();
            frameRoutes.Forget();
            answered.clear();
            answered6.clear();
            held.clear();
            heldOrder.clear();
            pacer.Restart();
            runSent = 0;
            for (Sock& sock : socks)
                sock.fullBudget = sock.bufferBudget;
        }
        bool anyBlocked = sendersBusy;
        bool noBuffers = false;
        for (const Sock& sock : socks) {
            anyBlocked = anyBlocked || sock.blocked;
            noBuffers = noBuffers || sock.blockedNoBuffers;
        }
        int64_t wait = WaitNs(round, anyBlocked, noBuffers);
        // Requests with a sender get their send time (and deadline) only when the loop reads
        // the finished job: it must be woken for that.
        if (wait != 0 && senders.JobsOut() > 0 && senders.WakeOnDone())
            wait = 0;
        timespec timeout {};
        timespec* timeoutPointer = nullptr;
        if (wait >= 0) {
            timeout.tv_sec = wait / 1'000'000'000;
            timeout.tv_nsec = wait % 1'000'000'000;
            timeoutPointer = &timeout;
        }
        const int n = epoll_pwait2(epollFd, events, 64, timeoutPointer, nullptr);
        HandleEvents(events, n, noBuffers);
    }
}

EchoEngine::EchoEngine(std::unique_ptr<Impl> impl)
    : m_impl(std::move(impl))
{
}

base::Result<EchoEngine::OpenedSocket> EchoEngine::OpenSocket(const EngineOptions& options)
{
    const bool v6 = options.family == AddressFamily::V6;
    const KindFunctions& ping = v6 ? Ping6SocketFunctions() : PingSocketFunctions();
    const KindFunctions& raw = v6 ? Raw6SocketFunctions() : RawSocketFunctions();
    OpenedSocket opened;
    int pingError = 0;
    if (options.kind != SocketKind::Raw) {
        opened.fd = ping.open(options.receiveBufferCap);
        pingError = errno;
        opened.kind = SocketKind::Ping;
    }
    if (opened.fd < 0 && options.kind != SocketKind::Ping) {
        opened.fd = raw.open(options.receiveBufferCap);
        if (opened.fd >= 0)
            opened.kind = SocketKind::Raw;
        else if (options.kind == SocketKind::Raw)
            pingError = errno;
    }
    if (opened.fd >= 0) {
        const uint32_t senders = options.senders == 0 ? AutoSenders() : options.senders;
        if (opened.kind == SocketKind::Raw && senders > 1) {
            for (uint32_t i = 0; i < std::min(senders, kMaxSenders); ++i) {
                const int fd = raw.openSender();
                if (fd < 0)
                    break;
                opened.senderFds.push_back(fd);
            }
        }
        // One frame socket for every sender (PacketSender.h), for either kind: it needs the
        // capability, so it is opened now, where it is held (none without it). Frames are built
        // for IPv4 only.
        if (senders > 1 && !v6) {
            const int fd = frames::OpenFrameSocket();
            if (fd >= 0)
                opened.frameFds.push_back(fd);
        }
        return opened;
    }
    const int why = errno;
    if (why == EPERM || why == EACCES || pingError == EACCES || pingError == EPERM)
        return base::Fail(v6 ? kIcmp6NotPermittedText : kIcmpNotPermittedText,
            why == EPERM || why == EACCES ? why : pingError);
    return base::Fail(
        std::string(v6 ? "No ICMPv6 socket could be opened: " : "No ICMP socket could be opened: ")
            + std::strerror(why) + ".",
        why);
}

base::Result<std::unique_ptr<EchoEngine>> EchoEngine::Open(const EngineOptions& options)
{
    auto opened = OpenSocket(options);
    if (!opened)
        return opened.failure();
    return Adopt(opened->fd, opened->kind, options, std::move(opened->senderFds),
        std::move(opened->frameFds));
}

namespace {

base::Failure NotStarted(int code)
{
    return base::Fail(
        std::string("The echo engine could not start: ") + std::strerror(code) + ".", code);
}

} // namespace

uint32_t AutoSenders()
{
    return std::clamp<uint32_t>(std::thread::hardware_concurrency() / 2, 1, 4);
}

// Starts the sender threads the options ask for (none for one sender): raw, on the send-only
// sockets given; ping, on the ping sockets of as many blocks, whose slots are taken in turn so
// that consecutive requests leave from different sockets.
bool EchoEngine::Impl::StartSenders()
{
    uint32_t want = std::min(options.senders == 0 ? AutoSenders() : options.senders, kMaxSenders);
    if (kind == SocketKind::Raw)
        want = std::min<uint32_t>(want, static_cast<uint32_t>(senderFds.size()));
    else
        want = std::min(want, options.maxBlocks);
    while (senderFds.size() > (want > 1 ? want : 0)) {
        close(senderFds.back());
        senderFds.pop_back();
    }
    while (frameFds.size() > (want > 1 ? 1 : 0)) {
        if (frameFds.back() >= 0)
            close(frameFds.back());
        frameFds.pop_back();
    }
    if (want <= 1)
        return true;
    std::vector<int> fds(want, -1);
    if (kind == SocketKind::Raw) {
        fds = senderFds;
    } else {
        while (table.Blocks() < want) {
            if (!OpenBlock())
                break;
        }
        if (table.Blocks() < 2)
            return true;
        fds.resize(table.Blocks());
        table.InterleaveFree();
    }
    if (!senders.Start(fds, wakeFd, frameFds))
        return false;
    counters.senders.store(static_cast<uint32_t>(senders.Size()));
    return true;
}

base::Result<std::unique_ptr<EchoEngine>> EchoEngine::Adopt(int fd, SocketKind kind,
    const EngineOptions& options, std::vector<int> senderFds, std::vector<int> frameFds)
{
    auto impl = std::make_unique<Impl>();
    impl->senderFds = std::move(senderFds);
    impl->frameFds = std::move(frameFds);
    impl->options = options;
    impl->options.maxBlocks = std::clamp<uint32_t>(options.maxBlocks, 1, 65536);
    impl->kind = kind == SocketKind::Raw ? SocketKind::Raw : SocketKind::Ping;
    impl->epollFd = epoll_create1(EPOLL_CLOEXEC);
    impl->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    impl->v6 = options.family == AddressFamily::V6;
    impl->pingKind = impl->v6 ? &Ping6SocketFunctions() : &PingSocketFunctions();
    const KindFunctions& functions = impl->kind != SocketKind::Raw ? *impl->pingKind
        : impl->v6                                                 ? Raw6SocketFunctions()
                                                                   : RawSocketFunctions();
    if (impl->epollFd < 0 || impl->wakeFd < 0 || !impl->AddSocket(fd, functions)) {
        const int why = errno;
        if (impl->socks.empty())
            close(fd);
        return NotStarted(why);
    }
    epoll_event event {};
    event.events = EPOLLIN;
    event.data.u32 = kWakeEvent;
    // Without the wake descriptor the I/O thread would never see a submission or the stop.
    if (epoll_ctl(impl->epollFd, EPOLL_CTL_ADD, impl->wakeFd, &event) != 0)
        return NotStarted(errno);
    // The secret of the tags; without it an off-path sender could forge answers.
    uint64_t secret[3] {};
    if (getrandom(secret, sizeof secret, 0) != static_cast<ssize_t>(sizeof secret))
        return NotStarted(errno);
    impl->secret.key = { secret[0], secret[1] };
    impl->secret.rawBase = static_cast<uint16_t>(secret[2]);
    if (impl->kind == SocketKind::Ping) {
        impl->pingKind->bindIdentifier(fd, &impl->firstPingId);
        impl->socks[0].identifier = impl->firstPingId;
    }
    impl->maxRate.store(options.maxRate);
    if (!impl->OpenBlock())
        return base::Fail("The echo engine could not start: no room for requests.");
    if (!impl->StartSenders())
        return NotStarted(EAGAIN);
    impl->startBlocks = impl->table.Blocks();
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
    m_impl->sources.Submit(std::move(source));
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
    return m_impl->counters.Snapshot();
}

} // namespace echo
