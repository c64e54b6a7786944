// The map's geometry and colours: the Hilbert curve visits every cell of the square once, each
// step to a neighbouring cell, in the standard orientation; the square's side follows the range's
// size; answers are coloured by their round-trip band and failures by kind. The written PNG,
// read back by libpng's own reader, is the drawn picture pixel for pixel; a map file that cannot
// be written says so when it is opened, or when it is written, with the system's reason.

#include "PngPixels.h"
#include "SweepMap.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

TEST(SweepMap, SideHoldsTheRange)
{
    const struct {
        uint64_t count;
        uint32_t side;
    } cases[] = {
        { 1, 1 }, { 2, 2 }, { 4, 2 }, { 5, 4 }, { 16, 4 }, { 17, 8 }, { 256, 16 },
        { 65536, 256 }, // a /16
        { 131072, 512 }, // a /15 fills half of its square
        { 16777216, 4096 }, // a /8
    };
    for (const auto& c : cases)
        EXPECT_EQ(sweep::MapSide(c.count), c.side) << c.count;
}

TEST(SweepMap, FourByFourCurveInTheStandardOrder)
{
    // The order of the 4 x 4 Hilbert curve, written out by hand: (x, y) of d = 0 .. 15. It starts
    // in the top left corner, takes its first step to the right and ends in the top right one.
    const uint32_t expected[16][2]
        = { { 0, 0 }, { 1, 0 }, { 1, 1 }, { 0, 1 }, { 0, 2 }, { 0, 3 }, { 1, 3 }, { 1, 2 },
              { 2, 2 }, { 2, 3 }, { 3, 3 }, { 3, 2 }, { 3, 1 }, { 2, 1 }, { 2, 0 }, { 3, 0 } };
    for (uint64_t d = 0; d < 16; ++d) {
        uint32_t x = 99;
        uint32_t y = 99;
        sweep::HilbertCell(4, d, x, y);
        EXPECT_EQ(x, expected[d][0]) << d;
        EXPECT_EQ(y, expected[d][1]) << d;
    }
}

TEST(SweepMap, CurveVisitsEveryCellOnceStepByStep)
{
    for (const uint32_t side : { 2u, 8u, 256u }) {
        SCOPED_TRACE(side);
        std::vector<bool> seen(static_cast<size_t>(side) * side, false);
        uint32_t px = 0;
        uint32_t py = 0;
        size_t bad = 0;
        for (uint64_t d = 0; d < uint64_t { side } * side; ++d) {
            uint32_t x = 0;
            uint32_t y = 0;
            sweep::HilbertCell(side, d, x, y);
            ASSERT_LT(x, side);
            ASSERT_LT(y, side);
            const size_t cell = static_cast<size_t>(y) * side + x;
            if (seen[cell])
                ++bad;
            seen[cell] = true;
            const int step = std::abs(static_cast<int>(x) - static_cast<int>(px))
                + std::abs(static_cast<int>(y) - static_cast<int>(py));
            if (d > 0 && step != 1)
                ++bad;
            px = x;
            py = y;
        }
        EXPECT_EQ(bad, 0u) << "cells visited twice or steps that jump";
    }
}

TEST(SweepMap, ColourByOutcomeAndRoundTrip)
{
    using echo::Outcome;
    const struct {
        Outcome outcome;
        uint32_t us;
        int colour;
    } cases[] = {
        { Outcome::Answer, 0, sweep::kMapAnswerFirst },
        { Outcome::Answer, 999, sweep::kMapAnswerFirst },
        { Outcome::Answer, 1000, sweep::kMapAnswerFirst + 1 },
        { Outcome::Answer, 9999, sweep::kMapAnswerFirst + 1 },
        { Outcome::Answer, 10000, sweep::kMapAnswerFirst + 2 },
        { Outcome::Answer, 100000, sweep::kMapAnswerFirst + 3 },
        { Outcome::Answer, 999999, sweep::kMapAnswerFirst + 3 },
        { Outcome::Answer, 1000000, sweep::kMapAnswerFirst + 4 },
        { Outcome::Answer, 0xFFFFFFFF, sweep::kMapAnswerFirst + 4 },
        { Outcome::Timeout, 0, sweep::kMapTimeout },
        { Outcome::Unreachable, 0, sweep::kMapUnreachable },
        { Outcome::NotSent, 0, sweep::kMapNotSent },
    };
    for (const auto& c : cases)
        EXPECT_EQ(sweep::MapColourOf(c.outcome, c.us), c.colour) << c.us;
    // Every colour a cell can have is told apart from the others and from the legend's text.
    for (int a = sweep::kMapOutside; a < sweep::kMapLegendBackground; ++a) {
        for (int b = a + 1; b <= sweep::kMapLegendText; ++b) {
            if (b != sweep::kMapLegendBackground || a != sweep::kMapOutside) {
                EXPECT_NE(sweep::kMapPalette[a], sweep::kMapPalette[b]) << a << " " << b;
            }
        }
    }
}

