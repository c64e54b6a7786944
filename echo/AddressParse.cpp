#include "AddressParse.h"

#include <charconv>

#include <arpa/inet.h>

namespace echo {

uint32_t ParseInetAddr(const std::string& text)
{
    return inet_addr(text.c_str());
}

std::optional<uint32_t> ParseStrictDottedQuad(std::string_view text)
{
    uint32_t value = 0;
    int octets = 0;
    size_t pos = 0;
    while (octets < 4) {
        const size_t begin = pos;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - begin < 4)
            ++pos;
        const size_t digits = pos - begin;
        if (digits == 0 || digits > 3 || (digits > 1 && text[begin] == '0'))
            return std::nullopt;
        unsigned octet = 0;
        std::from_chars(text.data() + begin, text.data() + pos, octet);
        if (octet > 255)
            return std::nullopt;
        value = (value << 8) | octet;
        ++octets;
        if (octets < 4) {
            if (pos >= text.size() || text[pos] != '.')
                return std::nullopt;
            ++pos;
        }
    }
    if (pos != text.size())
        return std::nullopt;
    return value;
}

} // namespace echo
