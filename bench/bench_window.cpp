// The window's benchmark: the real main window on Qt's offscreen platform, driven through range
// runs inside test-host namespaces of our own, against halvoran-sweep and fping on the same
// targets in the same run. One line per figure.
//
//   bench_window            (root) builds the test hosts, runs every case, prints the figures
//   bench_window --case C   one case, inside the prober namespace (used by the above)
//
//   bench_window --only C,D runs only the cases named
//
// Figures: time from "Ping!" to the last result (silent /16, answering /16, silent /8); the time
// FillHostList takes for a /16 and a /8; the longest stall of the event loop during each run
// (the lateness of a repeating 5 ms timer, "Ping!" itself included); how long key presses wait
// during each run (a thread posts a Down or Up to the list every 20 ms, as a held arrow key
// would come; the wait is from the post to the list receiving it); peak resident memory of
// each run (each case runs in a process of its own). Every run's result is checked: the tallies
// and sample rows must say that every host answered, or that none did.
//
// Only 127.0.0.0/8 inside our own prober namespace is probed; the window's run guard checks
// every run before it starts.

#include "AddressRange.h"
#include "EchoTesting.h"
#include "IPAddressCtrl.h"
#include "PingDlg.h"
#include "TestHosts.h"

#include "CacheFile.h"
#include "ResultText.h"

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QInputDevice>
#include <QKeyEvent>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int kTimeoutMs = 5000;

struct Case {
    const char* name;
    uint32_t first;
    uint32_t last;
    bool answers;
    bool silentLoopback; // the test hosts' mode with all of 127.0.0.0/8 silent
};

const Case kCases[] = {
    { "silent16", testhosts::Addr(127, 2, 0, 0), testhosts::Addr(127, 2, 255, 255), false, false },
    { "answer16", testhosts::Addr(127, 0, 0, 0), testhosts::Addr(127, 0, 255, 255), true, false },
    { "silent8", testhosts::Addr(127, 0, 0, 0), testhosts::Addr(127, 255, 255, 255), false, true },
};

void GuardRun(uint32_t first, uint64_t count, const std::vector<echo::ProbeRun::HostTarget>& hosts)
{
    if (!hosts.empty() || count == 0 || count > echo::kMaxRangeAddresses) {
        std::fprintf(stderr, "bench_window: unexpected run\n");
        std::abort();
    }
    testhosts::RequireSafeRange(first, first + static_cast<uint32_t>(count - 1));
}

double Seconds(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// Key presses posted to a widget from another thread, and how long each waited for the widget.
class KeyLatency final : public QObject {
public:
    static constexpr int kEveryMs = 20;

    explicit KeyLatency(QWidget* target)
        : m_target(target)
    {
        target->installEventFilter(this);
        // A key event names its keyboard, which Qt makes on first use as a child of the
        // application: made here, on the window thread, and not by the posting thread.
        (void)QInputDevice::primaryKeyboard();
    }
    ~KeyLatency() override { Stop(); }
    KeyLatency(const KeyLatency&) = delete;
    KeyLatency& operator=(const KeyLatency&) = delete;

    void Start()
    {
        m_thread = std::thread([this] {
            bool down = true;
            while (!m_stop.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(kEveryMs));
                {
                    std::lock_guard lock(m_mutex);
                    m_posted.push_back(std::chrono::steady_clock::now());
                }
                const Qt::Key key = down ? Qt::Key_Down : Qt::Key_Up;
                down = !down;
                QCoreApplication::postEvent(
                    m_target, new QKeyEvent(QEvent::KeyPress, key, Qt::NoModifier));
                QCoreApplication::postEvent(
                    m_target, new QKeyEvent(QEvent::KeyRelease, key, Qt::NoModifier));
            }
        });
    }
    void Stop()
    {
        m_stop.store(true);
        if (m_thread.joinable())
            m_thread.join();
    }
    // The waits in milliseconds, in the order the presses came.
    const std::vector<double>& Waits() const { return m_waits; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == m_target && event->type() == QEvent::KeyPress) {
            const auto now = std::chrono::steady_clock::now();
            std::lock_guard lock(m_mutex);
            if (m_waits.size() < m_posted.size())
                m_waits.push_back(Seconds(now - m_posted[m_waits.size()]) * 1000);
        }
        return QObject::eventFilter(watched, event);
    }

private:
    QWidget* m_target;
    std::thread m_thread;
    std::atomic<bool> m_stop { false };
    std::mutex m_mutex;
    std::vector<std::chrono::steady_clock::time_point> m_posted;
    std::vector<double> m_waits;
};

