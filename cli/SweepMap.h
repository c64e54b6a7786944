#pragma once
// The picture of a range sweep: one pixel per address in Hilbert-curve order (neighbouring
// addresses, and so neighbouring blocks, stay together on the square, as address-space maps are
// drawn), coloured by outcome, with a legend and the range as text below the square.
// A /16 gives a 256 x 256 square and a /8 4096 x 4096.

#include "ResultText.h"

#include <cstdint>
#include <string>
#include <vector>

namespace sweep {

// The colour of one address; also its index in the picture's palette.
enum MapColour : uint8_t {
    kMapOutside = 0, // a cell of the square past the end of the range
    kMapNotProbed, // an address of another shard
    kMapSilent, // no answer within the timeout
    kMapUnreachable, // an ICMP error
    kMapNotSent, // the request could not be sent
    kMapAnswerFirst, // answers, by round-trip time: the bands of kMapRttBandsMs
};
// Upper bounds (exclusive, in milliseconds) of the answer bands; the last band has none.
inline constexpr uint32_t kMapRttBandsMs[] = { 1, 10, 100, 1000 };
inline constexpr int kMapAnswerBands = 5;
inline constexpr int kMapLegendBackground = kMapAnswerFirst + kMapAnswerBands;
inline constexpr int kMapLegendText = kMapLegendBackground + 1;
inline constexpr int kMapColours = kMapLegendText + 1;
// 0xRRGGBB of each palette index.
inline constexpr uint32_t kMapPalette[kMapColours] = {
    0xFFFFFF, // outside
    0xD8D8D8, // not probed
    0x303030, // silent
    0xD03030, // unreachable
    0x9040C0, // not sent
    0x1A9850, // answer < 1 ms
    0x66BD63, // < 10 ms
    0xD9EF8B, // < 100 ms
    0xFDAE61, // < 1000 ms
    0xF46D43, // >= 1000 ms
    0xFFFFFF, // legend background
    0x000000, // legend text
};

// The colour of a row's result.
MapColour MapColourOf(echo::Outcome outcome, uint32_t roundTripUs);

// Side of the square for `count` addresses: the smallest power of two whose square holds them.
uint32_t MapSide(uint64_t count);

// The cell of the d-th address on a side x side Hilbert curve (side a power of two), starting
// at (0, 0) in the top left corner; on a square of side 4^k its first step goes right and it
// ends in the top right corner.
void HilbertCell(uint32_t side, uint64_t d, uint32_t& x, uint32_t& y);

// true when this build can draw maps (it needs QtGui).
bool MapSupported();

// Writes the picture of `colours` (one entry per address of first .. first + colours.size() - 1)
// as a PNG file; `caption` is the range as text. Returns "" or why the file could not be written.
std::string WriteMap(
    const std::string& file, const std::vector<uint8_t>& colours, const std::string& caption);

} // namespace sweep
