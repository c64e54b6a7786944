#include "ResultText.h"

#include <cstdio>

namespace echo {

std::string ProbeResultText(int32_t value)
{
    if (value == kNoAnswer)
        return "-";
    if (value == 0)
        return "<10";
    return std::to_string(value);
}

std::string FormatStatusLine(int32_t pinged, int32_t waiting, int32_t ok, int32_t failed)
{
    char line[128];
    const int size = std::snprintf(line, sizeof line,
        "Pinged : %-5i    Waiting : %-5i    Ok : %-5i    Failed : %-5i", pinged, waiting, ok,
        failed);
    return std::string(line, static_cast<size_t>(size));
}

std::string DottedQuad(uint32_t addressHost)
{
    char text[16];
    const int size = std::snprintf(text, sizeof text, "%u.%u.%u.%u", addressHost >> 24,
        (addressHost >> 16) & 0xFFu, (addressHost >> 8) & 0xFFu, addressHost & 0xFFu);
    return std::string(text, static_cast<size_t>(size));
}

} // namespace echo
