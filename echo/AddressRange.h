#pragma once
// How many addresses a range holds and the most one run may hold: the window's range mode and
// halvoran-sweep refuse a larger range before they reserve a row for it.

#include <cstdint>

namespace echo {

// The most addresses one range may hold (a /8); kRangeTooLargeText (ResultText.h) says so.
inline constexpr uint64_t kMaxRangeAddresses = 16777216;

// Number of addresses of first .. last, both included (1 .. 2^32; 0 when last < first).
inline constexpr uint64_t RangeCount(uint32_t first, uint32_t last)
{
    return last < first ? 0 : uint64_t { last } - first + 1;
}
// true when first .. last holds more than kMaxRangeAddresses.
inline constexpr bool RangeTooLarge(uint32_t first, uint32_t last)
{
    return RangeCount(first, last) > kMaxRangeAddresses;
}

} // namespace echo
