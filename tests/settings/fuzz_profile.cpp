// libFuzzer target over the profile text reader and the write edit: any bytes as a file text.
// Besides crashes and sanitizer reports it stops on a broken rule:
// - a listing or a value copy never writes past its buffer and always ends in a zero;
// - after writing a key, reading it gives the written value, and the other section's keys read
//   exactly as before.

#include "ProfileText.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace settings::profile;

void Check(bool rule)
{
    if (!rule)
        std::abort();
}

std::vector<std::pair<std::string, std::string>> Copy(const std::optional<std::vector<Entry>>& entries)
{
    std::vector<std::pair<std::string, std::string>> out;
    if (entries) {
        for (const Entry& entry : *entries)
            out.emplace_back(entry.name, entry.value);
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const auto hosts = SectionEntries(text, "IP-cache");
    for (const size_t bufferSize : { size_t { 1 }, size_t { 2 }, size_t { 7 }, size_t { 24 }, size_t { 1024 } }) {
        std::vector<char> buffer(bufferSize + 1, '#');
        if (hosts) {
            const size_t n = CopyNameList(*hosts, buffer.data(), bufferSize);
            Check(n < bufferSize && buffer[n] == '\0' && buffer[bufferSize] == '#');
        }
        if (const auto value = FindValue(text, "IP-cache", "1")) {
            const size_t n = CopyText(*value, buffer.data(), bufferSize);
            Check(n < bufferSize && buffer[n] == '\0' && buffer[bufferSize] == '#');
        }
    }
    for (const char* key : { "IpFrom", "IpTo", "Timeout" }) {
        if (const auto value = FindValue(text, "Halvoran", key)) {
            ParseNumber(*value);
            ParseDottedQuad(*value);
        }
    }

    const auto written = WithValue(text, "Halvoran", "Timeout", "5000");
    Check(written.has_value());
    Check(FindValue(*written, "Halvoran", "Timeout") == std::optional<std::string_view>("5000"));
    Check(Copy(SectionEntries(*written, "IP-cache")) == Copy(hosts));
    return 0;
}
