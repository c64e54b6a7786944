/*
 * Holds the engine's running totals and current state as separate atomics, so that a reader needs
 * no lock and never holds up the sending. Writers raise the totals through Add, and Snapshot
 * copies each value into a plain EngineStats.
 */
#pragma once
// The engine's counters, one struct: written by the I/O thread (and the units it drives), read
// by any thread as an EngineStats snapshot.

#include "EchoEngine.h"

#include <atomic>
#include <cstdint>

namespace echo {

struct EngineCounters {
    std::atomic<uint64_t> sent { 0 };
    std::atomic<uint64_t> resent { 0 };
    std::atomic<uint64_t> bySenders { 0 };
    std::atomic<uint64_t> asFrames { 0 };
    std::atomic<uint64_t> overflowResent { 0 };
    std::atomic<uint64_t> drops { 0 };
    std::atomic<uint64_t> foreignOverflows { 0 };
    std::atomic<uint64_t> matched { 0 };
    std::atomic<uint64_t> rejected { 0 };
    std::atomic<uint64_t> recovered { 0 };
    std::atomic<uint64_t> late { 0 };
    std::atomic<uint64_t> probes { 0 };
    std::atomic<uint64_t> probesLost { 0 };
    // From here on the types don't fit Add, which takes 64-bit totals only; these are written
    // directly.
    std::atomic<uint32_t> sockets { 0 };
    std::atomic<uint32_t> senders { 0 };
    std::atomic<int> receiveBuffer { 0 };
    std::atomic<bool> congestion { false };

    // Relaxed order loses no increment but orders no other memory, so a counter must not be used
    // to signal that other data is ready.
    static void Add(std::atomic<uint64_t>& counter, uint64_t count = 1)
    {
        counter.fetch_add(count, std::memory_order_relaxed);
    }

    EngineStats Snapshot() const
    {
        // Each load stands alone: counts may move between two of them, so related totals can
        // disagree slightly while the engine runs.
        EngineStats stats;
        stats.sent = sent.load();
        stats.resent = resent.load();
        stats.sentBySenders = bySenders.load();
        stats.sentAsFrames = asFrames.load();
        stats.overflowResent = overflowResent.load();
        stats.dropsSeen = drops.load();
        stats.foreignOverflows = foreignOverflows.load();
        stats.repliesMatched = matched.load();
        stats.repliesRejected = rejected.load();
        stats.sockets = sockets.load();
        stats.senders = senders.load();
        stats.receiveBuffer = receiveBuffer.load();
        stats.recovered = recovered.load();
        stats.late = late.load();
        stats.probes = probes.load();
        stats.probesLost = probesLost.load();
        stats.congestionSeen = congestion.load();
        return stats;
    }
};

} // namespace echo
