#pragma once
// The sender threads of the engine. The engine's loop decides what is sent and when (pacing,
// deadlines, slots) and builds every batch; a sender only hands a batch to the kernel
// (sendmmsg) and says when each request left. The kernel's send path of an ICMP socket costs a
// core about 4 us a request, so one thread tops out near 250k requests a second: where the
// path carries more, batches are spread over several senders, each on a socket of its own.
//
// A sender touches nothing of the engine: a job carries copies of its requests (headers,
// addresses, slot references) and comes back with the send time of each. Full send buffers
// (EAGAIN, ENOBUFS) are waited out on the sender's own thread and never fail a request.

#include "IcmpSocket.h"
#include "PacketSender.h"
#include "SlotTable.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace echo::engine {

// The requests of one socket's next sendmmsg.
struct PendingSend {
    icmp::SendBatch batch;
    SlotRef refs[icmp::kBatch] {};
};

// One batch handed to a sender.
struct SendJob {
    uint32_t sender = 0; // the sender it belongs to
    uint32_t sockIndex = 0; // the engine's socket the batch was built for (its receive side)
    int fd = -1; // where it is sent
    uint64_t firstOrder = 0; // the pacer's send counter of its first request
    PendingSend pending;
    int64_t at[icmp::kBatch] {}; // when each request left; 0: it did not
    bool refused[icmp::kBatch] {}; // the socket refused it (an error other than a full buffer)
    // As Ethernet frames over `frameRoute` (the loop found one for every request of the batch),
    // when the sender has a frame socket; otherwise through `fd`.
    bool framed = false;
    route::FrameRoute frameRoute;
};

class SenderPool {
public:
    static constexpr size_t kJobsPerSender = 8;

    SenderPool() = default;
    ~SenderPool() { Stop(); }
    SenderPool(const SenderPool&) = delete;
    SenderPool& operator=(const SenderPool&) = delete;

    // Starts one thread per entry of `fds` (a sender's own socket, or -1 where every job names
    // the socket it goes to); `wakeFd` is written after each finished job; the first of
    // `frameFds`, where given, is the AF_PACKET socket every sender sends framed jobs on. false
    // when a thread could not start (the pool is stopped then).
    bool Start(const std::vector<int>& fds, int wakeFd, const std::vector<int>& frameFds = {});
    // Stops and joins the threads; jobs not yet sent come back as not sent.
    void Stop();
    size_t Size() const { return m_senders.size(); }
    // The sender's own socket (or -1).
    int FdOf(size_t sender) const { return m_senders[sender]->fd; }
    // true when the senders have a frame socket.
    bool Frames() const { return m_frames; }

    // Loop thread only: a free job of `sender`, or null when all of its jobs are out.
    SendJob* FreeJob(size_t sender);
    // Loop thread only: hands a job taken by FreeJob to its sender.
    void Hand(SendJob* job);
    // Loop thread only: the jobs finished since the last call (each goes back to its free list
    // by Recycle once read).
    void TakeDone(std::vector<SendJob*>* out);
    void Recycle(SendJob* job);
    // Loop thread only: waits until a job is finished or nothing is out.
    void WaitDone();
    // Loop thread only, before it sleeps: the next finished job wakes it (through the wake
    // descriptor) when its sender has nothing left to do or half of all jobs are done; true when
    // jobs are finished already (the loop must not sleep then). The senders write the wake
    // descriptor only while the loop asked, so that a busy loop is not woken for every job.
    bool WakeOnDone();
    size_t JobsOut() const { return m_out; }

private:
    struct Sender {
        int fd = -1;
        int frameFd = -1;
        uint16_t ipId = 0; // the next frame's IP ID
        std::unique_ptr<frames::FrameBatch> frameBatch;
        std::thread thread;
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<SendJob*> work; // guarded by mutex
        bool stop = false; // guarded by mutex
        std::vector<std::unique_ptr<SendJob>> jobs;
        std::vector<SendJob*> free; // loop thread only
    };
    void Run(Sender& sender);
    void Send(Sender& sender, SendJob& job);
    void Finished(SendJob* job, bool idle);

    std::vector<std::unique_ptr<Sender>> m_senders;
    int m_wakeFd = -1;
    bool m_frames = false;
    size_t m_out = 0; // loop thread only
    std::mutex m_doneMutex;
    std::condition_variable m_doneWake;
    std::vector<SendJob*> m_done; // guarded by m_doneMutex
    bool m_wakeWanted = false; // guarded by m_doneMutex
};

} // namespace echo::engine
