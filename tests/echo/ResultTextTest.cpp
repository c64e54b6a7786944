#include "ResultText.h"

#include <gtest/gtest.h>

namespace {

struct ResultTextCase {
    const char* name;
    int32_t value;
    const char* text;
};

class ProbeResultTextTest : public ::testing::TestWithParam<ResultTextCase> { };

TEST_P(ProbeResultTextTest, Text)
{
    EXPECT_EQ(echo::ProbeResultText(GetParam().value), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Values, ProbeResultTextTest,
    ::testing::Values(ResultTextCase { "NoAnswer", echo::kNoAnswer, "-" },
        ResultTextCase { "ZeroIsBelowTen", 0, "<10" }, ResultTextCase { "One", 1, "1" },
        ResultTextCase { "Nine", 9, "9" }, ResultTextCase { "Ten", 10, "10" },
        ResultTextCase { "Timeout", 4999, "4999" },
        ResultTextCase { "Largest", 2147483647, "2147483647" },
        ResultTextCase { "OtherNegativeInDecimal", -5, "-5" }),
    [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

struct StatusLineCase {
    const char* name;
    int32_t pinged, waiting, ok, failed;
    const char* line;
};

class StatusLineTest : public ::testing::TestWithParam<StatusLineCase> { };

TEST_P(StatusLineTest, Format)
{
    const StatusLineCase& c = GetParam();
    EXPECT_EQ(echo::FormatStatusLine(c.pinged, c.waiting, c.ok, c.failed), c.line);
}

INSTANTIATE_TEST_SUITE_P(Lines, StatusLineTest,
    ::testing::Values(StatusLineCase { "ThreeJustStarted", 3, 3, 0, 0,
                          "Pinged : 3        Waiting : 3        Ok : 0        Failed : 0    " },
        StatusLineCase { "FiveDigitsFillTheField", 65536, 0, 65000, 536,
            "Pinged : 65536    Waiting : 0        Ok : 65000    Failed : 536  " },
        StatusLineCase { "WiderNumbersAreNotCut", 16777216, 16777215, 1, 0,
            "Pinged : 16777216    Waiting : 16777215    Ok : 1        Failed : 0    " },
        StatusLineCase { "NegativeWaiting", 1, -1, 2, 0,
            "Pinged : 1        Waiting : -1       Ok : 2        Failed : 0    " }),
    [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

TEST(StatusLineTest, ThreeRowsGiveSixtyFiveCharacters)
{
    EXPECT_EQ(echo::FormatStatusLine(3, 3, 0, 0).size(), 65u);
}

struct QuadCase {
    const char* name;
    uint32_t value;
    const char* text;
};

class DottedQuadTest : public ::testing::TestWithParam<QuadCase> { };

TEST_P(DottedQuadTest, Text)
{
    EXPECT_EQ(echo::DottedQuad(GetParam().value), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Values, DottedQuadTest,
    ::testing::Values(QuadCase { "Zero", 0, "0.0.0.0" },
        QuadCase { "Loopback", 0x7F000001, "127.0.0.1" },
        QuadCase { "FirstOctetOnTop", 0xC0A80001, "192.168.0.1" },
        QuadCase { "NoLeadingZeros", 0x0A00FF07, "10.0.255.7" },
        QuadCase { "AllOnes", 0xFFFFFFFF, "255.255.255.255" }),
    [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

} // namespace
