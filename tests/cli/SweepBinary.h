#pragma once
// What the tests of the real halvoran-sweep binary share: running it (or a shell command) with
// standard output and error in files, scratch folders, the rows it must print, and CSV and JSON
// Lines read back by Python's own parsers.

#include "TestHosts.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#define REQUIRE_FIXTURE()                                                                          \
    do {                                                                                           \
        if (!testhosts::Available())                                                               \
            GTEST_SKIP() << testhosts::SkipReason();                                               \
    } while (0)

namespace sweeptest {

namespace fs = std::filesystem;

inline const std::string kBinary = HALVORAN_SWEEP_BINARY;

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

inline std::string Slurp(const fs::path& path)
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
inline Outcome RunCommand(const std::vector<std::string>& argv)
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

inline Outcome Sweep(std::vector<std::string> args)
{
    args.insert(args.begin(), kBinary);
    return RunCommand(args);
}

inline std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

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
inline bool IsAnswerText(const std::string& ping)
{
    return ping == "<10"
        || (!ping.empty() && ping.front() != '0'
            && ping.find_first_not_of("0123456789") == std::string::npos);
}

// The rows on standard output, each "N TAB IP TAB Ping TAB outcome"; the status line is the last
// line on standard error.
inline void ExpectRows(
    const Outcome& o, const std::vector<Row>& rows, const std::string& statusLine)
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

// Reads a CSV or JSON Lines file with the standard parsers, checks the shape (CSV: the header,
// RFC 4180 records ending in CR LF; JSON: exactly the seven keys in order, each of its type) and
// prints each row as "row|host|address|outcome|rtt|status|from", rtt being "us" for a number
// of microseconds and "null" for none. Exits non-zero with the reason on any fault.
inline constexpr const char* kReadBackScript = R"PY(
import csv, json, sys
kind, path = sys.argv[1], sys.argv[2]
fields = ["row", "host", "address", "outcome", "rtt_us", "status", "from"]
outcomes = {"answer", "timeout", "unreachable", "prohibited", "not-resolved", "not-sent",
            "lookup-failed"}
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
inline std::vector<std::string> ReadBack(const std::string& kind, const std::string& output)
{
    ScratchDir dir;
    const fs::path script = dir.Write("read.py", kReadBackScript);
    const fs::path data = dir.Write("data", output);
    const Outcome o = RunCommand({ "python3", script.string(), kind, data.string() });
    EXPECT_EQ(o.status, 0) << "python3 could not read the " << kind << ":\n" << o.err << output;
    return Lines(o.out);
}

} // namespace sweeptest
