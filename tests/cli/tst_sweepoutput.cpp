// The sweep's writers from row values to bytes, without a test host: CSV quoting (RFC 4180),
// JSON escaping of 8-bit host texts (valid UTF-8 passes, every other byte above 0x7F becomes
// its Latin-1 code point, control bytes and DEL are escaped), absent values, and the text rows
// with their outcome word.

#include "SweepOutput.h"

#include "EchoService.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include <arpa/inet.h>

namespace {

// Feeds fixed row values through AppendCsvRow, AppendJsonRow and AppendTextRow and compares the
// appended bytes with the expected texts. Small builders fill a RowFields, a table pairs it with
// its CSV and JSON, and one parameterised test per table runs the cases, so a new case is one more
// table entry. The cases share nothing but constants. The two IPv4 fields of a row differ in byte
// order: address is in host order, as this constant is, while from is in network order.
constexpr uint32_t kLoopback = 0x7F000001;

struct WriterCase {
    const char* name;
    sweep::RowFields row;
    std::string csv;
    std::string json;
};

// An answered row in which only the host varies, so a failing case points at the quoting or
// escaping of that one field. The callers pass string literals, and a view made from one ends at
// the first zero byte, so a host that holds a NUL cannot be given this way.
sweep::RowFields Answer(std::string_view host)
{
    sweep::RowFields r;
    r.number = 7;
    r.host = host;
    r.address = kLoopback;
    r.hasAddress = true;
    r.outcome = echo::Outcome::Answer;
    r.roundTripUs = 250;
    r.status = echo::IP_SUCCESS;
    return r;
}

// The JSON line of Answer(host) with `quoted` as the host field.
std::string AnswerJson(const std::string& quoted)
{
    // The argument brings its own quotation marks and escapes, since none are added here. The
    // other fields repeat the values set in Answer and have to change together with them.
    return "{\"row\":7,\"host\":" + quoted
        + ",\"address\":\"127.0.0.1\",\"outcome\":\"answer\",\"rtt_us\":250,\"status\":0,\"from\":"
          "null}\n";
}

// The argument is the host as it must stand in the record, with quotes where CSV needs them. The
// comma after the status opens the seventh field, the router, which an answer leaves empty.
std::string AnswerCsv(const std::string& field)
{
    return "7," + field + ",127.0.0.1,answer,250,0,\r\n";
}

sweep::RowFields Failed(echo::Outcome outcome, uint32_t status, uint32_t fromHost, bool hasAddress)
{
    sweep::RowFields r;
    r.number = 3;
    r.host = "gw";
    r.address = hasAddress ? kLoopback : 0;
    // Decides whether the address is printed. When it is false the writers must leave the field
    // empty or null, and not show the zero above as 0.0.0.0.
    r.hasAddress = hasAddress;
    r.outcome = outcome;
    r.roundTripUs = 999; // measured, but not an answer's: never printed
    r.status = status;
    // Without the swap to network order, a little-endian machine would show 0xC6120101 as
    // 1.1.18.198.
    r.from = htonl(fromHost);
    return r;
}

// An IPv6 row: the address text in the address and from fields.
sweep::RowFields Row6(echo::Outcome outcome, uint32_t status, const char* address, const char* from)
{
    sweep::RowFields r;
    r.number = 9;
    r.host = "v6.test";
    r.v6 = true;
    // A null address makes the row of a name that did not resolve: address6 keeps its default
    // value, and this flag keeps it out of the output.
    r.hasAddress = address != nullptr;
    // The text has to be valid IPv6, because the parsed result is dereferenced directly. A zone
    // belongs to the address: fe80::1%lo must come out with its %lo.
    if (address != nullptr)
        r.address6 = *base::ParseAddress6(address);
    // Filled in whatever the outcome. The IPv6 timeout case passes a router and still expects
    // null, so the writer has to go by the outcome and not by whether this field is set.
    if (from != nullptr)
        r.from6 = *base::ParseAddress6(from);
    r.outcome = outcome;
    // If 999 turns up in a failure message, a writer printed the time of a row that has no answer.
    r.roundTripUs = outcome == echo::Outcome::Answer ? 120 : 999;
    r.status = status;
    return r;
}

const WriterCase kWriterCases[] = {
    { "plain_answer", Answer("127.0.0.1"), AnswerCsv("127.0.0.1"), AnswerJson("\"127.0.0.1\"") },
    { "comma", Answer("a,b"), AnswerCsv("\"a,b\""), AnswerJson("\"a,b\"") },
    { "quote", Answer("a\"b"), AnswerCsv("\"a\"\"b\""), AnswerJson("\"a\\\"b\"") },
    { "backslash", Answer("a\\b"), AnswerCsv("a\\b"), AnswerJson("\"a\\\\b\"") },
    { "carriage_return", Answer("a\rb"), AnswerCsv("\"a\rb\""), AnswerJson("\"a\\u000db\"") },
    { "line_feed", Answer("a\nb"), AnswerCsv("\"a\nb\""), AnswerJson("\"a\\u000ab\"") },
    { "tab_and_escape", Answer("a\t\x1b"), AnswerCsv("a\t\x1b"),
        AnswerJson("\"a\\u0009\\u001b\"") },
    { "delete_byte", Answer("a\x7f"), AnswerCsv("a\x7f"), AnswerJson("\"a\\u007f\"") },
    { "valid_two_byte_utf8", Answer("caf\xc3\xa9"), AnswerCsv("caf\xc3\xa9"),
        AnswerJson("\"caf\xc3\xa9\"") },
    { "valid_four_byte_utf8", Answer("\xf0\x9f\x90\xa7"), AnswerCsv("\xf0\x9f\x90\xa7"),
        AnswerJson("\"\xf0\x9f\x90\xa7\"") },
    { "lone_high_byte", Answer("a\xff"), AnswerCsv("a\xff"), AnswerJson("\"a\\u00ff\"") },
    { "lone_continuation_byte", Answer("\x80"), AnswerCsv("\x80"), AnswerJson("\"\\u0080\"") },
    { "overlong_two_byte_nul", Answer("\xc0\x80"), AnswerCsv("\xc0\x80"),
        AnswerJson("\"\\u00c0\\u0080\"") },
    { "overlong_three_byte_slash", Answer("\xe0\x80\xaf"), AnswerCsv("\xe0\x80\xaf"),
        AnswerJson("\"\\u00e0\\u0080\\u00af\"") },
    { "overlong_four_byte", Answer("\xf0\x80\x80\x80"), AnswerCsv("\xf0\x80\x80\x80"),
        AnswerJson("\"\\u00f0\\u0080\\u0080\\u0080\"") },
    { "surrogate_half", Answer("\xed\xa0\x80"), AnswerCsv("\xed\xa0\x80"),
        AnswerJson("\"\\u00ed\\u00a0\\u0080\"") },
    { "past_u10ffff", Answer("\xf4\x90\x80\x80"), AnswerCsv("\xf4\x90\x80\x80"),
        AnswerJson("\"\\u00f4\\u0090\\u0080\\u0080\"") },
    { "sequence_cut_short", Answer("a\xe2\x82"), AnswerCsv("a\xe2\x82"),
        AnswerJson("\"a\\u00e2\\u0082\"") },
    { "latin1_then_ascii", Answer("\xe9t\xe9"), AnswerCsv("\xe9t\xe9"),
        AnswerJson("\"\\u00e9t\\u00e9\"") },
    { "empty_host", Answer(""), AnswerCsv(""), AnswerJson("\"\"") },
    { "timeout_keeps_no_time_and_no_router",
        Failed(echo::Outcome::Timeout, echo::IP_REQ_TIMED_OUT, 0x7F000002, true),
        "3,gw,127.0.0.1,timeout,,11010,\r\n",
        "{\"row\":3,\"host\":\"gw\",\"address\":\"127.0.0.1\",\"outcome\":\"timeout\",\"rtt_us\":"
        "null,"
        "\"status\":11010,\"from\":null}\n" },
    { "unreachable_names_its_router",
        Failed(echo::Outcome::Unreachable, echo::IP_DEST_HOST_UNREACHABLE, 0xC6120101, true),
        "3,gw,127.0.0.1,unreachable,,11003,198.18.1.1\r\n",
        "{\"row\":3,\"host\":\"gw\",\"address\":\"127.0.0.1\",\"outcome\":\"unreachable\",\"rtt_"
        "us\":null,"
        "\"status\":11003,\"from\":\"198.18.1.1\"}\n" },
    { "unreachable_from_nobody",
        Failed(echo::Outcome::Unreachable, echo::IP_DEST_NET_UNREACHABLE, 0, true),
        "3,gw,127.0.0.1,unreachable,,11002,\r\n",
        "{\"row\":3,\"host\":\"gw\",\"address\":\"127.0.0.1\",\"outcome\":\"unreachable\",\"rtt_"
        "us\":null,"
        "\"status\":11002,\"from\":null}\n" },
    { "name_not_resolved_has_no_address",
        Failed(echo::Outcome::NotResolved, echo::kStatusNotResolved, 0, false),
        "3,gw,,not-resolved,,11051,\r\n",
        "{\"row\":3,\"host\":\"gw\",\"address\":null,\"outcome\":\"not-resolved\",\"rtt_us\":null,"
        "\"status\":11051,\"from\":null}\n" },
    { "prohibited_names_its_router",
        Failed(echo::Outcome::Prohibited, echo::IP_DEST_PROHIBITED, 0xC6120101, true),
        "3,gw,127.0.0.1,prohibited,,11054,198.18.1.1\r\n",
        "{\"row\":3,\"host\":\"gw\",\"address\":\"127.0.0.1\",\"outcome\":\"prohibited\",\"rtt_"
        "us\":null,"
        "\"status\":11054,\"from\":\"198.18.1.1\"}\n" },
    { "not_sent", Failed(echo::Outcome::NotSent, echo::kStatusNotSent, 0, true),
        "3,gw,127.0.0.1,not-sent,,11052,\r\n",
        "{\"row\":3,\"host\":\"gw\",\"address\":\"127.0.0.1\",\"outcome\":\"not-sent\",\"rtt_us\":"
        "null,"
        "\"status\":11052,\"from\":null}\n" },
    { "ipv6_answer", Row6(echo::Outcome::Answer, echo::IP_SUCCESS, "fd00:a1::1", nullptr),
        "9,v6.test,fd00:a1::1,answer,120,0,\r\n",
        "{\"row\":9,\"host\":\"v6.test\",\"address\":\"fd00:a1::1\",\"outcome\":\"answer\","
        "\"rtt_us\":120,\"status\":0,\"from\":null}\n" },
    { "ipv6_with_its_zone", Row6(echo::Outcome::Answer, echo::IP_SUCCESS, "fe80::1%lo", nullptr),
        "9,v6.test,fe80::1%lo,answer,120,0,\r\n",
        "{\"row\":9,\"host\":\"v6.test\",\"address\":\"fe80::1%lo\",\"outcome\":\"answer\","
        "\"rtt_us\":120,\"status\":0,\"from\":null}\n" },
    { "ipv6_unreachable_names_its_router",
        Row6(echo::Outcome::Unreachable, echo::IP_DEST_ADDR_UNREACHABLE, "fd00:a1::1:5",
            "fd00:a1::ff"),
        "9,v6.test,fd00:a1::1:5,unreachable,,11003,fd00:a1::ff\r\n",
        "{\"row\":9,\"host\":\"v6.test\",\"address\":\"fd00:a1::1:5\",\"outcome\":"
        "\"unreachable\",\"rtt_us\":null,\"status\":11003,\"from\":\"fd00:a1::ff\"}\n" },
    { "ipv6_timeout_names_no_router",
        Row6(echo::Outcome::Timeout, echo::IP_REQ_TIMED_OUT, "fd00:a1::2:1", "fd00:a1::ff"),
        "9,v6.test,fd00:a1::2:1,timeout,,11010,\r\n",
        "{\"row\":9,\"host\":\"v6.test\",\"address\":\"fd00:a1::2:1\",\"outcome\":"
        "\"timeout\",\"rtt_us\":null,\"status\":11010,\"from\":null}\n" },
    { "ipv6_name_not_resolved",
        Row6(echo::Outcome::NotResolved, echo::kStatusNotResolved, nullptr, nullptr),
        "9,v6.test,,not-resolved,,11051,\r\n",
        "{\"row\":9,\"host\":\"v6.test\",\"address\":null,\"outcome\":\"not-resolved\","
        "\"rtt_us\":null,\"status\":11051,\"from\":null}\n" },
};

// GoogleTest finds this through the type's namespace and prints the case name in its messages.
// Without it the struct would be shown as a dump of its raw bytes.
void PrintTo(const WriterCase& c, std::ostream* os)
{
    *os << c.name;
}

class SweepWriters : public ::testing::TestWithParam<WriterCase> { };

TEST_P(SweepWriters, RowValuesBecomeTheseBytes)
{
    const WriterCase& c = GetParam();
    // Not empty at the start, because a writer that assigned to the string instead of appending
    // would otherwise pass.
    std::string csv = "before\r\n";
    sweep::AppendCsvRow(csv, c.row);
    EXPECT_EQ(csv, "before\r\n" + c.csv) << "CSV appends, and only its record";
    std::string json;
    sweep::AppendJsonRow(json, c.row);
    EXPECT_EQ(json, c.json);
}

// The case name becomes the end of the test name, so it must be unique in the table and hold only
// letters, digits and underscores; GoogleTest rejects others when it registers the tests.
INSTANTIATE_TEST_SUITE_P(Rows, SweepWriters, ::testing::ValuesIn(kWriterCases),
    [](const ::testing::TestParamInfo<WriterCase>& row) { return std::string(row.param.name); });

struct TextCase {
    const char* name;
    const char* n;
    const char* ip;
    // kNoAnswer must print as a dash, while 0 is a real answer and prints as <10. A check that
    // took zero for "no answer" would fail the under_10_ms case.
    int32_t value;
    echo::Outcome outcome;
    const char* bytes;
};

// The five outcomes without an answer show a dash for the time and differ in their last word.
// 2147483647 is the largest int32_t and must come out with all ten digits.
const TextCase kTextCases[] = {
    { "timeout", "-", "127.0.0.9", echo::kNoAnswer, echo::Outcome::Timeout,
        "-\t127.0.0.9\t-\ttimeout\n" },
    { "unreachable", "2", "127.1.0.1", echo::kNoAnswer, echo::Outcome::Unreachable,
        "2\t127.1.0.1\t-\tunreachable\n" },
    { "prohibited", "3", "gw", echo::kNoAnswer, echo::Outcome::Prohibited,
        "3\tgw\t-\tprohibited\n" },
    { "not_resolved", "5", "nosuch.invalid", echo::kNoAnswer, echo::Outcome::NotResolved,
        "5\tnosuch.invalid\t-\tnot-resolved\n" },
    { "not_sent", "6", "127.0.0.255", echo::kNoAnswer, echo::Outcome::NotSent,
        "6\t127.0.0.255\t-\tnot-sent\n" },
    { "under_10_ms", "4", "gw", 0, echo::Outcome::Answer, "4\tgw\t<10\tanswer\n" },
    { "milliseconds", "12", "printer", 1234, echo::Outcome::Answer, "12\tprinter\t1234\tanswer\n" },
    { "largest_time", "1", "h", 2147483647, echo::Outcome::Answer, "1\th\t2147483647\tanswer\n" },
};

void PrintTo(const TextCase& c, std::ostream* os)
{
    *os << c.name;
}

class SweepTextRows : public ::testing::TestWithParam<TextCase> { };

TEST_P(SweepTextRows, WindowTextsSeparatedByTabs)
{
    const TextCase& c = GetParam();
    std::string out;
    sweep::AppendTextRow(out, c.n, c.ip, c.value, c.outcome);
    EXPECT_EQ(out, c.bytes);
}

// The prefix Rows can be used again because the suite differs: these tests are named
// Rows/SweepTextRows, the others Rows/SweepWriters.
INSTANTIATE_TEST_SUITE_P(Rows, SweepTextRows, ::testing::ValuesIn(kTextCases),
    [](const ::testing::TestParamInfo<TextCase>& row) { return std::string(row.param.name); });

} // namespace
