// The sweep's command line: what each accepted form means, and that every bad one is refused
// with one line naming the argument at fault.

#include "SweepOptions.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

using sweep::ParseOutcome;
using sweep::Source;
using Kind = ParseOutcome::Kind;

// Packs four octets into one number with the first octet on top, so Addr(127, 0, 0, 1) is
// 0x7F000001 and numeric order is address order. Nothing is masked: each argument must be 0 to
// 255, since 256 in a lower place would carry into the octet above it. The parameters are unsigned
// because shifting 127 or more by 24 places can reach the top bit, which a signed int could not
// hold cleanly.
constexpr uint32_t Addr(uint32_t a, uint32_t b, uint32_t c, uint32_t d)
{
    // The three lower octets land in separate bytes, so the ORs cannot overlap as long as the
    // arguments are in range.
    return (a << 24) | (b << 16) | (c << 8) | d;
}

using sweep::Target;
using TK = Target::Kind;

// Builds the expected target for two ends given as a pair or joined by a dash. Both ends belong to
// the range, so a pair of equal addresses is a range of one address and still has kind Range, not
// Address.
Target Range(uint32_t first, uint32_t last)
{
    return { TK::Range, first, last, {} };
}
Target Block(uint32_t first, uint32_t last)
{
    return { TK::Block, first, last, {} };
}
// A lone address fills both ends with the same value, so it covers exactly one address, in the
// same inclusive form that ranges and blocks use.
Target Address(uint32_t address)
{
    return { TK::Address, address, address, {} };
}
// A host name is expected to come out of parsing unresolved: the text is kept as given and both
// address ends stay 0. The kind is what separates it from the address 0.0.0.0.
Target Name(const char* name)
{
    return { TK::Name, 0, 0, name };
}

// One command line and the outcome it must give. The rows are positional initialisers, so a new
// field has to go at the end, or every row of the table must be changed with it.
struct GoodCase {
    // Becomes part of the GoogleTest test name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char* name;
    // The arguments after the program name, split as a shell would deliver them; a value may be
    // its own element or follow an equals sign.
    std::vector<std::string> args;
    // For any kind other than Run, the columns after this one are only filler, because the test
    // returns before it compares them.
    Kind kind;
    // Stays Targets when addresses come from a hosts file; only --cache changes it.
    Source source;
    // Milliseconds. Rows without --timeout expect 5000, and the rows cover both accepted ends, 0
    // and 2147483647.
    uint32_t timeout;
    bool alive;
    // In command line order, after two neighbouring dotted addresses have been joined into one
    // range. Empty when only a hosts file or the cache is named.
    std::vector<Target> targets;
    // An empty string means that no --hosts was given. A hosts file may stand beside targets, as
    // in targets_and_hosts_file, so both this and the list above can be filled.
    const char* hostsFile;
    // Empty both without --cache and with --cache given no file; the source column tells the two
    // apart.
    const char* cacheFile;
};

