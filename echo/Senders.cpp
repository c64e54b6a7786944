/*
 * Moves request batches from the engine's loop thread to sender threads and brings them back with
 * send times. A job leaves its sender's free list through FreeJob, is queued by Hand, goes through
 * Run and Send, and Finished puts it on one shared done list; TakeDone and then Recycle complete
 * the circle. Each sender's queue has its own mutex, and the done list and wake request share
 * another. The free lists and m_out have no lock because they belong to the loop thread.
 */
#include "Senders.h"

#include <cerrno>

#include <poll.h>
#include <sys/random.h>
#include <unistd.h>

namespace echo::engine {

bool SenderPool::Start(const std::vector<int>& fds, int wakeFd, const std::vector<int>& frameFds)
{
    m_wakeFd = wakeFd;
    m_frames = !fds.empty() && !frameFds.empty() && frameFds[0] >= 0;
    for (size_t i = 0; i < fds.size(); ++i) {
        auto sender = std::make_unique<Sender>();
        sender->fd = fds[i];
        if (m_frames) {
            sender->frameFd = frameFds[0];
            sender->frameBatch = std::make_unique<frames::FrameBatch>();
            // IP IDs that do not start where every run starts; with don't-fragment set they
            // only have to differ between frames close in time (RFC 6864).
            if (getrandom(&sender->ipId, sizeof sender->ipId, 0) != sizeof sender->ipId)
                sender->ipId = static_cast<uint16_t>(i * 4099);
        }
        for (size_t j = 0; j < kJobsPerSender; ++j) {
            sender->jobs.push_back(std::make_unique<SendJob>());
            sender->jobs.back()->sender = static_cast<uint32_t>(i);
            sender->free.push_back(sender->jobs.back().get());
        }
        m_senders.push_back(std::move(sender));
    }
    // Threads start only once m_senders is complete, because Finished reads its size from the
    // sender threads and a growing vector would race with that.
    try {
        for (auto& sender : m_senders)
            sender->thread = std::thread([this, s = sender.get()] { Run(*s); });
    } catch (const std::system_error&) {
        // Joins the threads that did start; the joinable test in Stop skips the others.
        Stop();
        return false;
    }
    return true;
}

void SenderPool::Stop()
{
    // Every sender is flagged before the first join, so they wind down in parallel rather than one
    // after another.
    for (auto& sender : m_senders) {
        {
            std::lock_guard lock(sender->mutex);
            sender->stop = true;
        }
        sender->wake.notify_one();
    }
    for (auto& sender : m_senders) {
        if (sender->thread.joinable())
            sender->thread.join();
    }
    m_senders.clear();
    // m_done holds plain pointers to jobs owned by the senders just destroyed, so it must be
    // emptied with them.
    m_done.clear();
    m_out = 0;
}

SendJob* SenderPool::FreeJob(size_t sender)
{
    std::vector<SendJob*>& free = m_senders[sender]->free;
    if (free.empty())
        return nullptr;
    SendJob* job = free.back();
    free.pop_back();
    return job;
}

void SenderPool::Hand(SendJob* job)
{
    Sender& sender = *m_senders[job->sender];
    // Counts a job from here until Recycle, so finished jobs still waiting to be read are
    // included.
    ++m_out;
    {
        std::lock_guard lock(sender.mutex);
        sender.work.push_back(job);
    }
    sender.wake.notify_one();
}

void SenderPool::TakeDone(std::vector<SendJob*>* out)
{
    out->clear();
    std::lock_guard lock(m_doneMutex);
    // The swap keeps the lock short: the caller reads the jobs without holding up senders.
    out->swap(m_done);
}

void SenderPool::Recycle(SendJob* job)
{
    --m_out;
    m_senders[job->sender]->free.push_back(job);
}

// Jobs from TakeDone must be recycled first: while they count in m_out and no other job is out,
// this wait would not end.
void SenderPool::WaitDone()
{
    std::unique_lock lock(m_doneMutex);
    m_doneWake.wait(lock, [this] { return !m_done.empty() || m_out == 0; });
}

bool SenderPool::WakeOnDone()
{
    std::lock_guard lock(m_doneMutex);
    // Checking the list and asking for the wake under one lock leaves no gap in which a job could
    // finish unnoticed before the loop sleeps.
    m_wakeWanted = m_done.empty();
    return !m_done.empty();
}

void SenderPool::Finished(SendJob* job, bool idle)
{
    bool wake = false;
    {
        std::lock_guard lock(m_doneMutex);
        m_done.push_back(job);
        // With 3 senders of 8 jobs each, the wake comes at 12 finished jobs, or earlier once a
        // sender's queue is empty.
        if (m_wakeWanted && (idle || m_done.size() >= m_senders.size() * kJobsPerSender / 2)) {
            m_wakeWanted = false;
            wake = true;
        }
    }
    m_doneWake.notify_one();
    if (wake) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t r = write(m_wakeFd, &one, sizeof one);
    }
}

void SenderPool::Run(Sender& sender)
{
    for (;;) {
        SendJob* job = nullptr;
        {
            std::unique_lock lock(sender.mutex);
            sender.wake.wait(lock, [&sender] { return sender.stop || !sender.work.empty(); });
            // Stop alone does not end the thread: queued jobs still pass through Send first.
            if (sender.work.empty())
                return;
            job = sender.work.front();
            sender.work.pop_front();
        }
        Send(sender, *job);
        bool idle = false;
        {
            std::lock_guard lock(sender.mutex);
            idle = sender.work.empty();
        }
        Finished(job, idle);
    }
}

void SenderPool::Send(Sender& sender, SendJob& job)
{
    icmp::SendBatch& batch = job.pending.batch;
    const size_t count = batch.count;
    // Jobs are reused, so results of the previous batch must be cleared.
    for (size_t i = 0; i < count; ++i) {
        job.at[i] = 0;
        job.refused[i] = false;
    }
    const bool framed = job.framed && sender.frameFd >= 0;
    const int fd = framed ? sender.frameFd : job.fd;
    if (framed)
        sender.frameBatch->Build(batch, job.frameRoute, &sender.ipId);
    else
        batch.Point();
    size_t done = 0;
    while (done < count) {
        // Read before the call, so the recorded time is not later than the actual send; all
        // requests accepted by one call share it. If 6 of 10 are accepted, entries 0 to 5 get this
        // time and the next round starts at 6 with a new one.
        const int64_t at = icmp::NowNs();
        const int sent = framed ? sender.frameBatch->Send(fd, done, count - done)
                                : batch.Send(fd, done, count - done);
        if (sent > 0) {
            for (size_t i = done; i < done + static_cast<size_t>(sent); ++i)
                job.at[i] = at;
            done += static_cast<size_t>(sent);
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) {
            // A full buffer: wait for room (ENOBUFS gives no writability event, hence the
            // short timeout), unless the engine is stopping.
            const int waitMs = errno == ENOBUFS ? 1 : 10;
            {
                std::lock_guard lock(sender.mutex);
                if (sender.stop)
                    return;
            }
            pollfd wait { fd, POLLOUT, 0 };
            poll(&wait, 1, waitMs);
            continue;
        }
        // Refused (or the socket reporting an older error once): the engine decides whether
        // it is tried again.
        job.refused[done] = true;
        // Steps past the refused request so that the rest of the batch still goes out.
        ++done;
    }
}

} // namespace echo::engine
