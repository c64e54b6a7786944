#pragma once
// The rows of one sweep (one shard of the targets), from a range, a hosts list or the cache
// file's host list. A range keeps only its first address and the step between rows; host rows
// keep their text and the number shown in column N. Readers refuse bad input with one message
// and give no rows.

#include "SweepOptions.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace sweep {

struct Rows {
    bool range = false;
    uint32_t first = 0; // address of row 0
    uint32_t stride = 1; // between the addresses of neighbouring rows
    uint64_t numberBase = 0; // a range row's number is numberBase + row * stride
    uint64_t count = 0;
    std::vector<std::string> hosts;
    std::vector<int> numbers;

    // The whole range before sharding, for the map.
    uint32_t rangeFirst = 0;
    uint64_t rangeCount = 0;

    // N of a row: the line or cache key of a host row, the place in the whole range (from 1)
    // of a range row.
    uint64_t NumberOf(size_t row) const
    {
        return range ? numberBase + row * stride : static_cast<uint64_t>(numbers[row]);
    }
    // Address of a range row (host byte order).
    uint32_t AddressOf(size_t row) const { return static_cast<uint32_t>(first + row * stride); }
    // The host text of a row; a range row's dotted address is written into `scratch`.
    std::string_view HostOf(size_t row, std::string& scratch) const;
};

// A host list line can be no longer than this (a host name is at most 253 characters).
inline constexpr size_t kMaxHostLineBytes = 1024;

// The shard of first .. last that the options ask for; false (with the message) for a range
// over the limit.
bool RangeRows(const SweepOptions& options, Rows& rows, std::FILE* err);

// One host per line of `path` ("-": standard input); blank lines give no row; N is the line
// number.
bool ReadHostList(const std::string& path, const SweepOptions& options, Rows& rows, std::FILE* err);

// The cache file's host list, read exactly as the window reads it, and its Timeout unless
// --timeout was given.
bool ReadCacheRows(const SweepOptions& options, uint32_t& timeoutMs, Rows& rows, std::FILE* err);

} // namespace sweep
