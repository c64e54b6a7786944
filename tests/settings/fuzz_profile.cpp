// libFuzzer target over the profile text reader and the write edit: any bytes as a file text.
// Besides crashes and sanitizer reports it stops on a broken rule:
// - a listing or a value copy never writes past its buffer and always ends in a zero;
// - after writing a key, reading it gives the written value, the keys of its section read as
//   before with that one value changed (or the key added last), and the other section's keys read
//   exactly as before;
// - writing the same value again changes nothing (the file write skips an unchanged text; were
//   this not so, every "Ping!" would rewrite the file or add another line to it).

#include "ProfileText.h"

#include <algorithm>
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

std::vector<std::pair<std::string, std::string>> Copy(
    const std::optional<std::vector<Entry>>& entries)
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
    for (const size_t bufferSize :
        { size_t { 1 }, size_t { 2 }, size_t { 7 }, size_t { 24 }, size_t { 1024 } }) {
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
            ParseLenientDottedQuad(*value);
        }
    }

    const auto settings = SectionEntries(text, "Halvoran");
    auto expected = Copy(settings);
    const auto first = std::find_if(expected.begin(), expected.end(),
        [](const auto& entry) { return EqualNoCase(entry.first, "Timeout"); });
    if (first != expected.end())
        first->second = "5000";
    else
        expected.emplace_back("Timeout", "5000");

    const auto written = WithValue(text, "Halvoran", "Timeout", "5000");
    Check(written.has_value());
    Check(FindValue(*written, "Halvoran", "Timeout") == std::optional<std::string_view>("5000"));
    Check(Copy(SectionEntries(*written, "Halvoran")) == expected);
    Check(Copy(SectionEntries(*written, "IP-cache")) == Copy(hosts));
    Check(WithValue(*written, "Halvoran", "Timeout", "5000") == written);
    return 0;
}
