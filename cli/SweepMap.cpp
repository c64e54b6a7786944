#include "SweepMap.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

#include <csetjmp>

#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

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
    case echo::Outcome::Prohibited: // an ICMP error as well: the map keeps one colour for them
        return kMapUnreachable;
    case echo::Outcome::NotSent:
    case echo::Outcome::LookUpFailed: // nothing was sent either
        return kMapNotSent;
    case echo::Outcome::Timeout:
    case echo::Outcome::NotResolved:
        break;
    }
    return kMapTimeout;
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
    { 'H', { 0x11, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11 } },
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
// zlib's level: a map is large runs of a few colours, which the fastest level packs nearly as
// well as the slow ones, at a fraction of the time for a /8.
constexpr int kPngCompressionLevel = 1;
// Twelve colours fit four bits an index: half the bytes for zlib to pack.
constexpr int kPngBitDepth = 4;
static_assert(kMapColours <= (1 << kPngBitDepth));

const Glyph* FindGlyph(char c)
{
    for (const auto& g : kGlyphs) {
        if (g.c == c)
            return &g;
    }
    return nullptr; // a blank, or a character the font lacks
}

// Draws on a picture of palette indices; `scale` pixels per font pixel.
class Painter final {
public:
    Painter(MapPicture& picture, int scale)
        : m_picture(picture)
        , m_scale(scale)
    {
    }

