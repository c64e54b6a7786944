// The capabilities the programs keep while they run. Each case starts a copy of the program in a
// network namespace of its own (loopback only: 127.0.0.1 answers, echo requests to 127.0.0.2 are
// dropped so that the run lasts its timeout), with ping sockets allowed or not, as user nobody
// with or without `setcap cap_net_raw+ep` on the copy, or as root; and reads
// /proc/<pid>/task/*/status of every thread while the program is running. Other cases try, as
// another process of user nobody, to take a capable program's raw socket while its probes are
// out; and load a style plugin through QT_PLUGIN_PATH into the window.

#include "EchoService.h"
#include "Privileges.h"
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
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/close_range.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

constexpr const char* kAnswering = "127.0.0.1";
constexpr const char* kSilent = "127.0.0.2";
constexpr const char* kSilentRange = "127.2.0.0/16"; // a long run: 127.2.0.1 - 127.2.3.254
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

// A copy of a program in a folder nobody can reach (the build tree may not be), with the file
// capability when asked.
class ProgramCopy final {
public:
    ProgramCopy(const std::string& binary, bool fileCapability)
    {
        m_path = m_copy.Add(binary, fs::path(binary).filename().string());
        if (!m_copy.Problem().empty()) {
            m_problem = m_copy.Problem();
            return;
        }
        if (fileCapability && testhosts::RunCommand({ "setcap", "cap_net_raw+ep", m_path }) != 0)
            m_problem = "setcap cap_net_raw+ep failed on " + m_path
                + " (setcap missing, or a file system without extended attributes)";
    }

    const std::string& Problem() const { return m_problem; }
    std::string Path() const { return m_path; }
    fs::path Dir() const { return m_copy.Dir(); }
    testhosts::ReadableCopy& Files() { return m_copy; }

private:
    testhosts::ReadableCopy m_copy;
    std::string m_path;
    std::string m_problem;
};

struct Launch {
    std::string binary; // the copy to run
    std::vector<std::string> args;
    std::vector<std::string> environment;
    std::string pingGroupRange;
    bool asNobody = true;
    // A seccomp filter that refuses a step of the start.
    enum class Refusal {
        None,
        Capset, // capset fails with EPERM
        Dumpable, // prctl(PR_SET_DUMPABLE) fails with EPERM
        DumpableIgnored, // prctl(PR_SET_DUMPABLE) answers success without doing it
    } refusal
        = Refusal::None;
    fs::path output; // standard output and error go here
};

#if defined(__x86_64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#else
constexpr uint32_t kAuditArch = 0;
#endif

