#pragma once
// The start of a program that probes. The ICMP socket is opened while the process still holds
// whatever let it open one (CAP_NET_RAW, usually given to the executable as a file capability),
// and then the process gives up every capability for good, before it reads its environment (Qt
// does, and loads plugins from it) or starts a thread. The socket waits for the echo service,
// whose first successful LoadEchoService starts the engine on it.

#include <string>

namespace echo {

// Makes a process that holds any capability non-dumpable (MakeNonDumpable), opens the echo socket
// (a ping socket where net.ipv4.ping_group_range allows one, a raw socket otherwise), keeps it for
// the echo service, then drops every capability (DropAllCapabilities); a secure process then
// keeps only the environment variables that name no code to load (KeepOnlySafeEnvironment).
// Call it first thing in main, while the process has one thread. The socket never takes fd 0, 1
// or 2, even when one of them was closed at start. A socket that may not be opened is no failure
// here: the first LoadEchoService says why, as it always has. false and the reason when the
// process could not be made non-dumpable or the capabilities could not be dropped; the program
// must not go on then.
bool OpenEchoSocketAndDropCapabilities(std::string* error);

// Empties the calling thread's capability sets: the bounding set where CAP_SETPCAP allows it (so
// that no later exec can give any back), the ambient, inheritable, permitted and effective sets;
// then reads them all back. false and the reason when one is not empty afterwards.
// Capabilities are per thread: threads started afterwards inherit the empty sets.
bool DropAllCapabilities(std::string* error);

// PR_SET_DUMPABLE 0, read back with PR_GET_DUMPABLE. A non-dumpable process leaves no core dump,
// its /proc/PID belongs to root, and no process without CAP_SYS_PTRACE may attach to it or take
// its descriptors (pidfd_getfd). false and the reason when it did not hold.
bool MakeNonDumpable(std::string* error);

// Whether the kernel marked this process secure (AT_SECURE: it gained privilege at exec, as a
// file-capability program does). The C library then ignores LD_PRELOAD and friends; everything
// else that reads the environment must be kept from loading code by it.
bool IsSecureProcess();

// Removes every environment variable but a short list that names no code to load (see the list
// in the source for why each is there and what is left out). Call it while the process has one
// thread, before any library reads the environment.
void KeepOnlySafeEnvironment();

} // namespace echo
