// The real halvoran-sweep binary: bad input is refused with status 2 and nothing on standard
// output; inside the test hosts, rows come out in row order with the window's texts and the
// outcome, the status line on standard error, and the exit status says whether every host
// answered. The formats, shards and maps are in tst_sweepformats.cpp; stopping, retries and ICMP
// codes in tst_sweepstop.cpp; this file's main runs them all inside the test hosts.

#include "SweepBinary.h"

#include "EchoService.h"
#include "TestHosts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using namespace sweeptest;
namespace fs = std::filesystem;

// ---- Bad input ----

struct BadInput {
    const char* name;
    std::vector<std::string> args; // "@DIR" is replaced by the scratch directory
    const char* message;
    bool isolatedOnly; // names addresses outside 127.0.0.0/8: run only where nothing can leave
};

const BadInput kBadInputs[] = {
    { "backwards_range", { "127.0.0.9", "127.0.0.1" },
        "FIRST 127.0.0.9 is greater than LAST 127.0.0.1", false },
    { "malformed_first", { "127.0.0.256", "127.0.0.1" }, "'127.0.0.256' is not a dotted address",
        false },
    { "malformed_last", { "127.0.0.1", "127.0.0" }, "'127.0.0' is not a dotted address", false },
    { "unknown_option", { "--fast", "127.0.0.1", "127.0.0.2" }, "unknown option '--fast'", false },
    { "bad_timeout", { "--timeout", "soon", "127.0.0.1", "127.0.0.2" }, "bad timeout 'soon'",
        false },
    { "max_rate_zero", { "--max-rate", "0", "127.0.0.1", "127.0.0.2" }, "bad rate '0'", false },
    { "max_rate_negative", { "--max-rate", "-1", "127.0.0.1", "127.0.0.2" }, "bad rate '-1'",
        false },
    { "max_rate_text", { "--max-rate=lots", "127.0.0.1", "127.0.0.2" }, "bad rate 'lots'", false },
    { "max_rate_too_large", { "--max-rate", "4294967296", "127.0.0.1", "127.0.0.2" },
        "bad rate '4294967296'", false },
    { "missing_hosts_file", { "--hosts", "@DIR/none.txt" },
        "cannot read hosts file '@DIR/none.txt': No such file or directory", false },
    { "hosts_file_is_a_directory", { "--hosts", "@DIR" },
        "cannot read hosts file '@DIR': Is a directory", false },
    { "hosts_file_with_zero_byte", { "--hosts", "@DIR/zero.txt" }, "line 2: holds a zero byte",
        false },
    { "cache_file_is_a_directory", { "--cache", "@DIR" },
        "cannot read cache file '@DIR': ", false },
    { "range_over_a_slash_8", { "127.0.0.0", "128.0.0.0" },
        "The range holds more than 16777216 addresses.", true },
    { "whole_address_space", { "0.0.0.0", "255.255.255.255" },
        "The range holds more than 16777216 addresses.", true },
    { "block_slash_0", { "0.0.0.0/0" }, "0.0.0.0/0: The range holds more than 16777216 addresses.",
        true },
    { "block_slash_7", { "126.0.0.0/7" },
        "126.0.0.0/7: The range holds more than 16777216 addresses.", true },
    { "block_slash_33", { "127.0.0.1/33" }, "'127.0.0.1/33' is not an address block", false },
    { "block_bits_text", { "127.0.0.0/x" }, "'127.0.0.0/x' is not an address block", false },
    { "block_of_a_name", { "localhost/32" }, "'localhost/32' is not an address block", false },
    { "unknown_format", { "--format", "yaml", "127.0.0.1/32" }, "unknown format 'yaml'", false },
    { "shard_3_of_3", { "--shard", "3/3", "127.0.0.0/30" }, "bad shard '3/3'", false },
    { "shard_minus_1_of_3", { "--shard", "-1/3", "127.0.0.0/30" }, "bad shard '-1/3'", false },
    { "shard_0_of_0", { "--shard", "0/0", "127.0.0.0/30" }, "bad shard '0/0'", false },
    { "shard_a_of_b", { "--shard", "a/b", "127.0.0.0/30" }, "bad shard 'a/b'", false },
    { "map_into_a_missing_folder", { "--map", "@DIR/none/map.png", "127.0.0.1/32" },
        "cannot write map '@DIR/none/map.png': folder '@DIR/none' does not exist", false },
    { "map_onto_a_folder", { "--map", "@DIR", "127.0.0.1/32" },
        "cannot write map '@DIR': it is a folder", false },
    // Found when the file is opened, before the sweep, not when the map is written after it.
    { "map_through_a_dangling_link", { "--map", "@DIR/dangling.png", "127.0.0.1/32" },
        "cannot write map '@DIR/dangling.png': No such file or directory", false },
    { "map_where_no_file_may_be_made", { "--map", "/sys/halvoran-map.png", "127.0.0.1/32" },
        "cannot write map '/sys/halvoran-map.png': Permission denied", false },
    { "map_on_standard_output_beside_csv", { "--map", "-", "--format", "csv", "127.0.0.1/32" },
        "option '--map -' writes the picture to standard output, which then holds no rows: it "
        "cannot be combined with '--format'",
        false },
    { "map_on_standard_output_beside_alive", { "--alive", "--map=-", "127.0.0.1/32" },
        "it cannot be combined with '--alive'", false },
    { "missing_cache_file", { "--cache", "/nonexistent/IP.cache" },
        "cache file '/nonexistent/IP.cache' does not exist", false },
    { "missing_cache_file_in_a_folder", { "--cache", "@DIR/IP.cache" },
        "cache file '@DIR/IP.cache' does not exist", false },
    { "hosts_line_too_long", { "--hosts", "@DIR/long.txt" },
        "hosts file '@DIR/long.txt', line 3: longer than 1024 bytes", false },
    { "hosts_too_many_lines", { "--hosts", "@DIR/many.txt" },
        "hosts file '@DIR/many.txt', line 16777217: more than 16777216 lines", false },
    { "hosts_line_of_no_target", { "--hosts", "@DIR/bad.txt" },
        "hosts file '@DIR/bad.txt', line 4: '127.0.0.256' is not a dotted address", false },
    { "hosts_line_of_a_bad_block", { "--hosts", "@DIR/badblock.txt" },
        "hosts file '@DIR/badblock.txt', line 1: '127.0.0.0/33' is not an address block", false },
    { "exclude_file_with_a_name", { "--exclude-file", "@DIR/exname.txt", "127.0.0.0/24" },
        "exclude file '@DIR/exname.txt', line 2: cannot exclude the name 'gw'", false },
    { "missing_exclude_file", { "--exclude-file", "@DIR/none.txt", "127.0.0.0/24" },
        "cannot read exclude file '@DIR/none.txt': No such file or directory", false },
    { "targets_over_a_slash_8", { "127.0.0.0/8", "127.0.0.0/9" },
        "the targets hold more than 16777216 addresses", true },
    { "hosts_endless_zero_bytes", { "--hosts", "/dev/zero" },
        "hosts file '/dev/zero', line 1: holds a zero byte", false },
    // IPv6.
    { "malformed_ipv6", { "fd00::1::2" }, "'fd00::1::2' is not an IPv6 address, block or range",
        false },
    { "ipv6_block_over_a_slash_104", { "fd00::/103" },
        "fd00::/103: The range holds more than 16777216 addresses.", true },
    { "ipv6_range_over_a_slash_104", { "fd00::-fd00::100:0" },
        "fd00::-fd00::100:0: The range holds more than 16777216 addresses.", true },
    { "ipv4_flag_with_an_ipv6_address", { "-4", "::1" },
        "-4 probes IPv4 only, and '::1' is an IPv6 address", false },
    { "ipv6_flag_with_an_ipv4_address", { "-6", "127.0.0.1" },
        "-6 probes IPv6 only, and '127.0.0.1' is an IPv4 address", false },
    { "ipv4_flag_with_an_ipv6_hosts_line", { "-4", "--hosts", "@DIR/v6.txt" },
        "hosts file '@DIR/v6.txt', line 2: -4 probes IPv4 only, and '::1' is an IPv6 address",
        false },
    { "ipv6_flag_with_an_ipv4_cache_host", { "-6", "--cache", "@DIR/v4.cache" },
        "cache file '@DIR/v4.cache', host 2: -6 probes IPv6 only, and '127.0.0.1' is an IPv4 "
        "address",
        false },
    { "malformed_ipv6_hosts_line", { "--hosts", "@DIR/badv6.txt" },
        "hosts file '@DIR/badv6.txt', line 1: '[::1' is not an IPv6 address", false },
    { "map_of_an_ipv6_block", { "--map", "@DIR/v6.png", "::1/128" },
        "option '--map' draws IPv4 ranges only: '::1/128' is an IPv6 range", false },
};