const GoodCase kGoodCases[] = {
    { "range_with_defaults", { "127.0.0.1", "127.0.0.3" }, Kind::Run, Source::Targets, 5000, false,
        { Range(Addr(127, 0, 0, 1), Addr(127, 0, 0, 3)) }, "", "" },
    { "timeout_before_range", { "--timeout", "300", "10.20.30.40", "10.20.30.41" }, Kind::Run,
        Source::Targets, 300, false, { Range(Addr(10, 20, 30, 40), Addr(10, 20, 30, 41)) }, "",
        "" },
    { "timeout_with_equals_after_range", { "127.0.0.1", "127.0.0.2", "--timeout=0" }, Kind::Run,
        Source::Targets, 0, false, { Range(Addr(127, 0, 0, 1), Addr(127, 0, 0, 2)) }, "", "" },
    { "largest_timeout", { "--timeout", "2147483647", "127.0.0.1", "127.0.0.1" }, Kind::Run,
        Source::Targets, 2147483647, false, { Range(Addr(127, 0, 0, 1), Addr(127, 0, 0, 1)) }, "",
        "" },
    { "alive_only", { "--alive", "127.0.0.1", "127.0.0.1" }, Kind::Run, Source::Targets, 5000, true,
        { Range(Addr(127, 0, 0, 1), Addr(127, 0, 0, 1)) }, "", "" },
    { "one_address", { "0.0.0.0", "0.0.0.0" }, Kind::Run, Source::Targets, 5000, false,
        { Range(0, 0) }, "", "" },
    { "last_address_of_all", { "255.255.255.0", "255.255.255.255" }, Kind::Run, Source::Targets,
        5000, false, { Range(Addr(255, 255, 255, 0), 0xFFFFFFFF) }, "", "" },
    { "a_whole_slash_8_is_allowed", { "127.0.0.0", "127.255.255.255" }, Kind::Run, Source::Targets,
        5000, false, { Range(Addr(127, 0, 0, 0), Addr(127, 255, 255, 255)) }, "", "" },
    { "slash_8_not_aligned", { "126.128.0.0", "127.127.255.255" }, Kind::Run, Source::Targets, 5000,
        false, { Range(Addr(126, 128, 0, 0), Addr(127, 127, 255, 255)) }, "", "" },
    { "single_address", { "127.0.0.1" }, Kind::Run, Source::Targets, 5000, false,
        { Address(Addr(127, 0, 0, 1)) }, "", "" },
    { "two_names", { "gw", "printer" }, Kind::Run, Source::Targets, 5000, false,
        { Name("gw"), Name("printer") }, "", "" },
    { "pair_then_a_third_address", { "127.0.0.1", "127.0.0.3", "127.0.0.9" }, Kind::Run,
        Source::Targets, 5000, false,
        { Range(Addr(127, 0, 0, 1), Addr(127, 0, 0, 3)), Address(Addr(127, 0, 0, 9)) }, "", "" },
    { "mixed_forms", { "gw", "127.0.0.0/30", "127.0.1.1-127.0.1.4", "127.0.0.9/32", "127.0.0.8" },
        Kind::Run, Source::Targets, 5000, false,
        { Name("gw"), Block(Addr(127, 0, 0, 0), Addr(127, 0, 0, 3)),
            Range(Addr(127, 0, 1, 1), Addr(127, 0, 1, 4)),
            Block(Addr(127, 0, 0, 9), Addr(127, 0, 0, 9)), Address(Addr(127, 0, 0, 8)) },
        "", "" },
    { "name_then_address", { "localhost", "127.0.0.2" }, Kind::Run, Source::Targets, 5000, false,
        { Name("localhost"), Address(Addr(127, 0, 0, 2)) }, "", "" },
    { "block_then_address", { "127.0.0.0/30", "127.0.0.9" }, Kind::Run, Source::Targets, 5000,
        false, { Block(Addr(127, 0, 0, 0), Addr(127, 0, 0, 3)), Address(Addr(127, 0, 0, 9)) }, "",
        "" },
    { "targets_and_hosts_file", { "127.0.0.1", "--hosts", "list.txt" }, Kind::Run, Source::Targets,
        5000, false, { Address(Addr(127, 0, 0, 1)) }, "list.txt", "" },
    { "double_dash_ends_options", { "--alive", "--", "127.0.0.1" }, Kind::Run, Source::Targets,
        5000, true, { Address(Addr(127, 0, 0, 1)) }, "", "" },
    { "hosts_file", { "--hosts", "list.txt" }, Kind::Run, Source::Targets, 5000, false, {},
        "list.txt", "" },
    { "hosts_file_with_equals", { "--hosts=list.txt", "--timeout", "10", "--alive" }, Kind::Run,
        Source::Targets, 10, true, {}, "list.txt", "" },
    { "hosts_twice_takes_the_last", { "--hosts", "a", "--hosts", "b" }, Kind::Run, Source::Targets,
        5000, false, {}, "b", "" },
    { "timeout_twice_takes_the_last", { "--timeout", "1", "--timeout", "2", "127.0.0.1" },
        Kind::Run, Source::Targets, 2, false, { Address(Addr(127, 0, 0, 1)) }, "", "" },
    { "cache_beside_executable", { "--cache" }, Kind::Run, Source::Cache, 5000, false, {}, "", "" },
    { "cache_file", { "--cache", "my.cache", "--timeout", "7" }, Kind::Run, Source::Cache, 7, false,
        {}, "", "my.cache" },
    { "cache_then_option_is_no_file", { "--cache", "--alive" }, Kind::Run, Source::Cache, 5000,
        true, {}, "", "" },
    { "cache_with_equals", { "--cache=my.cache" }, Kind::Run, Source::Cache, 5000, false, {}, "",
        "my.cache" },
    { "cache_twice_takes_the_last", { "--cache=a.cache", "--cache" }, Kind::Run, Source::Cache,
        5000, false, {}, "", "" },
    { "help", { "--help" }, Kind::Help, Source::Targets, 5000, false, {}, "", "" },
    { "short_help_wins_over_bad_rest", { "-h", "--nonsense" }, Kind::Help, Source::Targets, 5000,
        false, {}, "", "" },
    { "short_version", { "-V" }, Kind::Version, Source::Targets, 5000, false, {}, "", "" },
};

// GoogleTest finds this through argument-dependent lookup, so it must stay in the same namespace
// as GoodCase. Without it a failing row would be printed as the raw bytes of the struct.
void PrintTo(const GoodCase& c, std::ostream* os)
{
    *os << c.name;
}

// Holds no state of its own; it only ties the row type to the parameterised test, so that each row
// runs and can be filtered as a separate test.
class AcceptedForms : public ::testing::TestWithParam<GoodCase> { };

// Runs once per row of kGoodCases. The outcome kind is settled first, then the error text, and the
// options are compared only for a run, since the other kinds carry no options worth checking here.
TEST_P(AcceptedForms, MeanWhatTheySay)
{
    const GoodCase& c = GetParam();
    const ParseOutcome out = sweep::ParseArguments(c.args);
    // A fatal check, because after a wrong kind every later comparison would only add noise. The
    // parser's own message is printed, which tells why a row was refused.
    ASSERT_EQ(out.kind, c.kind) << out.error;
    // Holds for Help and Version as well as Run. In short_help_wins_over_bad_rest it shows that
    // the unknown option after -h leaves no message behind.
    EXPECT_TRUE(out.error.empty());
    // Help and Version rows end here, so the 5000, false and empty columns in those rows are never
    // compared.
    if (c.kind != Kind::Run)
        return;
    EXPECT_EQ(out.options.source, c.source);
    EXPECT_EQ(out.options.timeoutMs, c.timeout);
    EXPECT_EQ(out.options.alive, c.alive);
    // Compares length, order and every element, so an argument wrongly taken as an extra target,
    // such as an option's value, fails here too.
    EXPECT_EQ(out.options.targets, c.targets);
    EXPECT_EQ(out.options.hostsFile, c.hostsFile);
    EXPECT_EQ(out.options.cacheFile, c.cacheFile);
}

