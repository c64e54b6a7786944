#pragma once
// The engine's state and the steps of its loop, shared by the files of the engine
// (EchoEngine.cpp: outcomes, matching, receiving, the loop and the public calls;
// EchoEngineSend.cpp: the send round) and by the test hooks (EchoTesting.cpp), nothing else.

#include "Address6Book.h"
#include "EchoEngine.h"
#include "EchoSources.h"
#include "EngineCounters.h"
#include "IcmpSocket.h"
#include "IcmpStatus.h"
#include "KindFunctions.h"
#include "Pacer.h"
#include "PacketSender.h"
#include "Recovery.h"
#include "Senders.h"
#include "SlotTable.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <thread>
#include <unordered_map>
#include <vector>

#include <sys/epoll.h>

namespace echo {
namespace engine {

constexpr uint32_t kBlockSize = SlotTable::kBlockSize;
constexpr size_t kRoundLimit = 4096; // requests sent per loop turn before events are looked at
constexpr size_t kQueuedLimit = 8192; // requests waiting for a blocked socket before pulling stops
constexpr uint8_t kMaxSendTries = 3;
constexpr int kReplyCostBytes = 2048; // what one small queued reply costs a receive buffer
constexpr uint32_t kWakeEvent = UINT32_MAX; // epoll data of the wake descriptor
constexpr uint32_t kProbeTimeoutMs = 2000;
constexpr size_t kAnsweredKept = 64; // hosts that answered, for timing probes
constexpr uint64_t kSendersAfter = 8192; // requests of a run the I/O thread sends itself
constexpr uint32_t kRecentPackets = 4096; // what "lately" means for whose packets fill a queue

struct Sock {
    int fd = -1;
    const KindFunctions* kind = nullptr;
    uint32_t block = 0; // ping socket: its one block
    uint16_t identifier = 0; // ping socket: the identifier it is bound to
    uint32_t budget = 0;
    uint32_t fullBudget = 0; // what the buffer allows; the budget grows back to it
    uint32_t bufferBudget = 0; // what the buffer's size promises, before an overflow taught less
    uint32_t unread = 0; // requests sent since the receive queue was last read empty
    uint32_t drops = 0; // drop counter last seen
    uint32_t recentRead = 0; // packets read lately (halved past kRecentPackets)
    uint32_t recentOurs = 0; // of them, answers to our requests
    bool blocked = false; // waiting for writability
    bool blockedNoBuffers = false; // ENOBUFS: retry on a short timer too
    bool watchingWrite = false; // epoll reports the socket's writability
};

enum class Round { Idle, More, Paced };

} // namespace engine

struct EchoEngine::Impl final : RecoveryActions {
    using Sock = engine::Sock;
    using PendingSend = engine::PendingSend;
    using Round = engine::Round;
    EngineOptions options;
    SocketKind kind = SocketKind::Ping;
    int epollFd = -1;
    int wakeFd = -1;
    std::thread thread;
    std::atomic<bool> stop { false };
    std::atomic<uint32_t> maxRate { 0 };
    EngineCounters counters;
    SourceSet sources;

    // Written before the I/O thread starts, read-only afterwards.
    TagSecret secret;
    uint16_t firstPingId = 0;
    uint32_t startBlocks = 0; // blocks opened before the I/O thread started
    bool v6 = false; // ICMPv6: slots keep Fold6 of their address, the book the address
    const KindFunctions* pingKind = nullptr; // the ping kind of the engine's family

    // I/O thread only from here on (the first socket is opened before the thread starts).
    std::vector<Sock> socks;
    SlotTable table;
    std::vector<uint32_t> blockSock; // the socket of each block
    std::deque<SlotRef> sendQueue;
    Pacer pacer;
    Recovery recovery { table, pacer, counters };
    uint32_t pacerCap = 0;
    size_t nextSource = 0;
    uint64_t outstanding = 0; // taken slots
    std::vector<uint32_t> answered; // destinations that answered in this run, for probes
    std::vector<base::Address6> answered6; // IPv6: their addresses, at the same positions
    size_t answeredNext = 0;
    Address6Book book; // IPv6: each slot's address
    std::vector<PendingSend> pendingSends; // one per socket
    std::unique_ptr<icmp::ReceiveBatch> receive = std::make_unique<icmp::ReceiveBatch>();
    // Rows answered through a queue of ours (Pacer::AskAgainForRoundTrip), asked once more (and
    // at most kRoundTripAsks times, where an answer met the queue again): the smallest answer,
    // kept until the next (the smaller round trip is the row's) or until that one is
    // StaleAfterNs late (then the kept one stands).
    struct HeldAnswer {
        int64_t elapsedNs;
        uint32_t from;
        base::Address6 from6;
        uint32_t asks; // requests sent again for it
    };
    static constexpr uint32_t kRoundTripAsks = 2;
    std::unordered_map<uint32_t, HeldAnswer> held;
    std::deque<SlotRef> heldOrder; // the rows held, in the order they were asked again

