/*
 * Transposes a picture of one byte per pixel into a new buffer. Source column x becomes
 * destination row x, whose length is the old height. transposePixels walks the picture in 64 by 64
 * tiles for cache locality. transposePixelsPlain writes the same result in a single untiled column
 * order.
 */
#include "driver/transpose.h"

#include <algorithm>
#include <utility>

#include "common/failure.h"

namespace zelk {

void transposePixelsPlain(const std::uint8_t* source, std::uint32_t width, std::uint32_t height,
                          std::uint8_t* destination) noexcept {
    // The indexes are 64-bit so that y * width cannot overflow 32 bits on a large picture.
    for (std::uint64_t x = 0; x < width; ++x)
        for (std::uint64_t y = 0; y < height; ++y) *destination++ = source[y * width + x];
}

void transposePixels(const std::uint8_t* source, std::uint32_t width, std::uint32_t height,
                     std::uint8_t* destination) noexcept {
    // 64 x 64 tiles: one tile of source rows and one of destination rows fit in L1 together.
    constexpr std::uint32_t tile = 64;
    for (std::uint32_t y0 = 0; y0 < height; y0 += tile) {
        const std::uint32_t y1 = std::min(height, y0 + tile);
        for (std::uint32_t x0 = 0; x0 < width; x0 += tile) {
            const std::uint32_t x1 = std::min(width, x0 + tile);
            for (std::uint64_t x = x0; x < x1; ++x) {
                // Destination row x starts at x * height. Within a tile, in[y * width] walks down
                // source column x, and the last tile is cut to x1 and y1.
                std::uint8_t* out = destination + x * height;
                const std::uint8_t* in = source + x;
                for (std::uint64_t y = y0; y < y1; ++y) out[y] = in[y * width];
            }
        }
    }
}

void transposeImage(PixelImage& image) {
    // A count of zero or below is refused before any allocation.
    if (image.pixelCount <= 0) throw ZelkError(Failure::TransposeMemory);
    ByteBuffer transposed = allocateBytes(static_cast<std::uint64_t>(image.pixelCount));
    if (!transposed) throw ZelkError(Failure::TransposeMemory);
    transposePixels(image.pixels.get(), static_cast<std::uint32_t>(image.width),
                    static_cast<std::uint32_t>(image.height), transposed.get());
    // The dimensions are swapped only after the copy, which needed the old width and height.
    std::swap(image.width, image.height);
    image.pixels = std::move(transposed);
}

}  // namespace zelk