std::string Expand(std::string text, const fs::path& dir)
{
    const std::string key = "@DIR";
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key))
        text.replace(at, key.size(), dir.string());
    return text;
}

TEST(SweepBinary, BadInputIsRefusedWithOneLineAndStatus2)
{
    ScratchDir dir;
    dir.Write("zero.txt", std::string("127.0.0.1\n127.0.0.2\0junk\n", 25));
    // Line 3 is one byte longer than a host line may be.
    dir.Write("long.txt", "127.0.0.1\n\n" + std::string(1025, 'a') + "\n127.0.0.2\n");
    // One line more than a list may have (blank lines count: they are lines of the file).
    dir.Write("many.txt", std::string(16777217, '\n'));
    dir.Write(
        "bad.txt", "127.0.0.1 127.0.0.2\n# a comment\n\n127.0.0.3 127.0.0.256 # the fourth\n");
    dir.Write("badblock.txt", "127.0.0.0/33\n");
    dir.Write("exname.txt", "127.0.0.1 # fine\ngw\n");
    fs::create_symlink(dir.Path() / "none" / "map.png", dir.Path() / "dangling.png");
    dir.Write("v6.txt", "127.0.0.1\n::1\n");
    dir.Write("badv6.txt", "[::1\n");
    dir.Write("v4.cache", "[IP-cache]\n1=::1\n2=127.0.0.1\n");
    for (const auto& c : kBadInputs) {
        SCOPED_TRACE(c.name);
        // Were the refusal broken, these ranges would be probed: only inside the prober
        // namespace, whose one route leads to the test hosts, is that harmless.
        if (c.isolatedOnly && !testhosts::Available())
            continue;
        std::vector<std::string> args;
        for (const auto& a : c.args)
            args.push_back(Expand(a, dir.Path()));
        const Outcome o = Sweep(args);
        EXPECT_EQ(o.status, 2);
        EXPECT_EQ(o.out, "") << "nothing is swept";
        EXPECT_EQ(o.err.rfind("halvoran-sweep: ", 0), 0u) << "the message names the program";
        EXPECT_EQ(Lines(o.err).size(), 1u) << o.err;
        EXPECT_NE(o.err.find(Expand(c.message, dir.Path())), std::string::npos) << o.err;
    }
}