    // Sender threads (none: the loop sends itself). Raw: each has a send-only socket of its own
    // (opened with the first socket, before any capability was dropped); ping: a job goes to
    // the ping socket of its block, and the blocks' slots are taken in turn.
    std::vector<int> senderFds; // raw send-only sockets, owned until the pool starts on them
    std::vector<int> frameFds; // the senders' AF_PACKET socket, owned alike
    frames::FrameRoutes frameRoutes; // which batches may go as frames
    engine::SenderPool senders;
    bool handOff = false; // this round's batches go to the senders
    bool sendersBusy = false; // every job is out: requests wait in the queue
    size_t nextSender = 0;
    uint64_t runSent = 0; // new requests of this run (since the engine was last idle)
    std::vector<engine::SendJob*> doneJobs;

    ~Impl()
    {
        senders.Stop();
        for (const int fd : senderFds)
            close(fd);
        for (const int fd : frameFds) {
            if (fd >= 0)
                close(fd);
        }
        for (Sock& sock : socks)
            close(sock.fd);
        if (wakeFd >= 0)
            close(wakeFd);
        if (epollFd >= 0)
            close(epollFd);
    }

    Slot& SlotAt(uint32_t index) { return table.At(index); }
    bool Live(SlotRef ref) const { return table.Live(ref); }
    uint32_t SockOf(uint32_t index) const { return blockSock[index / SlotTable::kBlockSize]; }

    // RecoveryActions.
    void SendAgain(SlotRef ref) override { sendQueue.push_back(ref); }
    void EndUnanswered(uint32_t index) override { Complete(index, false, IP_REQ_TIMED_OUT, 0, 0); }
    uint32_t SocketOf(uint32_t index) const override { return SockOf(index); }

    bool AddSocket(int fd, const KindFunctions& functions);
    bool OpenBlock();
    bool StartSenders();
    void Complete(uint32_t index, bool replied, uint32_t status, int64_t elapsedNs, uint32_t from,
        const base::Address6* from6 = nullptr);
    void EndCancelled();
    void NoteDrops(uint32_t sockIndex, uint32_t counter, uint32_t read, int64_t now);
    bool Match(uint32_t sockIndex, const packet::Parsed& parsed, int64_t arrivalNs, int64_t now);
    // Ends the held rows whose request sent again is out StaleAfterNs (the kept answer stands).
    void EndHeld(int64_t now);
    // Nanoseconds until EndHeld has a row to end (-1: none sent again yet).
    int64_t UntilHeldDueNs(int64_t now) const;
    void DrainReceive(uint32_t sockIndex);
    void DrainErrors(uint32_t sockIndex);
    void SetWantWrite(uint32_t sockIndex, bool want);
    void AddToBatch(SlotRef ref);
    void Sent(SlotRef ref, int64_t at, uint64_t order);
    bool SendRefused(SlotRef ref);
    void FlushBatch(uint32_t sockIndex);
    bool HandToSender(uint32_t sockIndex);
    void TakeSent();
    bool WaitUntilSent(SlotRef ref);
    bool CanSend(uint32_t sockIndex) const { return !socks[sockIndex].blocked && !sendersBusy; }
    void FlushAllBatches();
    bool SendQueued(size_t limit, size_t* sent);
    bool PullNew(size_t limit, size_t* sent);
    Round SendRound();
    void SendProbe();
    int64_t WaitNs(Round round, bool anyBlocked, bool noBuffers);
    void HandleEvents(const epoll_event* events, int count, bool noBuffers);
    void Loop();
};

} // namespace echo
