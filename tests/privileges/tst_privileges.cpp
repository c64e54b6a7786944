// The capabilities the programs keep while they run. Each case starts a copy of the program in a
// network namespace of its own (loopback only: 127.0.0.1 answers, echo requests to 127.0.0.2 are
// dropped so that the run lasts its timeout), with ping sockets allowed or not, as user nobody
// with or without `setcap cap_net_raw+ep` on the copy, or as root; and reads
// /proc/<pid>/task/*/status of every thread while the program is running.

#include "EchoService.h"
#include "TestHosts.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

constexpr const char* kAnswering = "127.0.0.1";
constexpr const char* kSilent = "127.0.0.2";
constexpr const char* kAllGroups = "0 2147483647";
constexpr const char* kNoGroup = "1 0";

std::string Slurp(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The five capability sets of one thread, as /proc shows them.
struct ThreadCaps {
    std::string name;
    std::map<std::string, uint64_t> sets; // "CapInh" .. "CapAmb"
};

const char* const kSetNames[] = { "CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb" };

bool ParseStatus(const std::string& text, ThreadCaps* caps)
{
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        const std::string key = line.substr(0, colon);
        const size_t start = line.find_first_not_of(" \t", colon + 1);
        const std::string value = start == std::string::npos ? "" : line.substr(start);
        if (key == "Name")
            caps->name = value;
        for (const char* set : kSetNames) {
            if (key == set)
                caps->sets[key] = std::strtoull(value.c_str(), nullptr, 16);
        }
    }
    return caps->sets.size() == std::size(kSetNames);
}

std::vector<ThreadCaps> ReadThreads(pid_t pid)
{
    std::vector<ThreadCaps> threads;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        ThreadCaps caps;
        if (ParseStatus(Slurp(entry.path() / "status"), &caps))
            threads.push_back(caps);
    }
    return threads;
}

uint64_t OwnBoundingSet()
{
    ThreadCaps caps;
    ParseStatus(Slurp("/proc/thread-self/status"), &caps);
    return caps.sets["CapBnd"];
}

std::string Hex(uint64_t value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

// A copy of a program in a directory nobody can reach, with the file capability when asked.
class ProgramCopy final {
public:
    ProgramCopy(const std::string& binary, bool fileCapability)
    {
        std::string pattern = (fs::temp_directory_path() / "halvoran-caps-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            m_problem = std::string("mkdtemp: ") + std::strerror(errno);
            return;
        }
        m_dir = pattern;
        fs::permissions(m_dir,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec
                | fs::perms::others_read | fs::perms::others_exec);
        m_path = m_dir / fs::path(binary).filename();
        std::error_code ec;
        fs::copy_file(binary, m_path, ec);
        if (ec) {
            m_problem = "copy: " + ec.message();
            return;
        }
        if (fileCapability
            && testhosts::RunCommand({ "setcap", "cap_net_raw+ep", m_path.string() }) != 0)
            m_problem = "setcap cap_net_raw+ep failed on " + m_path.string()
                + " (setcap missing, or a file system without extended attributes)";
    }
    ~ProgramCopy()
    {
        std::error_code ignored;
        if (!m_dir.empty())
            fs::remove_all(m_dir, ignored);
    }
    ProgramCopy(const ProgramCopy&) = delete;
    ProgramCopy& operator=(const ProgramCopy&) = delete;

    const std::string& Problem() const { return m_problem; }
    std::string Path() const { return m_path.string(); }
    fs::path Dir() const { return m_dir; }

private:
    fs::path m_dir;
    fs::path m_path;
    std::string m_problem;
};

struct Launch {
    std::string binary; // the copy to run
    std::vector<std::string> args;
    std::vector<std::string> environment;
    std::string pingGroupRange;
    bool asNobody = true;
    bool capsetRefused = false; // a seccomp filter makes capset fail with EPERM
    fs::path output; // standard output and error go here
};

#if defined(__x86_64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#else
constexpr uint32_t kAuditArch = 0;
#endif

bool RefuseCapset()
{
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_capset, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program { static_cast<unsigned short>(std::size(filter)), filter };
    return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) == 0;
}

// Starts the program in a network namespace of its own; the pid is the program's own once the
// exec chain (setpriv) is through.
pid_t Start(const Launch& launch)
{
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    if (unshare(CLONE_NEWNET) != 0)
        _exit(120);
    if (testhosts::RunCommand({ "ip", "link", "set", "lo", "up" }) != 0)
        _exit(121);
    {
        std::ofstream range("/proc/sys/net/ipv4/ping_group_range");
        range << launch.pingGroupRange;
        range.close();
        if (!range)
            _exit(122);
    }
    if (testhosts::RunCommand({ "nft", "add", "table", "ip", "caps" }) != 0
        || testhosts::RunCommand({ "nft", "add", "chain", "ip", "caps", "input", "{", "type",
               "filter", "hook", "input", "priority", "0", ";", "}" })
            != 0
        || testhosts::RunCommand({ "nft", "add", "rule", "ip", "caps", "input", "ip", "daddr",
               kSilent, "icmp", "type", "echo-request", "drop" })
            != 0)
        _exit(123);
    const int out = open(launch.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0)
        _exit(124);
    std::vector<std::string> argv;
    if (launch.asNobody)
        argv = { "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--inh-caps=-all",
            "--" };
    argv.push_back(launch.binary);
    argv.insert(argv.end(), launch.args.begin(), launch.args.end());
    std::vector<char*> args;
    for (std::string& arg : argv)
        args.push_back(arg.data());
    args.push_back(nullptr);
    std::vector<std::string> environment = launch.environment;
    environment.push_back("PATH=/usr/sbin:/usr/bin:/sbin:/bin");
    std::vector<char*> env;
    for (std::string& entry : environment)
        env.push_back(entry.data());
    env.push_back(nullptr);
    if (launch.capsetRefused && !RefuseCapset())
        _exit(125);
    execvpe(args[0], args.data(), env.data());
    _exit(127);
}

