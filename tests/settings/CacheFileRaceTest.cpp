// The cache file under other writers, with real processes: windows pressing "Ping!" at once, a
// reader watching them, a script appending host lines meanwhile, and writers killed part way.
// Each trial counts what a reader of the file would have lost: host lines gone, and settings torn
// (keys from two different writes, a key missing or doubled). Every trial prints its counts on a
// line starting with "race:".

#include "CacheFile.h"
#include "Profile.h"
#include "ProfileText.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace settings {
namespace {

using test_files::TempDir;

// Settings whose three values say which write they came from: writer and count in the low 24 bits
// of each, a different top byte per key.
CacheSettings Stamp(uint32_t writer, uint32_t count)
{
    const uint32_t id = ((writer & 0xFF) << 16) | (count & 0xFFFF);
    return CacheSettings { 0x0A000000U | id, 0x0B000000U | id, static_cast<int32_t>(id + 1000) };
}

// The settings section holds exactly the three keys once each, and their values come from one
// write.
bool Whole(const std::string& file)
{
    const std::vector<std::string> keys = GetProfileKeyNames(kSettingsSection, file);
    if (keys != std::vector<std::string> { "IpFrom", "IpTo", "Timeout" })
        return false;
    const CacheSettings read = ReadCacheSettings(file);
    const uint32_t id = read.ipFrom & 0xFFFFFF;
    return read.ipFrom >> 24 == 0x0A && read.ipTo == (0x0B000000U | id)
        && read.timeout == static_cast<int32_t>(id + 1000);
}

std::string HostName(int key)
{
    return "host-" + std::to_string(key) + ".test";
}

std::string HostLine(int key)
{
    return std::to_string(key) + "=" + HostName(key) + "\n";
}

// A cache file as the window leaves it: the settings first, then `hosts` numbered host lines.
void WriteCache(const std::string& file, int hosts)
{
    const CacheSettings first = Stamp(0, 0);
    std::string text = "[Halvoran]\nIpFrom=" + std::to_string(static_cast<int32_t>(first.ipFrom))
        + "\nIpTo=" + std::to_string(static_cast<int32_t>(first.ipTo))
        + "\nTimeout=" + std::to_string(first.timeout) + "\n[IP-cache]\n";
    for (int key = 1; key <= hosts; ++key)
        text += HostLine(key);
    test_files::WriteFile(file, text);
}

// Host lines 1..hosts that are gone from the host section or read differently. Counted by line,
// not through the window's host list: that reads keys 1..count, so one lost line would also hide
// the last one.
int LostHosts(const std::string& file, int hosts)
{
    std::vector<bool> seen(static_cast<size_t>(hosts) + 1, false);
    const auto text = test_files::ReadFile(file);
    const auto entries = text ? profile::SectionEntries(*text, kHostSection) : std::nullopt;
    for (const profile::Entry& entry : entries.value_or(std::vector<profile::Entry> {})) {
        const int key = std::atoi(std::string(entry.name).c_str());
        if (key >= 1 && key <= hosts && entry.name == std::to_string(key)
            && entry.value == HostName(key))
            seen[static_cast<size_t>(key)] = true;
    }
    return static_cast<int>(std::count(seen.begin() + 1, seen.end(), false));
}

// Names in the directory other than the cache file itself: temporary files left behind.
int Leftovers(const TempDir& dir)
{
    int count = 0;
    for (const std::string& name : dir.Names())
        count += name == kCacheFileName ? 0 : 1;
    return count;
}

void Pause(long microseconds)
{
    const timespec pause { 0, microseconds * 1000 };
    ::nanosleep(&pause, nullptr);
}

// Child processes that start together: each waits on the gate until the test opens it.
class Processes final {
public:
    Processes()
    {
        if (::pipe(m_gate) != 0)
            std::abort();
    }
    ~Processes()
    {
        Open();
        for (const pid_t pid : m_pids)
            ::waitpid(pid, nullptr, 0);
    }
    Processes(const Processes&) = delete;
    Processes& operator=(const Processes&) = delete;

