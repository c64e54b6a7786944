#pragma once
// The rows of one sweep (one shard of the targets): the command line's targets, then those of a
// --hosts list, or the cache file's host list. Blocks and ranges keep only their first address;
// host rows (names and single addresses) keep their text. Each row's number is its place in the
// whole list of targets, from 1, so that shards merge by it; a cache row's number is its key, as
// the window numbers it. Readers refuse bad input with one message and give no rows.

#include "SweepOptions.h"
#include "SweepTargets.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace sweep {

// Consecutive rows of one kind: the rows firstRow .. firstRow+count-1 of this shard are the
// targets at places firstPosition, firstPosition+stride, ... of the whole list.
struct Segment {
    bool range = false; // rows of a block or range: addresses firstAddress, +stride, ...
    uint64_t firstRow = 0;
    uint64_t count = 0;
    uint64_t firstPosition = 0; // from 0
    uint32_t firstAddress = 0; // range segments
    size_t firstHost = 0; // host segments: index into Rows::hosts
    bool v6 = false; // an IPv6 range: addresses firstAddress6, +stride, ...
    base::Address6 firstAddress6 {};
};

struct Rows {
    std::vector<Segment> segments;
    std::vector<std::string> hosts;
    std::vector<int> numbers; // the cache's keys, by host index; empty for other lists
    uint32_t stride = 1;
    uint64_t count = 0;

    // The one block or range a map draws (only when that is the only target).
    bool mapRange = false;
    uint32_t rangeFirst = 0;
    uint64_t rangeCount = 0;

    const Segment& SegmentOf(size_t row) const;
    bool IsRangeRow(size_t row) const { return SegmentOf(row).range; }
    // N: the place in the whole list (from 1), or the cache key.
    uint64_t NumberOf(size_t row) const;
    // Address of a range row (host byte order).
    uint32_t AddressOf(size_t row) const;
    // Address of a range row of an IPv6 range.
    base::Address6 Address6Of(size_t row) const;
    // The host text of a row; a range row's address text is written into `scratch`.
    std::string_view HostOf(size_t row, std::string& scratch) const;
};

// A host list line can be no longer than this (a host name is at most 253 characters).
inline constexpr size_t kMaxHostLineBytes = 1024;

// Reads a targets or exclusions list (`path`, "-": standard input) line by line, each line as
// ParseHostLine reads it; `take` gets every target in order and may refuse one with a message.
// A refusal names the list and the line. `what` is "hosts file" or "exclude file".
bool ReadTargetList(const std::string& path, const char* what,
    const std::function<std::string(const Target&)>& take, std::FILE* err);

// The rows of the options' targets (the command line's, then --hosts), less exclusions, with the
// network and broadcast address of each block of four or more left out unless --all-addresses.
bool TargetRows(const SweepOptions& options, Rows& rows, std::FILE* err);

// The cache file's host list, read exactly as the window reads it, and its Timeout unless
// --timeout was given.
bool ReadCacheRows(const SweepOptions& options, uint32_t& timeoutMs, Rows& rows, std::FILE* err);

} // namespace sweep
