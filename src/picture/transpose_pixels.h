#pragma once

#include <cstdint>

// Transposition of pixel matrices in memory: the pixel in column x of row y moves to column y
// of row x.
namespace zelk {

// destination[x * height + y] = source[y * width + x], in cache-sized tiles of 16 x 16 blocks
// transposed in vector registers, with large pictures split across the cores.
void transposePixels(const std::uint8_t* source, std::uint32_t width, std::uint32_t height,
                     std::uint8_t* destination) noexcept;

// The same on exactly `threads` threads (at most one per 64 columns).
void transposePixels(const std::uint8_t* source, std::uint32_t width, std::uint32_t height,
                     std::uint8_t* destination, unsigned threads) noexcept;

// Transposes only the source columns x0..x1-1: out receives x1 - x0 rows of `height` bytes.
void transposeColumns(const std::uint8_t* source, std::uint32_t width, std::uint32_t height,
                      std::uint32_t x0, std::uint32_t x1, std::uint8_t* out) noexcept;

// The whole transposition one pixel at a time, column by column. Always built; the tests hold
// the fast versions equal to it.
void transposePixelsPlain(const std::uint8_t* source, std::uint32_t width, std::uint32_t height,
                          std::uint8_t* destination) noexcept;

}  // namespace zelk