    void Fill(int x, int y, int w, int h, int colour)
    {
        const int width = static_cast<int>(m_picture.width);
        const int x1 = std::min(x + w, width);
        const int y1 = std::min(y + h, static_cast<int>(m_picture.height));
        for (int row = std::max(y, 0); row < y1; ++row) {
            uint8_t* line = m_picture.pixels.data() + static_cast<size_t>(row) * m_picture.width;
            for (int col = std::max(x, 0); col < x1; ++col)
                line[col] = static_cast<uint8_t>(colour);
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

private:
    MapPicture& m_picture;
    int m_scale;
};

int TextWidth(const std::string& text, int scale)
{
    return static_cast<int>(text.size()) * kAdvance * scale;
}

struct LegendEntry {
    int colour;
    std::string label;
};

// Where libpng's output goes: a buffer in front of the descriptor, and the first failure.
// libpng reports a failure by jumping out of its own calls (longjmp), so everything here is
// plain data that the jump may leave behind, owned by the caller of EncodePng.
struct PngSink {
    int fd = -1;
    unsigned char* buffer = nullptr;
    size_t capacity = 0;
    size_t used = 0;
    int error = 0; // errno of the failed write
    char message[200] = {}; // libpng's reason
};

bool DrainSink(PngSink& sink)
{
    size_t done = 0;
    while (done < sink.used) {
        const ssize_t n = ::write(sink.fd, sink.buffer + done, sink.used - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            sink.error = errno;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    sink.used = 0;
    return true;
}

void PngWrite(png_structp png, png_bytep data, size_t length)
{
    auto& sink = *static_cast<PngSink*>(png_get_io_ptr(png));
    while (length > 0) {
        if (sink.used == sink.capacity && !DrainSink(sink))
            png_error(png, "write failed");
        const size_t take = std::min(length, sink.capacity - sink.used);
        std::memcpy(sink.buffer + sink.used, data, take);
        sink.used += take;
        data += take;
        length -= take;
    }
}

void PngFlush(png_structp png)
{
    auto& sink = *static_cast<PngSink*>(png_get_io_ptr(png));
    if (!DrainSink(sink))
        png_error(png, "write failed");
}

[[noreturn]] void PngError(png_structp png, png_const_charp message)
{
    auto& sink = *static_cast<PngSink*>(png_get_error_ptr(png));
    std::snprintf(sink.message, sizeof sink.message, "%s", message);
    png_longjmp(png, 1);
}

void PngWarning(png_structp, png_const_charp) { }

// The whole libpng conversation. A failure jumps back to the setjmp below, past nothing that
// has a destructor: the rows and the palette are the caller's.
bool EncodePng(PngSink& sink, const MapPicture& picture, png_bytep* rows, png_colorp palette)
{
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, PngError, PngWarning);
    if (png == nullptr) {
        std::snprintf(sink.message, sizeof sink.message, "out of memory");
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        std::snprintf(sink.message, sizeof sink.message, "out of memory");
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, &sink, PngWrite, PngFlush);
    png_set_compression_level(png, kPngCompressionLevel);
    // Filters do not help a palette image; libpng's default for one is none as well.
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
    png_set_IHDR(png, info, picture.width, picture.height, kPngBitDepth, PNG_COLOR_TYPE_PALETTE,
        PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_PLTE(png, info, palette, kMapColours);
    png_write_info(png, info);
    png_set_packing(png); // one index a byte in our rows, packed to kPngBitDepth bits
    png_write_image(png, rows);
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return DrainSink(sink);
}

// The legend's entries: every colour of a probed address, and the one of addresses left to other
// shards when the square shows some.
std::vector<LegendEntry> LegendEntries(const std::vector<uint8_t>& colours)
{
    std::vector<LegendEntry> entries = {
        { kMapAnswerFirst, "answer < 1 ms" },
        { kMapAnswerFirst + 1, "< 10 ms" },
        { kMapAnswerFirst + 2, "< 100 ms" },
        { kMapAnswerFirst + 3, "< 1000 ms" },
        { kMapAnswerFirst + 4, ">= 1000 ms" },
        { kMapUnreachable, "unreachable" },
        { kMapTimeout, "timeout" },
        { kMapNotSent, "not-sent" },
    };
    if (std::find(colours.begin(), colours.end(), kMapNotProbed) != colours.end())
        entries.push_back({ kMapNotProbed, "not probed (other shards)" });
    return entries;
}

// Where everything goes: the square of `side` at the top left, then the caption, the order line
// and the legend's rows, each `line` high.
struct MapLayout {
    uint32_t side = 0;
    int scale = 1;
    int line = 0;
    int margin = 0;
    int swatch = 0;
    int width = 0;
    int height = 0;
};

// The width of one legend entry and the gap after it.
int EntryWidth(const LegendEntry& e, int swatch, int scale)
{
    return swatch + kAdvance * scale + TextWidth(e.label, scale) + 2 * kAdvance * scale;
}

MapLayout LayOut(uint32_t side, const std::string& caption, const std::string& order,
    const std::vector<LegendEntry>& entries)
{
    MapLayout layout;
    layout.side = side;
    // The legend's font grows with the square, so that it stays readable beside a /8.
    const int scale = side >= 2048 ? 4 : side >= 1024 ? 3 : side >= 512 ? 2 : 1;
    const int margin = 2 * scale;
    layout.scale = scale;
    layout.line = (kGlyphHeight + 4) * scale;
    layout.margin = margin;

    // Width: the square, or the widest legend entry and the caption when they are wider.
    const int swatch = kGlyphHeight * scale;
    layout.swatch = swatch;
    int widest = std::max(TextWidth(caption, scale), TextWidth(order, scale));
    for (const auto& e : entries)
        widest = std::max(widest, swatch + kAdvance * scale + TextWidth(e.label, scale));
    const int width = std::max(static_cast<int>(side), widest + 2 * margin);
    layout.width = width;
    // Lay the entries out in rows that fit the width.
    int rows = 1;
    int x = margin;
    for (const auto& e : entries) {
        const int w = EntryWidth(e, swatch, scale);
        if (x + w > width - margin && x > margin) {
            ++rows;
            x = margin;
        }
        x += w;
    }
    layout.height = static_cast<int>(side) + margin + layout.line * (2 + rows) + margin;
    return layout;
}

// The square: address d of the range at the d-th cell of the curve.
void DrawSquare(MapPicture& picture, uint32_t side, const std::vector<uint8_t>& colours)
{
    uint8_t* const bits = picture.pixels.data();
    const size_t stride = picture.width;
    for (size_t row = 0; row < side; ++row)
        std::memset(bits + row * stride, kMapOutside, side);
    for (uint64_t d = 0; d < colours.size(); ++d) {
        uint32_t cx = 0;
        uint32_t cy = 0;
        HilbertCell(side, d, cx, cy);
        bits[cy * stride + cx] = colours[d];
    }
}

// Below the square: the caption, the order line, and the legend's entries in rows as LayOut
// counted them.
void DrawLegend(MapPicture& picture, const MapLayout& layout, const std::string& caption,
    const std::string& order, const std::vector<LegendEntry>& entries)
{
    const int scale = layout.scale;
    const int margin = layout.margin;
    const int line = layout.line;
    const int swatch = layout.swatch;
    Painter paint(picture, scale);
    int y = static_cast<int>(layout.side) + margin;
    paint.Text(margin, y + 2 * scale, caption);
    y += line;
    paint.Text(margin, y + 2 * scale, order);
    y += line;
    int x = margin;
    for (const auto& e : entries) {
        const int w = EntryWidth(e, swatch, scale);
        if (x + w > layout.width - margin && x > margin) {
            y += line;
            x = margin;
        }
        paint.Fill(x, y + 2 * scale, swatch, swatch, e.colour);
        paint.Text(x + swatch + kAdvance * scale, y + 2 * scale, e.label);
        x += w;
    }
}

} // namespace

base::Result<MapPicture> DrawMap(const std::vector<uint8_t>& colours, const std::string& caption)
{
    const uint32_t side = MapSide(colours.size());
    const std::vector<LegendEntry> entries = LegendEntries(colours);
    const std::string order = kMapOrderText;
    const MapLayout layout = LayOut(side, caption, order, entries);
    const int width = layout.width;
    const int height = layout.height;

    MapPicture picture;
    picture.width = static_cast<uint32_t>(width);
    picture.height = static_cast<uint32_t>(height);
    try {
        picture.pixels.assign(
            size_t { picture.width } * picture.height, static_cast<uint8_t>(kMapLegendBackground));
    } catch (const std::bad_alloc&) {
        return base::Fail("cannot make a picture of " + std::to_string(width) + " x "
                + std::to_string(height) + " pixels: out of memory",
            ENOMEM);
    }
    DrawSquare(picture, side, colours);
    DrawLegend(picture, layout, caption, order, entries);
    return picture;
}

base::Result<void> WritePng(int fd, const MapPicture& picture)
{
    std::vector<png_bytep> rows(picture.height);
    for (uint32_t row = 0; row < picture.height; ++row)
        rows[row] = const_cast<png_bytep>(picture.pixels.data() + size_t { row } * picture.width);
    png_color palette[kMapColours];
    for (int i = 0; i < kMapColours; ++i) {
        palette[i].red = static_cast<png_byte>(kMapPalette[i] >> 16);
        palette[i].green = static_cast<png_byte>(kMapPalette[i] >> 8);
        palette[i].blue = static_cast<png_byte>(kMapPalette[i]);
    }
    std::vector<unsigned char> buffer(1 << 16);
    PngSink sink;
    sink.fd = fd;
    sink.buffer = buffer.data();
    sink.capacity = buffer.size();
    if (EncodePng(sink, picture, rows.data(), palette))
        return base::Ok();
    if (sink.error != 0)
        return base::Fail(std::strerror(sink.error), sink.error);
    return base::Fail(std::string("the PNG could not be made: ") + sink.message);
}

namespace {

std::string FolderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string Named(const std::string& path)
{
    return path == "-" ? "cannot write map to standard output" : "cannot write map '" + path + "'";
}

} // namespace

base::Result<MapFile> MapFile::Open(const std::string& path)
{
    if (path == "-") {
        if (::isatty(STDOUT_FILENO) == 1)
            return base::Fail(
                Named(path) + ": it is a terminal (redirect it into a file or a pipe)");
        return MapFile(path, STDOUT_FILENO, false, false);
    }
    // Created here, or an existing one opened as it is: emptied only when the map is written.
    bool created = true;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0 && errno == EEXIST) {
        created = false;
        fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    }
    if (fd < 0) {
        const int error = errno;
        struct stat st { };
        const std::string folder = FolderOf(path);
        if (error == EISDIR)
            return base::Fail(Named(path) + ": it is a folder", error);
        if ((error == ENOENT || error == ENOTDIR)
            && (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)))
            return base::Fail(Named(path) + ": folder '" + folder + "' does not exist", error);
        return base::Fail(Named(path) + ": " + std::strerror(error), error);
    }
    struct stat st { };
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    return MapFile(path, fd, created, regular);
}

MapFile::MapFile(std::string path, int fd, bool created, bool regular)
    : m_path(std::move(path))
    , m_fd(fd)
    , m_created(created)
    , m_regular(regular)
{
}

MapFile::MapFile(MapFile&& other) noexcept
    : m_path(std::move(other.m_path))
    , m_fd(std::exchange(other.m_fd, -1))
    , m_created(other.m_created)
    , m_regular(other.m_regular)
    , m_written(other.m_written)
{
}

MapFile& MapFile::operator=(MapFile&& other) noexcept
{
    if (this != &other) {
        Release();
        m_path = std::move(other.m_path);
        m_fd = std::exchange(other.m_fd, -1);
        m_created = other.m_created;
        m_regular = other.m_regular;
        m_written = other.m_written;
    }
    return *this;
}

MapFile::~MapFile()
{
    Release();
}

void MapFile::Release()
{
    if (m_fd < 0)
        return;
    if (m_fd != STDOUT_FILENO)
        ::close(m_fd);
    m_fd = -1;
    // An empty file of ours, or a half-written one, must not pass for a map.
    if (m_created && !m_written)
        ::unlink(m_path.c_str());
}

base::Result<void> MapFile::Write(const std::vector<uint8_t>& colours, const std::string& caption)
{
    if (m_fd < 0)
        return base::Fail(Named(m_path) + ": it is already closed");
    const auto picture = DrawMap(colours, caption);
    if (!picture)
        return base::Fail(Named(m_path) + ": " + picture.error(), picture.failure().code);
    if (m_regular && (::ftruncate(m_fd, 0) != 0 || ::lseek(m_fd, 0, SEEK_SET) != 0)) {
        const int error = errno;
        return base::Fail(Named(m_path) + ": " + std::strerror(error), error);
    }
    const auto written = WritePng(m_fd, *picture);
    if (!written)
        return base::Fail(Named(m_path) + ": " + written.error(), written.failure().code);
    if (m_fd != STDOUT_FILENO) {
        const int fd = std::exchange(m_fd, -1);
        // A file system may report a failed write only when the file is closed (NFS).
        if (::close(fd) != 0 && errno != EINTR) {
            const int error = errno;
            if (m_created)
                ::unlink(m_path.c_str());
            return base::Fail(Named(m_path) + ": " + std::strerror(error), error);
        }
    }
    m_written = true;
    return base::Ok();
}

base::Result<void> WriteMap(
    const std::string& file, const std::vector<uint8_t>& colours, const std::string& caption)
{
    auto map = MapFile::Open(file);
    if (!map)
        return map.failure();
    return map->Write(colours, caption);
}

} // namespace sweep
