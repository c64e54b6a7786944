#pragma once
// Seams for the tests of the echo layer only. Nothing in the product calls these.

#include "EchoEngine.h"
#include "ProbeRun.h"

#include <cstdint>
#include <string>
#include <vector>

namespace echo::test_hooks {

// Options for the process-wide engine that the next successful LoadEchoService starts (socket
// kind, receive buffer cap). No effect once the engine runs.
void SetEngineOptionsForTesting(const EngineOptions& options);

// The next LoadEchoService call fails with this reason and leaves the record as it is.
void FailNextLoadForTesting(const std::string& reason);

// The IPv6 engine the next first LoadEchoService would start is refused with this reason, as if
// no ICMPv6 socket could be opened (the IPv4 engine starts as usual).
void RefuseIcmp6ForTesting(const std::string& reason);

// The next ResolveHost call throws std::bad_alloc (to reach the prober's catch-all).
void ThrowFromNextResolveForTesting();

// Called with the targets of every run just before they go to the engine, whoever starts it (the
// window, halvoran-sweep, a benchmark), so that a test program can stop any run over an address
// it must not probe. Range runs pass their first address and count and no hosts; host runs pass
// count 0 and the hosts. nullptr: no guard.
using RunGuard
    = void (*)(uint32_t first, uint64_t count, const std::vector<ProbeRun::HostTarget>& hosts);
void SetRunGuardForTesting(RunGuard guard);
// The same for IPv6 range runs (StartRange6): their first address, count and stride. Host runs
// of any family go to the RunGuard above (an IPv6 host is its text there). nullptr: no guard.
using RunGuard6 = void (*)(const base::Address6& first, uint64_t count, uint64_t stride);
void SetRunGuard6ForTesting(RunGuard6 guard);

// Engines with sender threads hand them every batch, also while the pacer holds the sending
// (which keeps the sending on the I/O thread otherwise): a single request then leaves from a
// sender too.
void HandEveryBatchToSendersForTesting(bool always);

// The tag (identifier, sequence) the first request of a fresh engine carries to `destination`
// (network byte order; an IPv6 engine's: packet::Fold6 of the address), as a forging test needs
// it. On a ping socket the identifier is the one the engine bound.
bool FirstTagForTesting(
    const EchoEngine& engine, uint32_t destination, uint16_t* identifier, uint16_t* sequence);
// The same for the `nth` request (from 0) of a fresh engine: its slot (the blocks opened at the
// start, one per ping sender, give the first requests their slots in turn) and, on ping
// sockets, the identifier of that block's socket.
bool TagForTesting(const EchoEngine& engine, uint32_t nth, uint32_t destination,
    uint16_t* identifier, uint16_t* sequence);

} // namespace echo::test_hooks
