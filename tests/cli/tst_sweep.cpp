// The real halvoran-sweep binary: bad input is refused with status 2 and nothing on standard
// output; inside the test hosts, rows come out in row order with the window's texts, the status
// line last, and the exit status says whether every host answered.

#include "EchoService.h"
#include "TestHosts.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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
    { "backwards_range", { "127.0.0.9", "127.0.0.1" }, "FIRST 127.0.0.9 is greater than LAST 127.0.0.1", false },
    { "malformed_first", { "127.0.0.256", "127.0.0.1" }, "FIRST '127.0.0.256' is not a dotted address", false },
    { "malformed_last", { "127.0.0.1", "127.0.0" }, "LAST '127.0.0'", false },
    { "unknown_option", { "--fast", "127.0.0.1", "127.0.0.2" }, "unknown option '--fast'", false },
    { "bad_timeout", { "--timeout", "soon", "127.0.0.1", "127.0.0.2" }, "bad timeout 'soon'", false },
    { "max_rate_zero", { "--max-rate", "0", "127.0.0.1", "127.0.0.2" }, "bad rate '0'", false },
    { "max_rate_negative", { "--max-rate", "-1", "127.0.0.1", "127.0.0.2" }, "bad rate '-1'", false },
    { "max_rate_text", { "--max-rate=lots", "127.0.0.1", "127.0.0.2" }, "bad rate 'lots'", false },
    { "max_rate_too_large", { "--max-rate", "4294967296", "127.0.0.1", "127.0.0.2" }, "bad rate '4294967296'", false },
    { "missing_hosts_file", { "--hosts", "@DIR/none.txt" }, "cannot read hosts file '@DIR/none.txt': No such file or directory", false },
    { "hosts_file_is_a_directory", { "--hosts", "@DIR" }, "cannot read hosts file '@DIR': Is a directory", false },
    { "hosts_file_with_zero_byte", { "--hosts", "@DIR/zero.txt" }, "line 2: holds a zero byte", false },
    { "cache_file_is_a_directory", { "--cache", "@DIR" }, "cannot read cache file '@DIR': ", false },
    { "range_over_a_slash_8", { "127.0.0.0", "128.0.0.0" }, "The range holds more than 16777216 addresses.", true },
    { "whole_address_space", { "0.0.0.0", "255.255.255.255" }, "The range holds more than 16777216 addresses.", true },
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
        { "empty_hosts_file", { "--hosts", dir.Write("empty.txt", "").string() } },
        { "blank_lines_only", { "--hosts", dir.Write("blank.txt", "\n  \n\t\r\n\n").string() } },
        { "missing_cache_file", { "--cache", (dir.Path() / "IP.cache").string() } },
        { "cache_without_host_section", { "--cache", dir.Write("a.cache", "[Halvoran]\nTimeout=5\n").string() } },
        { "cache_with_only_empty_entries", { "--cache", dir.Write("b.cache", "[IP-cache]\n1=\n2=\n").string() } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = Sweep(c.args);
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(o.out, empty);
        EXPECT_EQ(o.err, "");
    }
}

TEST(SweepBinary, HelpGoesToStandardOutput)
{
    const Outcome o = Sweep({ "--help" });
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out.rfind("usage: halvoran-sweep", 0), 0u) << o.out;
    EXPECT_EQ(o.err, "");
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
        { "empty_run", { "--hosts", empty }, false },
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
        EXPECT_EQ(o.err, "halvoran-sweep: cannot write the results: No space left on device\n");
    }
}

// ---- Sweeps over the test hosts ----

// Expected rows: N, IP, and whether the host answers ("<10" or a number) or not ("-").
struct Row {
    std::string n;
    std::string ip;
    bool answers;
};

// "<10", or a whole number of milliseconds without a leading zero. (Not std::regex: g++ 12 warns
// inside <regex> at -O2 under the sanitizers, which fails a -Werror build.)
bool IsAnswerText(const std::string& ping)
{
    return ping == "<10"
        || (!ping.empty() && ping.front() != '0'
            && ping.find_first_not_of("0123456789") == std::string::npos);
}