TEST(SweepBinary, EmptyRunsPrintTheEmptyStatusLineAndSucceed)
{
    ScratchDir dir;
    const std::string empty = "Pinged : 0        Waiting : 0        Ok : 0        Failed : 0    \n";
    const struct {
        const char* name;
        std::vector<std::string> args;
    } cases[] = {
        { "comments_only",
            { "--hosts", dir.Write("comments.txt", "# none\n   # here\n\t\n").string() } },
        { "every_target_excluded", { "--exclude", "127.0.0.0/24", "127.0.0.1", "127.0.0.8/29" } },
        { "excluded_by_file",
            { "--exclude-file", dir.Write("skip.txt", "127.0.0.0/30 # all\n").string(),
                "127.0.0.1-127.0.0.3" } },
        { "empty_hosts_file", { "--hosts", dir.Write("empty.txt", "").string() } },
        { "blank_lines_only", { "--hosts", dir.Write("blank.txt", "\n  \n\t\r\n\n").string() } },
        { "the_most_lines_a_list_may_have",
            { "--hosts", dir.Write("most.txt", std::string(16777216, '\n')).string() } },
        { "cache_without_host_section",
            { "--cache", dir.Write("a.cache", "[Halvoran]\nTimeout=5\n").string() } },
        { "cache_with_only_empty_entries",
            { "--cache", dir.Write("b.cache", "[IP-cache]\n1=\n2=\n").string() } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = Sweep(c.args);
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(o.out, "") << "standard output holds only rows";
        EXPECT_EQ(o.err, empty);
    }
}

TEST(SweepBinary, HelpGoesToStandardOutput)
{
    const Outcome o = Sweep({ "--help" });
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out.rfind("usage: halvoran-sweep", 0), 0u) << o.out;
    EXPECT_EQ(o.err, "");
    for (const char* documented : { "A.B.C.D/N", "--hosts FILE|-", "--format", "--unordered",
             "--shard I/N", "--map FILE.png", "--version", "--retries N", "--exclude TARGETS",
             "--exclude-file FILE", "--all-addresses", "-q, --quiet", "-V, --version",
             "two dotted addresses in a row are read as a range", "-4, --ipv4", "-6, --ipv6",
             "IPV6/N", "IPV6-IPV6", "--map draws IPv4 ranges only",
             "Exit status: 0 every host answered, 1 some did not, 2 bad arguments, 3 ICMP echo" })
        EXPECT_NE(o.out.find(documented), std::string::npos) << documented;
    // Wrapped for a terminal: no line runs far past 80 columns.
    for (const std::string& line : Lines(o.out))
        EXPECT_LE(line.size(), 90u) << line;
}

