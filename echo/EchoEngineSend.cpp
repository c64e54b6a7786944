// The send round of the engine: queued requests first, then new targets from the sources, in
// batches per socket, as far as the pacer allows.

#include "EngineImpl.h"

#include "Icmp6Packet.h"
#include "IcmpStatus.h"
#include "Seams.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace echo {

using namespace engine;

namespace {

std::atomic<bool> g_handEveryBatch { false };

} // namespace

void seams::SetHandEveryBatch(bool always)
{
    g_handEveryBatch.store(always);
}

void EchoEngine::Impl::AddToBatch(SlotRef ref)
{
    const uint32_t sockIndex = SockOf(ref.slot);
    PendingSend& pending = pendingSends[sockIndex];
    const Slot& slot = SlotAt(ref.slot);
    const KindFunctions& functions = *socks[sockIndex].kind;
    const packet::Tag tag = functions.tag(secret, ref.slot, slot.destination);
    pending.refs[pending.batch.count] = ref;
    functions.addRequest(pending.batch, slot.destination, v6 ? &book.At(ref.slot) : nullptr, tag);
    if (pending.batch.count == icmp::kBatch)
        FlushBatch(sockIndex);
}

void EchoEngine::Impl::Sent(SlotRef ref, int64_t at, uint64_t order)
{
    EngineCounters::Add(counters.sent);
    // A resend whose first reply arrived while its batch was being sent has ended already.
    if (!Live(ref))
        return;
    Slot& slot = SlotAt(ref.slot);
    table.SetSent(ref.slot, at);
    slot.sentOrder = static_cast<uint32_t>(order);
    if (slot.state == kQueued || slot.rearm) {
        table.Arm(ref.slot, at);
        slot.rearm = false;
        if (slot.state != kQueued) {
            EngineCounters::Add(counters.resent);
            pacer.OnAskedAgain(order);
        }
    } else {
        EngineCounters::Add(counters.resent);
        pacer.OnAskedAgain(order);
    }
    recovery.Sent(ref, at);
    slot.state = kOut;
}

// The request was refused (or the socket reported an older error once). true when it is given
// up: after kMaxSendTries a first send ends, a resend keeps waiting for its deadline.
bool EchoEngine::Impl::SendRefused(SlotRef ref)
{
    if (!Live(ref))
        return true;
    Slot& slot = SlotAt(ref.slot);
    if (++slot.sendTries < kMaxSendTries)
        return false;
    if (slot.state == kQueued || slot.rearm)
        Complete(ref.slot, false, slot.rearm ? IP_REQ_TIMED_OUT : IP_GENERAL_FAILURE, 0, 0);
    else
        slot.state = kOut;
    return true;
}

