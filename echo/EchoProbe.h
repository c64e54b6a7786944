#pragma once
// One prober: owns one echo service handle, resolves a host text and sends one echo request.

#include "EchoService.h"

#include <cstdint>
#include <string>

namespace echo {

class CEchoProbe final {
public:
    CEchoProbe();
    ~CEchoProbe();
    CEchoProbe(const CEchoProbe&) = delete;
    CEchoProbe& operator=(const CEchoProbe&) = delete;

    bool Open();
    // One request, no retry; true when a reply with status 0 came back.
    bool Ping(const std::string& host, uint32_t timeoutMs);
    void Close();

    uint32_t m_lastStatus; // status of the last reply; 1 while no reply came
    uint32_t m_lastRoundTrip; // milliseconds
    IcmpHandle m_hIcmp;
};

} // namespace echo
