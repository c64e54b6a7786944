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
    Range, // FIRST LAST, or A.B.C.D/N
    Hosts, // --hosts FILE (or - for standard input)
    Cache, // --cache [FILE]
};

enum class Format {
    Text, // the window's texts: N, IP and Ping per row, then the status line
    Csv, // RFC 4180 with a header line
    Json, // one JSON object per line
};

struct SweepOptions {
    Source source = Source::Range;
    uint32_t timeoutMs = kDefaultTimeoutMs;
    bool timeoutGiven = false; // --timeout was given: a cache file's Timeout does not apply
    bool alive = false; // print only the rows that answered
    uint32_t maxRate = 0; // --max-rate: requests a second at most; 0: what the path carries
    uint32_t senders = 0; // --senders: sender threads at most; 0: by the cores
    uint32_t first = 0; // range bounds, host byte order
    uint32_t last = 0;
    std::string
        file; // --hosts FILE ("-": standard input), or --cache FILE; empty for --cache alone
    Format format = Format::Text;
    bool unordered = false; // --format json only: each row as its result arrives
    // --shard I/N: of the targets in order, the rows at positions p with p % count == index.
    uint32_t shardIndex = 0;
    uint32_t shardCount = 1;
    std::string mapFile; // --map FILE.png; empty for none
};

struct ParseOutcome {
    enum class Kind { Run, Help, Version, Error };
    Kind kind = Kind::Error;
    SweepOptions options;
    std::string error; // one line naming the bad argument, for Kind::Error
};

// The arguments after the program name.
ParseOutcome ParseArguments(const std::vector<std::string>& args);

// A.B.C.D/N with N from 0 to 32 (decimal, no leading zero): the first and last address of the
// block, network and broadcast included. Host bits set in A.B.C.D are allowed and mean the
// block that holds the address, as nmap and fping -g read it.
struct Block {
    uint32_t first = 0;
    uint32_t last = 0;
};
std::optional<Block> ParseCidr(std::string_view text);

// I/N with 0 <= I < N, both decimal without sign or leading zero.
struct Shard {
    uint32_t index = 0;
    uint32_t count = 1;
};
std::optional<Shard> ParseShard(std::string_view text);

const char* UsageText();
// "halvoran-sweep 1.0.0.1": the project's version.
std::string VersionText();

} // namespace sweep