// One case inside the prober namespace. Prints "fill_s run_s stall_ms rss_kib ok failed".
int RunCase(const Case& c, int argc, char** argv)
{
    if (!testhosts::Available()) {
        std::fprintf(stderr, "bench_window: %s\n", testhosts::SkipReason().c_str());
        return 1;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    echo::test_hooks::SetRunGuardForTesting(GuardRun);
    char dir[] = "/tmp/bench_window.XXXXXX";
    if (mkdtemp(dir) == nullptr)
        return 1;
    settings::g_strCachePath = std::string(dir) + "/IP.cache";
    std::ofstream(settings::g_strCachePath)
        << "[Halvoran]\nTimeout=" << kTimeoutMs << "\n[IP-cache]\n1=127.0.0.1\n";

    CPingDlg dlg;
    dlg.show(); // the window start runs on the first show
    QApplication::processEvents();
    dlg.m_wndIpFrom->SetAddress(c.first);
    dlg.m_wndIpTo->SetAddress(c.last);
    {
        // The switch's handler runs below, timed.
        const QSignalBlocker quiet(dlg.m_wndPingRange);
        dlg.m_wndPingRange->setChecked(true);
    }

    // FillHostList as "Ping range" runs it (the list is emptied first), redraw bracket and the
    // view's layout included.
    const auto fillStart = std::chrono::steady_clock::now();
    dlg.OnPingRange();
    const double fill = Seconds(std::chrono::steady_clock::now() - fillStart);
    QApplication::processEvents();
    const uint64_t rows = uint64_t { c.last } - c.first + 1;
    if (static_cast<uint64_t>(dlg.m_list.GetItemCount()) != rows) {
        std::fprintf(stderr, "bench_window: %d rows, expected %llu\n", dlg.m_list.GetItemCount(),
            static_cast<unsigned long long>(rows));
        return 1;
    }

    // The stall probe: a repeating timer; its worst lateness is the longest the loop was busy.
    constexpr int kTickMs = 5;
    QElapsedTimer sinceTick;
    qint64 worstStall = 0;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    tick.setInterval(kTickMs);
    QObject::connect(&tick, &QTimer::timeout, &dlg, [&] {
        worstStall = std::max(worstStall, sinceTick.elapsed() - kTickMs);
        sinceTick.restart();
    });
    KeyLatency keys(&dlg.m_list);
    std::chrono::steady_clock::time_point runEnd;
    QTimer watch;
    watch.setInterval(1);
    QObject::connect(&watch, &QTimer::timeout, &dlg, [&] {
        if (dlg.m_nWaiting == 0) {
            runEnd = std::chrono::steady_clock::now();
            QApplication::quit();
        }
    });
    tick.start();
    sinceTick.start();
    const auto runStart = std::chrono::steady_clock::now();
    QTimer::singleShot(0, &dlg, [&] {
        dlg.OnPing();
        keys.Start();
        watch.start();
    });
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, &dlg, [] { QApplication::exit(2); });
    limit.start(kTimeoutMs + 600 * 1000);
    if (QApplication::exec() != 0) {
        std::fprintf(stderr, "bench_window: the run did not end (Waiting %d)\n", dlg.m_nWaiting);
        return 1;
    }
    const double run = Seconds(runEnd - runStart);
    keys.Stop();
    std::vector<double> waits = keys.Waits();
    std::sort(waits.begin(), waits.end());
    const double keyMax = waits.empty() ? -1 : waits.back();
    const double keyP99
        = waits.empty() ? -1 : waits[std::min(waits.size() - 1, waits.size() * 99 / 100)];

    // The result must be right, not only fast.
    const auto expectedOk = c.answers ? static_cast<int32_t>(rows) : 0;
    const std::string expectedText = c.answers ? "<10" : "-";
    bool right = dlg.m_nOk == expectedOk && dlg.m_nOk + dlg.m_nFailed == static_cast<int32_t>(rows)
        && dlg.m_nPinged == static_cast<int32_t>(rows);
    for (uint64_t row : { uint64_t { 0 }, rows / 2, rows - 1 }) {
        const std::string text = dlg.m_list.GetItemText(static_cast<int>(row), 2);
        if (c.answers ? (text != "<10" && text.find_first_not_of("0123456789") != std::string::npos)
                      : text != expectedText)
            right = false;
    }
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("%.4f %.3f %lld %ld %d %d %d %.2f %.2f %zu\n", fill, run,
        static_cast<long long>(worstStall), usage.ru_maxrss, dlg.m_nOk, dlg.m_nFailed,
        right ? 1 : 0, keyMax, keyP99, waits.size());
    std::remove(settings::g_strCachePath.c_str());
    rmdir(dir);
    return right ? 0 : 1;
}

