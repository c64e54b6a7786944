#pragma once
// The digit reading under both decimal dotted-quad rules: four decimal octets 0-255 joined by
// dots, with nothing before or after, up to three digits an octet. The rules differ only in
// a leading zero: halvoran-sweep's targets refuse it (so that "010.0.0.1" is not read as 8.0.0.1
// by one reader and 10.0.0.1 by another), the cache file's IpFrom and IpTo read it as decimal.

#include <cstdint>
#include <optional>
#include <string_view>

namespace base {

enum class LeadingZeros { Refused, Decimal };

// The address value in host byte order (first octet in the top byte), or nullopt.
inline std::optional<uint32_t> ParseDecimalDottedQuad(std::string_view text, LeadingZeros zeros)
{
    uint32_t address = 0;
    size_t pos = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (pos >= text.size() || text[pos] != '.')
                return std::nullopt;
            ++pos;
        }
        const size_t begin = pos;
        uint32_t octet = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - begin < 4) {
            octet = octet * 10U + static_cast<uint32_t>(text[pos] - '0');
            ++pos;
        }
        const size_t digits = pos - begin;
        if (digits == 0 || digits > 3 || octet > 255)
            return std::nullopt;
        if (zeros == LeadingZeros::Refused && digits > 1 && text[begin] == '0')
            return std::nullopt;
        address = (address << 8) | octet;
    }
    if (pos != text.size())
        return std::nullopt;
    return address;
}

} // namespace base
