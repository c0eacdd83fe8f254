#pragma once

#include <cstdint>

#include "common/image.h"

namespace zelk {

// Mirrors the picture about its main diagonal: pixel (x, y) moves to (y, x), the width and
// height trade places, and the top-left pixel stays. Fails with TransposeMemory when no new
// buffer can be had, and for a picture of no pixels, which has nothing to transpose.
void transposeImage(PixelImage& image);

// destination[x * height + y] = source[y * width + x], in cache-sized tiles of 16 x 16 blocks
// transposed in vector registers, with large pictures split across the cores.
void transposePixels(const std::uint8_t* source, std::uint32_t width, std::uint32_t height,
                     std::uint8_t* destination) noexcept;

// The same on exactly `threads` threads (at most one per 64 columns).
void transposePixels(const std::uint8_t* source, std::uint32_t width, std::uint32_t height,
                     std::uint8_t* destination, unsigned threads) noexcept;

// The same, one pixel at a time, column by column. Always built; the tests hold the tiled
// version equal to it.
void transposePixelsPlain(const std::uint8_t* source, std::uint32_t width, std::uint32_t height,
                          std::uint8_t* destination) noexcept;

}  // namespace zelk
