#include "SweepMap.h"

#include <algorithm>
#include <cstring>

#if HALVORAN_SWEEP_MAP
#include <QFile>
#include <QImage>
#include <QString>
#endif

namespace sweep {

MapColour MapColourOf(echo::Outcome outcome, uint32_t roundTripUs)
{
    switch (outcome) {
    case echo::Outcome::Answer: {
        int band = 0;
        while (band < kMapAnswerBands - 1 && roundTripUs / 1000 >= kMapRttBandsMs[band])
            ++band;
        return static_cast<MapColour>(kMapAnswerFirst + band);
    }
    case echo::Outcome::Unreachable:
    case echo::Outcome::Prohibited:
        return kMapUnreachable;
    case echo::Outcome::NotSent:
        return kMapNotSent;
    case echo::Outcome::Timeout:
    case echo::Outcome::NotResolved:
        break;
    }
    return kMapSilent;
}

uint32_t MapSide(uint64_t count)
{
    uint32_t side = 1;
    while (uint64_t { side } * side < count)
        side *= 2;
    return side;
}

void HilbertCell(uint32_t side, uint64_t d, uint32_t& x, uint32_t& y)
{
    // Builds the cell from the lowest pair of bits up: each level places the sub-square
    // (rx, ry) and turns the curve inside it so that its ends meet the neighbouring squares.
    uint32_t cx = 0;
    uint32_t cy = 0;
    for (uint32_t s = 1; s < side; s *= 2) {
        const uint32_t rx = 1 & static_cast<uint32_t>(d / 2);
        const uint32_t ry = 1 & (static_cast<uint32_t>(d) ^ rx);
        if (ry == 0) {
            if (rx == 1) {
                cx = s - 1 - cx;
                cy = s - 1 - cy;
            }
            std::swap(cx, cy);
        }
        cx += s * rx;
        cy += s * ry;
        d /= 4;
    }
    x = cx;
    y = cy;
}

#if HALVORAN_SWEEP_MAP

namespace {

// A 5 x 7 bitmap font for the legend: a picture needs no font files, no font database and no
// display, and comes out the same on every machine. Each glyph is seven rows, bit 4 leftmost.
struct Glyph {
    char c;
    uint8_t rows[7];
};
constexpr Glyph kGlyphs[] = {
    { '0', { 0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E } },
    { '1', { 0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E } },
    { '2', { 0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F } },
    { '3', { 0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E } },
    { '4', { 0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02 } },
    { '5', { 0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E } },
    { '6', { 0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E } },
    { '7', { 0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08 } },
    { '8', { 0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E } },
    { '9', { 0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C } },
    { '.', { 0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C } },
    { '/', { 0x00, 0x01, 0x02, 0x04, 0x08, 0x10, 0x00 } },
    { '-', { 0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00 } },
    { '(', { 0x02, 0x04, 0x08, 0x08, 0x08, 0x04, 0x02 } },
    { ')', { 0x08, 0x04, 0x02, 0x02, 0x02, 0x04, 0x08 } },
    { '<', { 0x02, 0x04, 0x08, 0x10, 0x08, 0x04, 0x02 } },
    { '>', { 0x08, 0x04, 0x02, 0x01, 0x02, 0x04, 0x08 } },
    { '=', { 0x00, 0x00, 0x1F, 0x00, 0x1F, 0x00, 0x00 } },
    { ':', { 0x00, 0x0C, 0x0C, 0x00, 0x0C, 0x0C, 0x00 } },
    { ',', { 0x00, 0x00, 0x00, 0x00, 0x0C, 0x04, 0x08 } },
    { 'a', { 0x00, 0x00, 0x0E, 0x01, 0x0F, 0x11, 0x0F } },
    { 'b', { 0x10, 0x10, 0x16, 0x19, 0x11, 0x11, 0x1E } },
    { 'c', { 0x00, 0x00, 0x0E, 0x10, 0x10, 0x11, 0x0E } },
    { 'd', { 0x01, 0x01, 0x0D, 0x13, 0x11, 0x11, 0x0F } },
    { 'e', { 0x00, 0x00, 0x0E, 0x11, 0x1F, 0x10, 0x0E } },
    { 'f', { 0x06, 0x09, 0x08, 0x1C, 0x08, 0x08, 0x08 } },
    { 'g', { 0x00, 0x0F, 0x11, 0x11, 0x0F, 0x01, 0x0E } },
    { 'h', { 0x10, 0x10, 0x16, 0x19, 0x11, 0x11, 0x11 } },
    { 'i', { 0x04, 0x00, 0x0C, 0x04, 0x04, 0x04, 0x0E } },
    { 'j', { 0x02, 0x00, 0x06, 0x02, 0x02, 0x12, 0x0C } },
    { 'k', { 0x10, 0x10, 0x12, 0x14, 0x18, 0x14, 0x12 } },
    { 'l', { 0x0C, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E } },
    { 'm', { 0x00, 0x00, 0x1A, 0x15, 0x15, 0x11, 0x11 } },
    { 'n', { 0x00, 0x00, 0x16, 0x19, 0x11, 0x11, 0x11 } },
    { 'o', { 0x00, 0x00, 0x0E, 0x11, 0x11, 0x11, 0x0E } },
    { 'p', { 0x00, 0x00, 0x1E, 0x11, 0x1E, 0x10, 0x10 } },
    { 'q', { 0x00, 0x00, 0x0D, 0x13, 0x0F, 0x01, 0x01 } },
    { 'r', { 0x00, 0x00, 0x16, 0x19, 0x10, 0x10, 0x10 } },
    { 's', { 0x00, 0x00, 0x0E, 0x10, 0x0E, 0x01, 0x1E } },
    { 't', { 0x08, 0x08, 0x1C, 0x08, 0x08, 0x09, 0x06 } },
    { 'u', { 0x00, 0x00, 0x11, 0x11, 0x11, 0x13, 0x0D } },
    { 'v', { 0x00, 0x00, 0x11, 0x11, 0x11, 0x0A, 0x04 } },
    { 'w', { 0x00, 0x00, 0x11, 0x11, 0x15, 0x15, 0x0A } },
    { 'x', { 0x00, 0x00, 0x11, 0x0A, 0x04, 0x0A, 0x11 } },
    { 'y', { 0x00, 0x00, 0x11, 0x11, 0x0F, 0x01, 0x0E } },
    { 'z', { 0x00, 0x00, 0x1F, 0x02, 0x04, 0x08, 0x1F } },
};
constexpr int kGlyphWidth = 5;
constexpr int kGlyphHeight = 7;
constexpr int kAdvance = kGlyphWidth + 1; // one column between characters
// QImage's PNG quality, which sets zlib's level: a map is large runs of a few colours, which the
// fast levels pack nearly as well as the slow ones, at a fraction of the time for a /8.
constexpr int kPngQuality = 80;

const Glyph* FindGlyph(char c)
{
    for (const auto& g : kGlyphs) {
        if (g.c == c)
            return &g;
    }
    return nullptr; // a blank, or a character the font lacks
}

// Draws on an 8-bit indexed image; `scale` pixels per font pixel.
class Painter final {
public:
    Painter(QImage& image, int scale)
        : m_image(image)
        , m_scale(scale)
    {
    }