// The exit status once the program ends by itself; a program still running after `limit` is
// killed and counts as -1.
int WaitForEnd(pid_t pid, std::chrono::seconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (Slurp("/proc/" + std::to_string(pid) + "/status").find("State:\tZ") != std::string::npos)
            return testhosts::WaitForChild(pid);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(pid, SIGKILL);
    testhosts::WaitForChild(pid);
    return -1;
}

// Waits until the pid runs the copy with at least `threads` threads; false when it ended first.
bool WaitUntilRunning(pid_t pid, const std::string& binary, size_t threads)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
    while (std::chrono::steady_clock::now() < end) {
        std::error_code ec;
        if (fs::read_symlink(exe, ec) == binary && ReadThreads(pid).size() >= threads)
            return true;
        // Ended already: a zombie, left for the caller to collect.
        if (Slurp("/proc/" + std::to_string(pid) + "/status").find("State:\tZ") != std::string::npos)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

enum class Program { Sweep, Window };

struct CapsCase {
    const char* name;
    Program program;
    const char* pingGroupRange;
    bool fileCapability;
    bool asNobody;
    bool permitted; // false: neither socket kind may be opened
};

class RunningCapabilities : public ::testing::TestWithParam<CapsCase> { };

std::string BinaryOf(Program program)
{
    if (program == Program::Sweep)
        return HALVORAN_SWEEP_BINARY;
#ifdef HALVORAN_WINDOW_BINARY
    return HALVORAN_WINDOW_BINARY;
#else
    return "";
#endif
}

TEST_P(RunningCapabilities, NoThreadHoldsAnyCapability)
{
    const CapsCase& c = GetParam();
    if (getuid() != 0)
        GTEST_SKIP() << "needs root: network namespaces, setcap and a switch to user nobody";
    if (BinaryOf(c.program).empty())
        GTEST_SKIP() << "the window is not built";
    ProgramCopy copy(BinaryOf(c.program), c.fileCapability);
    if (!copy.Problem().empty())
        GTEST_SKIP() << copy.Problem();

    Launch launch;
    launch.binary = copy.Path();
    launch.pingGroupRange = c.pingGroupRange;
    launch.asNobody = c.asNobody;
    launch.output = copy.Dir() / "output.txt";
    // The sweep lasts the silent host's timeout; the window runs until it is ended below.
    if (c.program == Program::Sweep)
        launch.args = { "--timeout", "1500", kAnswering, kSilent };
    else
        launch.environment = { "QT_QPA_PLATFORM=offscreen", "HOME=" + copy.Dir().string() };

    const pid_t pid = Start(launch);
    ASSERT_GT(pid, 0);
    if (!c.permitted) {
        const int status = WaitForEnd(pid, std::chrono::seconds(20));
        const std::string output = Slurp(launch.output);
        EXPECT_EQ(status, 3) << output;
        EXPECT_NE(output.find(echo::kIcmpNotPermittedText), std::string::npos) << output;
        return;
    }
    // Main thread and the engine's I/O thread at least; the window also gets time for Qt's own.
    const bool running = WaitUntilRunning(pid, copy.Path(), 2);
    if (running && c.program == Program::Window)
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
    const std::vector<ThreadCaps> threads = running ? ReadThreads(pid) : std::vector<ThreadCaps> {};
    if (c.program == Program::Window)
        kill(pid, SIGTERM);
    const int status = WaitForEnd(pid, std::chrono::seconds(20));
    const std::string output = Slurp(launch.output);
    ASSERT_TRUE(running) << "the program did not run with two threads; status " << status << ": "
                         << output;

    // Root holds CAP_SETPCAP and lowers the bounding set too; nobody cannot, so it stays as the
    // program got it.
    const uint64_t bounding = c.asNobody ? OwnBoundingSet() : 0;
    ASSERT_GE(threads.size(), 2u);
    for (const ThreadCaps& thread : threads) {
        std::string line = "thread " + thread.name + ":";
        for (const char* set : kSetNames)
            line += std::string(" ") + set + " " + Hex(thread.sets.at(set));
        std::printf("%s\n", line.c_str());
        for (const char* set : kSetNames) {
            const uint64_t expected = std::string(set) == "CapBnd" ? bounding : 0;
            EXPECT_EQ(Hex(thread.sets.at(set)), Hex(expected)) << line;
        }
    }

    if (c.program == Program::Sweep) {
        // The socket opened before the drop still probes: the answering host has a time.
        EXPECT_EQ(status, 1) << output;
        const std::string answered = std::string("\t") + kAnswering + "\t";
        const size_t at = output.find(answered);
        ASSERT_NE(at, std::string::npos) << output;
        EXPECT_NE(output.compare(at + answered.size(), 1, "-"), 0) << output;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, RunningCapabilities,
    ::testing::Values(
        CapsCase { "SweepPingSocketFileCapability", Program::Sweep, kAllGroups, true, true, true },
        CapsCase { "SweepRawSocketFileCapability", Program::Sweep, kNoGroup, true, true, true },
        CapsCase { "SweepPingSocketNoFileCapability", Program::Sweep, kAllGroups, false, true, true },
        CapsCase { "SweepNoSocketNoFileCapability", Program::Sweep, kNoGroup, false, true, false },
        CapsCase { "SweepRootPingSocket", Program::Sweep, kAllGroups, false, false, true },
        CapsCase { "SweepRootRawSocket", Program::Sweep, kNoGroup, false, false, true },
        CapsCase { "WindowPingSocketFileCapability", Program::Window, kAllGroups, true, true, true },
        CapsCase { "WindowRawSocketFileCapability", Program::Window, kNoGroup, true, true, true },
        CapsCase {
            "WindowPingSocketNoFileCapability", Program::Window, kAllGroups, false, true, true },
        CapsCase { "WindowRootRawSocket", Program::Window, kNoGroup, false, false, true }),
    [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

#ifdef HALVORAN_PLUGIN_PATH
// Qt loads plugins from the environment; one of them, run in the window with the file capability
// and ping sockets allowed, must not get a raw socket.
TEST(PluginCapabilities, StylePluginFromTheEnvironmentGetsNoRawSocket)
{
    if (getuid() != 0)
        GTEST_SKIP() << "needs root: network namespaces, setcap and a switch to user nobody";
    ProgramCopy copy(HALVORAN_WINDOW_BINARY, true);
    if (!copy.Problem().empty())
        GTEST_SKIP() << copy.Problem();
    Launch launch;
    launch.binary = copy.Path();
    launch.pingGroupRange = kAllGroups;
    launch.output = copy.Dir() / "output.txt";
    launch.environment = { "QT_QPA_PLATFORM=offscreen", "HOME=" + copy.Dir().string(),
        std::string("QT_PLUGIN_PATH=") + HALVORAN_PLUGIN_PATH, "QT_STYLE_OVERRIDE=capprobe" };
    const pid_t pid = Start(launch);
    ASSERT_GT(pid, 0);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (Slurp(launch.output).find("capprobe: ") == std::string::npos
        && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    kill(pid, SIGTERM);
    WaitForEnd(pid, std::chrono::seconds(20));
    const std::string output = Slurp(launch.output);
    ASSERT_NE(output.find("capprobe: "), std::string::npos) << "the plugin was not loaded: " << output;
    EXPECT_NE(output.find("capprobe: raw socket refused: Operation not permitted"), std::string::npos)
        << output;
}
#endif

// When the drop cannot be done (here a seccomp filter refuses capset), the program says so and
// stops before it probes or opens a window.
class RefusedDrop : public ::testing::TestWithParam<Program> { };

TEST_P(RefusedDrop, ProgramRefusesToGoOn)
{
    if (getuid() != 0)
        GTEST_SKIP() << "needs root: a network namespace and capabilities to drop";
    if (kAuditArch == 0)
        GTEST_SKIP() << "no seccomp architecture value for this machine";
    if (BinaryOf(GetParam()).empty())
        GTEST_SKIP() << "the window is not built";
    ProgramCopy copy(BinaryOf(GetParam()), false);
    ASSERT_EQ(copy.Problem(), "");
    Launch launch;
    launch.binary = copy.Path();
    launch.pingGroupRange = kNoGroup;
    launch.asNobody = false;
    launch.capsetRefused = true;
    launch.output = copy.Dir() / "output.txt";
    launch.args = { "--timeout", "100", kAnswering, kAnswering };
    launch.environment = { "QT_QPA_PLATFORM=offscreen", "HOME=" + copy.Dir().string() };
    const pid_t pid = Start(launch);
    ASSERT_GT(pid, 0);
    const int status = WaitForEnd(pid, std::chrono::seconds(20));
    const std::string output = Slurp(launch.output);
    EXPECT_EQ(status, GetParam() == Program::Sweep ? 3 : 1) << output;
    EXPECT_NE(output.find("Capabilities could not be dropped (capset: "), std::string::npos)
        << output;
    EXPECT_EQ(output.find(kAnswering), std::string::npos) << "it probed: " << output;
}

INSTANTIATE_TEST_SUITE_P(Programs, RefusedDrop, ::testing::Values(Program::Sweep, Program::Window),
    [](const auto& caseInfo) {
        return std::string(caseInfo.param == Program::Sweep ? "Sweep" : "Window");
    });

} // namespace
