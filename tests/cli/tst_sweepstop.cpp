// halvoran-sweep stopped by a signal (every finished row printed whole, exit 128 + the signal),
// its retries on a path that drops requests, and ICMP codes kept apart, inside the test hosts
// with nftables rules of the test's own.

#include "SweepBinary.h"

#include "TestHosts.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace sweeptest;
namespace fs = std::filesystem;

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
    // The rows after the silent block answer within microseconds of leaving, but nothing shows
    // when they have: they are printed only once the rows before them are done. On a loaded
    // machine (two cores under ASan) they had not all left when the first rows were read.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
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
        (std::vector<std::string> { "1|127.0.4.1|127.0.4.1|prohibited|null|11054|127.0.4.1",
            "2|127.0.4.2|127.0.4.2|unreachable|null|11003|127.0.4.2" }));
}

} // namespace
