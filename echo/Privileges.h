#pragma once
// The start of a program that probes. The ICMP socket is opened while the process still holds
// whatever let it open one (CAP_NET_RAW, usually given to the executable as a file capability),
// and then the process gives up every capability for good, before it reads its environment (Qt
// does, and loads plugins from it) or starts a thread. The socket waits for the echo service,
// whose first successful LoadEchoService starts the engine on it.

#include <string>

namespace echo {

// Opens the echo socket (a ping socket where net.ipv4.ping_group_range allows one, a raw socket
// otherwise), keeps it for the echo service, then drops every capability (DropAllCapabilities).
// Call it first thing in main, while the process has one thread. The socket never takes fd 0, 1
// or 2, even when one of them was closed at start. A socket that may not be opened is no failure
// here: the first LoadEchoService says why, as it always has. false and the reason when the
// capabilities could not be dropped; the program must not go on then.
bool OpenEchoSocketAndDropCapabilities(std::string* error);

// Empties the calling thread's capability sets: the bounding set where CAP_SETPCAP allows it (so
// that no later exec can give any back), the ambient, inheritable, permitted and effective sets;
// then reads them all back. false and the reason when one is not empty afterwards.
// Capabilities are per thread: threads started afterwards inherit the empty sets.
bool DropAllCapabilities(std::string* error);

} // namespace echo
