// The sweep's command line: what each accepted form means, and that every bad one is refused
// with one line naming the argument at fault.

#include "SweepOptions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using sweep::ParseOutcome;
using sweep::Source;
using Kind = ParseOutcome::Kind;

constexpr uint32_t Addr(uint32_t a, uint32_t b, uint32_t c, uint32_t d)
{
    return (a << 24) | (b << 16) | (c << 8) | d;
}

struct GoodCase {
    const char* name;
    std::vector<std::string> args;
    Kind kind;
    Source source;
    uint32_t timeout;
    bool alive;
    uint32_t first;
    uint32_t last;
    const char* file;
};

const GoodCase kGoodCases[] = {
    { "range_with_defaults", { "127.0.0.1", "127.0.0.3" }, Kind::Run, Source::Range, 5000, false,
        Addr(127, 0, 0, 1), Addr(127, 0, 0, 3), "" },
    { "timeout_before_range", { "--timeout", "300", "10.20.30.40", "10.20.30.41" }, Kind::Run,
        Source::Range, 300, false, Addr(10, 20, 30, 40), Addr(10, 20, 30, 41), "" },
    { "timeout_with_equals_after_range", { "127.0.0.1", "127.0.0.2", "--timeout=0" }, Kind::Run,
        Source::Range, 0, false, Addr(127, 0, 0, 1), Addr(127, 0, 0, 2), "" },
    { "largest_timeout", { "--timeout", "2147483647", "127.0.0.1", "127.0.0.1" }, Kind::Run,
        Source::Range, 2147483647, false, Addr(127, 0, 0, 1), Addr(127, 0, 0, 1), "" },
    { "alive_only", { "--alive", "127.0.0.1", "127.0.0.1" }, Kind::Run, Source::Range, 5000, true,
        Addr(127, 0, 0, 1), Addr(127, 0, 0, 1), "" },
    { "one_address", { "0.0.0.0", "0.0.0.0" }, Kind::Run, Source::Range, 5000, false, 0, 0, "" },
    { "last_address_of_all", { "255.255.255.0", "255.255.255.255" }, Kind::Run, Source::Range,
        5000, false, Addr(255, 255, 255, 0), 0xFFFFFFFF, "" },
    { "a_whole_slash_8_is_allowed", { "127.0.0.0", "127.255.255.255" }, Kind::Run, Source::Range,
        5000, false, Addr(127, 0, 0, 0), Addr(127, 255, 255, 255), "" },
    { "slash_8_not_aligned", { "126.128.0.0", "127.127.255.255" }, Kind::Run, Source::Range,
        5000, false, Addr(126, 128, 0, 0), Addr(127, 127, 255, 255), "" },
    { "hosts_file", { "--hosts", "list.txt" }, Kind::Run, Source::Hosts, 5000, false, 0, 0,
        "list.txt" },
    { "hosts_file_with_equals", { "--hosts=list.txt", "--timeout", "10", "--alive" }, Kind::Run,
        Source::Hosts, 10, true, 0, 0, "list.txt" },
    { "cache_beside_executable", { "--cache" }, Kind::Run, Source::Cache, 5000, false, 0, 0, "" },
    { "cache_file", { "--cache", "my.cache", "--timeout", "7" }, Kind::Run, Source::Cache, 7, false,
        0, 0, "my.cache" },
    { "cache_then_option_is_no_file", { "--cache", "--alive" }, Kind::Run, Source::Cache, 5000,
        true, 0, 0, "" },
    { "cache_with_equals", { "--cache=my.cache" }, Kind::Run, Source::Cache, 5000, false, 0, 0,
        "my.cache" },
    { "help", { "--help" }, Kind::Help, Source::Range, 5000, false, 0, 0, "" },
    { "short_help_wins_over_bad_rest", { "-h", "--nonsense" }, Kind::Help, Source::Range, 5000,
        false, 0, 0, "" },
};