// Installs a seccomp filter (inherited across exec) that answers the refused step with
// `error` instead of running it; 0 answers success without doing anything.
bool Refuse(Launch::Refusal refusal)
{
    const bool capset = refusal == Launch::Refusal::Capset;
    const uint32_t nr = capset ? SYS_capset : SYS_prctl;
    const uint32_t error = refusal == Launch::Refusal::DumpableIgnored ? 0 : EPERM;
    // The low half of the first argument (little-endian on every architecture listed above).
    const uint32_t arg0 = static_cast<uint32_t>(offsetof(seccomp_data, args));
    const uint32_t nrAt = static_cast<uint32_t>(offsetof(seccomp_data, nr));
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, capset ? nrAt : arg0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, capset ? nr : PR_SET_DUMPABLE, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | error),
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
            != 0
        || testhosts::RunCommand({ "nft", "add", "rule", "ip", "caps", "input", "ip", "daddr",
               kSilentRange, "icmp", "type", "echo-request", "drop" })
            != 0)
        _exit(123);
    const int out = open(launch.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0)
        _exit(124);
    // Nothing of the test's (ctest's log file) reaches the program.
    if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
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
    if (launch.refusal != Launch::Refusal::None && !Refuse(launch.refusal))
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
        if (Slurp("/proc/" + std::to_string(pid) + "/status").find("State:\tZ")
            != std::string::npos)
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
        if (Slurp("/proc/" + std::to_string(pid) + "/status").find("State:\tZ")
            != std::string::npos)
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
        CapsCase {
            "SweepPingSocketNoFileCapability", Program::Sweep, kAllGroups, false, true, true },
        CapsCase { "SweepNoSocketNoFileCapability", Program::Sweep, kNoGroup, false, true, false },
        CapsCase { "SweepRootPingSocket", Program::Sweep, kAllGroups, false, false, true },
        CapsCase { "SweepRootRawSocket", Program::Sweep, kNoGroup, false, false, true },
        CapsCase {
            "WindowPingSocketFileCapability", Program::Window, kAllGroups, true, true, true },
        CapsCase { "WindowRawSocketFileCapability", Program::Window, kNoGroup, true, true, true },
        CapsCase {
            "WindowPingSocketNoFileCapability", Program::Window, kAllGroups, false, true, true },
        CapsCase { "WindowRootRawSocket", Program::Window, kNoGroup, false, false, true }),
    [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

// ---- Another process of the same user ----

// What another process of user nobody got when it went for the program's socket with pidfd_getfd
// and with PTRACE_ATTACH: 0 when it worked, the errno otherwise.
struct Theft {
    int getfdError = -1;
    int socketType = 0; // SO_TYPE of what pidfd_getfd returned (SOCK_RAW is 3)
    int ptraceError = -1;
};

std::string Describe(int error)
{
    return error == 0 ? std::string("succeeded") : std::string(strerrorname_np(error));
}

// In a child that is nobody without capabilities, like any other process of that user.
Theft TryToTakeTheSocket(pid_t target, int fd)
{
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0)
        return {};
    const pid_t pid = fork();
    if (pid == 0) {
        close(pipeFds[0]);
        Theft theft;
        if (setgroups(0, nullptr) != 0
            || setresgid(testhosts::kNobodyGroup, testhosts::kNobodyGroup, testhosts::kNobodyGroup)
                != 0
            || setresuid(testhosts::kNobody, testhosts::kNobody, testhosts::kNobody) != 0)
            _exit(2);
        // glibc may lack the wrappers: the system calls themselves.
        const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, target, 0));
        if (pidfd >= 0) {
            const int taken = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, fd, 0));
            theft.getfdError = taken >= 0 ? 0 : errno;
            if (taken >= 0) {
                socklen_t length = sizeof theft.socketType;
                getsockopt(taken, SOL_SOCKET, SO_TYPE, &theft.socketType, &length);
                close(taken);
            }
        }
        if (ptrace(PTRACE_ATTACH, target, nullptr, nullptr) == 0) {
            theft.ptraceError = 0;
            int status = 0;
            waitpid(target, &status, __WALL);
            ptrace(PTRACE_DETACH, target, nullptr, nullptr);
        } else {
            theft.ptraceError = errno;
        }
        (void)!write(pipeFds[1], &theft, sizeof theft);
        _exit(0);
    }
    close(pipeFds[1]);
    Theft theft;
    if (pid < 0 || read(pipeFds[0], &theft, sizeof theft) != sizeof theft)
        theft = {};
    close(pipeFds[0]);
    if (pid > 0)
        testhosts::WaitForChild(pid);
    return theft;
}