// The lambda turns each row's name into the last part of the test name, giving for example
// SweepOptions/AcceptedForms.MeanWhatTheySay/help. Without it the rows would be numbered, and
// inserting one would rename all that follow. GoogleTest stops the program on a duplicate or
// invalid name.
INSTANTIATE_TEST_SUITE_P(SweepOptions, AcceptedForms, ::testing::ValuesIn(kGoodCases),
    [](const ::testing::TestParamInfo<GoodCase>& row) { return std::string(row.param.name); });

// Every block gives the addresses it names (host bits set meaning the block that holds the
// address); which of them are swept is the rows' business.
TEST(SweepOptions, BlocksGiveTheirAddresses)
{
    const struct {
        const char* name;
        std::vector<std::string> args;
        // The lowest address, with all host bits cleared; it can be below the address that was
        // typed.
        uint32_t first;
        // The highest address, with all host bits set, and itself part of the block. Network and
        // broadcast addresses are not left out at this stage.
        uint32_t last;
    } cases[] = {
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
        // All rows share the same check lines, so without the trace a failure would not say which
        // row it came from.
        SCOPED_TRACE(c.name);
        const ParseOutcome out = sweep::ParseArguments(c.args);
        EXPECT_EQ(out.kind, Kind::Run) << out.error;
        // Paired with a non-fatal check on purpose: a refused row is reported and skipped, while
        // the rows after it still run. An ASSERT would end the whole test at the first bad row.
        if (out.kind != Kind::Run)
            continue;
        // Expects a list of exactly one target, so the row with options on both sides also proves
        // that neither --timeout's value nor --alive was taken for a target.
        EXPECT_EQ(out.options.targets, std::vector<Target> { Block(c.first, c.last) });
    }
}

