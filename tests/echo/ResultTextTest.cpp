/*
 * Pins down the exact text shown for ping results, status counts, addresses and failure reasons,
 * along with the size arithmetic for address ranges. Each table row holds the inputs and the
 * literal output expected, so a changed blank or word fails the row that names it. Outcomes are
 * checked in two steps, as a value and a status are first classed by OutcomeOf and then put into
 * words, with the sender and the timeout added where they apply. Nothing here touches the network.
 */
#include "ResultText.h"

#include "AddressRange.h"
#include "EchoService.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

namespace {

struct ResultTextCase {
    const char* name;
    // A result as ProbeResultText takes it: kNoAnswer, or a number that is printed in decimal
    // unless it is 0.
    int32_t value;
    const char* text;
};

class ProbeResultTextTest : public ::testing::TestWithParam<ResultTextCase> { };

TEST_P(ProbeResultTextTest, Text)
{
    EXPECT_EQ(echo::ProbeResultText(GetParam().value), GetParam().text);
}

// Only an exact 0 becomes "<10"; 1 to 9 are printed as they are. Only kNoAnswer gives the dash, so
// another negative such as -5 keeps its sign and digits.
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

// Each number is left-aligned in a field of five, and four blanks separate the columns: 3 is
// followed by 4 + 4 = 8 blanks, 65536 by 4, and -1 by 3 + 4 = 7. The last field is padded too, so
// 536 ends in two blanks. A number wider than five digits pushes the rest of the line to the
// right.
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
    // Labels, fields and gaps add up to 18 + 19 + 14 + 14 = 65, a length that holds while no
    // number needs more than five characters.
    EXPECT_EQ(echo::FormatStatusLine(3, 3, 0, 0).size(), 65u);
}

struct QuadCase {
    const char* name;
    // Host byte order with the first octet in the top byte: 0x0A00FF07 splits into 0A, 00, FF, 07
    // and reads 10.0.255.7.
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

struct OutcomeCase {
    const char* name;
    int32_t value;
    uint32_t status;
    uint32_t fromHost; // host byte order, 0: unknown
    const char* outcome;
    const char* reason;
};

class OutcomeTest : public ::testing::TestWithParam<OutcomeCase> { };

TEST_P(OutcomeTest, NameAndReason)
{
    const OutcomeCase& c = GetParam();
    const echo::Outcome outcome = echo::OutcomeOf(c.value, c.status);
    // Compares characters, since both sides are C strings and EXPECT_EQ would compare their
    // pointers.
    EXPECT_STREQ(echo::OutcomeName(outcome), c.outcome);
    // The sender goes in as network order, unlike DottedQuad's argument; 0 is the same in both
    // orders and so still means unknown. The 5000 is the timeout in milliseconds, which shows up
    // only in the timeout text.
    EXPECT_EQ(echo::FailureReasonText(c.value, c.status, htonl(c.fromHost), 5000), c.reason);
}

INSTANTIATE_TEST_SUITE_P(Rows, OutcomeTest,
    ::testing::Values(
        OutcomeCase { "AnswerBelowTen", 0, echo::IP_SUCCESS, 0x7F000001, "answer", "" },
        OutcomeCase { "Answer", 42, echo::IP_SUCCESS, 0x7F000001, "answer", "" },
        OutcomeCase { "TimedOut", echo::kNoAnswer, echo::IP_REQ_TIMED_OUT, 0, "timeout",
            "No answer within 5000 ms" },
        OutcomeCase { "FailedWithoutCode", echo::kNoAnswer, echo::IP_SUCCESS, 0, "timeout",
            "No answer within 5000 ms" },
        OutcomeCase { "HostUnreachableFromRouter", echo::kNoAnswer, echo::IP_DEST_HOST_UNREACHABLE,
            0xC6120101, "unreachable", "Destination host unreachable (from 198.18.1.1)" },
        OutcomeCase { "ProhibitedByAFilter", echo::kNoAnswer, echo::IP_DEST_PROHIBITED, 0xC6120101,
            "prohibited", "Communication administratively prohibited (from 198.18.1.1)" },
        OutcomeCase { "NetUnreachableSenderUnknown", echo::kNoAnswer, echo::IP_DEST_NET_UNREACHABLE,
            0, "unreachable", "Destination net unreachable" },
        OutcomeCase { "TtlExpired", echo::kNoAnswer, echo::IP_TTL_EXPIRED_TRANSIT, 0x0A000001,
            "unreachable", "Time to live exceeded in transit (from 10.0.0.1)" },
        OutcomeCase { "UnknownIcmpError", echo::kNoAnswer, echo::IP_GENERAL_FAILURE, 0,
            "unreachable", "Error reported by the network" },
        OutcomeCase { "NameNotFound", echo::kNoAnswer, echo::kStatusNotResolved, 0, "not-resolved",
            "Name not found" },
        OutcomeCase { "NotSent", echo::kNoAnswer, echo::kStatusNotSent, 0, "not-sent",
            "The request could not be sent" },
        OutcomeCase { "NameNotLookedUp", echo::kNoAnswer, echo::kStatusLookUpFailed, 0,
            "lookup-failed", "Name not looked up: Too many open files" },
        // A value with an error status is no answer: the status decides.
        OutcomeCase { "ValueWithErrorStatus", 3, echo::IP_DEST_HOST_UNREACHABLE, 0, "unreachable",
            "Destination host unreachable" }),
    [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

struct RangeCountCase {
    const char* name;
    uint32_t first, last;
    // 64 bits wide because the full address space has 2^32 addresses, one more than a uint32_t can
    // hold.
    uint64_t count;
    bool tooLarge;
};

class RangeCountTest : public ::testing::TestWithParam<RangeCountCase> { };

TEST_P(RangeCountTest, CountAndLimit)
{
    const RangeCountCase& c = GetParam();
    EXPECT_EQ(echo::RangeCount(c.first, c.last), c.count);
    EXPECT_EQ(echo::RangeTooLarge(c.first, c.last), c.tooLarge);
}

// Both ends belong to the range, so equal ends count 1 and 0x0A000000 to 0x0AFFFFFF counts
// 0xFFFFFF + 1 = 16777216, the largest size still accepted. A backwards range counts 0 instead of
// wrapping round, and is not reported as too large: a caller that must reject it has to look at
// the count.
INSTANTIATE_TEST_SUITE_P(Ranges, RangeCountTest,
    ::testing::Values(RangeCountCase { "One", 0x7F000001, 0x7F000001, 1, false },
        RangeCountCase { "Backwards", 0x7F000002, 0x7F000001, 0, false },
        RangeCountCase { "SlashEightIsTheLimit", 0x0A000000, 0x0AFFFFFF, 16777216, false },
        RangeCountCase { "OneMoreIsTooLarge", 0x0A000000, 0x0B000000, 16777217, true },
        RangeCountCase { "Everything", 0, 0xFFFFFFFF, uint64_t { 1 } << 32, true }),
    [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

} // namespace
