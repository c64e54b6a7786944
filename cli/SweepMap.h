#pragma once
// The picture of a range sweep: one pixel per address in Hilbert-curve order (neighbouring
// addresses, and so neighbouring blocks, stay together on the square, as address-space maps are
// drawn), coloured by outcome, with a legend and the range as text below the square.
// A /16 gives a 256 x 256 square and a /8 4096 x 4096.
//
// The picture is drawn into a buffer of our own, one palette index a pixel, and written as a
// palette PNG with libpng: no toolkit, no font files and no display, so that the command-line tool
// links nothing that a picture does not need, and the picture comes out the same on every
// machine. The map file is opened before anything is probed and written when the sweep ends, so
// that a map that cannot be written is found at once and not after a long sweep.

#include "Result.h"
#include "ResultText.h"

#include <cstdint>
#include <string>
#include <vector>

namespace sweep {

// The colour of one address; also its index in the picture's palette. The legend names each
// outcome with the word that the CSV and JSON rows give it.
enum MapColour : uint8_t {
    kMapOutside = 0, // a cell of the square past the end of the range
    kMapNotProbed, // an address of another shard
    kMapTimeout, // no answer within the timeout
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
// 0xRRGGBB of each palette index, chosen to be read with any colour vision: the failures take
// colours of Okabe and Ito's set for colour-blind readers (vermillion, sky blue) and neutral
// greys, the round-trip times viridis (matplotlib's, at 0, 1/4, 1/2, 3/4 and 1), bright for the
// fastest answers, so that live hosts stand out from the silence. Every pair of outcomes, and
// each end of the time scale against every outcome, stays at least 20 apart in CIEDE2000, with
// normal sight and under a simulated deuteranopia (the palette test).
inline constexpr uint32_t kMapPalette[kMapColours] = {
    0xFFFFFF, // outside
    0xA0A0A0, // not probed
    0x505050, // timeout
    0xD55E00, // unreachable: Okabe-Ito vermillion
    0x56B4E9, // not-sent: Okabe-Ito sky blue
    0xFDE725, // answer < 1 ms: viridis 1
    0x5EC962, // < 10 ms: viridis 3/4
    0x21918C, // < 100 ms: viridis 1/2
    0x3B528B, // < 1000 ms: viridis 1/4
    0x440154, // >= 1000 ms: viridis 0
    0xFFFFFF, // legend background
    0x000000, // legend text
};

// The line below the range that says how to read the square.
inline constexpr const char* kMapOrderText = "Hilbert curve order from the top left";

// The colour of a row's result.
MapColour MapColourOf(echo::Outcome outcome, uint32_t roundTripUs);

// Side of the square for `count` addresses: the smallest power of two whose square holds them.
uint32_t MapSide(uint64_t count);

// The cell of the d-th address on a side x side Hilbert curve (side a power of two), starting
// at (0, 0) in the top left corner; on a square of side 4^k its first step goes right and it
// ends in the top right corner.
void HilbertCell(uint32_t side, uint64_t d, uint32_t& x, uint32_t& y);

// The whole picture: the square, and below it the caption, kMapOrderText and the legend; one
// palette index
// (kMapPalette) a pixel, row by row.
struct MapPicture {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> pixels;
};

// Draws the picture of `colours` (one entry per address of the range, in order); `caption` is
// the range as text. Fails only when there is no memory for the picture.
base::Result<MapPicture> DrawMap(const std::vector<uint8_t>& colours, const std::string& caption);

// Writes `picture` as a PNG to `fd`, which stays open; the reason is the system's (errno in
// Failure::code) or libpng's.
base::Result<void> WritePng(int fd, const MapPicture& picture);

// A map file, opened before the sweep and written once at its end. "-" is standard output,
// refused when that is a terminal. A file is opened without truncating it, so that a sweep that
// ends without a map (ICMP not permitted, say) leaves an earlier map whole; a file that the
// opening created is removed again when no map was written into it.
class MapFile final {
public:
    // Fails with a message that names the file and says why it cannot be written.
    static base::Result<MapFile> Open(const std::string& path);

    MapFile(MapFile&& other) noexcept;
    MapFile& operator=(MapFile&& other) noexcept;
    MapFile(const MapFile&) = delete;
    MapFile& operator=(const MapFile&) = delete;
    ~MapFile();

    bool ToStandardOutput() const { return m_path == "-"; }

    // Draws the picture and writes it; at most once. Fails with a message that names the file.
    base::Result<void> Write(const std::vector<uint8_t>& colours, const std::string& caption);

private:
    MapFile(std::string path, int fd, bool created, bool regular);
    void Release();

    std::string m_path;
    int m_fd = -1;
    bool m_created = false; // the opening made the file: remove it unless a map was written
    bool m_regular = false; // a regular file: emptied before the map is written
    bool m_written = false;
};

// Opens `file`, draws and writes in one step (the benchmark, the tests).
base::Result<void> WriteMap(
    const std::string& file, const std::vector<uint8_t>& colours, const std::string& caption);

} // namespace sweep