// Runs a command and returns its exit status and wall time; its stdout goes to `out`.
int Run(const std::vector<std::string>& argv, double* wall, std::string* out)
{
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        return -1;
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(pipeFds[1], STDOUT_FILENO);
        close(pipeFds[0]);
        close(pipeFds[1]);
        std::vector<char*> args;
        for (const std::string& arg : argv)
            args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(pipeFds[1]);
    std::string text;
    char buffer[65536];
    ssize_t got;
    while ((got = read(pipeFds[0], buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(got));
    close(pipeFds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    *wall = Seconds(std::chrono::steady_clock::now() - start);
    if (out != nullptr)
        *out = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string SelfPath()
{
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

int RunAll(const std::string& only)
{
    if (geteuid() != 0) {
        std::fprintf(stderr, "bench_window: needs root (it builds its own test-host namespaces)\n");
        return 1;
    }
    const std::string self = SelfPath();
    const std::string sweep = self.substr(0, self.rfind('/')) + "/../bin/halvoran-sweep";
    const bool haveSweep = access(sweep.c_str(), X_OK) == 0;
    const std::string script = testhosts::ScriptPath();
    const std::string id = std::to_string(getpid());
    int failures = 0;
    std::string mode;
    for (const Case& c : kCases) {
        if (!only.empty()
            && ("," + only + ",").find("," + std::string(c.name) + ",") == std::string::npos)
            continue;
        const std::string wanted = c.silentLoopback ? "silent" : "mixed";
        if (mode != wanted) {
            double ignored;
            Run({ "bash", script, "down", id }, &ignored, nullptr);
            std::vector<std::string> up = { "bash", script, "up", id };
            if (c.silentLoopback)
                up.push_back("--silent-loopback");
            if (Run(up, &ignored, nullptr) != 0) {
                std::fprintf(stderr, "bench_window: cannot build the test hosts\n");
                return 1;
            }
            mode = wanted;
        }
        testhosts::RequireSafeRange(c.first, c.last);
        double wall = 0;
        std::string out;
        const int status = Run({ "bash", script, "exec", id, "env", "HALVORAN_TESTHOSTS=" + id,
                                   self, "--case", c.name },
            &wall, &out);
        double fill = 0;
        double run = 0;
        long long stall = 0;
        long rss = 0;
        int ok = 0;
        int failed = 0;
        int right = 0;
        double keyMax = 0;
        double keyP99 = 0;
        size_t keyCount = 0;
        if (status != 0
            || std::sscanf(out.c_str(), "%lf %lf %lld %ld %d %d %d %lf %lf %zu", &fill, &run,
                   &stall, &rss, &ok, &failed, &right, &keyMax, &keyP99, &keyCount)
                != 10
            || right != 1) {
            std::printf(
                "%s: window run FAILED (status %d, output '%s')\n", c.name, status, out.c_str());
            ++failures;
            continue;
        }
        const bool slash8 = c.silentLoopback;
        std::printf("%s: window FillHostList %.1f ms (target < %d ms)\n", c.name, fill * 1000,
            slash8 ? 2000 : 50);
        std::printf("%s: window run, \"Ping!\" to last result %.3f s (Ok %d, Failed %d)\n", c.name,
            run, ok, failed);
        std::printf("%s: window longest event-loop stall %lld ms (target < %d ms)\n", c.name, stall,
            slash8 ? 100 : 50);
        std::printf("%s: window key presses during the run waited at most %.1f ms, p99 %.1f ms, "
                    "over %zu presses (target < 50 ms)\n",
            c.name, keyMax, keyP99, keyCount);
        std::printf("%s: window peak RSS %.1f MiB (target < %d MiB)\n", c.name,
            static_cast<double>(rss) / 1024, slash8 ? 1024 : 200);
        if (haveSweep) {
            double sweepWall = 0;
            std::vector<std::string> args = { "bash", script, "exec", id, sweep, "--alive",
                "--timeout", std::to_string(kTimeoutMs), echo::DottedQuad(c.first),
                echo::DottedQuad(c.last) };
            const int sweepStatus = Run(args, &sweepWall, nullptr);
            std::printf("%s: halvoran-sweep %.3f s (status %d), window/sweep ratio %.3f "
                        "(target <= 1.10)\n",
                c.name, sweepWall, sweepStatus, run / sweepWall);
        }
        if (slash8) {
            std::printf("%s: window run %.3f s (target <= %d s = timeout + 120 s)\n", c.name, run,
                kTimeoutMs / 1000 + 120);
        } else {
            // fping stops at 65,535 targets: the same /16 less its last address.
            double fpingWall = 0;
            const int fpingStatus
                = Run({ "bash", script, "exec", id, "fping", "-q", "-i", "0", "-r", "0", "-t",
                          std::to_string(kTimeoutMs), "-g", echo::DottedQuad(c.first),
                          echo::DottedQuad(c.last - 1) },
                    &fpingWall, nullptr);
            std::printf("%s: fping %.3f s (status %d, 65,535 targets), window/fping ratio %.3f "
                        "(target <= 1.0)\n",
                c.name, fpingWall, fpingStatus, run / fpingWall);
        }
        std::fflush(stdout);
    }
    double ignored;
    Run({ "bash", script, "down", id }, &ignored, nullptr);
    return failures == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc >= 3 && std::string(argv[1]) == "--case") {
        for (const Case& c : kCases) {
            if (c.name == std::string(argv[2]))
                return RunCase(c, argc, argv);
        }
        std::fprintf(stderr, "bench_window: unknown case %s\n", argv[2]);
        return 2;
    }
    if (argc >= 3 && std::string(argv[1]) == "--only")
        return RunAll(argv[2]);
    return RunAll(std::string());
}
