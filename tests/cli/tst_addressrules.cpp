// The three rules by which address texts are read, side by side on the same texts: inet_addr for
// host texts, the lenient dotted quad of the cache file's IpFrom and IpTo, and the strict dotted
// quad of halvoran-sweep's FIRST and LAST. A row that reads differently under a rule than its
// column says is a parser that has drifted to another rule.

#include "AddressParse.h"
#include "ProfileText.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <arpa/inet.h>

namespace {

constexpr uint32_t Addr(uint32_t a, uint32_t b, uint32_t c, uint32_t d)
{
    return (a << 24) | (b << 16) | (c << 8) | d;
}

struct RuleCase {
    const char* name;
    const char* text;
    std::optional<uint32_t> inetAddr; // host byte order; nullopt: INADDR_NONE
    std::optional<uint32_t> lenient;
    std::optional<uint32_t> strict;
};

const RuleCase kRuleCases[] = {
    { "plain", "10.0.0.1", Addr(10, 0, 0, 1), Addr(10, 0, 0, 1), Addr(10, 0, 0, 1) },
    { "zeros", "0.0.0.0", 0, 0, 0 },
    { "leading_zero_octal_decimal_or_refused", "010.0.0.1", Addr(8, 0, 0, 1), Addr(10, 0, 0, 1),
        std::nullopt },
    { "octal_first_part", "017.0.0.1", Addr(15, 0, 0, 1), Addr(17, 0, 0, 1), std::nullopt },
    { "four_digit_octal", "0177.0.0.1", Addr(127, 0, 0, 1), std::nullopt, std::nullopt },
    { "not_an_octal_digit", "08.0.0.1", std::nullopt, Addr(8, 0, 0, 1), std::nullopt },
    { "zero_padded_octet", "01.2.3.4", Addr(1, 2, 3, 4), Addr(1, 2, 3, 4), std::nullopt },
    { "three_parts", "1.2.3", Addr(1, 2, 0, 3), std::nullopt, std::nullopt },
    { "hexadecimal_two_parts", "0x7f.1", Addr(127, 0, 0, 1), std::nullopt, std::nullopt },
    { "one_number", "2130706433", Addr(127, 0, 0, 1), std::nullopt, std::nullopt },
    { "leading_blank", " 1.2.3.4", std::nullopt, std::nullopt, std::nullopt },
    { "trailing_blank", "1.2.3.4 ", Addr(1, 2, 3, 4), std::nullopt, std::nullopt },
    { "octet_256", "256.0.0.1", std::nullopt, std::nullopt, std::nullopt },
    { "four_digit_octet", "0010.0.0.1", Addr(8, 0, 0, 1), std::nullopt, std::nullopt },
    { "five_parts", "1.2.3.4.5", std::nullopt, std::nullopt, std::nullopt },
    { "trailing_dot", "1.2.3.4.", std::nullopt, std::nullopt, std::nullopt },
    { "empty", "", std::nullopt, std::nullopt, std::nullopt },
    { "name", "localhost", std::nullopt, std::nullopt, std::nullopt },
};

class AddressRules : public ::testing::TestWithParam<RuleCase> { };

TEST_P(AddressRules, EachParserFollowsItsRule)
{
    const RuleCase& c = GetParam();
    const uint32_t inet = echo::ParseInetAddr(c.text);
    EXPECT_EQ(inet, c.inetAddr ? htonl(*c.inetAddr) : INADDR_NONE) << "ParseInetAddr";
    EXPECT_EQ(settings::profile::ParseLenientDottedQuad(c.text), c.lenient)
        << "ParseLenientDottedQuad";
    EXPECT_EQ(echo::ParseStrictDottedQuad(c.text), c.strict) << "ParseStrictDottedQuad";
}

INSTANTIATE_TEST_SUITE_P(Texts, AddressRules, ::testing::ValuesIn(kRuleCases),
    [](const ::testing::TestParamInfo<RuleCase>& row) { return std::string(row.param.name); });

} // namespace
