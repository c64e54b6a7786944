/*
 * Wraps two readings of address text that differ in strictness and in the byte order they return.
 */
#include "AddressParse.h"

#include "DottedQuad.h"

#include <arpa/inet.h>

namespace echo {

uint32_t ParseInetAddr(const std::string& text)
{
    return inet_addr(text.c_str());
}

std::optional<uint32_t> ParseStrictDottedQuad(std::string_view text)
{
    return base::ParseDecimalDottedQuad(text, base::LeadingZeros::Refused);
}

} // namespace echo