TEST(SweepBinary, VersionIsTheProjectsAsInTheAppStreamFile)
{
    const std::string metainfo
        = Slurp(fs::path(HALVORAN_SOURCE_DIR) / "app/org.halvoran.Halvoran.metainfo.xml");
    const std::string key = "<release version=\"";
    const size_t at = metainfo.find(key);
    ASSERT_NE(at, std::string::npos);
    const size_t end = metainfo.find('"', at + key.size());
    const std::string release = metainfo.substr(at + key.size(), end - at - key.size());
    EXPECT_EQ(release, "1.0.0.1");
    for (const char* option : { "--version", "-V" }) {
        SCOPED_TRACE(option);
        const Outcome o = Sweep({ option });
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.out,
            "halvoran-sweep " + release
                + "\nCopyright (c) 2026 The Halvoran developers\n"
                  "License: MIT <https://opensource.org/license/mit>\n");
        EXPECT_EQ(o.err, "");
    }
}

TEST(SweepBinary, ResultsThatCannotBeWrittenGiveStatus4)
{
    ScratchDir dir;
    const std::string empty = dir.Write("empty.txt", "").string();
    const struct {
        const char* name;
        std::vector<std::string> args;
        bool probes; // run only inside the test hosts
    } cases[] = {
        { "help", { "--help" }, false },
        // An empty run writes only the CSV header to standard output (its status line goes to
        // standard error).
        { "empty_csv_run", { "--format", "csv", "--hosts", empty }, false },
        { "sweep", { testhosts::kAnswer, testhosts::kAnswer }, true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.probes) {
            if (!testhosts::Available())
                continue;
            testhosts::RequireSafeTarget(testhosts::kAnswerValue);
        }
        // Standard output on a full disk.
        std::vector<std::string> argv { "sh", "-c", "exec \"$0\" \"$@\" >/dev/full", kBinary };
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const Outcome o = RunCommand(argv);
        EXPECT_EQ(o.status, 4);
        EXPECT_EQ(
            Lines(o.err).at(0), "halvoran-sweep: cannot write the results: No space left on device")
            << o.err;
    }
}

TEST(SweepBinary, RangeRowsComeInAddressOrderAcrossAnswerAndRejectBlocks)
{
    REQUIRE_FIXTURE();
    // The last two answering addresses and the first two rejected ones.
    testhosts::RequireSafeRange(testhosts::Addr(127, 0, 255, 254), testhosts::Addr(127, 1, 0, 1));
    const std::vector<Row> all = {
        { "-", "127.0.255.254", true },
        { "-", "127.0.255.255", true },
        { "-", "127.1.0.0", false, "unreachable" },
        { "-", "127.1.0.1", false, "unreachable" },
    };
    const std::string status = "Pinged : 4        Waiting : 0        Ok : 2        Failed : 2    ";
    const Outcome o = Sweep({ "--timeout", "400", "127.0.255.254", "127.1.0.1" });
    EXPECT_EQ(o.status, 1);
    ExpectRows(o, all, status);
    EXPECT_EQ(o.err, status + "\n")
        << "no progress when standard error is no terminal: the status line once";

    const Outcome alive = Sweep({ "--alive", "--timeout", "400", "127.0.255.254", "127.1.0.1" });
    EXPECT_EQ(alive.status, 1) << "the exit status still counts every host";
    ExpectRows(alive, { all[0], all[1] }, status);
}