TEST(SweepOptions, FormatsShardsAndMapAreTaken)
{
    // Every row names all five results, so each one also checks that an option leaves the others
    // at their defaults: text, ordered, shard 0 of 1, no map. When an option is repeated, its last
    // value replaces the earlier one as a whole: --shard 0/2 then --shard 1/3 gives index 1 and
    // count 3, never a mixture.
    const struct {
        const char* name;
        std::vector<std::string> args;
        sweep::Format format;
        // True only beside Json in these rows; the refused rows show that --unordered with text or
        // csv is an error.
        bool unordered;
        // Counted from 0, so the last shard of 7 is written 6/7 and 3/3 is refused.
        uint32_t shardIndex;
        // At least 1, and 1 means the sweep is not split. The upper limit of 16777216 equals the
        // largest number of addresses in one range.
        uint32_t shardCount;
        // Empty means that no map was asked for. The rows that set it give one block or one pair
        // of addresses, because a map needs a single IPv4 range.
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
        { "format_twice_takes_the_last", { "--format", "csv", "--format", "json", "127.0.0.1" },
            sweep::Format::Json, false, 0, 1, "" },
        { "shard_twice_takes_the_last", { "--shard", "0/2", "--shard", "1/3", "127.0.0.0/24" },
            sweep::Format::Text, false, 1, 3, "" },
        { "map", { "--map", "out.png", "127.0.0.0/16" }, sweep::Format::Text, false, 0, 1,
            "out.png" },
        { "map_with_shard_and_json",
            { "--map=a/b.png", "--shard", "1/2", "--format", "json", "127.0.0.0", "127.0.0.9" },
            sweep::Format::Json, false, 1, 2, "a/b.png" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ParseOutcome out = sweep::ParseArguments(c.args);
        EXPECT_EQ(out.kind, Kind::Run) << out.error;
        // The options of a refused command line are not compared, as they would only repeat the
        // failure above in a less readable form.
        if (out.kind != Kind::Run)
            continue;
        EXPECT_EQ(out.options.format, c.format);
        EXPECT_EQ(out.options.unordered, c.unordered);
        EXPECT_EQ(out.options.shardIndex, c.shardIndex);
        EXPECT_EQ(out.options.shardCount, c.shardCount);
        EXPECT_EQ(out.options.mapFile, c.map);
    }
}

TEST(SweepOptions, SendersTakeOneToSixteen)
{
    // Covers both ends of the accepted span, 1 and 16, with their refused neighbours 0 and 17 in
    // kBadCases. If the limit changes, both tables must change together.
    const struct {
        const char* name;
        std::vector<std::string> args;
        // 0 stands for an option that was not given. It cannot be confused with a typed value,
        // because --senders 0 is refused.
        uint32_t senders;
    } cases[] = {
        { "default", { "127.0.0.1", "127.0.0.1" }, 0 },
        { "one", { "--senders", "1", "127.0.0.1", "127.0.0.1" }, 1 },
        { "after_the_targets", { "127.0.0.1", "127.0.0.1", "--senders=4" }, 4 },
        { "sixteen_with_hosts", { "--senders", "16", "--hosts", "list.txt" }, 16 },
        { "the_last_one_given", { "--senders", "1", "--senders=2", "127.0.0.1" }, 2 },
    };
    for (const auto& c : cases) {
        const ParseOutcome out = sweep::ParseArguments(c.args);
        // The row's name goes into each message here in place of a trace. The loop does not skip a
        // refused row, so one bad row can report two failures.
        EXPECT_EQ(out.kind, Kind::Run) << c.name << ": " << out.error;
        EXPECT_EQ(out.options.senders, c.senders) << c.name;
    }
}

TEST(SweepOptions, RetriesQuietAndExclusionsAreTaken)
{
    const struct {
        const char* name;
        std::vector<std::string> args;
        // 0 is the default, meaning no retries asked for, and 100 is the largest value accepted;
        // 101 is refused in kBadCases.
        uint32_t retries;
        bool quiet;
        bool allAddresses;
        // A second --exclude replaces the first list and does not add to it, so
        // exclude_twice_takes_the_last expects only 127.0.0.2.
        std::vector<Target> excludes;
        // Only the file name is recorded: the exclude_file row expects an empty exclusion list
        // beside it, so entries from the file are not part of the parse result.
        const char* excludeFile;
    } cases[] = {
        { "defaults", { "127.0.0.0/24" }, 0, false, false, {}, "" },
        { "retries", { "--retries", "2", "127.0.0.0/24" }, 2, false, false, {}, "" },
        { "most_retries", { "--retries=100", "127.0.0.0/24" }, 100, false, false, {}, "" },
        { "quiet_short", { "-q", "127.0.0.0/24" }, 0, true, false, {}, "" },
        { "quiet_long", { "127.0.0.0/24", "--quiet" }, 0, true, false, {}, "" },
        { "all_addresses", { "--all-addresses", "127.0.0.0/24" }, 0, false, true, {}, "" },
        { "exclude_list_with_commas_and_blanks",
            { "--exclude", "127.0.0.1,127.0.0.8/30 127.0.0.20-127.0.0.22", "127.0.0.0/24" }, 0,
            false, false,
            { Address(Addr(127, 0, 0, 1)), Block(Addr(127, 0, 0, 8), Addr(127, 0, 0, 11)),
                Range(Addr(127, 0, 0, 20), Addr(127, 0, 0, 22)) },
            "" },
        { "exclude_twice_takes_the_last",
            { "--exclude=127.0.0.1", "--exclude", "127.0.0.2", "127.0.0.0/24" }, 0, false, false,
            { Address(Addr(127, 0, 0, 2)) }, "" },
        { "exclude_file", { "--exclude-file", "skip.txt", "127.0.0.0/24" }, 0, false, false, {},
            "skip.txt" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ParseOutcome out = sweep::ParseArguments(c.args);
        EXPECT_EQ(out.kind, Kind::Run) << out.error;
        if (out.kind != Kind::Run)
            continue;
        EXPECT_EQ(out.options.retries, c.retries);
        EXPECT_EQ(out.options.quiet, c.quiet);
        EXPECT_EQ(out.options.allAddresses, c.allAddresses);
        EXPECT_EQ(out.options.excludes, c.excludes);
        EXPECT_EQ(out.options.excludeFile, c.excludeFile);
    }
}

TEST(SweepOptions, VersionAndTimeoutGiven)
{
    EXPECT_EQ(sweep::ParseArguments({ "--version" }).kind, Kind::Version);
    // --cache takes an optional file name, so this checks that --version after it is still read as
    // an option and not swallowed as the cache file.
    EXPECT_EQ(sweep::ParseArguments({ "--cache", "--version" }).kind, Kind::Version);
    // Searching backwards from position 0 can only match at the very start, so a result of 0 means
    // the text begins with this prefix. What follows the prefix is left unchecked.
    EXPECT_EQ(sweep::VersionText().rfind("halvoran-sweep ", 0), 0u);
    // A cache file's Timeout applies only when --timeout was not given, even when it gives 5000.
    EXPECT_FALSE(sweep::ParseArguments({ "--cache" }).options.timeoutGiven);
    // Uses 5000 on purpose. It equals the default, so the timeout value alone could not show
    // whether the user typed it; only the separate flag can.
    EXPECT_TRUE(sweep::ParseArguments({ "--cache", "--timeout", "5000" }).options.timeoutGiven);
    // A single dash is accepted as the value of --hosts and passed on unchanged, although a lone
    // dash as a target is refused in kBadCases.
    const ParseOutcome stdinList = sweep::ParseArguments({ "--hosts", "-" });
    // Fatal, so that the two checks below are never made on the options of a refused command line.
    ASSERT_EQ(stdinList.kind, Kind::Run) << stdinList.error;
    EXPECT_EQ(stdinList.options.source, Source::Targets);
    EXPECT_EQ(stdinList.options.hostsFile, "-");
}

// One command line that must be refused. Unlike GoodCase, these rows are walked by a plain loop,
// so the name is used only in failure traces.
struct BadCase {
    const char* name;
    std::vector<std::string> args;
    // A std::string and not a plain pointer, because the overlong row builds its text at run time.
    std::string message; // a part of the one-line message that names the bad argument
};

const BadCase kBadCases[] = {
    { "nothing_to_sweep", {}, "nothing to sweep" },
    { "backwards_range", { "127.0.0.9", "127.0.0.1" },
        "FIRST 127.0.0.9 is greater than LAST 127.0.0.1" },
    { "one_past_a_slash_8", { "127.0.0.0", "128.0.0.0" },
        "127.0.0.0 .. 128.0.0.0: The range holds more than 16777216 addresses." },
    { "whole_address_space", { "0.0.0.0", "255.255.255.255" }, "more than 16777216 addresses" },
    { "octet_too_large", { "256.0.0.1", "256.0.0.2" }, "'256.0.0.1' is not a dotted address" },
    { "three_octets", { "127.0.0.1", "127.0.1" }, "'127.0.1' is not a dotted address" },
    { "five_octets", { "127.0.0.1.5", "127.0.0.9" }, "'127.0.0.1.5' is not a dotted address" },
    { "leading_zero_would_be_octal", { "127.0.0.010", "127.0.0.20" },
        "'127.0.0.010' is not a dotted address" },
    { "many_leading_zeros", { "127.0.0.1", "127.0000.0.1" },
        "'127.0000.0.1' is not a dotted address" },
    { "hexadecimal", { "0x7f.0.0.1", "127.0.0.2" }, "'0x7f.0.0.1' is not a dotted address" },
    { "trailing_blank", { "127.0.0.1 ", "127.0.0.2" }, "'127.0.0.1 ' is not a dotted address" },
    { "trailing_dot", { "127.0.0.1", "127.0.0.2." }, "'127.0.0.2.' is not a dotted address" },
    { "empty_octet", { "127..0.1", "127.0.0.2" }, "'127..0.1' is not a dotted address" },
    { "empty_address", { "", "127.0.0.2" }, "an empty target" },
    { "negative_octet", { "127.0.0.1", "127.0.0.-1" }, "'127.0.0.-1' is not a dotted address" },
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
    { "senders_zero", { "--senders", "0", "127.0.0.1", "127.0.0.1" }, "bad number of senders '0'" },
    { "senders_too_many", { "--senders=17", "127.0.0.1", "127.0.0.1" },
        "bad number of senders '17'" },
    { "senders_text", { "--senders", "all", "127.0.0.1", "127.0.0.1" },
        "bad number of senders 'all'" },
    { "senders_without_value", { "127.0.0.1", "127.0.0.1", "--senders" },
        "'--senders' needs a number of senders" },
    { "timeout_huge", { "--timeout", "99999999999999999999", "127.0.0.1", "127.0.0.1" },
        "bad timeout '99999999999999999999'" },
    { "timeout_with_unit", { "--timeout=5s", "127.0.0.1", "127.0.0.1" }, "bad timeout '5s'" },
    { "timeout_empty", { "--timeout=", "127.0.0.1", "127.0.0.1" }, "bad timeout ''" },
    { "max_rate_zero", { "--max-rate", "0", "127.0.0.1", "127.0.0.1" }, "bad rate '0'" },
    { "max_rate_negative", { "--max-rate=-10", "127.0.0.1", "127.0.0.1" }, "bad rate '-10'" },
    { "max_rate_text", { "--max-rate", "fast", "127.0.0.1", "127.0.0.1" }, "bad rate 'fast'" },
    { "max_rate_too_large", { "--max-rate", "4294967296", "127.0.0.1", "127.0.0.1" },
        "bad rate '4294967296'" },
    { "max_rate_with_unit", { "--max-rate=100/s", "127.0.0.1", "127.0.0.1" }, "bad rate '100/s'" },
    { "max_rate_without_value", { "127.0.0.1", "127.0.0.1", "--max-rate" },
        "'--max-rate' needs a number" },
    { "hosts_without_file", { "--hosts" }, "'--hosts' needs a FILE" },
    { "hosts_with_empty_name", { "--hosts=" }, "'--hosts' needs a FILE" },
    { "hosts_and_cache", { "--hosts", "a", "--cache" },
        "'--hosts' and '--cache' cannot be combined" },
    { "nothing_but_options", { "--alive", "--timeout", "5" }, "nothing to sweep" },
    { "cache_and_range", { "--cache", "x.cache", "127.0.0.1" }, "unexpected argument '127.0.0.1'" },
    { "cache_with_empty_name", { "--cache=" }, "'--cache=' needs a FILE" },
    { "dash_range_of_one_octet", { "127.0.0.1-5" }, "'127.0.0.1-5' is not a range FIRST-LAST" },
    { "dash_range_backwards", { "127.0.0.9-127.0.0.1" },
        "FIRST 127.0.0.9 is greater than LAST 127.0.0.1" },
    { "dash_range_too_large", { "10.0.0.0-11.0.0.0" },
        "10.0.0.0 .. 11.0.0.0: The range holds more than 16777216 addresses." },
    { "name_with_a_comma", { "gw,printer" },
        "'gw,printer' is not a host name, an address, a block or a range" },
    { "name_starting_with_a_dot", { ".local" }, "'.local' is not a host name" },
    { "a_lone_dash", { "-" }, "'-' is not a dotted address" },
    { "overlong_argument_is_cut", { "--" + std::string(5000, 'x') },
        "unknown option '--" + std::string(78, 'x') + "...' (5002 bytes)" },
    { "overlong_target_is_cut", { std::string(3000, '1') }, "'1111111111" },
    { "retries_too_many", { "--retries", "101", "127.0.0.1" },
        "bad retries '101': give a whole number from 0 to 100" },
    { "retries_negative", { "--retries=-1", "127.0.0.1" }, "bad retries '-1'" },
    { "retries_text", { "--retries", "two", "127.0.0.1" }, "bad retries 'two'" },
    { "retries_without_value", { "127.0.0.1", "--retries" }, "'--retries' needs a number" },
    { "exclude_a_name", { "--exclude", "gw", "127.0.0.0/24" }, "cannot exclude the name 'gw'" },
    { "exclude_a_bad_block", { "--exclude=127.0.0.0/33", "127.0.0.0/24" },
        "option '--exclude': '127.0.0.0/33' is not an address block" },
    { "exclude_without_value", { "127.0.0.0/24", "--exclude" }, "'--exclude' needs TARGETS" },
    { "exclude_file_empty_name", { "--exclude-file=", "127.0.0.0/24" },
        "'--exclude-file' needs a FILE" },
    { "exclude_with_the_cache", { "--cache", "--exclude", "127.0.0.1" },
        "'--exclude' applies to targets and '--hosts', not '--cache'" },
    { "targets_after_double_dash_are_no_options", { "--", "--alive" },
        "'--alive' is not a host name" },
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
    // Formats.
    { "unknown_format", { "--format", "xml", "127.0.0.1", "127.0.0.1" },
        "unknown format 'xml': give text, csv or json" },
    { "format_upper_case", { "--format=JSON", "127.0.0.1", "127.0.0.1" }, "unknown format 'JSON'" },
    { "format_empty", { "--format=", "127.0.0.1", "127.0.0.1" }, "unknown format ''" },
    { "format_without_value", { "127.0.0.1", "127.0.0.1", "--format" },
        "'--format' needs text, csv or json" },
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
    // Map.
    { "map_without_file", { "127.0.0.0/24", "--map" }, "'--map' needs a FILE.png" },
    { "map_empty_name", { "--map=", "127.0.0.0/24" },
        "'--map' needs a FILE.png, not an empty name" },
    { "map_of_a_host_list", { "--map", "a.png", "--hosts", "list.txt" }, "'--map' needs a range" },
    { "map_of_the_cache", { "--map", "a.png", "--cache" }, "'--map' needs a range" },
    { "map_of_two_blocks", { "--map", "a.png", "127.0.0.0/24", "127.0.1.0/24" },
        "'--map' needs a range" },
    { "map_of_a_name", { "--map", "a.png", "gw" }, "'--map' needs a range" },
    { "map_of_one_address", { "--map", "a.png", "127.0.0.1" }, "'--map' needs a range" },
    // IPv6.
    { "malformed_ipv6", { "fd00::g" },
        "'fd00::g' is not an IPv6 address, block or range (such as ::1, fd00::/120" },
    { "ipv6_two_double_colons", { "fd00::1::2" }, "'fd00::1::2' is not an IPv6 address" },
    { "ipv6_unclosed_bracket", { "[::1" }, "'[::1' is not an IPv6 address" },
    { "ipv6_zone_of_no_interface", { "fe80::1%nosuch0" },
        "'fe80::1%nosuch0': no network interface 'nosuch0' on this machine for the zone after "
        "'%'" },
    { "ipv6_zone_of_no_interface_in_brackets", { "[fe80::1%nosuch0]" },
        "'[fe80::1%nosuch0]': no network interface 'nosuch0'" },
    { "ipv6_zone_of_no_interface_on_a_block", { "fe80::%nosuch0/120" },
        "'fe80::%nosuch0/120': no network interface 'nosuch0'" },
    { "ipv6_zone_of_no_interface_on_a_range", { "fe80::1%lo-fe80::9%nosuch0" },
        "'fe80::1%lo-fe80::9%nosuch0': no network interface 'nosuch0'" },
    { "ipv6_zone_of_no_interface_on_a_range_start", { "fe80::1%nosuch0-fe80::9" },
        "'fe80::1%nosuch0-fe80::9': no network interface 'nosuch0'" },
    { "ipv6_malformed_with_a_zone", { "fe80::g%lo" }, "'fe80::g%lo' is not an IPv6 address" },
    { "ipv6_empty_zone", { "fe80::1%" }, "'fe80::1%' is not an IPv6 address" },
    { "ipv6_block_slash_103_is_too_large", { "fd00::/103" },
        "fd00::/103: The range holds more than 16777216 addresses." },
    { "ipv6_block_slash_64_is_too_large", { "fd00:a1::/64" },
        "fd00:a1::/64: The range holds more than 16777216 addresses." },
    { "ipv6_block_slash_0_is_too_large", { "::/0" },
        "::/0: The range holds more than 16777216 addresses." },
    { "ipv6_block_slash_129", { "fd00::/129" }, "'fd00::/129' is not an IPv6 address block" },
    { "ipv6_block_bits_leading_zero", { "fd00::/0120" },
        "'fd00::/0120' is not an IPv6 address block" },
    { "ipv6_block_without_bits", { "fd00::/" }, "'fd00::/' is not an IPv6 address block" },
    { "ipv6_range_one_past_a_slash_104", { "fd00::-fd00::100:0" },
        "fd00::-fd00::100:0: The range holds more than 16777216 addresses." },
    { "ipv6_range_across_the_halves_too_large", { "fd00::1:0:0:0-fd00::2:0:0:0" },
        "The range holds more than 16777216 addresses." },
    { "ipv6_range_backwards", { "fd00::9-fd00::1" }, "FIRST fd00::9 is greater than LAST fd00::1" },
    { "ipv6_range_of_two_zones", { "fe80::1%lo-fe80::9" },
        "'fe80::1%lo-fe80::9': FIRST and LAST are on different zones" },
    { "ipv6_range_with_a_dotted_end", { "fd00::1-127.0.0.1" },
        "'fd00::1-127.0.0.1' is not an IPv6 address" },
    { "ipv4_mapped_address", { "::ffff:127.0.0.1" },
        "'::ffff:127.0.0.1' is an IPv4 address written as IPv6" },
    { "ipv4_mapped_block", { "::ffff:127.0.0.0/120" }, "holds IPv4 addresses written as IPv6" },
    { "ipv4_with_ipv6", { "-4", "::1" }, "-4 probes IPv4 only, and '::1' is an IPv6 address" },
    { "ipv4_with_ipv6_block", { "127.0.0.1", "--ipv4", "fd00::/120" },
        "-4 probes IPv4 only, and 'fd00::' is an IPv6 range" },
    { "ipv6_with_ipv4", { "-6", "127.0.0.1" }, "-6 probes IPv6 only, and '127.0.0.1' is an IPv4" },
    { "ipv6_with_ipv4_range", { "--ipv6", "127.0.0.1", "127.0.0.9" },
        "-6 probes IPv6 only, and '127.0.0.1' is an IPv4 range" },
    { "map_of_an_ipv6_block", { "--map", "a.png", "fd00::/112" },
        "option '--map' draws IPv4 ranges only: 'fd00::/112' is an IPv6 range" },
    { "map_of_an_ipv6_range", { "--map=-", "fd00::1-fd00::9" },
        "option '--map' draws IPv4 ranges only" },
    { "exclude_a_malformed_ipv6", { "--exclude", "fd00::g", "fd00::/120" },
        "option '--exclude': 'fd00::g' is not an IPv6 address" },
};

// Builds an expected IPv6 target from the text of its two inclusive ends. For a block the caller
// gives the ends already worked out, not the prefix, so the masking is checked against
// hand-written values. A zone such as %lo belongs in both texts.
const sweep::Target V6(TK kind, const char* first, const char* last)
{
    // The IPv4 ends and the name stay at 0 and empty; an IPv6 target keeps its addresses in
    // separate fields.
    Target target { kind, 0, 0, {} };
    target.v6 = true;
    // The result is used without a check, so the texts in the table must be valid addresses, and a
    // zone must name an interface that this machine has.
    target.first6 = base::ParseAddress6(first).value();
    target.last6 = base::ParseAddress6(last).value();
    return target;
}

// IPv6 addresses never pair up: ::1 ::2 are two hosts, where two dotted addresses would be a
// range, and a dotted address next to an IPv6 one stays single as well. An IPv6 range needs the
// dash. The zone rows need a loopback interface called lo, and zone_in_brackets also needs it to
// have index 1, as it does on Linux.
TEST(SweepOptions, Ipv6TargetsAndFamilies)
{
    using F = echo::AddressFamily;
    // fd00::ab/123 leaves five free bits: ab is binary 10101011, so clearing them gives a0 and
    // setting them gives bf. The range fd00::1 to fd00::100:0 holds exactly 0x1000000, or
    // 16777216, addresses, the most allowed. The range across the 64 bit halves has 16 addresses
    // on each side of the carry, 32 in all, so it must not be refused as too large merely because
    // its upper halves differ.
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::vector<Target> targets;
        // Any unless -4 or -6 was given; the later of the two wins. It limits names too, which
        // carry no family of their own when parsed.
        F family;
        std::vector<Target> excludes;
    } cases[] = {
        { "loopback", { "::1" }, { V6(TK::Address, "::1", "::1") }, F::Any, {} },
        { "brackets", { "[fd00:a1::2]" }, { V6(TK::Address, "fd00:a1::2", "fd00:a1::2") }, F::Any,
            {} },
        { "zone", { "fe80::1%lo" }, { V6(TK::Address, "fe80::1%lo", "fe80::1%lo") }, F::Any, {} },
        { "zone_in_brackets", { "[fe80::1%1]" }, { V6(TK::Address, "fe80::1%lo", "fe80::1%lo") },
            F::Any, {} },
        { "slash_112", { "fd00:a1::/112" }, { V6(TK::Block, "fd00:a1::", "fd00:a1::ffff") }, F::Any,
            {} },
        { "slash_104_is_the_largest", { "fd00::/104" },
            { V6(TK::Block, "fd00::", "fd00::ff:ffff") }, F::Any, {} },
        { "block_host_bits_set", { "fd00::1:2:3/120" },
            { V6(TK::Block, "fd00::1:2:0", "fd00::1:2:ff") }, F::Any, {} },
        { "block_bits_not_on_a_byte", { "fd00::ab/123" }, { V6(TK::Block, "fd00::a0", "fd00::bf") },
            F::Any, {} },
        { "slash_128", { "[::1]/128" }, { V6(TK::Block, "::1", "::1") }, F::Any, {} },
        { "zone_on_a_block", { "fe80::%lo/120" }, { V6(TK::Block, "fe80::%lo", "fe80::ff%lo") },
            F::Any, {} },
        { "range", { "fd00::1-fd00::9" }, { V6(TK::Range, "fd00::1", "fd00::9") }, F::Any, {} },
        { "range_in_brackets", { "[fd00::1]-[fd00::9]" }, { V6(TK::Range, "fd00::1", "fd00::9") },
            F::Any, {} },
        { "range_of_16777216", { "fd00::1-fd00::100:0" },
            { V6(TK::Range, "fd00::1", "fd00::100:0") }, F::Any, {} },
        { "range_across_the_64_bit_halves", { "fd00:0:0:1:ffff:ffff:ffff:fff0-fd00:0:0:2::f" },
            { V6(TK::Range, "fd00:0:0:1:ffff:ffff:ffff:fff0", "fd00:0:0:2::f") }, F::Any, {} },
        { "two_ipv6_in_a_row_are_two_hosts", { "::1", "::2" },
            { V6(TK::Address, "::1", "::1"), V6(TK::Address, "::2", "::2") }, F::Any, {} },
        { "dotted_then_ipv6_are_two_hosts", { "127.0.0.1", "::1" },
            { Address(Addr(127, 0, 0, 1)), V6(TK::Address, "::1", "::1") }, F::Any, {} },
        { "ipv6_then_dotted_are_two_hosts", { "::1", "127.0.0.1" },
            { V6(TK::Address, "::1", "::1"), Address(Addr(127, 0, 0, 1)) }, F::Any, {} },
        { "ipv6_then_small_dotted_are_two_hosts", { "fd00::1", "0.0.0.9" },
            { V6(TK::Address, "fd00::1", "fd00::1"), Address(Addr(0, 0, 0, 9)) }, F::Any, {} },
        { "ipv6_only_names", { "-6", "gw", "::1" }, { Name("gw"), V6(TK::Address, "::1", "::1") },
            F::V6, {} },
        { "ipv4_only_names", { "gw", "--ipv4" }, { Name("gw") }, F::V4, {} },
        { "last_family_given_wins", { "-4", "-6", "::1" }, { V6(TK::Address, "::1", "::1") }, F::V6,
            {} },
        { "ipv6_exclusions",
            { "--exclude", "fd00::5,fd00::10/124 fd00::20-fd00::22", "fd00::/120" },
            { V6(TK::Block, "fd00::", "fd00::ff") }, F::Any,
            { V6(TK::Address, "fd00::5", "fd00::5"), V6(TK::Block, "fd00::10", "fd00::1f"),
                V6(TK::Range, "fd00::20", "fd00::22") } },
        { "an_ipv4_exclusion_beside_ipv6_targets", { "-6", "--exclude", "127.0.0.1", "fd00::/120" },
            { V6(TK::Block, "fd00::", "fd00::ff") }, F::V6, { Address(Addr(127, 0, 0, 1)) } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ParseOutcome out = sweep::ParseArguments(c.args);
        EXPECT_EQ(out.kind, Kind::Run) << out.error;
        if (out.kind != Kind::Run)
            continue;
        // The order matters in the mixed rows, where a dotted and an IPv6 target must come out as
        // they were typed and not grouped by family.
        EXPECT_EQ(out.options.targets, c.targets);
        EXPECT_EQ(out.options.family, c.family);
        EXPECT_EQ(out.options.excludes, c.excludes);
    }
}

// The count includes both ends, is 0 when the last address is below the first, and stops at
// UINT64_MAX when the true number does not fit in 64 bits.
TEST(SweepOptions, RangeCount6)
{
    // From :: to ::ffff:ffff:ffff:fffe there are 2^64 - 1 addresses, which is UINT64_MAX exactly.
    // One address more makes 2^64, which would wrap to 0 and look like a backwards range, so it
    // has to stay at the maximum. The rows ending in fd00:0:0:2:: step over the boundary between
    // the lower and upper 64 bits: the two addresses are neighbours, so the count is 2, and 0 when
    // swapped.
    const struct {
        const char* first;
        const char* last;
        uint64_t count;
    } cases[] = {
        { "::1", "::1", 1 },
        { "::2", "::1", 0 },
        { "fd00::", "fd00::ffff", 65536 },
        { "fd00:0:0:1:ffff:ffff:ffff:ffff", "fd00:0:0:2::", 2 },
        { "fd00:0:0:2::", "fd00:0:0:1:ffff:ffff:ffff:ffff", 0 },
        { "::", "::ffff:ffff:ffff:fffe", UINT64_MAX },
        { "::", "::ffff:ffff:ffff:ffff", UINT64_MAX },
        { "::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", UINT64_MAX },
    };
    for (const auto& c : cases) {
        // These rows have no name, so the two ends identify the row in a failure.
        SCOPED_TRACE(std::string(c.first) + " .. " + c.last);
        // Both parse results are dereferenced unchecked, so every text in the table must be a
        // valid IPv6 address.
        EXPECT_EQ(sweep::RangeCount6(*base::ParseAddress6(c.first), *base::ParseAddress6(c.last)),
            c.count);
    }
}

// The accepted span is 1 to 4294967295, the whole of a 32 bit unsigned number apart from 0. The
// values just outside it, 0 and 4294967296, are refused in kBadCases.
TEST(SweepOptions, MaxRateTakesOneToTheLargestUnsigned)
{
    const struct {
        std::vector<std::string> args;
        // 0 means that no limit was given, which is unambiguous because a typed 0 is refused.
        uint32_t rate;
    } cases[] = {
        { { "127.0.0.1", "127.0.0.1" }, 0 },
        { { "--max-rate", "1", "127.0.0.1", "127.0.0.1" }, 1 },
        { { "127.0.0.1", "127.0.0.1", "--max-rate=2500" }, 2500 },
        { { "--max-rate", "4294967295", "--hosts", "list.txt" }, 4294967295u },
        { { "--max-rate", "1", "--max-rate=2", "127.0.0.1" }, 2 },
    };
    for (const auto& c : cases) {
        // The expected rate serves as the row's label, so each row should keep a rate of its own.
        SCOPED_TRACE("rate " + std::to_string(c.rate));
        const ParseOutcome out = sweep::ParseArguments(c.args);
        EXPECT_EQ(out.kind, Kind::Run) << out.error;
        if (out.kind != Kind::Run)
            continue;
        EXPECT_EQ(out.options.maxRate, c.rate);
    }
}

// Walks kBadCases in one test. Each row must end in an error whose message holds the expected
// part, stays on one line and stays short however long the argument was.
TEST(SweepOptions, BadArgumentsGiveOneLineNamingThem)
{
    for (const auto& c : kBadCases) {
        SCOPED_TRACE(c.name);
        const ParseOutcome out = sweep::ParseArguments(c.args);
        EXPECT_EQ(out.kind, Kind::Error);
        // An accepted command line has no message to inspect, so the row is reported once and the
        // loop goes on.
        if (out.kind != Kind::Error)
            continue;
        // Looks for a part of the message, so the wording around it can change without touching
        // the table, while the quoted argument and the reason must remain.
        EXPECT_NE(out.error.find(c.message), std::string::npos) << out.error;
        EXPECT_EQ(out.error.find('\n'), std::string::npos) << out.error;
        // Applied to every row, but it matters most for the arguments of 5002 and 3000 bytes. For
        // the second, the expected text is only a quote and ten ones, so this limit is what proves
        // the cut.
        EXPECT_LT(out.error.size(), 300u) << "a long argument is cut in the message";
    }
}

} // namespace
