// The map's geometry and colours: the Hilbert curve visits every cell of the square once, each
// step to a neighbouring cell, in the standard orientation; the square's side follows the range's
// size; answers are coloured by their round-trip band and failures by kind.

#include "SweepMap.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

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
        { Outcome::Timeout, 0, sweep::kMapSilent },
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

} // namespace
