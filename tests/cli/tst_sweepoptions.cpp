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
    { "last_address_of_all", { "255.255.255.0", "255.255.255.255" }, Kind::Run, Source::Range, 5000,
        false, Addr(255, 255, 255, 0), 0xFFFFFFFF, "" },
    { "a_whole_slash_8_is_allowed", { "127.0.0.0", "127.255.255.255" }, Kind::Run, Source::Range,
        5000, false, Addr(127, 0, 0, 0), Addr(127, 255, 255, 255), "" },
    { "slash_8_not_aligned", { "126.128.0.0", "127.127.255.255" }, Kind::Run, Source::Range, 5000,
        false, Addr(126, 128, 0, 0), Addr(127, 127, 255, 255), "" },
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

// Every target form gives the addresses it names: FIRST LAST as typed, A.B.C.D/N the whole block
// (network and broadcast included, host bits set meaning the block that holds the address).
TEST(SweepOptions, TargetFormsGiveTheirAddresses)
{
    const struct {
        const char* name;
        std::vector<std::string> args;
        uint32_t first;
        uint32_t last;
    } cases[] = {
        { "first_last", { "127.0.0.1", "127.0.0.3" }, Addr(127, 0, 0, 1), Addr(127, 0, 0, 3) },
        { "first_equals_last", { "127.0.0.7", "127.0.0.7" }, Addr(127, 0, 0, 7),
            Addr(127, 0, 0, 7) },
        { "slash_8", { "10.0.0.0/8" }, Addr(10, 0, 0, 0), Addr(10, 255, 255, 255) },
        { "slash_8_host_part_set", { "10.1.2.3/8" }, Addr(10, 0, 0, 0), Addr(10, 255, 255, 255) },
        { "slash_16", { "127.2.0.0/16" }, Addr(127, 2, 0, 0), Addr(127, 2, 255, 255) },
        { "slash_24_host_part_set", { "127.0.0.77/24" }, Addr(127, 0, 0, 0), Addr(127, 0, 0, 255) },
        { "slash_31", { "127.0.0.9/31" }, Addr(127, 0, 0, 8), Addr(127, 0, 0, 9) },
        { "slash_32", { "127.0.0.9/32" }, Addr(127, 0, 0, 9), Addr(127, 0, 0, 9) },
        { "top_of_the_space", { "255.255.255.255/24" }, Addr(255, 255, 255, 0), 0xFFFFFFFF },
        { "bottom_of_the_space", { "0.0.0.0/30" }, 0, 3 },
        { "block_with_options_around", { "--timeout", "9", "127.0.0.0/30", "--alive" },
            Addr(127, 0, 0, 0), Addr(127, 0, 0, 3) },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ParseOutcome out = sweep::ParseArguments(c.args);
        ASSERT_EQ(out.kind, Kind::Run) << out.error;
        EXPECT_EQ(out.options.source, Source::Range);
        EXPECT_EQ(out.options.first, c.first);
        EXPECT_EQ(out.options.last, c.last);
    }
}

