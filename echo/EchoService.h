#pragma once
// The echo service: the three operations a prober relies on (create a handle, send one echo
// request and wait for its reply, close the handle) and the process-wide record of their entry
// points that LoadEchoService fills. Over Linux ICMP sockets and the shared EchoEngine.

#include "IcmpStatus.h"
#include "Result.h"

#include <cstdint>
#include <string>
#include <vector>

namespace echo {

using IcmpHandle = intptr_t;
inline constexpr IcmpHandle INVALID_HANDLE_VALUE = -1;

struct IpOptionInformation {
    uint8_t Ttl = 0;
    uint8_t Tos = 0;
    uint8_t Flags = 0;
    uint8_t OptionsSize = 0;
    uint8_t* OptionsData = nullptr;
};

// One reply record. Only Status and RoundTripTime are looked at by the prober.
struct IcmpEchoReply {
    uint32_t Address = 0; // network byte order
    uint32_t Status = 0;
    uint32_t RoundTripTime = 0; // milliseconds
    uint16_t DataSize = 0;
    uint16_t Reserved = 0;
    void* Data = nullptr;
    IpOptionInformation Options;
};

// The three operations. Send returns the number of reply records stored in `reply`
// (0: no reply within the timeout, or an error); destination is in network byte order.
IcmpHandle IcmpCreateFile();
uint32_t IcmpSendEcho(IcmpHandle handle, uint32_t destination, const void* requestData,
    uint16_t requestSize, const IpOptionInformation* options, void* replyBuffer, uint32_t replySize,
    uint32_t timeoutMs);
bool IcmpCloseHandle(IcmpHandle handle);

using IcmpCreateFileFn = IcmpHandle (*)();
using IcmpSendEchoFn = uint32_t (*)(IcmpHandle, uint32_t, const void*, uint16_t,
    const IpOptionInformation*, void*, uint32_t, uint32_t);
using IcmpCloseHandleFn = bool (*)(IcmpHandle);

// The process-wide record. All three are null until a LoadEchoService call succeeded;
// a failing call leaves it as it found it.
struct EchoServiceRecord {
    IcmpCreateFileFn create = nullptr;
    IcmpCloseHandleFn close = nullptr;
    IcmpSendEchoFn send = nullptr;
};
EchoServiceRecord EchoService();

// Makes the echo service usable: starts the shared engine (opens the ICMP socket) and records
// the entry points; the reason when it could not (kept for EchoServiceError too). Safe from any
// number of threads at once, the first calls included; after a success it succeeds again without
// changing anything.
base::Result<void> LoadEchoService();

enum class SocketKind;
class EchoEngine;

// Hands the echo service a socket from EchoEngine::OpenSocket, opened at the start of the
// program while it still held the capability for it: the first successful LoadEchoService starts
// the engine on this socket instead of opening one (with the raw send-only sockets for its
// sender threads). Called once, before any LoadEchoService.
void ProvideEchoSocket(int fd, SocketKind kind, std::vector<int> senderFds = {});

// The sender threads of the engine the next LoadEchoService starts (EngineOptions::senders:
// 0 by the cores, 1 none); no effect once the engine runs. A raw engine uses at most as many as
// it was given send-only sockets by ProvideEchoSocket.
void SetEchoSenders(uint32_t senders);

// The same for the IPv6 engine's socket (EchoEngine::OpenSocket with family V6), opened beside
// the IPv4 one while the capability was held.
void ProvideEchoSocket6(int fd, SocketKind kind, std::vector<int> senderFds = {});

// Why the last LoadEchoService failed (empty after a success). When neither socket kind may be
// opened this is kIcmpNotPermittedText.
std::string EchoServiceError();

// The IPv6 engine: started by the first LoadEngine6 (when a run first has a row that may need
// it, so that a process that probes only IPv4 starts no second engine), on its own ICMPv6
// socket: the one ProvideEchoSocket6 gave, else a ping socket where ping_group_range allows
// one, a raw socket otherwise. An ICMPv6 socket that cannot be opened leaves IPv4 working: the
// IPv6 engine is then null for the rest of the process, IPv6 rows end as not sent, and
// Echo6Error says why. LoadEngine6 returns the engine (null then); SharedEngine6 only looks.
EchoEngine* LoadEngine6();
EchoEngine* SharedEngine6();
std::string Echo6Error();
// Echo6Error once, and only after a row needed the IPv6 engine that could not be had (so that
// a program says so once, and only when it matters); empty otherwise.
std::string TakeEcho6Notice();
// A row needed the IPv6 engine and found none (ProbeRun).
void NoteEcho6Missing();

inline constexpr const char* kIcmp6NotPermittedText
    = "ICMPv6 echo is not permitted for this user: allow ping sockets (sysctl "
      "net.ipv4.ping_group_range) or give the program the CAP_NET_RAW capability.";

inline constexpr const char* kIcmpNotPermittedText
    = "ICMP echo is not permitted for this user: allow ping sockets (sysctl "
      "net.ipv4.ping_group_range) or give the program the CAP_NET_RAW capability.";

} // namespace echo
