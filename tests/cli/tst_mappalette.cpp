// The map's colours can be told apart by readers with any colour vision. The distance is
// CIEDE2000 (CIE 2001; the formula of Sharma, Wu and Dalal 2005, checked here against their
// published test pairs) between the sRGB colours in CIELAB (D65), once as they are and once
// through the deuteranopia simulation of Machado, Oliveira and Fernandes 2009 at severity 1.0,
// applied to linear RGB. Deuteranopia is the commonest form of red-green colour blindness, and
// the one that merged "answer" and "unreachable" in the earlier palette.
//
// Thresholds: a difference of about 1 is just noticeable between two large patches side by side,
// but a map cell is one pixel among many, where small fields blur hue; the earlier palette's
// worst pair (answer under 1 ms and unreachable, seen by a deuteranope) was 8. So every pair of
// outcomes, and each end of the round-trip scale against every outcome, must stay 20 apart, more
// than twice that; the middle bands of the scale, which a reader compares with the legend rather
// than tells from failures at a glance, and neighbouring bands at least 12.

#include "SweepMap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

namespace {

struct Lab {
    double l;
    double a;
    double b;
};

double Linear(uint32_t channel)
{
    const double c = channel / 255.0;
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

// Machado, Oliveira and Fernandes (2009), deuteranomaly at severity 1.0.
constexpr double kDeuteranopia[3][3] = {
    { 0.367322, 0.860646, -0.227968 },
    { 0.280085, 0.672501, 0.047413 },
    { -0.011820, 0.042940, 0.968881 },
};

enum class Vision { Normal, Deuteranopia };

const char* VisionName(Vision vision)
{
    return vision == Vision::Normal ? "normal sight" : "deuteranopia";
}

Lab LabOf(uint32_t rgb, Vision vision)
{
    double c[3] = { Linear(rgb >> 16 & 0xFF), Linear(rgb >> 8 & 0xFF), Linear(rgb & 0xFF) };
    if (vision == Vision::Deuteranopia) {
        double s[3];
        for (int i = 0; i < 3; ++i) {
            s[i] = std::clamp(kDeuteranopia[i][0] * c[0] + kDeuteranopia[i][1] * c[1]
                    + kDeuteranopia[i][2] * c[2],
                0.0, 1.0);
        }
        std::copy(s, s + 3, c);
    }
    const double x = (0.4124564 * c[0] + 0.3575761 * c[1] + 0.1804375 * c[2]) / 0.95047;
    const double y = 0.2126729 * c[0] + 0.7151522 * c[1] + 0.0721750 * c[2];
    const double z = (0.0193339 * c[0] + 0.1191920 * c[1] + 0.9503041 * c[2]) / 1.08883;
    const auto f = [](double t) {
        return t > 216.0 / 24389.0 ? std::cbrt(t) : (24389.0 / 27.0 * t + 16.0) / 116.0;
    };
    return { 116.0 * f(y) - 16.0, 500.0 * (f(x) - f(y)), 200.0 * (f(y) - f(z)) };
}

double Degrees(double radians)
{
    return radians * 180.0 / std::numbers::pi;
}
double Radians(double degrees)
{
    return degrees * std::numbers::pi / 180.0;
}

// CIEDE2000 with kL = kC = kH = 1.
double DeltaE2000(const Lab& p, const Lab& q)
{
    const double c1 = std::hypot(p.a, p.b);
    const double c2 = std::hypot(q.a, q.b);
    const double cMean7 = std::pow((c1 + c2) / 2.0, 7.0);
    const double g = 0.5 * (1.0 - std::sqrt(cMean7 / (cMean7 + std::pow(25.0, 7.0))));
    const double a1 = (1.0 + g) * p.a;
    const double a2 = (1.0 + g) * q.a;
    const double c1p = std::hypot(a1, p.b);
    const double c2p = std::hypot(a2, q.b);
    const auto hue = [](double b, double a) {
        if (a == 0.0 && b == 0.0)
            return 0.0;
        const double h = Degrees(std::atan2(b, a));
        return h < 0.0 ? h + 360.0 : h;
    };
    const double h1 = hue(p.b, a1);
    const double h2 = hue(q.b, a2);
    const double dL = q.l - p.l;
    const double dC = c2p - c1p;
    double dh = 0.0;
    if (c1p * c2p != 0.0) {
        dh = h2 - h1;
        if (dh > 180.0)
            dh -= 360.0;
        else if (dh < -180.0)
            dh += 360.0;
    }
    const double dH = 2.0 * std::sqrt(c1p * c2p) * std::sin(Radians(dh / 2.0));
    const double lMean = (p.l + q.l) / 2.0;
    const double cpMean = (c1p + c2p) / 2.0;
    double hMean = h1 + h2;
    if (c1p * c2p != 0.0) {
        if (std::abs(h1 - h2) <= 180.0)
            hMean = (h1 + h2) / 2.0;
        else if (h1 + h2 < 360.0)
            hMean = (h1 + h2 + 360.0) / 2.0;
        else
            hMean = (h1 + h2 - 360.0) / 2.0;
    }
    const double t = 1.0 - 0.17 * std::cos(Radians(hMean - 30.0))
        + 0.24 * std::cos(Radians(2.0 * hMean)) + 0.32 * std::cos(Radians(3.0 * hMean + 6.0))
        - 0.20 * std::cos(Radians(4.0 * hMean - 63.0));
    const double dTheta = 30.0 * std::exp(-std::pow((hMean - 275.0) / 25.0, 2.0));
    const double cpMean7 = std::pow(cpMean, 7.0);
    const double rC = 2.0 * std::sqrt(cpMean7 / (cpMean7 + std::pow(25.0, 7.0)));
    const double sL
        = 1.0 + 0.015 * std::pow(lMean - 50.0, 2.0) / std::sqrt(20.0 + std::pow(lMean - 50.0, 2.0));
    const double sC = 1.0 + 0.045 * cpMean;
    const double sH = 1.0 + 0.015 * cpMean * t;
    const double rT = -std::sin(Radians(2.0 * dTheta)) * rC;
    return std::sqrt(std::pow(dL / sL, 2.0) + std::pow(dC / sC, 2.0) + std::pow(dH / sH, 2.0)
        + rT * (dC / sC) * (dH / sH));
}

TEST(MapPalette, DistanceIsCiede2000AsPublished)
{
    // Pairs of Sharma, Wu and Dalal (2005), table 1: the hue wrap, the mean-hue cases, neutrals.
    const struct {
        int pair;
        Lab p;
        Lab q;
        double expected;
    } cases[] = {
        { 1, { 50.0, 2.6772, -79.7751 }, { 50.0, 0.0, -82.7485 }, 2.0425 },
        { 2, { 50.0, 3.1571, -77.2803 }, { 50.0, 0.0, -82.7485 }, 2.8615 },
        { 7, { 50.0, 0.0, 0.0 }, { 50.0, -1.0, 2.0 }, 2.3669 },
        { 13, { 50.0, 2.49, -0.001 }, { 50.0, -2.49, 0.0009 }, 7.1792 },
        { 15, { 50.0, 2.49, -0.001 }, { 50.0, -2.49, 0.0011 }, 7.2195 },
        { 17, { 50.0, 2.5, 0.0 }, { 73.0, 25.0, -18.0 }, 27.1492 },
        { 19, { 50.0, 2.5, 0.0 }, { 58.0, 24.0, 15.0 }, 19.4535 },
        { 25, { 60.2574, -34.0099, 36.2677 }, { 60.4626, -34.1751, 39.4387 }, 1.2644 },
        { 31, { 90.8027, -2.0831, 1.4410 }, { 91.1528, -1.6435, 0.0447 }, 1.4441 },
        { 34, { 2.0776, 0.0795, -1.1350 }, { 0.9033, -0.0636, -0.5514 }, 0.9082 },
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(DeltaE2000(c.p, c.q), c.expected, 1e-4) << "pair " << c.pair;
        EXPECT_NEAR(DeltaE2000(c.q, c.p), c.expected, 1e-4) << "pair " << c.pair << " reversed";
    }
    // The simulation leaves greys grey and folds red onto green's side: the two primaries that
    // normal sight tells furthest apart come close.
    const Lab grey = LabOf(0x808080, Vision::Deuteranopia);
    EXPECT_NEAR(DeltaE2000(grey, LabOf(0x808080, Vision::Normal)), 0.0, 0.05);
    const double redGreen
        = DeltaE2000(LabOf(0xD03030, Vision::Normal), LabOf(0x1A9850, Vision::Normal));
    const double redGreenDeut
        = DeltaE2000(LabOf(0xD03030, Vision::Deuteranopia), LabOf(0x1A9850, Vision::Deuteranopia));
    EXPECT_GT(redGreen, 50.0);
    EXPECT_LT(redGreenDeut, 10.0);
}

struct Pair {
    int a;
    int b;
    double threshold;
};

// The pairs that must stay apart, with their thresholds (see the top of this file).
std::vector<Pair> PairsToCheck()
{
    const int outcomes[] = { sweep::kMapOutside, sweep::kMapNotProbed, sweep::kMapTimeout,
        sweep::kMapUnreachable, sweep::kMapNotSent };
    const int fastest = sweep::kMapAnswerFirst;
    const int slowest = sweep::kMapAnswerFirst + sweep::kMapAnswerBands - 1;
    std::vector<Pair> pairs;
    for (size_t i = 0; i < std::size(outcomes); ++i) {
        for (size_t j = i + 1; j < std::size(outcomes); ++j)
            pairs.push_back({ outcomes[i], outcomes[j], 20.0 });
        for (int band = fastest; band <= slowest; ++band)
            pairs.push_back(
                { outcomes[i], band, band == fastest || band == slowest ? 20.0 : 12.0 });
    }
    for (int band = fastest; band < slowest; ++band)
        pairs.push_back({ band, band + 1, 12.0 });
    return pairs;
}

std::string NameOf(int colour)
{
    switch (colour) {
    case sweep::kMapOutside:
        return "outside";
    case sweep::kMapNotProbed:
        return "not probed";
    case sweep::kMapTimeout:
        return "timeout";
    case sweep::kMapUnreachable:
        return "unreachable";
    case sweep::kMapNotSent:
        return "not-sent";
    default:
        return "answer band " + std::to_string(colour - sweep::kMapAnswerFirst);
    }
}

// The pairs of `palette` that come closer than their threshold, as text.
std::vector<std::string> PairsTooClose(const uint32_t (&palette)[sweep::kMapColours])
{
    std::vector<std::string> close;
    for (const Pair& pair : PairsToCheck()) {
        for (const Vision vision : { Vision::Normal, Vision::Deuteranopia }) {
            const double distance
                = DeltaE2000(LabOf(palette[pair.a], vision), LabOf(palette[pair.b], vision));
            if (distance < pair.threshold) {
                close.push_back(NameOf(pair.a) + " and " + NameOf(pair.b) + " with "
                    + VisionName(vision) + ": " + std::to_string(distance) + " < "
                    + std::to_string(pair.threshold));
            }
        }
    }
    return close;
}

TEST(MapPalette, OutcomesStayApartWithNormalSightAndDeuteranopia)
{
    for (const std::string& pair : PairsTooClose(sweep::kMapPalette))
        ADD_FAILURE() << pair;
}

TEST(MapPalette, EarlierPaletteFailsTheCheck)
{
    // The map's colours before they were chosen for every reader: answers in green to orange
    // beside a red unreachable. The check must find what its users found.
    const uint32_t earlier[sweep::kMapColours] = { 0xFFFFFF, 0xD8D8D8, 0x303030, 0xD03030, 0x9040C0,
        0x1A9850, 0x66BD63, 0xD9EF8B, 0xFDAE61, 0xF46D43, 0xFFFFFF, 0x000000 };
    const std::vector<std::string> close = PairsTooClose(earlier);
    const auto named = [&](const std::string& text) {
        return std::any_of(close.begin(), close.end(),
            [&](const std::string& line) { return line.find(text) != std::string::npos; });
    };
    EXPECT_TRUE(named("unreachable and answer band 0 with deuteranopia")) << close.size();
    EXPECT_TRUE(named("outside and not probed with normal sight")) << close.size();
}

} // namespace