    // The child's exit status is the number `body` returns (0 to 255).
    pid_t Start(const std::function<int()>& body)
    {
        const pid_t pid = ::fork();
        if (pid < 0)
            std::abort();
        if (pid == 0) {
            ::close(m_gate[1]);
            char byte = 0;
            while (::read(m_gate[0], &byte, 1) < 0 && errno == EINTR) { }
            ::_exit(body());
        }
        m_pids.push_back(pid);
        return pid;
    }
    void Open()
    {
        if (m_gate[1] >= 0) {
            ::close(m_gate[1]);
            ::close(m_gate[0]);
            m_gate[1] = -1;
        }
    }
    // Waits for every child; their exit numbers in the order they were started.
    std::vector<int> WaitEach()
    {
        Open();
        std::vector<int> numbers;
        for (const pid_t pid : m_pids) {
            int status = 0;
            ::waitpid(pid, &status, 0);
            numbers.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : 1000);
        }
        m_pids.clear();
        return numbers;
    }
    // Waits for every child; the sum of their exit numbers.
    int Wait()
    {
        const std::vector<int> numbers = WaitEach();
        return std::accumulate(numbers.begin(), numbers.end(), 0);
    }
    // True while any child still runs.
    bool Running()
    {
        for (const pid_t pid : m_pids) {
            if (::waitpid(pid, nullptr, WNOHANG) == 0)
                return true;
        }
        return false;
    }

private:
    int m_gate[2] = { -1, -1 };
    std::vector<pid_t> m_pids;
};

// Two windows press "Ping!" at the same moment: the file ends with one of the two writes whole.
// Every other trial starts with no file, so that both create it.
TEST(CacheFileRace, TwoWindowsPressPingAtOnce)
{
    constexpr int kTrials = 40;
    constexpr int kHosts = 300;
    TempDir dir;
    const std::string file = dir.Path(kCacheFileName);
    int torn = 0;
    int lost = 0;
    int failed = 0;
    for (int trial = 0; trial < kTrials; ++trial) {
        const bool newFile = trial % 2 == 1;
        if (newFile)
            ::unlink(file.c_str());
        else
            WriteCache(file, kHosts);
        Processes windows;
        for (uint32_t writer = 1; writer <= 2; ++writer)
            windows.Start([&, writer] {
                return WriteCacheSettings(Stamp(writer, static_cast<uint32_t>(trial)), file) ? 0
                                                                                             : 1;
            });
        failed += windows.Wait();
        const CacheSettings final = ReadCacheSettings(file);
        const bool fromOne = final.ipFrom == Stamp(1, static_cast<uint32_t>(trial)).ipFrom
            || final.ipFrom == Stamp(2, static_cast<uint32_t>(trial)).ipFrom;
        torn += Whole(file) && fromOne ? 0 : 1;
        lost += newFile ? 0 : LostHosts(file, kHosts);
    }
    std::printf("race: two windows at once: %d trials (half of them creating the file), %d torn, "
                "%d host lines lost, %d writes failed\n",
        kTrials, torn, lost, failed);
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(Leftovers(dir), 0);
}

// Four writers at once while a reader keeps reading: no read ever sees settings of two writes.
TEST(CacheFileRace, ReaderNeverSeesHalfAWrite)
{
    constexpr int kWriters = 4;
    constexpr int kWrites = 25;
    constexpr int kHosts = 300;
    TempDir dir;
    const std::string file = dir.Path(kCacheFileName);
    WriteCache(file, kHosts);
    Processes writers;
    for (uint32_t writer = 1; writer <= kWriters; ++writer) {
        writers.Start([&, writer] {
            int failed = 0;
            for (uint32_t count = 1; count <= kWrites; ++count)
                failed += WriteCacheSettings(Stamp(writer, count), file) ? 0 : 1;
            return failed;
        });
    }
    writers.Open();
    int reads = 0;
    int tornReads = 0;
    while (writers.Running()) {
        ++reads;
        tornReads += Whole(file) ? 0 : 1;
    }
    const int failed = writers.Wait();
    const int lost = LostHosts(file, kHosts);
    const bool whole = Whole(file);
    std::printf("race: %d writers x %d writes: %d reads, %d torn reads, final %s, "
                "%d host lines lost, %d writes failed\n",
        kWriters, kWrites, reads, tornReads, whole ? "whole" : "torn", lost, failed);
    EXPECT_EQ(tornReads, 0);
    EXPECT_TRUE(whole);
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(Leftovers(dir), 0);
}