void ExpectRows(const Outcome& o, const std::vector<Row>& rows, const std::string& statusLine)
{
    const std::vector<std::string> lines = Lines(o.out);
    ASSERT_EQ(lines.size(), rows.size() + 1) << o.out << o.err;
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE("row " + std::to_string(i) + ": " + lines[i]);
        const std::string prefix = rows[i].n + "\t" + rows[i].ip + "\t";
        ASSERT_EQ(lines[i].rfind(prefix, 0), 0u);
        const std::string ping = lines[i].substr(prefix.size());
        if (rows[i].answers)
            EXPECT_TRUE(IsAnswerText(ping)) << ping;
        else
            EXPECT_EQ(ping, "-");
    }
    EXPECT_EQ(lines.back(), statusLine);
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
        { "-", "127.1.0.0", false },
        { "-", "127.1.0.1", false },
    };
    const std::string status = "Pinged : 4        Waiting : 0        Ok : 2        Failed : 2    ";
    const Outcome o = Sweep({ "--timeout", "400", "127.0.255.254", "127.1.0.1" });
    EXPECT_EQ(o.status, 1);
    ExpectRows(o, all, status);
    EXPECT_EQ(o.err, "") << "no progress when standard error is no terminal";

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
    ExpectRows(o, { { "-", "127.0.0.1", true }, { "-", "127.0.0.2", true }, { "-", "127.0.0.3", true } },
        "Pinged : 3        Waiting : 0        Ok : 3        Failed : 0    ");
}

TEST(SweepBinary, SilentRangeCountsEveryHostFailed)
{
    REQUIRE_FIXTURE();
    testhosts::RequireSafeRange(testhosts::Addr(127, 2, 0, 0), testhosts::Addr(127, 2, 3, 255));
    const Outcome o = Sweep({ "--alive", "--timeout", "300", "127.2.0.0", "127.2.3.255" });
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "Pinged : 1024     Waiting : 0        Ok : 0        Failed : 1024 \n") << o.err;
}

TEST(SweepBinary, HostsFileRowsAreNumberedByLine)
{
    REQUIRE_FIXTURE();
    for (const char* a : { testhosts::kAnswer, testhosts::kSilentHost, testhosts::kRejectedHost,
             testhosts::kLinkAnswer, testhosts::kLinkUnreachable, testhosts::kLinkRejected,
             testhosts::kLinkSilent, testhosts::kMultiFirst, testhosts::kMultiSecond,
             testhosts::kSilentNameAddress })
        testhosts::RequireSafeTarget(std::string(a));
    ScratchDir dir;
    const fs::path hosts = dir.Write("hosts.txt",
        "127.0.0.1\n"
        "\n"
        "  answer.test\t\r\n"
        "127.2.0.1\n"
        "nosuch.invalid\n"
        "multi.test\n"
        "silent.test\n"
        "127.1.0.1\r\n"
        "198.18.0.1\n"
        "198.18.1.1\n"
        "198.18.2.1\n"
        "198.18.3.1"); // no line ending at the end
    const Outcome o = Sweep({ "--timeout", "500", "--hosts", hosts.string() });
    EXPECT_EQ(o.status, 1);
    ExpectRows(o,
        {
            { "1", "127.0.0.1", true },
            { "3", "answer.test", true },
            { "4", "127.2.0.1", false },
            { "5", "nosuch.invalid", false },
            { "6", "multi.test", true }, // its first address answers
            { "7", "silent.test", false },
            { "8", "127.1.0.1", false },
            { "9", "198.18.0.1", true },
            { "10", "198.18.1.1", false },
            { "11", "198.18.2.1", false },
            { "12", "198.18.3.1", false },
        },
        "Pinged : 11       Waiting : 0        Ok : 4        Failed : 7    ");
}

TEST(SweepBinary, HostsListFromAPipe)
{
    REQUIRE_FIXTURE();
    testhosts::RequireSafeTarget(testhosts::kAnswerValue);
    testhosts::RequireSafeTarget(testhosts::kSilentHostValue);
    const Outcome o = RunCommand({ "sh", "-c",
        "printf '127.0.0.1\\n127.2.0.1\\n' | exec \"$0\" --timeout 300 --hosts /dev/stdin",
        kBinary });
    EXPECT_EQ(o.status, 1) << o.err;
    ExpectRows(o, { { "1", "127.0.0.1", true }, { "2", "127.2.0.1", false } },
        "Pinged : 2        Waiting : 0        Ok : 1        Failed : 1    ");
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
    const std::string command = "'" + kBinary + "' --timeout 300 127.2.0.1 127.2.0.1 2>&1 >/dev/null";
    const Outcome o = RunCommand({ "script", "-qec", command, "/dev/null" });
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_EQ(o.out.rfind("\rPinged : 1        Waiting : 1        Ok : 0        Failed : 0    ", 0), 0u)
        << o.out;
    const std::string clear = "\r\033[K";
    ASSERT_GE(o.out.size(), clear.size());
    EXPECT_EQ(o.out.substr(o.out.size() - clear.size()), clear) << "the line is cleared at the end";
    EXPECT_EQ(o.out.find('\n'), std::string::npos) << "redrawn in place, never a new line";
}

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
    const Outcome o = RunCommand({ "unshare", "--net", "setpriv", "--reuid=65534", "--regid=65534",
        "--clear-groups", "--inh-caps=-all", "--bounding-set=-all", "--", kBinary, "127.0.0.1",
        "127.0.0.1" });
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