TEST(SweepOptions, AcceptedFormsMeanWhatTheySay)
{
    for (const auto& c : kGoodCases) {
        SCOPED_TRACE(c.name);
        const ParseOutcome out = sweep::ParseArguments(c.args);
        ASSERT_EQ(out.kind, c.kind) << out.error;
        EXPECT_TRUE(out.error.empty());
        if (c.kind != Kind::Run)
            continue;
        EXPECT_EQ(out.options.source, c.source);
        EXPECT_EQ(out.options.timeoutMs, c.timeout);
        EXPECT_EQ(out.options.alive, c.alive);
        EXPECT_EQ(out.options.file, c.file);
        if (c.source == Source::Range) {
            EXPECT_EQ(out.options.first, c.first);
            EXPECT_EQ(out.options.last, c.last);
        }
    }
}

TEST(SweepOptions, RangeCountIncludesBothEnds)
{
    const struct {
        uint32_t first;
        uint32_t last;
        uint64_t count;
    } cases[] = {
        { 5, 5, 1 },
        { Addr(255, 255, 255, 0), 0xFFFFFFFF, 256 },
        { 0xFFFFFFFF, 0xFFFFFFFF, 1 },
        { Addr(127, 0, 0, 0), Addr(127, 255, 255, 255), 16777216 },
        { 0, 0xFFFFFFFF, uint64_t { 1 } << 32 },
    };
    for (const auto& c : cases)
        EXPECT_EQ(sweep::RangeCount(c.first, c.last), c.count) << c.first << " .. " << c.last;
}

struct BadCase {
    const char* name;
    std::vector<std::string> args;
    const char* message; // a part of the one-line message that names the bad argument
};