// An X server of the test's own (Xvfb, no access control beyond the local socket), for a window
// whose "Ping!" is pressed through it: the offscreen platform takes no input from outside, so a
// run could not be started there.
class XServer final {
public:
    XServer()
    {
        m_numberFile = m_files.Dir() + "/display";
        m_pid = fork();
        if (m_pid == 0) {
            const int fd = open(m_numberFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int null = open("/dev/null", O_RDWR);
            if (fd < 0 || dup2(fd, 3) < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0)
                _exit(126);
            execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "1024x768x24", "-nolisten",
                "tcp", static_cast<char*>(nullptr));
            _exit(127);
        }
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (m_pid > 0 && std::chrono::steady_clock::now() < end) {
            const std::string text = Slurp(m_numberFile);
            if (!text.empty() && text.back() == '\n') {
                m_display = ":" + text.substr(0, text.size() - 1);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~XServer()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            testhosts::WaitForChild(m_pid);
        }
    }
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

    const std::string& Display() const { return m_display; }

private:
    testhosts::ReadableCopy m_files;
    std::string m_numberFile;
    pid_t m_pid = -1;
    std::string m_display;
};

bool HaveTool(const char* name)
{
    return testhosts::RunCommand({ "sh", "-c", std::string("command -v ") + name + " >/dev/null" })
        == 0;
}

// The program's first socket: the echo socket, opened before anything else.
int EchoSocketOf(pid_t pid)
{
    for (int fd = 3; fd < 64; ++fd) {
        std::error_code ec;
        const std::string link
            = fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec)
                  .string();
        if (link.starts_with("socket:"))
            return fd;
    }
    return -1;
}

// Waits (up to 20 s) until the window is shown on the X server, focuses it and runs the command
// (xdotool ...) there; whether all of it worked.
bool RunOnWindow(const std::string& display, const std::string& command)
{
    return testhosts::RunCommand({ "env", "DISPLAY=" + display, "timeout", "20", "sh", "-c",
               "w=$(xdotool search --sync --onlyvisible --name '^Halvoran$' | head -n 1)"
               " && xdotool windowfocus --sync \"$w\" && "
                   + command })
        == 0;
}

// A capable copy (file capability, ping sockets refused, so a raw socket) run by nobody, with
// its probes out to silent hosts: another process of nobody must get EPERM both ways.
class TakenSocket : public ::testing::TestWithParam<Program> { };

TEST_P(TakenSocket, AnotherProcessOfTheUserGetsEperm)
{
    const Program program = GetParam();
    if (getuid() != 0)
        GTEST_SKIP() << "needs root: network namespaces, setcap and a switch to user nobody";
    if (BinaryOf(program).empty())
        GTEST_SKIP() << "the window is not built";
    std::unique_ptr<XServer> x;
    if (program == Program::Window) {
        if (!HaveTool("Xvfb") || !HaveTool("xdotool"))
            GTEST_SKIP() << "needs Xvfb and xdotool (dev.sh installs xvfb, xdotool) to press Ping!";
        x = std::make_unique<XServer>();
        ASSERT_NE(x->Display(), "") << "Xvfb did not start";
    }
    ProgramCopy copy(BinaryOf(program), true);
    if (!copy.Problem().empty())
        GTEST_SKIP() << copy.Problem();

    Launch launch;
    launch.binary = copy.Path();
    launch.pingGroupRange = kNoGroup;
    launch.output = copy.Dir() / "output.txt";
    const fs::path cache = copy.Dir() / "IP.cache";
    if (program == Program::Sweep) {
        // 1,022 silent hosts, each out for 20 s.
        launch.args = { "--timeout", "20000", "127.2.0.1", "127.2.3.254" };
    } else {
        // Silent hosts only; no Timeout key: its appearance shows that "Ping!" was pressed (a
        // run saves the settings first), and the run then lasts the default 5 s. The file is
        // nobody's, written in place in the folder that nobody may not write.
        std::string text = "[IP-cache]\n";
        for (int host = 1; host <= 64; ++host)
            text += std::to_string(host) + "=127.2.0." + std::to_string(host) + "\n";
        std::ofstream(cache, std::ios::binary) << text;
        ASSERT_EQ(chown(cache.c_str(), testhosts::kNobody, testhosts::kNobodyGroup), 0);
        launch.environment
            = { "QT_QPA_PLATFORM=xcb", "DISPLAY=" + x->Display(), "HOME=" + copy.Dir().string() };
    }
    const pid_t pid = Start(launch);
    ASSERT_GT(pid, 0);
    bool inProgress = WaitUntilRunning(pid, copy.Path(), 2);
    if (inProgress && program == Program::Window) {
        const bool pressed = RunOnWindow(x->Display(), "xdotool key Return");
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (pressed && Slurp(cache).find("Timeout=") == std::string::npos
            && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        inProgress = Slurp(cache).find("Timeout=") != std::string::npos;
    } else if (inProgress) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300)); // every request sent
    }
    const int socket = EchoSocketOf(pid);
    const Theft theft = inProgress && socket >= 0 ? TryToTakeTheSocket(pid, socket) : Theft {};
    // Still running: the probes were out while it was tried.
    const bool stillRunning
        = Slurp("/proc/" + std::to_string(pid) + "/status").find("State:\tZ") == std::string::npos;
    kill(pid, SIGTERM);
    const int status = WaitForEnd(pid, std::chrono::seconds(20));
    const std::string output = Slurp(launch.output);
    ASSERT_TRUE(inProgress) << "no run in progress; status " << status << ": " << output;
    ASSERT_TRUE(stillRunning) << output;
    ASSERT_GE(socket, 0) << "the program holds no socket";
    std::printf("pidfd_getfd: %s (socket type %d); PTRACE_ATTACH: %s\n",
        Describe(theft.getfdError).c_str(), theft.socketType, Describe(theft.ptraceError).c_str());
    EXPECT_EQ(Describe(theft.getfdError), "EPERM") << "socket type " << theft.socketType;
    EXPECT_EQ(Describe(theft.ptraceError), "EPERM");
}