// A script appends host lines, one open and write per line as `echo ... >> IP.cache` does, while
// two windows write their settings. A line that lands in the file before the last check joins the
// new file, one that lands in the old file during the rename is carried over, and no settings
// write gives up. Only a script that opened the old file before the rename and writes to it well
// after (it was not scheduled meanwhile) can still lose its line: nothing tells a writer that
// someone holds the renamed file open. That happens in about one run of a hundred; a writer that
// renames without the checks loses about half of the lines.
TEST(CacheFileRace, ScriptAppendingHostLinesKeepsThem)
{
    constexpr int kHosts = 300;
    constexpr int kAppended = 300;
    constexpr int kWrites = 15;
    TempDir dir;
    const std::string file = dir.Path(kCacheFileName);
    WriteCache(file, kHosts);
    Processes all;
    all.Start([&] {
        for (int key = kHosts + 1; key <= kHosts + kAppended; ++key) {
            const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            if (fd < 0)
                return 1;
            const std::string line = HostLine(key);
            const bool wrote
                = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
            ::close(fd);
            if (!wrote)
                return 1;
            Pause(200);
        }
        return 0;
    });
    for (uint32_t writer = 1; writer <= 2; ++writer) {
        all.Start([&, writer] {
            int failed = 0;
            for (uint32_t count = 1; count <= kWrites; ++count) {
                failed += WriteCacheSettings(Stamp(writer, count), file) ? 0 : 1;
                Pause(1000);
            }
            return failed;
        });
    }
    const std::vector<int> exits = all.WaitEach();
    EXPECT_EQ(exits[0], 0) << "the script could not append";
    const int failed = exits[1] + exits[2];
    const int lost = LostHosts(file, kHosts + kAppended);
    const bool whole = Whole(file);
    std::printf("race: script appending %d lines during %d settings writes: %d lines lost, "
                "final %s, %d writes gave up\n",
        kAppended, 2 * kWrites, lost, whole ? "whole" : "torn", failed);
    EXPECT_LE(lost, 2);
    EXPECT_EQ(failed, 0);
    EXPECT_TRUE(whole);
    EXPECT_EQ(Leftovers(dir), 0);
}

// Lines of the file that are none of the lines anyone wrote: the settings, the section headers,
// the first `hosts` host lines and the script's lines "N=host-N" after them. A line torn where a
// write was carried over half-way shows as two such lines ("1782=host1784=host-1784", "-1782").
// `scriptLines` counts the script's lines found whole.
int TornLines(const std::string& file, int hosts, int appended, int& scriptLines)
{
    const auto text = test_files::ReadFile(file);
    if (!text)
        return 1;
    int torn = 0;
    profile::LineScanner scanner(*text);
    profile::Line line;
    while (scanner.Next(line)) {
        const std::string_view content = line.content;
        if (content.empty() || content.front() == '[')
            continue;
        const auto entry = profile::KeyEntry(content);
        if (entry && (entry->name == "IpFrom" || entry->name == "IpTo" || entry->name == "Timeout"))
            continue;
        const int key = entry ? std::atoi(std::string(entry->name).c_str()) : 0;
        const bool first = key >= 1 && key <= hosts && entry->value == HostName(key);
        const bool script = key > hosts && key <= hosts + appended
            && entry->value == "host-" + std::to_string(key);
        const bool whole = (first || script) && entry->name == std::to_string(key)
            && line.next > line.end; // and ended by a line break
        torn += whole ? 0 : 1;
        scriptLines += whole && script ? 1 : 0;
    }
    return torn;
}

