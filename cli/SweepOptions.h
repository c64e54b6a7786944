#pragma once
// The command line of halvoran-sweep, turned into options or into one line that says which
// argument is wrong. Parsing checks everything that can be checked without touching a file or
// the network, so that bad input is refused before anything is probed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sweep {

inline constexpr uint32_t kDefaultTimeoutMs = 5000;

enum class Source {
    Range, // FIRST LAST
    Hosts, // --hosts FILE
    Cache, // --cache [FILE]
};

struct SweepOptions {
    Source source = Source::Range;
    uint32_t timeoutMs = kDefaultTimeoutMs;
    bool alive = false; // print only the rows that answered
    uint32_t maxRate = 0; // --max-rate: requests a second at most; 0: what the path carries
    uint32_t first = 0; // range bounds, host byte order
    uint32_t last = 0;
    std::string file; // --hosts FILE, or --cache FILE; empty for --cache alone
};

struct ParseOutcome {
    enum class Kind { Run, Help, Error };
    Kind kind = Kind::Error;
    SweepOptions options;
    std::string error; // one line naming the bad argument, for Kind::Error
};

// The arguments after the program name.
ParseOutcome ParseArguments(const std::vector<std::string>& args);

// Strictly four decimal octets 0-255 joined by dots, without leading zeros (inet_aton would read
// "010" as octal and "10.1" as 10.0.0.1: a sweep of the wrong addresses).
std::optional<uint32_t> ParseDottedQuad(std::string_view text);

// Number of addresses of first .. last, both included (1 .. 2^32).
inline uint64_t RangeCount(uint32_t first, uint32_t last)
{
    return uint64_t { last } - first + 1;
}

const char* UsageText();

} // namespace sweep
