// Reading a cache file of 100,000 host entries the way the window does (count the keys, then read
// every entry), against python3's configparser doing the same on the same file. Also the cost of
// one key read and one settings write on that file. One line per figure; medians of repeated runs.

#include "CacheFile.h"
#include "Profile.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

constexpr int kKeys = 100000;

// Calls `work` `runs` times, so its side effects repeat and variables it sets keep the last call's
// values. `runs` must be above zero, as the middle element is read unconditionally; with 21 runs
// that is index 10 of the sorted times.
double MedianMs(int runs, const std::function<void()>& work)
{
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        work();
        times.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// Spreads the number over the three lower octets, so hosts are distinct below 16777216. For
// 100000: 100000 / 65536 = 1, 390 % 256 = 134, 100000 % 256 = 160.
std::string HostOf(int i)
{
    return "10." + std::to_string(i / 65536) + "." + std::to_string((i / 256) % 256) + "."
        + std::to_string(i % 256);
}

// Runs python3's configparser over the file: median milliseconds of count + every entry, or < 0.
double PeerMs(const std::string& file, int runs)
{
    const std::string script
        = "import configparser, sys, time\n"
          "path, runs = sys.argv[1], int(sys.argv[2])\n"
          "times = []\n"
          "for _ in range(runs):\n"
          "    t = time.perf_counter()\n"
          "    cp = configparser.ConfigParser(interpolation=None)\n"
          "    cp.read(path)\n"
          "    sec = cp['IP-cache']\n"
          "    n = len(sec)\n"
          "    hosts = [v[:23] for v in (sec.get(str(i), '') for i in range(1, n + 1)) if v]\n"
          "    times.append((time.perf_counter() - t) * 1000)\n"
          "    assert len(hosts) == n, len(hosts)\n"
          "times.sort()\n"
          "print(len(hosts), hosts[-1], times[len(times) // 2])\n";
    const std::string scriptPath = file + ".py";
    // The unnamed stream is closed at the end of this statement, so the script is completely
    // written before python3 opens it.
    std::ofstream(scriptPath) << script;
    const std::string command
        = "python3 '" + scriptPath + "' '" + file + "' " + std::to_string(runs) + " 2>/dev/null";
    // popen starts a shell, so it can succeed even where python3 is absent. That case, like a
    // failed assert in the script, shows up as no output line.
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return -1;
    char line[256] = {};
    const bool got = std::fgets(line, sizeof line, pipe) != nullptr;
    ::pclose(pipe);
    int count = 0;
    char last[64] = {};
    double ms = -1;
    // The fields are those of the script's last print: count, last host, median. The width 63
    // leaves room for the terminator in `last`.
    if (!got || std::sscanf(line, "%d %63s %lf", &count, last, &ms) != 3 || count != kKeys
        || HostOf(kKeys) != last)
        return -1; // a wrong or missing answer is no figure
    return ms;
}

// The benchmark's own directory, removed on every way out, a failed check included.
struct ScratchDir final {
    // The process id in the name keeps benchmarks running at the same time out of each other's
    // files.
    std::filesystem::path path = std::filesystem::temp_directory_path()
        / ("halvoran-bench-settings-" + std::to_string(::getpid()));
    ScratchDir() { std::filesystem::create_directories(path); }
    ~ScratchDir()
    {
        std::error_code ignored;
        // The error_code overload reports a failed removal instead of throwing, which would end
        // the program from inside a destructor.
        std::filesystem::remove_all(path, ignored);
    }
    // A copy would remove the directory while the first object still needs it.
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
};

} // namespace

int main()
{
    const ScratchDir dir;
    const std::string file = (dir.path / "IP.cache").string();
    {
        std::string text
            = "[Halvoran]\nIpFrom=-1062731775\nIpTo=-1062731521\nTimeout=5000\n[IP-cache]\n";
        // Keys run from 1 without a gap, because the peer's script looks up 1 to the section's
        // length.
        for (int i = 1; i <= kKeys; ++i)
            text += std::to_string(i) + "=" + HostOf(i) + "\n";
        std::ofstream(file, std::ios::binary) << text;
    }

    size_t entries = 0;
    std::string lastHost;
    const double ours = MedianMs(21, [&] {
        const auto list = settings::ReadCacheHostList(file);
        // A failed read sets the count to 0, so the check after the timing rejects it.
        entries = list ? list->size() : 0;
        lastHost = !list || list->empty() ? std::string() : list->back().host;
    });
    if (entries != static_cast<size_t>(kKeys) || lastHost != HostOf(kKeys)) {
        std::fprintf(stderr, "wrong host list: %zu entries, last %s\n", entries, lastHost.c_str());
        return 1;
    }
    std::printf("settings: read %d-key cache file (count + every entry): %.2f ms\n", kKeys, ours);

    const double peer = PeerMs(file, 7);
    if (peer > 0)
        std::printf("settings: same read by python3 configparser: %.2f ms, ratio %.1fx (peer time "
                    "/ ours)\n",
            peer, peer / ours);
    else
        std::printf("settings: python3 configparser peer unavailable\n");

    char buffer[24];
    std::string value;
    const double oneKey = MedianMs(21, [&] {
        // The key asked for is the last one written to the file.
        settings::GetPrivateProfileString(
            "IP-cache", std::to_string(kKeys).c_str(), "", buffer, sizeof buffer, file);
        value = buffer;
    });
    if (value != HostOf(kKeys)) {
        std::fprintf(stderr, "wrong key read: \"%s\"\n", value.c_str());
        return 1;
    }
    std::printf("settings: one key read (the last) from the %d-key file: %.2f ms\n", kKeys, oneKey);

    int timeout = 5000;
    bool wrote = true;
    const double write = MedianMs(11, [&] {
        // Each run writes a new value, 5001 up to 5011. The call stands left of `&&`, so it still
        // runs after an earlier failure, and one failure keeps `wrote` false.
        wrote = settings::WriteProfileNumber("Halvoran", "Timeout", ++timeout, file) && wrote;
    });
    const int32_t readBack = settings::ReadNumberSetting("Timeout", 0, file);
    const int keys = settings::CountProfileKeys("IP-cache", file);
    // The read must return the last value written, and the key count shows that the replaced file
    // kept its host entries. The default of 0 can't pass for a written value.
    if (!wrote || readBack != timeout || keys != kKeys) {
        std::fprintf(stderr, "wrong write: %s, Timeout %d (wanted %d), %d keys\n",
            wrote ? "written" : "failed", readBack, timeout, keys);
        return 1;
    }
    std::printf(
        "settings: one settings write (safe replace, flushed) of the %d-key file: %.2f ms\n", kKeys,
        write);
    return 0;
}
