#pragma once
// A PNG read back into 0xRRGGBB pixels with libpng's own reader, so that a test sees the
// picture as any viewer would, whatever bit depth or palette the writer chose.

#include <png.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testpng {

struct Pixels {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint32_t> rgb; // row by row
    uint32_t At(uint32_t x, uint32_t y) const { return rgb[size_t { y } * width + x]; }
};

// nullopt when `bytes` is not a whole, valid PNG.
inline std::optional<Pixels> Decode(const std::string& bytes)
{
    png_image image {};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()))
        return std::nullopt;
    image.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> buffer(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, buffer.data(), 0, nullptr)) {
        png_image_free(&image);
        return std::nullopt;
    }
    Pixels pixels;
    pixels.width = image.width;
    pixels.height = image.height;
    pixels.rgb.resize(size_t { image.width } * image.height);
    for (size_t i = 0; i < pixels.rgb.size(); ++i)
        pixels.rgb[i] = uint32_t { buffer[3 * i] } << 16 | uint32_t { buffer[3 * i + 1] } << 8
            | buffer[3 * i + 2];
    return pixels;
}

} // namespace testpng