TEST(SweepOptions, FormatsShardsAndMapAreTaken)
{
    const struct {
        const char* name;
        std::vector<std::string> args;
        sweep::Format format;
        bool unordered;
        uint32_t shardIndex;
        uint32_t shardCount;
        const char* map;
    } cases[] = {
        { "text_is_the_default", { "127.0.0.0/30" }, sweep::Format::Text, false, 0, 1, "" },
        { "text", { "--format", "text", "127.0.0.0/30" }, sweep::Format::Text, false, 0, 1, "" },
        { "csv", { "--format=csv", "127.0.0.0/30" }, sweep::Format::Csv, false, 0, 1, "" },
        { "json", { "127.0.0.0/30", "--format", "json" }, sweep::Format::Json, false, 0, 1, "" },
        { "json_unordered", { "--unordered", "--format", "json", "127.0.0.0/30" },
            sweep::Format::Json, true, 0, 1, "" },
        { "one_shard_of_one", { "--shard", "0/1", "127.0.0.0/30" }, sweep::Format::Text, false, 0,
            1, "" },
        { "last_shard", { "--shard=6/7", "127.0.0.0/16" }, sweep::Format::Text, false, 6, 7, "" },
        { "most_shards", { "--shard", "16777215/16777216", "127.0.0.0/8" }, sweep::Format::Text,
            false, 16777215, 16777216, "" },
        { "map", { "--map", "out.png", "127.0.0.0/16" }, sweep::Format::Text, false, 0, 1,
            "out.png" },
        { "map_with_shard_and_json",
            { "--map=a/b.png", "--shard", "1/2", "--format", "json", "127.0.0.0", "127.0.0.9" },
            sweep::Format::Json, false, 1, 2, "a/b.png" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ParseOutcome out = sweep::ParseArguments(c.args);
        ASSERT_EQ(out.kind, Kind::Run) << out.error;
        EXPECT_EQ(out.options.format, c.format);
        EXPECT_EQ(out.options.unordered, c.unordered);
        EXPECT_EQ(out.options.shardIndex, c.shardIndex);
        EXPECT_EQ(out.options.shardCount, c.shardCount);
        EXPECT_EQ(out.options.mapFile, c.map);
    }
}

TEST(SweepOptions, VersionAndTimeoutGiven)
{
    EXPECT_EQ(sweep::ParseArguments({ "--version" }).kind, Kind::Version);
    EXPECT_EQ(sweep::ParseArguments({ "--cache", "--version" }).kind, Kind::Version);
    EXPECT_EQ(sweep::VersionText().rfind("halvoran-sweep ", 0), 0u);
    // A cache file's Timeout applies only when --timeout was not given, even when it gives 5000.
    EXPECT_FALSE(sweep::ParseArguments({ "--cache" }).options.timeoutGiven);
    EXPECT_TRUE(sweep::ParseArguments({ "--cache", "--timeout", "5000" }).options.timeoutGiven);
    const ParseOutcome stdinList = sweep::ParseArguments({ "--hosts", "-" });
    ASSERT_EQ(stdinList.kind, Kind::Run) << stdinList.error;
    EXPECT_EQ(stdinList.options.source, Source::Hosts);
    EXPECT_EQ(stdinList.options.file, "-");
}

struct BadCase {
    const char* name;
    std::vector<std::string> args;
    const char* message; // a part of the one-line message that names the bad argument
};

const BadCase kBadCases[] = {
    { "nothing_to_sweep", {}, "nothing to sweep" },
    { "backwards_range", { "127.0.0.9", "127.0.0.1" },
        "FIRST 127.0.0.9 is greater than LAST 127.0.0.1" },
    { "one_past_a_slash_8", { "127.0.0.0", "128.0.0.0" },
        "127.0.0.0 .. 128.0.0.0: The range holds more than 16777216 addresses." },
    { "whole_address_space", { "0.0.0.0", "255.255.255.255" }, "more than 16777216 addresses" },
    { "octet_too_large", { "256.0.0.1", "256.0.0.2" },
        "FIRST '256.0.0.1' is not a dotted address" },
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
    { "three_positionals", { "127.0.0.1", "127.0.0.2", "127.0.0.3" },
        "unexpected argument '127.0.0.3'" },
    { "unknown_option", { "--frobnicate", "127.0.0.1", "127.0.0.1" },
        "unknown option '--frobnicate'" },
    { "unknown_short_option", { "127.0.0.1", "127.0.0.1", "-t" }, "unknown option '-t'" },
    { "timeout_without_value", { "127.0.0.1", "127.0.0.1", "--timeout" },
        "'--timeout' needs a value" },
    { "timeout_not_a_number", { "--timeout", "abc", "127.0.0.1", "127.0.0.1" },
        "bad timeout 'abc'" },
    { "timeout_negative", { "--timeout", "-5", "127.0.0.1", "127.0.0.1" }, "bad timeout '-5'" },
    { "timeout_too_large", { "--timeout", "2147483648", "127.0.0.1", "127.0.0.1" },
        "bad timeout '2147483648'" },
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
    { "senders_zero", { "--senders", "0", "127.0.0.1", "127.0.0.1" }, "bad number of senders '0'" },
    { "senders_too_many", { "--senders=17", "127.0.0.1", "127.0.0.1" },
        "bad number of senders '17'" },
    { "senders_text", { "--senders", "all", "127.0.0.1", "127.0.0.1" },
        "bad number of senders 'all'" },
    { "senders_without_value", { "127.0.0.1", "127.0.0.1", "--senders" },
        "'--senders' needs a number of senders" },
    { "senders_twice", { "--senders", "1", "--senders=2", "127.0.0.1", "127.0.0.1" },
        "'--senders' is given more than once" },
    { "hosts_without_file", { "--hosts" }, "'--hosts' needs a FILE" },
    { "hosts_with_empty_name", { "--hosts=" }, "'--hosts' needs a FILE" },
    { "hosts_twice", { "--hosts", "a", "--hosts", "b" }, "'--hosts' is given more than once" },
    { "hosts_and_cache", { "--hosts", "a", "--cache" },
        "'--hosts' and '--cache' cannot be combined" },
    { "hosts_and_range", { "--hosts", "a", "127.0.0.1", "127.0.0.2" },
        "unexpected argument '127.0.0.1'" },
    { "cache_and_range", { "--cache", "x.cache", "127.0.0.1" }, "unexpected argument '127.0.0.1'" },
    { "cache_with_empty_name", { "--cache=" }, "'--cache=' needs a FILE" },
    // Address blocks.
    { "block_slash_0_is_too_large", { "0.0.0.0/0" },
        "0.0.0.0/0: The range holds more than 16777216 addresses." },
    { "block_slash_7_is_too_large", { "10.0.0.0/7" },
        "10.0.0.0/7: The range holds more than 16777216 addresses." },
    { "block_slash_33", { "10.0.0.0/33" }, "'10.0.0.0/33' is not an address block" },
    { "block_slash_100", { "10.0.0.0/100" }, "'10.0.0.0/100' is not an address block" },
    { "block_without_bits", { "10.0.0.0/" }, "'10.0.0.0/' is not an address block" },
    { "block_bits_leading_zero", { "10.0.0.0/08" }, "'10.0.0.0/08' is not an address block" },
    { "block_bits_negative", { "10.0.0.0/-8" }, "'10.0.0.0/-8' is not an address block" },
    { "block_bits_text", { "10.0.0.0/eight" }, "'10.0.0.0/eight' is not an address block" },
    { "block_three_octets", { "10.0.0/24" }, "'10.0.0/24' is not an address block" },
    { "block_octal_octet", { "10.0.0.010/30" }, "'10.0.0.010/30' is not an address block" },
    { "block_twice_slashed", { "10.0.0.0/8/8" }, "'10.0.0.0/8/8' is not an address block" },
    { "block_without_address", { "/24" }, "'/24' is not an address block" },
    { "block_name", { "localhost/32" }, "'localhost/32' is not an address block" },
    { "block_text", { "ten/8" }, "'ten/8' is not an address block" },
    { "block_and_last", { "127.0.0.0/30", "127.0.0.9" },
        "unexpected argument '127.0.0.9' after A.B.C.D/N" },
    { "block_and_hosts", { "--hosts", "a", "127.0.0.0/30" }, "unexpected argument '127.0.0.0/30'" },
    // Formats.
    { "unknown_format", { "--format", "xml", "127.0.0.1", "127.0.0.1" },
        "unknown format 'xml': give text, csv or json" },
    { "format_upper_case", { "--format=JSON", "127.0.0.1", "127.0.0.1" }, "unknown format 'JSON'" },
    { "format_empty", { "--format=", "127.0.0.1", "127.0.0.1" }, "unknown format ''" },
    { "format_without_value", { "127.0.0.1", "127.0.0.1", "--format" },
        "'--format' needs text, csv or json" },
    { "format_twice", { "--format", "csv", "--format", "json", "127.0.0.1", "127.0.0.1" },
        "'--format' is given more than once" },
    { "unordered_text", { "--unordered", "127.0.0.1", "127.0.0.1" },
        "'--unordered' needs '--format json'" },
    { "unordered_csv", { "--unordered", "--format", "csv", "127.0.0.1", "127.0.0.1" },
        "'--unordered' needs '--format json'" },
    // Shards.
    { "shard_index_past_the_end", { "--shard", "3/3", "127.0.0.0/24" }, "bad shard '3/3'" },
    { "shard_negative", { "--shard", "-1/3", "127.0.0.0/24" }, "bad shard '-1/3'" },
    { "shard_of_none", { "--shard", "0/0", "127.0.0.0/24" }, "bad shard '0/0'" },
    { "shard_text", { "--shard", "a/b", "127.0.0.0/24" }, "bad shard 'a/b'" },
    { "shard_without_count", { "--shard", "1/", "127.0.0.0/24" }, "bad shard '1/'" },
    { "shard_without_index", { "--shard", "/3", "127.0.0.0/24" }, "bad shard '/3'" },
    { "shard_no_slash", { "--shard", "1", "127.0.0.0/24" }, "bad shard '1'" },
    { "shard_leading_zero", { "--shard", "01/3", "127.0.0.0/24" }, "bad shard '01/3'" },
    { "shard_too_many", { "--shard", "0/16777217", "127.0.0.0/24" }, "bad shard '0/16777217'" },
    { "shard_huge", { "--shard", "0/99999999999", "127.0.0.0/24" }, "bad shard '0/99999999999'" },
    { "shard_without_value", { "127.0.0.0/24", "--shard" }, "'--shard' needs I/N" },
    { "shard_twice", { "--shard", "0/2", "--shard", "1/2", "127.0.0.0/24" },
        "'--shard' is given more than once" },
    // Map.
    { "map_without_file", { "127.0.0.0/24", "--map" }, "'--map' needs a FILE.png" },
    { "map_empty_name", { "--map=", "127.0.0.0/24" },
        "'--map' needs a FILE.png, not an empty name" },
    { "map_of_a_host_list", { "--map", "a.png", "--hosts", "list.txt" }, "'--map' needs a range" },
    { "map_of_the_cache", { "--map", "a.png", "--cache" }, "'--map' needs a range" },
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

TEST(SweepOptions, SendersTakeOneToSixteen)
{
    const struct {
        std::vector<std::string> args;
        uint32_t senders;
    } cases[] = {
        { { "127.0.0.1", "127.0.0.1" }, 0 },
        { { "--senders", "1", "127.0.0.1", "127.0.0.1" }, 1 },
        { { "127.0.0.1", "127.0.0.1", "--senders=4" }, 4 },
        { { "--senders", "16", "--hosts", "list.txt" }, 16 },
    };
    for (const auto& c : cases) {
        const ParseOutcome out = sweep::ParseArguments(c.args);
        ASSERT_EQ(out.kind, Kind::Run) << out.error;
        EXPECT_EQ(out.options.senders, c.senders) << c.args[0];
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