INSTANTIATE_TEST_SUITE_P(Programs, TakenSocket, ::testing::Values(Program::Sweep, Program::Window),
    [](const auto& caseInfo) {
        return std::string(caseInfo.param == Program::Sweep ? "Sweep" : "Window");
    });

// ---- Code named by the environment ----

#ifdef HALVORAN_CAPPROBE_PLUGIN
// A style plugin named by QT_PLUGIN_PATH and QT_STYLE_OVERRIDE. In a window started by root
// (not secure) Qt loads it, after every capability is gone: it gets no raw socket. In a window
// with the file capability (secure) its code never runs: no mark, not mapped, no word from it.
struct PluginCase {
    const char* name;
    bool fileCapability;
    bool asNobody;
    bool loaded;
};

class PluginFromTheEnvironment : public ::testing::TestWithParam<PluginCase> { };

bool Mapped(pid_t pid, const std::string& name)
{
    return Slurp("/proc/" + std::to_string(pid) + "/maps").find(name) != std::string::npos;
}

TEST_P(PluginFromTheEnvironment, RunsOnlyWhereNothingIsHeld)
{
    const PluginCase& c = GetParam();
    if (getuid() != 0)
        GTEST_SKIP() << "needs root: network namespaces, setcap and a switch to user nobody";
    if (!HaveTool("Xvfb") || !HaveTool("xdotool"))
        GTEST_SKIP() << "needs Xvfb and xdotool (dev.sh installs xvfb, xdotool): a shown window "
                        "is the sign that its style was chosen";
    XServer x;
    ASSERT_NE(x.Display(), "") << "Xvfb did not start";
    ProgramCopy copy(HALVORAN_WINDOW_BINARY, c.fileCapability);
    if (!copy.Problem().empty())
        GTEST_SKIP() << copy.Problem();
    const std::string pluginName = fs::path(HALVORAN_CAPPROBE_PLUGIN).filename().string();
    const std::string plugin
        = copy.Files().Add(HALVORAN_CAPPROBE_PLUGIN, "plugins/styles/" + pluginName);
    ASSERT_EQ(copy.Files().Problem(), "");
    // The mark is written beside the plugin, by whoever runs it.
    const fs::path styles = fs::path(plugin).parent_path();
    ASSERT_EQ(chmod(styles.c_str(), 01777), 0);
    const fs::path mark = styles / "capprobe.loaded";

    Launch launch;
    launch.binary = copy.Path();
    launch.pingGroupRange = kAllGroups;
    launch.asNobody = c.asNobody;
    launch.output = copy.Dir() / "output.txt";
    launch.environment
        = { "QT_QPA_PLATFORM=xcb", "DISPLAY=" + x.Display(), "HOME=" + copy.Dir().string(),
              "QT_PLUGIN_PATH=" + (copy.Dir() / "plugins").string(), "QT_STYLE_OVERRIDE=capprobe" };
    const pid_t pid = Start(launch);
    ASSERT_GT(pid, 0);
    // A window on the screen has its style: whatever would load the plugin has happened.
    const bool running = WaitUntilRunning(pid, copy.Path(), 2);
    const bool shown = running && RunOnWindow(x.Display(), "true");
    const bool pluginMapped = Mapped(pid, pluginName);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    if (c.loaded) {
        while (Slurp(launch.output).find("capprobe: ") == std::string::npos
            && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGTERM);
    WaitForEnd(pid, std::chrono::seconds(20));
    const std::string output = Slurp(launch.output);
    ASSERT_TRUE(shown) << "the window did not come up: " << output;
    std::printf("plugin mark %s, plugin %s\n", fs::exists(mark) ? "left" : "absent",
        pluginMapped ? "mapped" : "not mapped");
    EXPECT_EQ(fs::exists(mark), c.loaded) << output;
    EXPECT_EQ(pluginMapped, c.loaded) << output;
    if (c.loaded)
        EXPECT_NE(
            output.find("capprobe: raw socket refused: Operation not permitted"), std::string::npos)
            << output;
    else
        EXPECT_EQ(output.find("capprobe: "), std::string::npos) << output;
}

INSTANTIATE_TEST_SUITE_P(Table, PluginFromTheEnvironment,
    ::testing::Values(PluginCase { "RootWindowGetsNoRawSocket", false, false, true },
        PluginCase { "SecureWindowNeverRunsIt", true, true, false }),
    [](const auto& caseInfo) { return std::string(caseInfo.param.name); });
#endif

// What a secure process keeps of its environment: the names that choose no code, and nothing
// else. Run in a child, so that this test program's own environment stays as it is.
TEST(SafeEnvironment, KeepsOnlyNamesThatLoadNoCode)
{
    struct Row {
        const char* name;
        bool kept;
    };
    const Row rows[] = {
        { "QT_PLUGIN_PATH", false },
        { "QT_QPA_PLATFORM_PLUGIN_PATH", false },
        { "QT_QPA_PLATFORMTHEME", false },
        { "QT_QPA_GENERIC_PLUGINS", false },
        { "QT_STYLE_OVERRIDE", false },
        { "QT_XCB_GL_INTEGRATION", false },
        { "QT_LOAD_TESTABILITY", false },
        { "QT_VULKAN_LIB", false },
        { "XDG_CURRENT_DESKTOP", false },
        { "DESKTOP_SESSION", false },
        { "LIBGL_DRIVERS_PATH", false },
        { "__EGL_VENDOR_LIBRARY_FILENAMES", false },
        { "GTK_MODULES", false },
        { "GIO_EXTRA_MODULES", false },
        { "HALVORAN_ANYTHING", false },
        { "DISPLAY", true },
        { "XAUTHORITY", true },
        { "QT_QPA_PLATFORM", true },
        { "HOME", true },
        { "XDG_CONFIG_HOME", true },
        { "PATH", true },
        { "LANG", true },
        { "LC_ALL", true },
        { "LC_NUMERIC", true },
        { "TZ", true },
    };
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(pipeFds[0]);
        for (const Row& row : rows)
            setenv(row.name, "x", 1);
        echo::KeepOnlySafeEnvironment();
        std::string kept;
        for (const Row& row : rows)
            kept += getenv(row.name) != nullptr ? '1' : '0';
        (void)!write(pipeFds[1], kept.data(), kept.size());
        _exit(0);
    }
    close(pipeFds[1]);
    char kept[std::size(rows)] {};
    const ssize_t n = read(pipeFds[0], kept, sizeof kept);
    close(pipeFds[0]);
    testhosts::WaitForChild(pid);
    ASSERT_EQ(n, static_cast<ssize_t>(std::size(rows)));
    for (size_t i = 0; i < std::size(rows); ++i)
        EXPECT_EQ(kept[i] == '1', rows[i].kept) << rows[i].name;
}

