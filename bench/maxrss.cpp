// Runs a command and reports its wall time and peak resident memory, so the sweep benchmarks
// measure both without GNU time:
//   maxrss REPORT_FILE COMMAND [ARGS...]
// writes "<wall seconds> <peak RSS KiB>" and "cpu <user s> <system s>" to REPORT_FILE and exits
// with the command's status. The clock covers fork to reaping the child; the peak is the child's
// own (wait4 rusage) — which includes what runs in the same process after an exec, as with `ip
// netns exec`.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

double Now()
{
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: maxrss REPORT_FILE COMMAND [ARGS...]\n");
        return 2;
    }
    const double start = Now();
    const pid_t pid = fork();
    if (pid < 0) {
        std::fprintf(stderr, "maxrss: fork: %s\n", std::strerror(errno));
        return 125;
    }
    if (pid == 0) {
        execvp(argv[2], argv + 2);
        std::fprintf(stderr, "maxrss: cannot run %s: %s\n", argv[2], std::strerror(errno));
        _exit(127);
    }
    int status = 0;
    rusage usage {};
    while (wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR) {
            std::fprintf(stderr, "maxrss: wait4: %s\n", std::strerror(errno));
            return 125;
        }
    }
    const double wall = Now() - start;
    FILE* report = std::fopen(argv[1], "w");
    if (!report) {
        std::fprintf(stderr, "maxrss: cannot write %s: %s\n", argv[1], std::strerror(errno));
        return 125;
    }
    // The second line, which older readers of the first one never look at: CPU seconds (user,
    // system) of the child and everything it waited for.
    const auto seconds = [](const timeval& tv) {
        return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
    };
    std::fprintf(report, "%.3f %ld\ncpu %.3f %.3f\n", wall, usage.ru_maxrss,
        seconds(usage.ru_utime), seconds(usage.ru_stime));
    std::fclose(report);
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}