void EchoEngine::Impl::FlushBatch(uint32_t sockIndex)
{
    PendingSend& pending = pendingSends[sockIndex];
    icmp::SendBatch& batch = pending.batch;
    Sock& sock = socks[sockIndex];
    // A socket whose budget fell below a batch (its receive queue overflowed) is sent on by the
    // loop itself, in steps of its budget.
    if (handOff && sock.budget >= icmp::kBatch && HandToSender(sockIndex))
        return;
    batch.Point();
    size_t done = 0;
    while (done < batch.count) {
        if (sock.blocked) {
            // Back to the head of the queue, in order.
            for (size_t i = batch.count; i > done; --i)
                sendQueue.push_front(pending.refs[i - 1]);
            break;
        }
        const size_t n = std::min<size_t>(batch.count - done, std::max<uint32_t>(1, sock.budget));
        if (sock.unread + n > sock.budget)
            DrainReceive(sockIndex);
        const int64_t at = icmp::NowNs();
        const int sent = batch.Send(sock.fd, done, n);
        if (sent > 0) {
            const uint64_t order = pacer.SentOrder();
            for (size_t i = done; i < done + static_cast<size_t>(sent); ++i)
                Sent(pending.refs[i], at, order + (i - done));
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
        if (SendRefused(pending.refs[done]))
            ++done;
    }
    batch.count = 0;
}

// Hands the socket's batch to a sender with a free job: the pacer counts it as sent now (the
// loop decides when requests leave), each slot's send time comes back with the job. false when
// every job is out: the batch goes back to the head of the queue and waits for one.
bool EchoEngine::Impl::HandToSender(uint32_t sockIndex)
{
    PendingSend& pending = pendingSends[sockIndex];
    const size_t count = pending.batch.count;
    // Raw: any sender (each has a socket of its own). Ping: always the same sender for one
    // socket, or two senders would wait for each other's socket lock.
    SendJob* job = nullptr;
    if (senders.FdOf(0) < 0) {
        job = senders.FreeJob(sockIndex % senders.Size());
    } else {
        for (size_t step = 0; step < senders.Size() && job == nullptr; ++step) {
            job = senders.FreeJob(nextSender);
            nextSender = (nextSender + 1) % senders.Size();
        }
    }
    if (job == nullptr) {
        for (size_t i = count; i > 0; --i)
            sendQueue.push_front(pending.refs[i - 1]);
        pending.batch.count = 0;
        sendersBusy = true;
        return true;
    }
    Sock& sock = socks[sockIndex];
    if (sock.unread + count > sock.budget)
        DrainReceive(sockIndex);
    job->sockIndex = sockIndex;
    const int own = senders.FdOf(job->sender);
    job->fd = own >= 0 ? own : sock.fd;
    job->pending.batch.count = count;
    std::memcpy(job->pending.batch.headers, pending.batch.headers, count * packet::kRequestSize);
    std::copy_n(pending.batch.addresses, count, job->pending.batch.addresses);
    std::copy_n(pending.refs, count, job->pending.refs);
    // Senders with frame sockets send the batch as frames where one route and one neighbour
    // take all of it: how it leaves, not what or when. A ping socket's requests then carry
    // what its kernel would have filled in, the identifier it is bound to and the checksum,
    // so that the replies still come back to it.
    job->framed = senders.Frames() && (sock.kind->raw || sock.identifier != 0)
        && frameRoutes.For(job->pending.batch, icmp::NowNs(), &job->frameRoute);
    if (job->framed && !sock.kind->raw)
        frames::FillPingHeaders(&job->pending.batch, sock.identifier);
    for (size_t i = 0; i < count; ++i) {
        if (Live(pending.refs[i]))
            SlotAt(pending.refs[i].slot).handed = true;
    }
    job->firstOrder = pacer.SentOrder();
    pacer.OnSent(icmp::NowNs(), count);
    sock.unread += static_cast<uint32_t>(count);
    pending.batch.count = 0;
    senders.Hand(job);
    return true;
}

// What the senders report: every request that left gets its send time (and its deadline); one
// the socket refused is tried again or given up as on the loop's own sends.
void EchoEngine::Impl::TakeSent()
{
    if (senders.JobsOut() == 0)
        return;
    senders.TakeDone(&doneJobs);
    for (SendJob* job : doneJobs) {
        for (size_t i = 0; i < job->pending.batch.count; ++i) {
            const SlotRef ref = job->pending.refs[i];
            if (Live(ref))
                SlotAt(ref.slot).handed = false;
            if (job->at[i] != 0) {
                EngineCounters::Add(counters.bySenders);
                if (job->framed)
                    EngineCounters::Add(counters.asFrames);
                Sent(ref, job->at[i], job->firstOrder + i);
            } else if (job->refused[i] && !SendRefused(ref))
                sendQueue.push_front(ref);
        }
        senders.Recycle(job);
    }
    if (!doneJobs.empty())
        sendersBusy = false;
    doneJobs.clear();
}

// An answer names a request whose batch a sender holds: it left, so its sender is about to say
// when. Waits for that; false when the request ended meanwhile.
bool EchoEngine::Impl::WaitUntilSent(SlotRef ref)
{
    while (Live(ref) && SlotAt(ref.slot).handed && senders.JobsOut() > 0) {
        senders.WaitDone();
        TakeSent();
    }
    return Live(ref) && !SlotAt(ref.slot).handed;
}

void EchoEngine::Impl::FlushAllBatches()
{
    for (uint32_t i = 0; i < socks.size(); ++i) {
        if (pendingSends[i].batch.count > 0)
            FlushBatch(i);
    }
}

// Sends what waits in the queue (resends, and requests a blocked socket held back), up to
// `limit`; false when the queue still holds requests that may go.
bool EchoEngine::Impl::SendQueued(size_t limit, size_t* sent)
{
    while (!sendQueue.empty() && *sent < limit) {
        const SlotRef ref = sendQueue.front();
        if (!Live(ref)) {
            sendQueue.pop_front();
            continue;
        }
        if (!CanSend(SockOf(ref.slot)))
            break;
        sendQueue.pop_front();
        Slot& slot = SlotAt(ref.slot);
        if (slot.source != kProbeSource && sources[slot.source].cancelSeen) {
            Complete(ref.slot, false, IP_REQ_TIMED_OUT, 0, 0);
            continue;
        }
        AddToBatch(ref);
        ++*sent;
    }
    FlushAllBatches();
    return sendQueue.empty() || *sent < limit;
}

// Pulls new targets from the sources round-robin, up to `limit` sent in all; true when a
// source gave all it was asked for (it may have more).
bool EchoEngine::Impl::PullNew(size_t limit, size_t* sent)
{
    bool more = false;
    EchoTarget targets[256];
    const size_t count = sources.Size();
    for (size_t step = 0; step < count && *sent < limit; ++step) {
        const auto index = static_cast<uint32_t>((nextSource + step) % count);
        SourceEntry& entry = sources[index];
        if (!entry.source || entry.cancelSeen || !table.TimeoutRoom(entry.source->TimeoutMs()))
            continue;
        if (sendQueue.size() >= kQueuedLimit || sendersBusy)
            break;
        const size_t room = std::min<size_t>(256, limit - *sent);
        size_t wanted = room;
        if (table.FreeCount() < wanted) {
            while (table.FreeCount() < wanted && OpenBlock()) { }
            wanted = std::min(wanted, table.FreeCount());
        }
        if (wanted == 0)
            break;
        const size_t got = entry.source->Pull(targets, wanted);
        for (size_t i = 0; i < got; ++i) {
            // IPv6: the slot keeps Fold6 of the address, the book the address.
            base::Address6 address6;
            if (v6) {
                address6 = entry.source->Address6Of(targets[i]);
                targets[i].destination = packet::Fold6(address6);
            }
            const uint32_t slotIndex = table.Take(
                targets[i].destination, targets[i].cookie, index, entry.source->TimeoutMs());
            if (v6)
                book.Set(slotIndex, address6);
            ++entry.outstanding;
            ++outstanding;
            const SlotRef ref = table.Ref(slotIndex);
            if (!CanSend(SockOf(slotIndex)))
                sendQueue.push_back(ref);
            else
                AddToBatch(ref);
        }
        *sent += got;
        if (got == room)
            more = true;
    }
    nextSource = count == 0 ? 0 : (nextSource + 1) % count;
    return more;
}

// Sends what is queued, then pulls new targets, as far as the pacer allows.
Round EchoEngine::Impl::SendRound()
{
    const uint64_t allowance = pacer.Allowance(icmp::NowNs());
    const size_t limit = static_cast<size_t>(std::min<uint64_t>(kRoundLimit, allowance));
    const bool paced = limit < kRoundLimit;
    // One sender (the loop) while the pacer holds the path; the senders where it carries more
    // than one round, once the run is past its first rounds: a slow path (a short run through a
    // small queue, say) holds the pacer and is sent to exactly as by one thread, so that the
    // senders never make its bursts faster than one could. Where the pacer grew free again
    // after a decrease (a queue of the machine's own: on loopback under load a window's answers
    // stand a millisecond late once the senders start, and drain at the cut), the senders take
    // over again: the loop alone sends a third of what they do, and the rest of an answering
    // /16 took twice as long.
    TakeSent();
    handOff = senders.Size() > 0
        && ((!paced && runSent >= kSendersAfter)
            || g_handEveryBatch.load(std::memory_order_relaxed));
    size_t sent = 0;
    if (!SendQueued(limit, &sent))
        return paced ? Round::Paced : Round::More;
    bool more = PullNew(limit, &sent);
    runSent += sent;
    if (sent > 0)
        SendProbe();
    FlushAllBatches();
    if (table.FreeCount() == 0 && table.Blocks() >= options.maxBlocks)
        more = false; // wait for slots to come back
    if (paced && sent >= limit) {
        // Held by the pacer: come back when it allows, if anything is left to send.
        bool waiting = more || !sendQueue.empty();
        for (uint32_t i = 0; i < sources.Size() && !waiting; ++i) {
            SourceEntry& entry = sources[i];
            waiting = entry.source && !entry.cancelSeen && !entry.source->Exhausted();
        }
        if (waiting)
            return Round::Paced;
    }
    return more ? Round::More : Round::Idle;
}

// A timing probe to a host that answered in this run, when the pacer asks for one.
void EchoEngine::Impl::SendProbe()
{
    const int64_t now = icmp::NowNs();
    if (answered.empty() || table.FreeCount() == 0 || !table.TimeoutRoom(kProbeTimeoutMs)
        || !pacer.WantProbe(now))
        return;
    const size_t pick = (answeredNext + counters.probes.load()) % answered.size();
    const uint32_t destination = answered[pick];
    const uint32_t index = table.Take(destination, 0, kProbeSource, kProbeTimeoutMs);
    if (v6)
        book.Set(index, answered6[pick]);
    ++outstanding;
    pacer.OnProbeSent(now);
    EngineCounters::Add(counters.probes);
    const SlotRef ref = table.Ref(index);
    recovery.ProbeSent(ref);
    if (!CanSend(SockOf(index)))
        sendQueue.push_back(ref);
    else
        AddToBatch(ref);
}

} // namespace echo