// When a step of the start cannot be done (here a seccomp filter refuses capset, refuses
// PR_SET_DUMPABLE, or answers it without doing it), the program says so and stops before it
// probes or opens a window.
struct RefusalCase {
    const char* name;
    Program program;
    Launch::Refusal refusal;
    const char* message;
};

class RefusedDrop : public ::testing::TestWithParam<RefusalCase> { };

TEST_P(RefusedDrop, ProgramRefusesToGoOn)
{
    const RefusalCase& c = GetParam();
    if (getuid() != 0)
        GTEST_SKIP() << "needs root: a network namespace and capabilities to drop";
    if (kAuditArch == 0)
        GTEST_SKIP() << "no seccomp architecture value for this machine";
    if (BinaryOf(c.program).empty())
        GTEST_SKIP() << "the window is not built";
    ProgramCopy copy(BinaryOf(c.program), false);
    ASSERT_EQ(copy.Problem(), "");
    Launch launch;
    launch.binary = copy.Path();
    launch.pingGroupRange = kNoGroup;
    launch.asNobody = false;
    launch.refusal = c.refusal;
    launch.output = copy.Dir() / "output.txt";
    launch.args = { "--timeout", "100", kAnswering, kAnswering };
    launch.environment = { "QT_QPA_PLATFORM=offscreen", "HOME=" + copy.Dir().string() };
    const pid_t pid = Start(launch);
    ASSERT_GT(pid, 0);
    const int status = WaitForEnd(pid, std::chrono::seconds(20));
    const std::string output = Slurp(launch.output);
    EXPECT_EQ(status, c.program == Program::Sweep ? 3 : 1) << output;
    EXPECT_NE(output.find(c.message), std::string::npos) << output;
    EXPECT_EQ(output.find(kAnswering), std::string::npos) << "it probed: " << output;
}

