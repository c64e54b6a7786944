#include "EchoProbe.h"

#include "Resolver.h"

namespace echo {

// The prober starts closed. The outcome fields start as a probe without a reply leaves them, so
// a read before the first Ping never sees an indeterminate value.
CEchoProbe::CEchoProbe()
    : m_lastStatus(1)
    , m_lastRoundTrip(0)
    , m_hIcmp(INVALID_HANDLE_VALUE)
{
}

CEchoProbe::~CEchoProbe()
{
    Close();
}

bool CEchoProbe::Open()
{
    const EchoServiceRecord service = EchoService();
    if (service.create == nullptr)
        return false; // no load ever succeeded: stay closed
    m_hIcmp = service.create();
    return m_hIcmp != INVALID_HANDLE_VALUE;
}

bool CEchoProbe::Ping(const std::string& host, uint32_t timeoutMs)
{
    m_lastStatus = 1;
    m_lastRoundTrip = 0;
    try {
        uint32_t destination = 0;
        if (!ResolveHost(host, &destination))
            return false;
        const EchoServiceRecord service = EchoService();
        if (service.send == nullptr)
            return false;
        IpOptionInformation options;
        options.Ttl = 255;
        IcmpEchoReply reply {};
        const uint32_t count = service.send(m_hIcmp, destination, nullptr, 0, &options, &reply,
            static_cast<uint32_t>(sizeof reply), timeoutMs);
        if (count != 0) {
            m_lastStatus = reply.Status;
            m_lastRoundTrip = reply.RoundTripTime;
        }
        return m_lastStatus == IP_SUCCESS;
    } catch (...) {
        // Every fault inside a probe is a failed probe.
        return false;
    }
}

void CEchoProbe::Close()
{
    if (m_hIcmp == INVALID_HANDLE_VALUE)
        return;
    const EchoServiceRecord service = EchoService();
    if (service.close != nullptr)
        service.close(m_hIcmp);
    m_hIcmp = INVALID_HANDLE_VALUE;
}

} // namespace echo
