#pragma once
// The command line of halvoran-sweep, turned into options or into one line that says which
// argument is wrong. Parsing checks everything that can be checked without touching a file or
// the network, so that bad input is refused before anything is probed. Options may come before,
// between and after the targets; one given twice takes its last value (so that a shell alias can
// be overridden), and `--` ends the options.

#include "ProbeRun.h"
#include "SweepTargets.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sweep {

inline constexpr uint32_t kDefaultTimeoutMs = 5000;

enum class Source {
    Targets, // addresses, names, blocks and ranges on the command line, and --hosts FILE
    Cache, // --cache [FILE]
};

enum class Format {
    Text, // the window's texts: N, IP and Ping per row, and the outcome word
    Csv, // RFC 4180 with a header line
    Json, // one JSON object per line
};

inline constexpr uint32_t kMaxRetries = 100;

struct SweepOptions {
    Source source = Source::Targets;
    std::vector<Target> targets; // the command line's, in order
    std::string hostsFile; // --hosts FILE ("-": standard input); empty for none
    std::string cacheFile; // --cache FILE; empty for --cache alone
    std::vector<Target> excludes; // --exclude TARGETS
    std::string excludeFile; // --exclude-file FILE
    // -4, -6: the family a name is probed over; Any: IPv4 when it has an IPv4 address, else
    // IPv6. An address of the other family is refused.
    echo::AddressFamily family = echo::AddressFamily::Any;
    bool allAddresses = false; // keep the network and broadcast address of a block
    uint32_t timeoutMs = kDefaultTimeoutMs;
    bool timeoutGiven = false; // --timeout was given: a cache file's Timeout does not apply
    uint32_t retries = 0; // --retries N: requests more to a row that has not answered
    bool alive = false; // print only the rows that answered
    bool quiet = false; // no status line
    uint32_t maxRate = 0; // --max-rate: requests a second at most; 0: what the path carries
    uint32_t senders = 0; // --senders: sender threads at most; 0: by the cores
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

// Why a host text (an address literal) cannot be probed over `family`, or "" when it can: -4
// with an IPv6 literal, -6 with an IPv4 one. Names pass.
std::string FamilyConflict(std::string_view host, echo::AddressFamily family);
// The same for a target of the command line or a list.
std::string FamilyConflict(const Target& target, echo::AddressFamily family);

// The arguments after the program name.
ParseOutcome ParseArguments(const std::vector<std::string>& args);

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