TEST(SweepBinary, EveryHostAnsweringGivesStatus0)
{
    REQUIRE_FIXTURE();
    testhosts::RequireSafeRange(testhosts::Addr(127, 0, 0, 1), testhosts::Addr(127, 0, 0, 3));
    const Outcome o = Sweep({ "127.0.0.1", "127.0.0.3" });
    EXPECT_EQ(o.status, 0) << o.err;
    ExpectRows(o,
        { { "-", "127.0.0.1", true }, { "-", "127.0.0.2", true }, { "-", "127.0.0.3", true } },
        "Pinged : 3        Waiting : 0        Ok : 3        Failed : 0    ");
}

TEST(SweepBinary, SilentRangeCountsEveryHostFailed)
{
    REQUIRE_FIXTURE();
    testhosts::RequireSafeRange(testhosts::Addr(127, 2, 0, 0), testhosts::Addr(127, 2, 3, 255));
    const Outcome o = Sweep({ "--alive", "--timeout", "300", "127.2.0.0", "127.2.3.255" });
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "Pinged : 1024     Waiting : 0        Ok : 0        Failed : 1024 \n");
}

// A hosts list as peers write them: blank lines and comments (whole-line and trailing) give no
// row, a line may hold several targets, blocks and ranges; each row is numbered by its place in
// the whole list (a block's and a range's rows show "-" as N in text, as the window's range does).
TEST(SweepBinary, HostsFileRowsAreNumberedByTheirPlace)
{
    REQUIRE_FIXTURE();
    for (const char* a : { testhosts::kAnswer, testhosts::kSilentHost, testhosts::kRejectedHost,
             testhosts::kLinkAnswer, testhosts::kLinkUnreachable, testhosts::kLinkRejected,
             testhosts::kLinkSilent, testhosts::kMultiFirst, testhosts::kMultiSecond,
             testhosts::kSilentNameAddress })
        testhosts::RequireSafeTarget(std::string(a));
    testhosts::RequireSafeRange(testhosts::Addr(127, 0, 0, 8), testhosts::Addr(127, 0, 0, 21));
    ScratchDir dir;
    const fs::path hosts = dir.Write("hosts.txt",
        "127.0.0.1\n"
        "\n"
        "  answer.test\t\r\n"
        "# a comment line\n"
        "127.2.0.1 nosuch.invalid  # two on a line, then a comment\n"
        "multi.test\n"
        "   # an indented comment\n"
        "silent.test\n"
        "127.1.0.1\r\n"
        "198.18.0.1\n"
        "198.18.1.1\n"
        "198.18.2.1\n"
        "127.0.0.8/30\n" // its network and broadcast address are left out
        "127.0.0.20-127.0.0.21#a range\n"
        "198.18.3.1"); // no line ending at the end
    const Outcome o = Sweep({ "--timeout", "500", "--hosts", hosts.string() });
    EXPECT_EQ(o.status, 1);
    ExpectRows(o,
        {
            { "1", "127.0.0.1", true },
            { "2", "answer.test", true },
            { "3", "127.2.0.1", false, "timeout" },
            { "4", "nosuch.invalid", false, "not-resolved" },
            { "5", "multi.test", true }, // its first address answers
            { "6", "silent.test", false, "timeout" },
            { "7", "127.1.0.1", false, "unreachable" },
            { "8", "198.18.0.1", true },
            { "9", "198.18.1.1", false, "unreachable" },
            { "10", "198.18.2.1", false, "unreachable" },
            { "-", "127.0.0.9", true },
            { "-", "127.0.0.10", true },
            { "-", "127.0.0.20", true },
            { "-", "127.0.0.21", true },
            { "15", "198.18.3.1", false, "timeout" },
        },
        "Pinged : 15       Waiting : 0        Ok : 8        Failed : 7    ");
    // The structured formats number the block's and the range's rows too.
    const Outcome json
        = Sweep({ "--timeout", "500", "--format", "json", "--hosts", hosts.string() });
    EXPECT_NE(json.out.find("{\"row\":12,\"host\":\"127.0.0.10\""), std::string::npos) << json.out;
    EXPECT_NE(json.out.find("{\"row\":14,\"host\":\"127.0.0.21\""), std::string::npos) << json.out;
}

