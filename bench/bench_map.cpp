// The map of a sweep: time to draw and write the PNG of a /16 (256 x 256) and of a /8
// (4096 x 4096), target under 2 s each. The outcomes are a mix as a real sweep gives them: blocks
// of answers of several round-trip bands, unreachable blocks and silence, in runs of addresses.

#include "SweepMap.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

int main()
{
    const auto dir = std::filesystem::temp_directory_path()
        / ("halvoran-bench-map-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    int failures = 0;
    const struct {
        const char* label;
        uint64_t count;
    } sizes[] = { { "/16 (256 x 256)", 65536 }, { "/8 (4096 x 4096)", 16777216 } };
    for (const auto& size : sizes) {
        std::vector<uint8_t> colours(size.count);
        uint32_t state = 12345;
        for (uint64_t i = 0; i < size.count;) {
            state = state * 1103515245u + 12345u;
            const uint64_t run = 1 + ((state >> 8) % 512);
            const uint32_t pick = (state >> 20) % 10;
            uint8_t colour = static_cast<uint8_t>(sweep::kMapAnswerFirst + pick % 5);
            if (pick < 5)
                colour = sweep::kMapTimeout;
            else if (pick < 6)
                colour = sweep::kMapUnreachable;
            for (uint64_t k = 0; k < run && i < size.count; ++k, ++i)
                colours[i] = (k % 7 == 3) ? uint8_t { sweep::kMapTimeout } : colour;
        }
        const std::string file = (dir / "map.png").string();
        const auto start = std::chrono::steady_clock::now();
        const auto written = sweep::WriteMap(file, colours, "10.0.0.0 - 10.255.255.255");
        const std::string why = written ? std::string() : written.error();
        const double seconds
            = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const bool good = why.empty() && seconds < 2.0;
        if (!good)
            ++failures;
        std::printf("map %s: drawn and written in %.3f s, %.1f KiB (target < 2 s): %s%s\n",
            size.label, seconds,
            why.empty() ? static_cast<double>(std::filesystem::file_size(file)) / 1024 : 0.0,
            good ? "ok" : "MISSED", why.empty() ? "" : (" (" + why + ")").c_str());
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return failures == 0 ? 0 : 1;
}