const BadCase kBadCases[] = {
    { "nothing_to_sweep", {}, "nothing to sweep" },
    { "backwards_range", { "127.0.0.9", "127.0.0.1" }, "FIRST 127.0.0.9 is greater than LAST 127.0.0.1" },
    { "one_past_a_slash_8", { "127.0.0.0", "128.0.0.0" },
        "127.0.0.0 .. 128.0.0.0: The range holds more than 16777216 addresses." },
    { "whole_address_space", { "0.0.0.0", "255.255.255.255" }, "more than 16777216 addresses" },
    { "octet_too_large", { "256.0.0.1", "256.0.0.2" }, "FIRST '256.0.0.1' is not a dotted address" },
    { "three_octets", { "127.0.0.1", "127.0.1" }, "LAST '127.0.1' is not a dotted address" },
    { "five_octets", { "127.0.0.1.5", "127.0.0.9" }, "FIRST '127.0.0.1.5'" },
    { "leading_zero_would_be_octal", { "127.0.0.010", "127.0.0.20" }, "FIRST '127.0.0.010'" },
    { "many_leading_zeros", { "127.0.0.1", "127.0000.0.1" }, "LAST '127.0000.0.1'" },
    { "hexadecimal", { "0x7f.0.0.1", "127.0.0.2" }, "FIRST '0x7f.0.0.1'" },
    { "trailing_blank", { "127.0.0.1 ", "127.0.0.2" }, "FIRST '127.0.0.1 '" },
    { "trailing_dot", { "127.0.0.1", "127.0.0.2." }, "LAST '127.0.0.2.'" },
    { "empty_octet", { "127..0.1", "127.0.0.2" }, "FIRST '127..0.1'" },
    { "empty_address", { "", "127.0.0.2" }, "FIRST ''" },
    { "a_name_is_no_range_bound", { "localhost", "127.0.0.2" }, "FIRST 'localhost'" },
    { "negative_octet", { "127.0.0.1", "127.0.0.-1" }, "LAST '127.0.0.-1'" },
    { "missing_last", { "127.0.0.1" }, "missing LAST after FIRST '127.0.0.1'" },
    { "three_positionals", { "127.0.0.1", "127.0.0.2", "127.0.0.3" }, "unexpected argument '127.0.0.3'" },
    { "unknown_option", { "--frobnicate", "127.0.0.1", "127.0.0.1" }, "unknown option '--frobnicate'" },
    { "unknown_short_option", { "127.0.0.1", "127.0.0.1", "-t" }, "unknown option '-t'" },
    { "timeout_without_value", { "127.0.0.1", "127.0.0.1", "--timeout" }, "'--timeout' needs a value" },
    { "timeout_not_a_number", { "--timeout", "abc", "127.0.0.1", "127.0.0.1" }, "bad timeout 'abc'" },
    { "timeout_negative", { "--timeout", "-5", "127.0.0.1", "127.0.0.1" }, "bad timeout '-5'" },
    { "timeout_too_large", { "--timeout", "2147483648", "127.0.0.1", "127.0.0.1" }, "bad timeout '2147483648'" },
    { "timeout_huge", { "--timeout", "99999999999999999999", "127.0.0.1", "127.0.0.1" },
        "bad timeout '99999999999999999999'" },
    { "timeout_with_unit", { "--timeout=5s", "127.0.0.1", "127.0.0.1" }, "bad timeout '5s'" },
    { "timeout_empty", { "--timeout=", "127.0.0.1", "127.0.0.1" }, "bad timeout ''" },
    { "timeout_twice", { "--timeout", "1", "--timeout", "2", "127.0.0.1", "127.0.0.1" },
        "'--timeout' is given more than once" },
    { "max_rate_zero", { "--max-rate", "0", "127.0.0.1", "127.0.0.1" }, "bad rate '0'" },
    { "max_rate_negative", { "--max-rate=-10", "127.0.0.1", "127.0.0.1" }, "bad rate '-10'" },
    { "max_rate_text", { "--max-rate", "fast", "127.0.0.1", "127.0.0.1" }, "bad rate 'fast'" },
    { "max_rate_too_large", { "--max-rate", "4294967296", "127.0.0.1", "127.0.0.1" },
        "bad rate '4294967296'" },
    { "max_rate_with_unit", { "--max-rate=100/s", "127.0.0.1", "127.0.0.1" }, "bad rate '100/s'" },
    { "max_rate_without_value", { "127.0.0.1", "127.0.0.1", "--max-rate" },
        "'--max-rate' needs a number" },
    { "max_rate_twice", { "--max-rate", "1", "--max-rate=2", "127.0.0.1", "127.0.0.1" },
        "'--max-rate' is given more than once" },
    { "hosts_without_file", { "--hosts" }, "'--hosts' needs a FILE" },
    { "hosts_with_empty_name", { "--hosts=" }, "'--hosts' needs a FILE" },
    { "hosts_twice", { "--hosts", "a", "--hosts", "b" }, "'--hosts' is given more than once" },
    { "hosts_and_cache", { "--hosts", "a", "--cache" }, "'--hosts' and '--cache' cannot be combined" },
    { "hosts_and_range", { "--hosts", "a", "127.0.0.1", "127.0.0.2" }, "unexpected argument '127.0.0.1'" },
    { "cache_and_range", { "--cache", "x.cache", "127.0.0.1" }, "unexpected argument '127.0.0.1'" },
    { "cache_with_empty_name", { "--cache=" }, "'--cache=' needs a FILE" },
};

TEST(SweepOptions, MaxRateTakesOneToTheLargestUnsigned)
{
    const struct {
        std::vector<std::string> args;
        uint32_t rate;
    } cases[] = {
        { { "127.0.0.1", "127.0.0.1" }, 0 },
        { { "--max-rate", "1", "127.0.0.1", "127.0.0.1" }, 1 },
        { { "127.0.0.1", "127.0.0.1", "--max-rate=2500" }, 2500 },
        { { "--max-rate", "4294967295", "--hosts", "list.txt" }, 4294967295u },
    };
    for (const auto& c : cases) {
        const ParseOutcome out = sweep::ParseArguments(c.args);
        ASSERT_EQ(out.kind, Kind::Run) << out.error;
        EXPECT_EQ(out.options.maxRate, c.rate);
    }
}

TEST(SweepOptions, BadArgumentsGiveOneLineNamingThem)
{
    for (const auto& c : kBadCases) {
        SCOPED_TRACE(c.name);
        const ParseOutcome out = sweep::ParseArguments(c.args);
        ASSERT_EQ(out.kind, Kind::Error);
        EXPECT_NE(out.error.find(c.message), std::string::npos) << out.error;
        EXPECT_EQ(out.error.find('\n'), std::string::npos) << out.error;
    }
}

} // namespace