TEST(SweepBinary, HostLineAtTheBoundIsTaken)
{
    REQUIRE_FIXTURE();
    testhosts::RequireSafeTarget(testhosts::kAnswerValue);
    ScratchDir dir;
    // 1,024 bytes is the longest line a list may have: it is a row (a name that cannot resolve),
    // and the rows after it are read on.
    const std::string longest(1024, 'a');
    const fs::path hosts = dir.Write("hosts.txt", longest + "\n127.0.0.1\n");
    const Outcome o = Sweep({ "--timeout", "300", "--hosts", hosts.string() });
    EXPECT_EQ(o.status, 1) << o.err;
    ExpectRows(o, { { "1", longest, false }, { "2", "127.0.0.1", true } },
        "Pinged : 2        Waiting : 0        Ok : 1        Failed : 1    ");
}

TEST(SweepBinary, HostsListFromAPipe)
{
    REQUIRE_FIXTURE();
    testhosts::RequireSafeTarget(testhosts::kAnswerValue);
    testhosts::RequireSafeTarget(testhosts::kSilentHostValue);
    for (const char* file : { "/dev/stdin", "-" }) {
        SCOPED_TRACE(file);
        const Outcome o = RunCommand({ "sh", "-c",
            "printf '127.0.0.1\\n127.2.0.1\\n' | exec \"$0\" --timeout 300 --hosts \"$1\"", kBinary,
            file });
        EXPECT_EQ(o.status, 1) << o.err;
        ExpectRows(o, { { "1", "127.0.0.1", true }, { "2", "127.2.0.1", false } },
            "Pinged : 2        Waiting : 0        Ok : 1        Failed : 1    ");
    }
}

TEST(SweepBinary, CacheRowsAreReadAsTheWindowReadsThem)
{
    REQUIRE_FIXTURE();
    ScratchDir dir;
    // Four keys: entries 1 to 4 are read by number; 2 is empty and 4 is missing, so neither
    // gives a row; the entry under key 9 is never read.
    const fs::path cache = dir.Write("IP.cache",
        "[Halvoran]\nTimeout=100\n"
        "[IP-cache]\n"
        "1=127.0.0.1\n"
        "2=\n"
        "9=127.0.0.9\n"
        "3=127.2.0.1\n");
    const Outcome o = Sweep({ "--timeout", "300", "--cache", cache.string() });
    EXPECT_EQ(o.status, 1);
    ExpectRows(o, { { "1", "127.0.0.1", true }, { "3", "127.2.0.1", false } },
        "Pinged : 2        Waiting : 0        Ok : 1        Failed : 1    ");
}

TEST(SweepBinary, CacheDefaultsToTheFileBesideTheExecutable)
{
    REQUIRE_FIXTURE();
    ScratchDir dir;
    const fs::path copy = dir.Path() / "halvoran-sweep";
    fs::copy_file(kBinary, copy);
    dir.Write("IP.cache", "[IP-cache]\n1=answer.test\n2=127.0.0.2\n");
    const Outcome o = RunCommand({ copy.string(), "--cache" });
    EXPECT_EQ(o.status, 0) << o.err;
    ExpectRows(o, { { "1", "answer.test", true }, { "2", "127.0.0.2", true } },
        "Pinged : 2        Waiting : 0        Ok : 2        Failed : 0    ");
}

TEST(SweepBinary, ProgressIsRedrawnInPlaceOnATerminal)
{
    REQUIRE_FIXTURE();
    testhosts::RequireSafeTarget(testhosts::kSilentHostValue);
    // script gives the command a terminal; the rows go to /dev/null, so what comes back is what
    // the sweep drew on standard error.
    const std::string command
        = "'" + kBinary + "' --timeout 300 127.2.0.1 127.2.0.1 2>&1 >/dev/null";
    const Outcome o = RunCommand({ "script", "-qec", command, "/dev/null" });
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_EQ(
        o.out.rfind("\rPinged : 1        Waiting : 1        Ok : 0        Failed : 0    ", 0), 0u)
        << o.out;
    // Cleared at the end, and the final status line printed once, as on any standard error.
    const std::string end
        = "\r\033[KPinged : 1        Waiting : 0        Ok : 0        Failed : 1    \r\n";
    ASSERT_GE(o.out.size(), end.size());
    EXPECT_EQ(o.out.substr(o.out.size() - end.size()), end) << o.out;
    EXPECT_EQ(o.out.find('\n'), o.out.size() - 1) << "redrawn in place, one new line at the end";
}

// ---- The cache file's Timeout ----