// A shell script appends host lines with `echo "$i=host-$i" >> IP.cache` (a new open and one
// write per line, no lock) while two windows keep writing their settings. A write of the script
// that crosses a page boundary becomes visible a page at a time, so a writer that looks at the
// file meanwhile sees half a line at its end; carrying that half over to the new file tore the
// line in about a third of the runs. Lines lost to a script that writes into the renamed file
// long after it opened it are counted, not failed (see ScriptAppendingHostLinesKeepsThem).
TEST(CacheFileRace, ShellAppendsAreNeverTorn)
{
    constexpr int kRuns = 16;
    constexpr int kHosts = 300;
    constexpr int kAppended = 5000;
    TempDir dir;
    const std::string file = dir.Path(kCacheFileName);
    int tornRuns = 0;
    int tornLines = 0;
    int lost = 0;
    int failed = 0;
    int scriptFailed = 0;
    int scriptLost = 0;
    for (int run = 0; run < kRuns; ++run) {
        WriteCache(file, kHosts);
        const std::string script = "i=" + std::to_string(kHosts + 1) + "; while [ $i -le "
            + std::to_string(kHosts + kAppended)
            + " ]; do echo \"$i=host-$i\" >> \"$1\" || exit 1; i=$((i + 1)); done";
        Processes all;
        all.Start([&] {
            ::execl("/bin/sh", "sh", "-c", script.c_str(), "sh", file.c_str(), nullptr);
            return 127;
        });
        for (uint32_t writer = 1; writer <= 2; ++writer) {
            all.Start([&, writer] {
                int failures = 0;
                // Until the script is done, which the writers see from its last line.
                for (uint32_t count = 1; count < 2000; ++count) {
                    failures += WriteCacheSettings(Stamp(writer, count), file) ? 0 : 1;
                    const auto text = test_files::ReadFile(file);
                    if (!text
                        || text->find(std::to_string(kHosts + kAppended) + "=host-")
                            != std::string::npos)
                        break;
                    Pause(200);
                }
                return failures;
            });
        }
        const std::vector<int> exits = all.WaitEach();
        scriptFailed += exits[0] == 0 ? 0 : 1;
        failed += exits[1] + exits[2];
        int scriptLines = 0;
        const int torn = TornLines(file, kHosts, kAppended, scriptLines);
        scriptLost += kAppended - scriptLines;
        tornLines += torn;
        tornRuns += torn > 0 ? 1 : 0;
        lost += LostHosts(file, kHosts);
    }
    std::printf("race: %d runs of %d shell appends beside two writers: %d runs with a torn line "
                "(%d torn lines), %d of the script's lines lost, %d first host lines lost, "
                "%d writes gave up\n",
        kRuns, kAppended, tornRuns, tornLines, scriptLost, lost, failed);
    EXPECT_EQ(scriptFailed, 0) << "the script could not append";
    EXPECT_EQ(tornRuns, 0);
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(Leftovers(dir), 0);
}

// A window killed (kill -9) at a random moment of its writes leaves the old settings or the new
// ones, every host line, and at most its own temporary file, which the next write removes.
TEST(CacheFileRace, KilledWriterLeavesOldOrNewAndNoLeftovers)
{
    constexpr int kTrials = 80;
    constexpr int kHosts = 2000;
    TempDir dir;
    const std::string file = dir.Path(kCacheFileName);
    WriteCache(file, kHosts);
    std::mt19937 random(8);
    std::uniform_int_distribution<long> delay(0, 3000);
    int torn = 0;
    int lost = 0;
    int mostLeftovers = 0;
    for (int trial = 0; trial < kTrials; ++trial) {
        Processes window;
        const pid_t pid = window.Start([&] {
            for (uint32_t count = 1;; ++count)
                static_cast<void>(WriteCacheSettings(Stamp(1, count), file));
            return 0;
        });
        window.Open();
        Pause(delay(random));
        ::kill(pid, SIGKILL);
        window.Wait();
        torn += Whole(file) ? 0 : 1;
        lost += LostHosts(file, kHosts);
        mostLeftovers = std::max(mostLeftovers, Leftovers(dir));
    }
    // The next write finds the files of the killed writers and removes them.
    EXPECT_TRUE(WriteCacheSettings(Stamp(2, 1), file));
    const int leftAfterWrite = Leftovers(dir);
    std::printf("race: %d writers killed: %d torn, %d host lines lost, "
                "up to %d temporary files at once, %d left after the next write\n",
        kTrials, torn, lost, mostLeftovers, leftAfterWrite);
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(lost, 0);
    EXPECT_LE(mostLeftovers, 1);
    EXPECT_EQ(leftAfterWrite, 0);
    EXPECT_TRUE(Whole(file));
}

} // namespace
} // namespace settings