    void Fill(int x, int y, int w, int h, int colour)
    {
        const int x1 = std::min(x + w, m_image.width());
        const int y1 = std::min(y + h, m_image.height());
        for (int row = std::max(y, 0); row < y1; ++row) {
            uchar* line = m_image.scanLine(row);
            for (int col = std::max(x, 0); col < x1; ++col)
                line[col] = static_cast<uchar>(colour);
        }
    }

    // Returns the x after the text.
    int Text(int x, int y, const std::string& text)
    {
        for (const char c : text) {
            if (const Glyph* g = FindGlyph(c)) {
                for (int row = 0; row < kGlyphHeight; ++row) {
                    for (int col = 0; col < kGlyphWidth; ++col) {
                        if (g->rows[row] & (0x10 >> col))
                            Fill(x + col * m_scale, y + row * m_scale, m_scale, m_scale,
                                kMapLegendText);
                    }
                }
            }
            x += kAdvance * m_scale;
        }
        return x;
    }

    int TextWidth(const std::string& text) const
    {
        return static_cast<int>(text.size()) * kAdvance * m_scale;
    }

private:
    QImage& m_image;
    int m_scale;
};

struct LegendEntry {
    int colour;
    std::string label;
};

} // namespace

bool MapSupported()
{
    return true;
}

std::string WriteMap(
    const std::string& file, const std::vector<uint8_t>& colours, const std::string& caption)
{
    const uint32_t side = MapSide(colours.size());
    // The legend's font grows with the square, so that it stays readable beside a /8.
    const int scale = side >= 2048 ? 4 : side >= 1024 ? 3 : side >= 512 ? 2 : 1;
    const int line = (kGlyphHeight + 4) * scale;
    const int margin = 2 * scale;

    std::vector<LegendEntry> entries = {
        { kMapAnswerFirst, "answer < 1 ms" },
        { kMapAnswerFirst + 1, "< 10 ms" },
        { kMapAnswerFirst + 2, "< 100 ms" },
        { kMapAnswerFirst + 3, "< 1000 ms" },
        { kMapAnswerFirst + 4, ">= 1000 ms" },
        { kMapUnreachable, "unreachable" },
        { kMapSilent, "silent" },
        { kMapNotSent, "not sent" },
    };
    if (std::find(colours.begin(), colours.end(), kMapNotProbed) != colours.end())
        entries.push_back({ kMapNotProbed, "not probed (other shards)" });

    // Width: the square, or the widest legend entry and the caption when they are wider.
    QImage probe(1, 1, QImage::Format_Indexed8);
    Painter measure(probe, scale);
    const int swatch = kGlyphHeight * scale;
    int widest = measure.TextWidth(caption);
    for (const auto& e : entries)
        widest = std::max(widest, swatch + kAdvance * scale + measure.TextWidth(e.label));
    const int width = std::max(static_cast<int>(side), widest + 2 * margin);
    // Lay the entries out in rows that fit the width.
    int rows = 1;
    int x = margin;
    for (const auto& e : entries) {
        const int w = swatch + kAdvance * scale + measure.TextWidth(e.label) + 2 * kAdvance * scale;
        if (x + w > width - margin && x > margin) {
            ++rows;
            x = margin;
        }
        x += w;
    }
    const int height = static_cast<int>(side) + margin + line * (1 + rows) + margin;

    QImage image(width, height, QImage::Format_Indexed8);
    if (image.isNull())
        return "cannot make a picture of " + std::to_string(width) + " x " + std::to_string(height)
            + " pixels";
    QList<QRgb> table;
    for (const uint32_t rgb : kMapPalette)
        table.push_back(qRgb(static_cast<int>(rgb >> 16), static_cast<int>((rgb >> 8) & 0xFF),
            static_cast<int>(rgb & 0xFF)));
    image.setColorTable(table);
    image.fill(kMapLegendBackground);

    // The square: address d of the range at the d-th cell of the curve.
    uchar* const bits = image.bits();
    const auto stride = static_cast<size_t>(image.bytesPerLine());
    for (size_t row = 0; row < side; ++row)
        std::memset(bits + row * stride, kMapOutside, side);
    for (uint64_t d = 0; d < colours.size(); ++d) {
        uint32_t cx = 0;
        uint32_t cy = 0;
        HilbertCell(side, d, cx, cy);
        bits[cy * stride + cx] = colours[d];
    }

    Painter paint(image, scale);
    int y = static_cast<int>(side) + margin;
    paint.Text(margin, y + 2 * scale, caption);
    y += line;
    x = margin;
    for (const auto& e : entries) {
        const int w = swatch + kAdvance * scale + paint.TextWidth(e.label) + 2 * kAdvance * scale;
        if (x + w > width - margin && x > margin) {
            y += line;
            x = margin;
        }
        paint.Fill(x, y + 2 * scale, swatch, swatch, e.colour);
        paint.Text(x + swatch + kAdvance * scale, y + 2 * scale, e.label);
        x += w;
    }

    QFile out(QString::fromLocal8Bit(file.c_str()));
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return out.errorString().toLocal8Bit().toStdString();
    if (!image.save(&out, "PNG", kPngQuality))
        return "the PNG could not be written";
    if (!out.flush() || out.error() != QFileDevice::NoError)
        return out.errorString().toLocal8Bit().toStdString();
    out.close();
    if (out.error() != QFileDevice::NoError)
        return out.errorString().toLocal8Bit().toStdString();
    return {};
}

#else

bool MapSupported()
{
    return false;
}

std::string WriteMap(const std::string&, const std::vector<uint8_t>&, const std::string&)
{
    return "this build has no map support (it needs QtGui)";
}

#endif

} // namespace sweep