TEST(SweepBinary, CacheFilesTimeoutAppliesUnlessTimeoutIsGiven)
{
    REQUIRE_FIXTURE();
    testhosts::RequireSafeTarget(testhosts::kSilentHostValue);
    const struct {
        const char* name;
        const char* timeoutLine; // in the file
        std::vector<std::string> extra;
    } cases[] = {
        { "file_timeout", "Timeout=200\n", {} },
        { "option_wins_over_file", "Timeout=60000\n", { "--timeout", "200" } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const fs::path cache = dir.Write(
            "IP.cache", std::string("[Halvoran]\n") + c.timeoutLine + "[IP-cache]\n1=127.2.0.1\n");
        std::vector<std::string> args = { "--cache", cache.string() };
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const auto start = std::chrono::steady_clock::now();
        const Outcome o = Sweep(args);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(o.status, 1) << o.err;
        // With the default 5000 ms (or the file's 60000) the silent host would hold it longer.
        EXPECT_LT(took, std::chrono::seconds(3));
    }
}

// ---- Faults at start ----

TEST(SweepBinary, ClosedStandardDescriptorsAreNotReused)
{
    REQUIRE_FIXTURE();
    testhosts::RequireSafeTarget(testhosts::kAnswerValue);
    const std::string status
        = "Pinged : 1        Waiting : 0        Ok : 1        Failed : 0    \n";
    const struct {
        const char* name;
        const char* command;
        int exitStatus;
        const char* out;
        std::string err;
    } cases[] = {
        // The ICMP socket would take descriptor 1, and the rows would be sent into it.
        { "standard_output_closed", "exec \"$0\" 127.0.0.1/32 >&-", 0, "", status },
        { "standard_error_closed", "exec \"$0\" 127.0.0.1/32 2>&-", 0, "-\t127.0.0.1\t", "" },
        // An empty list, not "Bad file descriptor".
        { "standard_input_closed", "exec \"$0\" --hosts - <&-", 0, "",
            "Pinged : 0        Waiting : 0        Ok : 0        Failed : 0    \n" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = RunCommand({ "sh", "-c", c.command, kBinary });
        EXPECT_EQ(o.status, c.exitStatus) << o.err;
        EXPECT_EQ(o.out.rfind(c.out, 0), 0u) << o.out;
        EXPECT_EQ(o.err, c.err);
    }
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
TEST(SweepBinary, OutOfMemoryEndsWithAMessageBeforeAnythingIsSent)
{
    REQUIRE_FIXTURE(); // were the storage to fit after all, a /8 of loopback would be swept
    testhosts::RequireSafeRange(testhosts::kLoopbackFirst, testhosts::kLoopbackLast);
    // The rows of a /8 in JSON need about 300 MB; the address space allows far less.
    const Outcome o = RunCommand({ "sh", "-c",
        "ulimit -v 200000 && exec \"$0\" --format json --timeout 0 127.0.0.0/8", kBinary });
    EXPECT_EQ(o.status, 5);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "halvoran-sweep: out of memory\n");
}
#endif

// ---- Permission ----

TEST(SweepBinary, UnprivilegedUserOnAPingSocketSweeps)
{
    REQUIRE_FIXTURE(); // the prober namespace allows ping sockets for every group
    testhosts::RequireSafeTarget(testhosts::kAnswerValue);
    EXPECT_EQ(testhosts::RunUnprivileged({ kBinary, testhosts::kAnswer, testhosts::kAnswer }), 0);
}

TEST(SweepBinary, WithoutIcmpPermissionItSaysSoWithStatus3)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "not root: a namespace without ping sockets needs root";
    // A new network namespace starts with ping sockets allowed for no group; as nobody without
    // CAP_NET_RAW neither socket kind can be opened. Nobody runs a copy: the build tree may be
    // closed to it.
    testhosts::ReadableCopy copy;
    const std::string binary = copy.Add(kBinary, "halvoran-sweep");
    ASSERT_EQ(copy.Problem(), "");
    const Outcome o = RunCommand(
        { "unshare", "--net", "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
            "--inh-caps=-all", "--bounding-set=-all", "--", binary, "127.0.0.1", "127.0.0.1" });
    EXPECT_EQ(o.status, 3) << o.err;
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, std::string("halvoran-sweep: ") + echo::kIcmpNotPermittedText + "\n");
}

int RunAllTests(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

} // namespace

int main(int argc, char** argv)
{
    return testhosts::RunInFixture(argc, argv, RunAllTests);
}