constexpr const char* kCapsetRefused = "Capabilities could not be dropped (capset: ";
constexpr const char* kDumpableRefused = "The process could not be made non-dumpable "
                                         "(PR_SET_DUMPABLE: Operation not permitted)";
constexpr const char* kDumpableIgnored
    = "The process could not be made non-dumpable (still dumpable after PR_SET_DUMPABLE)";

INSTANTIATE_TEST_SUITE_P(Programs, RefusedDrop,
    ::testing::Values(
        RefusalCase { "Sweep", Program::Sweep, Launch::Refusal::Capset, kCapsetRefused },
        RefusalCase { "Window", Program::Window, Launch::Refusal::Capset, kCapsetRefused },
        RefusalCase {
            "SweepDumpableRefused", Program::Sweep, Launch::Refusal::Dumpable, kDumpableRefused },
        RefusalCase {
            "WindowDumpableRefused", Program::Window, Launch::Refusal::Dumpable, kDumpableRefused },
        RefusalCase { "SweepDumpableIgnored", Program::Sweep, Launch::Refusal::DumpableIgnored,
            kDumpableIgnored },
        RefusalCase { "WindowDumpableIgnored", Program::Window, Launch::Refusal::DumpableIgnored,
            kDumpableIgnored }),
    [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

} // namespace