namespace fs = std::filesystem;

std::string Slurp(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A scratch folder of this test, removed at the end.
class ScratchDir final {
public:
    ScratchDir()
    {
        std::string pattern = (fs::temp_directory_path() / "halvoran-map-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr)
            ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
        m_path = pattern;
    }
    ~ScratchDir()
    {
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const fs::path& Path() const { return m_path; }

private:
    fs::path m_path;
};

// Runs of every colour a cell can have, as a sweep gives them; every third address another
// shard's when `shards`.
std::vector<uint8_t> MixedColours(uint64_t count, bool shards)
{
    std::vector<uint8_t> colours(count);
    uint32_t state = 12345;
    for (uint64_t i = 0; i < count;) {
        state = state * 1103515245u + 12345u;
        const uint64_t run = 1 + ((state >> 8) % 64);
        const auto colour = static_cast<uint8_t>(sweep::kMapTimeout
            + (state >> 20) % (sweep::kMapLegendBackground - sweep::kMapTimeout));
        for (uint64_t k = 0; k < run && i < count; ++k, ++i)
            colours[i] = shards && i % 3 == 1 ? uint8_t { sweep::kMapNotProbed } : colour;
    }
    return colours;
}

TEST(SweepMap, WrittenPngIsTheDrawnPicture)
{
    const struct {
        const char* name;
        uint64_t count;
        bool shards;
    } cases[] = {
        { "one_address", 1, false },
        { "five_addresses_of_two_shards", 5, true },
        { "sixteen_addresses", 16, false },
        { "three_hundred_addresses", 300, false },
        { "slash_16_of_three_shards", 65536, true },
        { "slash_14_with_a_larger_font", 262144, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const auto colours = MixedColours(c.count, c.shards);
        const std::string caption = "10.0.0.0 - 10.0.0.4 (5 addresses, shard 1/2)";
        const auto drawn = sweep::DrawMap(colours, caption);
        ASSERT_TRUE(drawn) << drawn.error();
        const fs::path file = dir.Path() / "map.png";
        const auto written = sweep::WriteMap(file.string(), colours, caption);
        ASSERT_TRUE(written) << written.error();
        const auto image = testpng::Decode(Slurp(file));
        ASSERT_TRUE(image) << "not a PNG";
        ASSERT_EQ(image->width, drawn->width);
        ASSERT_EQ(image->height, drawn->height);
        const uint32_t side = sweep::MapSide(c.count);
        EXPECT_GE(image->width, side);
        EXPECT_GT(image->height, side) << "the legend is below the square";

        // Every pixel, legend and caption included, has the colour it was drawn with.
        size_t wrong = 0;
        size_t text = 0;
        for (size_t i = 0; i < drawn->pixels.size(); ++i) {
            wrong += image->rgb[i] != sweep::kMapPalette[drawn->pixels[i]] ? 1 : 0;
            text += drawn->pixels[i] == sweep::kMapLegendText ? 1 : 0;
        }
        EXPECT_EQ(wrong, 0u) << "pixels of the PNG that differ from the drawn picture";
        EXPECT_GT(text, 100u) << "the caption and the legend are drawn";

        // Each address at its cell of the curve, the rest of the square outside.
        size_t misplaced = 0;
        for (uint64_t d = 0; d < uint64_t { side } * side; ++d) {
            uint32_t x = 0;
            uint32_t y = 0;
            sweep::HilbertCell(side, d, x, y);
            const uint32_t want
                = sweep::kMapPalette[d < c.count ? colours[d] : uint8_t { sweep::kMapOutside }];
            misplaced += image->At(x, y) != want ? 1 : 0;
        }
        EXPECT_EQ(misplaced, 0u) << "cells of the square with another address's colour";
    }
}

TEST(SweepMap, MapFileThatCannotBeWrittenSaysWhy)
{
    ScratchDir dir;
    const std::string d = dir.Path().string();
    fs::create_symlink(dir.Path() / "none" / "map.png", dir.Path() / "dangling.png");
    const struct {
        const char* name;
        std::string path;
        bool opens; // the failure comes only when the map is written
        std::string message;
        int code;
    } cases[] = {
        { "missing_folder", d + "/none/map.png", false,
            "cannot write map '" + d + "/none/map.png': folder '" + d + "/none' does not exist",
            ENOENT },
        { "a_folder", d, false, "cannot write map '" + d + "': it is a folder", EISDIR },
        { "dangling_link", d + "/dangling.png", false,
            "cannot write map '" + d + "/dangling.png': No such file or directory", ENOENT },
        { "below_a_file", "/dev/null/map.png", false,
            "cannot write map '/dev/null/map.png': folder '/dev/null' does not exist", ENOTDIR },
        { "full_disk", "/dev/full", true, "cannot write map '/dev/full': No space left on device",
            ENOSPC },
    };
    const std::vector<uint8_t> colours(16, sweep::kMapTimeout);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto map = sweep::MapFile::Open(c.path);
        ASSERT_EQ(map.ok(), c.opens) << (map ? "" : map.error());
        base::Failure failure;
        if (c.opens) {
            const auto written = map->Write(colours, "caption");
            ASSERT_FALSE(written.ok());
            failure = written.failure();
        } else {
            failure = map.failure();
        }
        EXPECT_EQ(failure.message, c.message);
        EXPECT_EQ(failure.code, c.code);
    }
}

TEST(SweepMap, OpeningLeavesTheFileAsItWasUntilTheMapIsWritten)
{
    ScratchDir dir;
    const std::vector<uint8_t> colours(16, sweep::kMapTimeout);
    const fs::path earlier = dir.Path() / "earlier.png";
    const std::string old(100000, 'x');
    std::ofstream(earlier, std::ios::binary) << old;
    const fs::path fresh = dir.Path() / "fresh.png";
    {
        // A sweep that ends without a map (ICMP not permitted, say).
        auto kept = sweep::MapFile::Open(earlier.string());
        ASSERT_TRUE(kept) << kept.error();
        auto made = sweep::MapFile::Open(fresh.string());
        ASSERT_TRUE(made) << made.error();
        EXPECT_TRUE(fs::exists(fresh)) << "opened at once";
    }
    EXPECT_EQ(Slurp(earlier), old) << "an earlier map is left whole";
    EXPECT_FALSE(fs::exists(fresh)) << "an empty file of ours does not pass for a map";
    for (const fs::path& file : { earlier, fresh }) {
        SCOPED_TRACE(file.filename().string());
        {
            auto map = sweep::MapFile::Open(file.string());
            ASSERT_TRUE(map) << map.error();
            const auto written = map->Write(colours, "caption");
            ASSERT_TRUE(written) << written.error();
        }
        // The whole file is the new PNG: nothing of a longer earlier file is left at its end.
        const std::string bytes = Slurp(file);
        const std::string iend("IEND\xAE\x42\x60\x82", 8);
        EXPECT_EQ(bytes.substr(bytes.size() - std::min<size_t>(bytes.size(), 8)), iend)
            << "the file ends with the PNG's last chunk";
        const auto image = testpng::Decode(bytes);
        ASSERT_TRUE(image) << "not a whole PNG";
        EXPECT_EQ(image->At(0, 0), sweep::kMapPalette[sweep::kMapTimeout]);
        const auto drawn = sweep::DrawMap(colours, "caption");
        ASSERT_TRUE(drawn);
        EXPECT_EQ(image->width, drawn->width);
    }
}

// "-" is standard output: a pipe or a file takes the PNG, a terminal is refused (the picture
// would scramble it).
TEST(SweepMap, StandardOutputTakesTheMapUnlessItIsATerminal)
{
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0) << std::strerror(errno);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0) << std::strerror(errno);
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const struct {
        const char* name;
        int fd;
        bool opens;
    } cases[] = {
        { "terminal", terminal, false },
        { "pipe", pipeFds[1], true },
    };
    std::fflush(stdout);
    const int saved = ::dup(STDOUT_FILENO);
    ASSERT_GE(saved, 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::dup2(c.fd, STDOUT_FILENO);
        auto map = sweep::MapFile::Open("-");
        ::dup2(saved, STDOUT_FILENO);
        ASSERT_EQ(map.ok(), c.opens);
        if (!c.opens) {
            EXPECT_EQ(map.error(),
                "cannot write map to standard output: it is a terminal (redirect it into a file "
                "or a pipe)");
        } else {
            EXPECT_TRUE(map->ToStandardOutput());
        }
    }
    ::close(saved);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    ::close(terminal);
    ::close(master);
}

} // namespace
