// The real halvoran-sweep binary: bad input is refused with status 2 and nothing on standard
// output; inside the test hosts, rows come out in row order with the window's texts, the status
// line last, and the exit status says whether every host answered. CSV and JSON Lines are read
// back by Python's own parsers; shards are checked to be disjoint parts whose union is the
// whole; maps are read back pixel by pixel.

#include "EchoService.h"
#include "PngPixels.h"
#include "SweepMap.h"
#include "TestHosts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <csignal>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

const std::string kBinary = HALVORAN_SWEEP_BINARY;

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

std::string Slurp(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A scratch directory of this test process, removed at the end.
class ScratchDir final {
public:
    ScratchDir()
    {
        std::string pattern = (fs::temp_directory_path() / "halvoran-sweep-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
        m_path = pattern;
        fs::permissions(m_path, fs::perms::all); // readable by nobody, for the unprivileged run
    }
    ~ScratchDir()
    {
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    fs::path Write(const std::string& name, const std::string& text) const
    {
        const fs::path path = m_path / name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    const fs::path& Path() const { return m_path; }

private:
    fs::path m_path;
};

// Runs argv (the binary first) with standard output and error in files.
Outcome RunCommand(const std::vector<std::string>& argv)
{
    ScratchDir dir;
    const fs::path outPath = dir.Path() / "out";
    const fs::path errPath = dir.Path() / "err";
    const pid_t pid = fork();
    if (pid == 0) {
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || err < 0)
            _exit(126);
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        std::vector<char*> args;
        std::vector<std::string> copy = argv;
        for (auto& a : copy)
            args.push_back(a.data());
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    Outcome outcome;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    outcome.out = Slurp(outPath);
    outcome.err = Slurp(errPath);
    return outcome;
}

Outcome Sweep(std::vector<std::string> args)
{
    args.insert(args.begin(), kBinary);
    return RunCommand(args);
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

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
             "two dotted addresses in a row are read as a range",
             "Exit status: 0 every host answered, 1 some did not, 2 bad arguments, 3 ICMP echo" })
        EXPECT_NE(o.out.find(documented), std::string::npos) << documented;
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
        EXPECT_EQ(o.out.rfind("halvoran-sweep " + release + "\n", 0), 0u) << o.out;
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

// ---- Sweeps over the test hosts ----

// Expected rows: N, IP, whether the host answers ("<10" or a number) or not ("-"), and for one
// that does not, its outcome word when the test knows it.
struct Row {
    std::string n;
    std::string ip;
    bool answers;
    std::string outcome = {};
};

// "<10", or a whole number of milliseconds without a leading zero. (Not std::regex: g++ 12 warns
// inside <regex> at -O2 under the sanitizers, which fails a -Werror build.)
bool IsAnswerText(const std::string& ping)
{
    return ping == "<10"
        || (!ping.empty() && ping.front() != '0'
            && ping.find_first_not_of("0123456789") == std::string::npos);
}

// The rows on standard output, each "N TAB IP TAB Ping TAB outcome"; the status line is the last
// line on standard error.
void ExpectRows(const Outcome& o, const std::vector<Row>& rows, const std::string& statusLine)
{
    const std::vector<std::string> lines = Lines(o.out);
    const std::vector<std::string> errLines = Lines(o.err);
    EXPECT_FALSE(errLines.empty() || errLines.back() != statusLine) << o.err;
    ASSERT_EQ(lines.size(), rows.size()) << o.out << o.err;
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE("row " + std::to_string(i) + ": " + lines[i]);
        const std::string prefix = rows[i].n + "\t" + rows[i].ip + "\t";
        EXPECT_EQ(lines[i].rfind(prefix, 0), 0u);
        if (lines[i].rfind(prefix, 0) != 0)
            continue;
        const std::string rest = lines[i].substr(prefix.size());
        const size_t tab = rest.find('\t');
        const std::string ping = rest.substr(0, tab);
        const std::string outcome = tab == std::string::npos ? "" : rest.substr(tab + 1);
        if (rows[i].answers) {
            EXPECT_TRUE(IsAnswerText(ping)) << ping;
            EXPECT_EQ(outcome, "answer");
        } else {
            EXPECT_EQ(ping, "-");
            if (!rows[i].outcome.empty())
                EXPECT_EQ(outcome, rows[i].outcome);
            else
                EXPECT_TRUE(outcome == "timeout" || outcome == "unreachable"
                    || outcome == "prohibited" || outcome == "not-resolved"
                    || outcome == "not-sent")
                    << outcome;
        }
    }
}

#define REQUIRE_FIXTURE()                                                                          \
    do {                                                                                           \
        if (!testhosts::Available())                                                               \
            GTEST_SKIP() << testhosts::SkipReason();                                               \
    } while (0)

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

// ---- Formats, read back by Python's own csv and json modules ----

// Reads a CSV or JSON Lines file with the standard parsers, checks the shape (CSV: the header,
// RFC 4180 records ending in CR LF; JSON: exactly the seven keys in order, each of its type) and
// prints each row as "row|host|address|outcome|rtt|status|from", rtt being "us" for a number
// of microseconds and "null" for none. Exits non-zero with the reason on any fault.
constexpr const char* kReadBackScript = R"PY(
import csv, json, sys
kind, path = sys.argv[1], sys.argv[2]
fields = ["row", "host", "address", "outcome", "rtt_us", "status", "from"]
outcomes = {"answer", "timeout", "unreachable", "prohibited", "not-resolved", "not-sent"}
def emit(r):
    assert isinstance(r["row"], int) and r["row"] >= 1, r
    assert isinstance(r["status"], int), r
    assert r["outcome"] in outcomes, r
    rtt = r["rtt_us"]
    assert rtt is None or (isinstance(rtt, int) and rtt >= 0), r
    print("|".join([str(r["row"]), r["host"], r["address"] or "", r["outcome"],
                    "null" if rtt is None else "us", str(r["status"]), r["from"] or ""]))
if kind == "csv":
    data = open(path, "rb").read().decode("utf-8")
    assert data.endswith("\r\n") and "\n" not in data.replace("\r\n", ""), "records end in CR LF"
    reader = csv.reader(open(path, newline="", encoding="utf-8"), strict=True)
    assert next(reader) == fields, "header"
    for record in reader:
        assert len(record) == len(fields), record
        r = dict(zip(fields, record))
        r["row"] = int(r["row"]); r["status"] = int(r["status"])
        r["rtt_us"] = int(r["rtt_us"]) if r["rtt_us"] != "" else None
        r["address"] = r["address"] or None; r["from"] = r["from"] or None
        emit(r)
else:
    for line in open(path, encoding="utf-8"):
        assert line.endswith("\n")
        r = json.loads(line)
        assert list(r.keys()) == fields, r
        for key in ("host", "outcome"):
            assert isinstance(r[key], str), r
        for key in ("address", "from"):
            assert r[key] is None or isinstance(r[key], str), r
        emit(r)
)PY";

// The parsed rows of a run's standard output.
std::vector<std::string> ReadBack(const std::string& kind, const std::string& output)
{
    ScratchDir dir;
    const fs::path script = dir.Write("read.py", kReadBackScript);
    const fs::path data = dir.Write("data", output);
    const Outcome o = RunCommand({ "python3", script.string(), kind, data.string() });
    EXPECT_EQ(o.status, 0) << "python3 could not read the " << kind << ":\n" << o.err << output;
    return Lines(o.out);
}

TEST(SweepBinary, FormatsCarryEachKindOfHostsOutcome)
{
    REQUIRE_FIXTURE();
    for (const char* a :
        { testhosts::kAnswer, testhosts::kRejectedHost, testhosts::kLinkUnreachable,
            testhosts::kLinkRejected, testhosts::kSilentHost, testhosts::kLinkSilent })
        testhosts::RequireSafeTarget(std::string(a));
    ScratchDir dir;
    // Every kind of test host, and host texts that need quoting in CSV and JSON (one is UTF-8);
    // names that do not resolve are never probed. The cache's host list keeps each text whole
    // (a --hosts list splits at blanks), and its keys are the rows' numbers; key 6 is empty.
    const fs::path hosts = dir.Write("IP.cache",
        "[IP-cache]\n"
        "1=127.0.0.1\n"
        "2=answer.test\n"
        "3=127.1.0.1\n"
        "4=198.18.1.1\n"
        "5=198.18.2.1\n"
        "6=\n"
        "7=127.2.0.1\n"
        "8=198.18.3.1\n"
        "9=nosuch.invalid\n"
        "10=a,\"b\\c\n"
        "11=w\xc3\xa4rme.invalid\n"
        "12=tab\tinside\n");
    const std::vector<std::string> all = {
        "1|127.0.0.1|127.0.0.1|answer|us|0|",
        "2|answer.test|127.0.0.1|answer|us|0|",
        "3|127.1.0.1|127.1.0.1|unreachable|null|11003|127.1.0.1", // rejected on loopback
        "4|198.18.1.1|198.18.1.1|unreachable|null|11003|198.19.255.2", // the router says so
        "5|198.18.2.1|198.18.2.1|unreachable|null|11002|198.18.2.1", // rejected by the host
        "7|127.2.0.1|127.2.0.1|timeout|null|11010|",
        "8|198.18.3.1|198.18.3.1|timeout|null|11010|",
        "9|nosuch.invalid||not-resolved|null|11051|",
        "10|a,\"b\\c||not-resolved|null|11051|",
        "11|w\xc3\xa4rme.invalid||not-resolved|null|11051|",
        "12|tab\tinside||not-resolved|null|11051|",
    };
    const std::string status
        = "Pinged : 11       Waiting : 0        Ok : 2        Failed : 9    \n";
    const struct {
        const char* name;
        std::vector<std::string> args;
        const char* kind;
        bool sortRows; // --unordered: the rows in any order
        bool aliveOnly;
    } cases[] = {
        { "csv", { "--format", "csv" }, "csv", false, false },
        { "json", { "--format", "json" }, "json", false, false },
        { "json_unordered", { "--format", "json", "--unordered" }, "json", true, false },
        { "csv_alive", { "--format", "csv", "--alive" }, "csv", false, true },
        { "json_unordered_alive", { "--format", "json", "--unordered", "--alive" }, "json", true,
            true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        for (const char* a : { "--timeout", "500", "--cache" })
            args.emplace_back(a);
        args.push_back(hosts.string());
        const Outcome o = Sweep(args);
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err, status) << "the status line goes to standard error";
        std::vector<std::string> rows = ReadBack(c.kind, o.out);
        if (c.sortRows) {
            std::sort(rows.begin(), rows.end(), [](const std::string& a, const std::string& b) {
                return std::stoi(a) < std::stoi(b);
            });
        }
        std::vector<std::string> expected = all;
        if (c.aliveOnly)
            expected.resize(2);
        EXPECT_EQ(rows, expected);
    }
}

TEST(SweepBinary, RangeRowsInFormatsNumberTheirPlaceInTheRange)
{
    REQUIRE_FIXTURE();
    testhosts::RequireSafeRange(testhosts::Addr(127, 0, 255, 254), testhosts::Addr(127, 1, 0, 1));
    const std::vector<std::string> expected = {
        "1|127.0.255.254|127.0.255.254|answer|us|0|",
        "2|127.0.255.255|127.0.255.255|answer|us|0|",
        "3|127.1.0.0|127.1.0.0|unreachable|null|11003|127.1.0.0",
        "4|127.1.0.1|127.1.0.1|unreachable|null|11003|127.1.0.1",
    };
    for (const char* kind : { "csv", "json" }) {
        SCOPED_TRACE(kind);
        const Outcome o = Sweep({ "--format", kind, "127.0.255.254", "127.1.0.1" });
        EXPECT_EQ(o.status, 1) << o.err;
        EXPECT_EQ(ReadBack(kind, o.out), expected);
    }
    // A shard keeps each row's number in the whole range, so that shards merge by it.
    const Outcome shard
        = Sweep({ "--format", "json", "--shard", "1/2", "127.0.255.254", "127.1.0.1" });
    EXPECT_EQ(ReadBack("json", shard.out), (std::vector<std::string> { expected[1], expected[3] }));
}

// With --unordered a row is printed when its result arrives: the answer behind a silent host
// reaches a pipeline long before the silent host's timeout, while ordered rows wait for it.
TEST(SweepBinary, UnorderedJsonPrintsEachRowAsItArrives)
{
    REQUIRE_FIXTURE();
    testhosts::RequireSafeTarget(testhosts::kSilentHostValue);
    testhosts::RequireSafeTarget(testhosts::kAnswerValue);
    ScratchDir dir;
    const fs::path hosts = dir.Write("hosts.txt", "127.2.0.1\n127.0.0.1\n");
    const struct {
        const char* name;
        bool unordered;
        const char* firstRow;
    } cases[] = {
        { "unordered", true, "{\"row\":2," },
        { "ordered", false, "{\"row\":1," },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int fds[2];
        if (pipe(fds) != 0) {
            ADD_FAILURE() << "pipe: " << std::strerror(errno);
            continue;
        }
        const auto start = std::chrono::steady_clock::now();
        const pid_t pid = fork();
        if (pid == 0) {
            dup2(fds[1], STDOUT_FILENO);
            close(fds[0]);
            close(fds[1]);
            std::vector<std::string> args
                = { kBinary, "--format", "json", "--timeout", "1200", "--hosts", hosts.string() };
            if (c.unordered)
                args.push_back("--unordered");
            std::vector<char*> argv;
            for (auto& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(fds[1]);
        std::string first;
        char ch = 0;
        while (read(fds[0], &ch, 1) == 1 && ch != '\n')
            first.push_back(ch);
        const auto firstAt = std::chrono::steady_clock::now() - start;
        std::string rest;
        char buf[4096];
        for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
            rest.append(buf, static_cast<size_t>(n));
        close(fds[0]);
        EXPECT_EQ(testhosts::WaitForChild(pid), 1);
        const auto endAt = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(first.rfind(c.firstRow, 0), 0u) << first;
        EXPECT_GE(endAt, std::chrono::milliseconds(1200)) << "the silent host holds the run";
        if (c.unordered)
            EXPECT_LT(firstAt, std::chrono::milliseconds(800)) << "the answer came out at once";
        else
            EXPECT_GE(firstAt, std::chrono::milliseconds(1200)) << "ordered rows wait for row 1";
    }
}

// ---- Standard output holds only rows ----

TEST(SweepBinary, RowsOnlyOnStandardOutputAndTheStatusLineOnStandardError)
{
    REQUIRE_FIXTURE();
    testhosts::RequireSafeTarget(testhosts::kAnswerValue);
    testhosts::RequireSafeTarget(testhosts::kSilentHostValue);
    const std::string status
        = "Pinged : 2        Waiting : 0        Ok : 1        Failed : 1    \n";
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> rows; // each row's start
        bool quiet;
    } cases[] = {
        { "text", {}, { "1\tanswer.test\t", "2\t127.2.0.1\t-\ttimeout" }, false },
        { "text_quiet", { "-q" }, { "1\tanswer.test\t", "2\t127.2.0.1\t-\ttimeout" }, true },
        { "csv", { "--format", "csv" },
            { "row,host,address,outcome,rtt_us,status,from\r", "1,answer.test,127.0.0.1,answer,",
                "2,127.2.0.1,127.2.0.1,timeout,,11010,\r" },
            false },
        { "csv_quiet", { "--format", "csv", "--quiet" },
            { "row,host,address,outcome,rtt_us,status,from\r", "1,answer.test,", "2,127.2.0.1," },
            true },
        { "json", { "--format", "json" }, { "{\"row\":1,", "{\"row\":2," }, false },
        { "json_quiet", { "--quiet", "--format", "json" }, { "{\"row\":1,", "{\"row\":2," }, true },
        { "json_unordered", { "--format", "json", "--unordered" }, { "{\"row\":1,", "{\"row\":2," },
            false },
        { "alive_text", { "--alive" }, { "1\tanswer.test\t" }, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        // A name and an address: two host rows (two dotted addresses would be a range).
        for (const char* a : { "--timeout", "300", testhosts::kAnswerName, "127.2.0.1" })
            args.emplace_back(a);
        const Outcome o = Sweep(args);
        EXPECT_EQ(o.status, 1) << o.err;
        EXPECT_EQ(o.err, c.quiet ? "" : status);
        EXPECT_EQ(o.out.find("Pinged"), std::string::npos) << o.out;
        const std::vector<std::string> lines = Lines(o.out);
        EXPECT_EQ(lines.size(), c.rows.size()) << o.out;
        for (size_t i = 0; i < std::min(lines.size(), c.rows.size()); ++i)
            EXPECT_EQ(lines[i].rfind(c.rows[i], 0), 0u) << lines[i];
    }
}

// --alive into cut gives the addresses and nothing else.
TEST(SweepBinary, AlivePipedIntoCutGivesOnlyAddresses)
{
    REQUIRE_FIXTURE();
    testhosts::RequireSafeRange(testhosts::Addr(127, 0, 0, 1), testhosts::Addr(127, 0, 0, 3));
    const Outcome o
        = RunCommand({ "sh", "-c", "\"$0\" --alive 127.0.0.0/30 2>/dev/null | cut -f2", kBinary });
    EXPECT_EQ(o.out, "127.0.0.1\n127.0.0.2\n");
}

// ---- Partial results ----

// Sends `signal` once the rows before the silent block are out (they come out at once, every
// row before them being done), and reads what the sweep prints after it.
struct StoppedRun {
    std::string before; // the lines read before the signal
    std::string out; // all of standard output
    std::string err;
    bool exited = false;
    int status = -1;
};

StoppedRun StopDuringRun(int signal, const std::vector<std::string>& extra, size_t linesBefore)
{
    StoppedRun run;
    ScratchDir dir;
    const fs::path errPath = dir.Path() / "err";
    int fds[2];
    if (pipe(fds) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return run;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(err, STDERR_FILENO);
        close(fds[0]);
        close(fds[1]);
        // 14 answering rows, 14 silent ones (20 s each), and 4 answering rows after them.
        std::vector<std::string> args = { kBinary, "--timeout", "20000", "127.0.0.0/28",
            "127.2.0.0/28", "127.0.1.1-127.0.1.4" };
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(fds[1]);
    char ch = 0;
    size_t lines = 0;
    while (lines < linesBefore && read(fds[0], &ch, 1) == 1) {
        run.before.push_back(ch);
        lines += ch == '\n' ? 1 : 0;
    }
    kill(pid, signal);
    run.out = run.before;
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
        run.out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    run.exited = WIFEXITED(status);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.err = Slurp(errPath);
    return run;
}

TEST(SweepBinary, ASignalPrintsEveryFinishedRowWholeAndExits128PlusIt)
{
    REQUIRE_FIXTURE();
    testhosts::RequireSafeRange(testhosts::Addr(127, 0, 0, 0), testhosts::Addr(127, 0, 0, 15));
    testhosts::RequireSafeRange(testhosts::Addr(127, 2, 0, 0), testhosts::Addr(127, 2, 0, 15));
    testhosts::RequireSafeRange(testhosts::Addr(127, 0, 1, 1), testhosts::Addr(127, 0, 1, 4));
    const struct {
        const char* name;
        int signal;
        int status;
        std::vector<std::string> extra;
        const char* firstRow;
        const char* lastRow;
    } cases[] = {
        { "sigint_text", SIGINT, 130, {}, "-\t127.0.0.1\t", "-\t127.0.1.4\t" },
        { "sigterm_text", SIGTERM, 143, {}, "-\t127.0.0.1\t", "-\t127.0.1.4\t" },
        { "sigint_json", SIGINT, 130, { "--format", "json" }, "{\"row\":1,", "{\"row\":32," },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const StoppedRun run = StopDuringRun(c.signal, c.extra, 14);
        EXPECT_TRUE(run.exited) << "the sweep ends itself, it is not killed";
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(Lines(run.before).size(), 14u) << "the first rows came out before the run ended";
        const std::vector<std::string> lines = Lines(run.out);
        // Every finished row, whole: the 14 before the silent block and the 4 after it.
        EXPECT_EQ(lines.size(), 18u) << run.out;
        EXPECT_TRUE(!run.out.empty() && run.out.back() == '\n') << "no torn last line";
        if (lines.size() == 18u) {
            EXPECT_EQ(lines.front().rfind(c.firstRow, 0), 0u) << lines.front();
            EXPECT_EQ(lines.back().rfind(c.lastRow, 0), 0u) << lines.back();
        }
        for (const std::string& line : lines)
            EXPECT_NE(line.find("answer"), std::string::npos) << line;
        EXPECT_EQ(run.err, "Pinged : 32       Waiting : 14       Ok : 18       Failed : 0    \n");
    }
}

// ---- Retries ----

// nftables in the prober namespace, for the life of a test: `rules` go into an input chain that
// runs before the fixture's own.
class ExtraRules final {
public:
    explicit ExtraRules(const std::string& rules)
    {
        ScratchDir dir;
        const fs::path file = dir.Write("rules.nft",
            "table ip halvoran_extra {\n  chain input {\n    type filter hook input priority -10; "
            "policy accept;\n"
                + rules + "  }\n}\n");
        m_ok = testhosts::RunCommand({ "nft", "-f", file.string() }) == 0;
    }
    ~ExtraRules() { testhosts::RunCommand({ "nft", "delete", "table", "ip", "halvoran_extra" }); }
    ExtraRules(const ExtraRules&) = delete;
    ExtraRules& operator=(const ExtraRules&) = delete;
    bool Ok() const { return m_ok; }

private:
    bool m_ok = false;
};

TEST(SweepBinary, RetriesFindEveryHostOnAPathThatDropsTwoOfThreeRequests)
{
    REQUIRE_FIXTURE();
    testhosts::RequireSafeRange(testhosts::Addr(127, 0, 3, 1), testhosts::Addr(127, 0, 3, 8));
    const struct {
        const char* name;
        std::vector<std::string> retries;
        int status;
        const char* statusLine;
    } cases[] = {
        { "no_retries", {}, 1,
            "Pinged : 8        Waiting : 0        Ok : 0        Failed : 8    \n" },
        { "one_retry", { "--retries", "1" }, 1,
            "Pinged : 8        Waiting : 0        Ok : 0        Failed : 8    \n" },
        { "two_retries", { "--retries", "2" }, 0,
            "Pinged : 8        Waiting : 0        Ok : 8        Failed : 0    \n" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each host's own counter: its first two requests of every three are dropped.
        std::string rules;
        for (int host = 1; host <= 8; ++host)
            rules += "    ip daddr 127.0.3." + std::to_string(host)
                + " icmp type echo-request numgen inc mod 3 != 2 drop\n";
        const ExtraRules lossy(rules);
        ASSERT_TRUE(lossy.Ok()) << "nft could not load the rules";
        std::vector<std::string> args = { "--timeout", "300" };
        args.insert(args.end(), c.retries.begin(), c.retries.end());
        args.emplace_back("127.0.3.1-127.0.3.8");
        const Outcome o = Sweep(args);
        EXPECT_EQ(o.status, c.status) << o.out << o.err;
        EXPECT_EQ(o.err, c.statusLine);
    }
}

// ---- ICMP codes ----

TEST(SweepBinary, AdministrativelyProhibitedIsItsOwnOutcome)
{
    REQUIRE_FIXTURE();
    testhosts::RequireSafeRange(testhosts::Addr(127, 0, 4, 1), testhosts::Addr(127, 0, 4, 2));
    const ExtraRules rules(
        "    ip daddr 127.0.4.1 icmp type echo-request reject with icmp type admin-prohibited\n"
        "    ip daddr 127.0.4.2 icmp type echo-request reject with icmp type host-unreachable\n");
    ASSERT_TRUE(rules.Ok()) << "nft could not load the rules";
    const Outcome text = Sweep({ "--timeout", "2000", "127.0.4.1", "127.0.4.2" });
    EXPECT_EQ(text.status, 1);
    EXPECT_EQ(text.out, "-\t127.0.4.1\t-\tprohibited\n-\t127.0.4.2\t-\tunreachable\n");
    const Outcome json = Sweep({ "--timeout", "2000", "--format", "json", "127.0.4.1-127.0.4.2" });
    EXPECT_EQ(ReadBack("json", json.out),
        (std::vector<std::string> { "1|127.0.4.1|127.0.4.1|prohibited|null|11053|127.0.4.1",
            "2|127.0.4.2|127.0.4.2|unreachable|null|11003|127.0.4.2" }));
}

// ---- Shards ----

uint32_t ParseAddress(const std::string& text)
{
    in_addr a {};
    return inet_pton(AF_INET, text.c_str(), &a) == 1 ? ntohl(a.s_addr) : 0;
}

TEST(SweepBinary, ShardsAreDisjointInterleavedAndMakeUpTheWhole)
{
    REQUIRE_FIXTURE();
    const uint32_t first = testhosts::kAnswerRangeFirst; // 127.0.0.0/16: every host answers
    const uint32_t size = 65536;
    testhosts::RequireSafeRange(first, first + size - 1);
    for (const uint32_t n : { 1u, 2u, 3u, 7u }) {
        SCOPED_TRACE("N = " + std::to_string(n));
        std::vector<uint8_t> seen(size, 0);
        for (uint32_t i = 0; i < n; ++i) {
            SCOPED_TRACE("shard " + std::to_string(i));
            const Outcome o = Sweep({ "--shard", std::to_string(i) + "/" + std::to_string(n),
                "--timeout", "2000", "--all-addresses", "127.0.0.0/16" });
            EXPECT_EQ(o.status, 0) << o.err;
            const std::vector<std::string> lines = Lines(o.out);
            const uint32_t count = (size - i + n - 1) / n;
            EXPECT_EQ(lines.size(), count);
            if (o.status != 0 || lines.size() != count)
                continue;
            size_t wrongPart = 0;
            size_t outOfOrder = 0;
            uint32_t previous = 0;
            for (size_t k = 0; k < count; ++k) {
                const std::string& line = lines[k];
                const size_t tab = line.find('\t', 2);
                const uint32_t offset = ParseAddress(line.substr(2, tab - 2)) - first;
                EXPECT_LT(offset, size) << line;
                if (offset >= size)
                    continue;
                ++seen[offset];
                if (offset % n != i)
                    ++wrongPart;
                if (k > 0 && offset <= previous)
                    ++outOfOrder;
                previous = offset;
            }
            EXPECT_EQ(wrongPart, 0u);
            EXPECT_EQ(outOfOrder, 0u);
        }
        EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), static_cast<long>(size))
            << "every address exactly once over all shards";
    }
}

TEST(SweepBinary, ShardsOfAHostListCountRowsNotLines)
{
    REQUIRE_FIXTURE();
    testhosts::RequireSafeRange(testhosts::Addr(127, 0, 0, 1), testhosts::Addr(127, 0, 0, 7));
    ScratchDir dir;
    const fs::path hosts = dir.Write("hosts.txt",
        "127.0.0.1\n\n127.0.0.2\n127.0.0.3\n\n\n127.0.0.4\n127.0.0.5\n127.0.0.6\n127.0.0.7\n");
    const struct {
        const char* shard;
        std::vector<Row> rows;
    } cases[] = {
        { "0/3",
            { { "1", "127.0.0.1", true }, { "4", "127.0.0.4", true },
                { "7", "127.0.0.7", true } } },
        { "1/3", { { "2", "127.0.0.2", true }, { "5", "127.0.0.5", true } } },
        { "2/3", { { "3", "127.0.0.3", true }, { "6", "127.0.0.6", true } } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shard);
        const Outcome o = Sweep({ "--shard", c.shard, "--hosts", hosts.string() });
        EXPECT_EQ(o.status, 0) << o.err;
        const std::string n = std::to_string(c.rows.size());
        ExpectRows(o, c.rows,
            "Pinged : " + n + "        Waiting : 0        Ok : " + n + "        Failed : 0    ");
    }
}

// ---- Maps ----

TEST(SweepBinary, MapShowsEachAddressInHilbertOrder)
{
    REQUIRE_FIXTURE();
    // (x, y) of the 4 x 4 Hilbert curve, d = 0 .. 15, written out by hand.
    const int cell[16][2] = { { 0, 0 }, { 1, 0 }, { 1, 1 }, { 0, 1 }, { 0, 2 }, { 0, 3 }, { 1, 3 },
        { 1, 2 }, { 2, 2 }, { 2, 3 }, { 3, 3 }, { 3, 2 }, { 3, 1 }, { 2, 1 }, { 2, 0 }, { 3, 0 } };
    constexpr char A = 'a'; // answer (any round-trip band)
    constexpr char U = 'u'; // unreachable
    constexpr char S = 's'; // silent
    constexpr char P = 'p'; // not probed: another shard's
    constexpr char O = 'o'; // outside the range
    const struct {
        const char* name;
        std::vector<std::string> args;
        uint32_t first;
        uint32_t last;
        const char* expected; // one letter per cell d = 0 .. 15
        bool toStandardOutput = false; // --map -: the PNG instead of the rows
    } cases[] = {
        { "answers_then_rejected", { "127.0.255.248", "127.1.0.7" },
            testhosts::Addr(127, 0, 255, 248), testhosts::Addr(127, 1, 0, 7), "aaaaaaaauuuuuuuu" },
        { "rejected_then_silent", { "127.1.255.252", "127.2.0.3" },
            testhosts::Addr(127, 1, 255, 252), testhosts::Addr(127, 2, 0, 3), "uuuussssoooooooo" },
        { "one_shard_of_two", { "--shard", "1/2", "127.0.255.248", "127.1.0.7" },
            testhosts::Addr(127, 0, 255, 249), testhosts::Addr(127, 1, 0, 7), "papapapapupupupu" },
        { "one_address", { "127.0.0.1/32" }, testhosts::kAnswerValue, testhosts::kAnswerValue,
            "a" },
        // A block leaves out its network and broadcast address; an exclusion is never probed.
        { "block_without_network_and_broadcast", { "127.0.0.0/28" }, testhosts::Addr(127, 0, 0, 1),
            testhosts::Addr(127, 0, 0, 14), "paaaaaaaaaaaaaap" },
        { "block_less_an_exclusion", { "--exclude", "127.0.0.4-127.0.0.7", "127.0.0.0/28" },
            testhosts::Addr(127, 0, 0, 1), testhosts::Addr(127, 0, 0, 14), "paaappppaaaaaaap" },
        { "on_standard_output", { "127.0.255.248", "127.1.0.7" }, testhosts::Addr(127, 0, 255, 248),
            testhosts::Addr(127, 1, 0, 7), "aaaaaaaauuuuuuuu", true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testhosts::RequireSafeRange(c.first, c.last);
        ScratchDir dir;
        const fs::path map = dir.Path() / "map.png";
        std::vector<std::string> args
            = { "--map", c.toStandardOutput ? "-" : map.string(), "--timeout", "300" };
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Outcome o = Sweep(args);
        EXPECT_LE(o.status, 1) << o.err;
        if (c.toStandardOutput) {
            // The rows are left out; the status line goes to standard error.
            EXPECT_EQ(o.out.rfind("\x89PNG\r\n", 0), 0u) << "standard output holds only the PNG";
            EXPECT_EQ(o.err.rfind("Pinged : 16 ", 0), 0u) << o.err;
            EXPECT_NE(o.err.find("Failed : 8"), std::string::npos) << o.err;
        }
        const auto image = testpng::Decode(c.toStandardOutput ? o.out : Slurp(map));
        EXPECT_TRUE(image) << "no PNG written";
        if (!image)
            continue;
        const int side = std::strlen(c.expected) == 1 ? 1 : 4;
        EXPECT_GE(image->width, static_cast<uint32_t>(side));
        EXPECT_GT(image->height, static_cast<uint32_t>(side)) << "the legend is below the square";
        const auto rgb = [&](uint32_t x, uint32_t y) { return image->At(x, y); };
        for (int d = 0; d < side * side; ++d) {
            SCOPED_TRACE("cell " + std::to_string(d));
            const uint32_t got = rgb(cell[d][0] * side / 4, cell[d][1] * side / 4);
            switch (c.expected[d]) {
            case A: {
                bool band = false;
                for (int b = 0; b < sweep::kMapAnswerBands; ++b)
                    band = band || got == sweep::kMapPalette[sweep::kMapAnswerFirst + b];
                EXPECT_TRUE(band) << std::hex << got;
                break;
            }
            case U:
                EXPECT_EQ(got, sweep::kMapPalette[sweep::kMapUnreachable]);
                break;
            case S:
                EXPECT_EQ(got, sweep::kMapPalette[sweep::kMapTimeout]);
                break;
            case P:
                EXPECT_EQ(got, sweep::kMapPalette[sweep::kMapNotProbed]);
                break;
            case O:
                EXPECT_EQ(got, sweep::kMapPalette[sweep::kMapOutside]);
                break;
            default:
                ADD_FAILURE() << "bad case";
            }
        }
        // The legend and the range as text: some pixels below the square are the text colour.
        int text = 0;
        for (uint32_t y = side; y < image->height; ++y) {
            for (uint32_t x = 0; x < image->width; ++x)
                text += rgb(x, y) == sweep::kMapPalette[sweep::kMapLegendText] ? 1 : 0;
        }
        EXPECT_GT(text, 100);
    }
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
    // CAP_NET_RAW neither socket kind can be opened.
    const Outcome o = RunCommand(
        { "unshare", "--net", "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
            "--inh-caps=-all", "--bounding-set=-all", "--", kBinary, "127.0.0.1", "127.0.0.1" });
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
