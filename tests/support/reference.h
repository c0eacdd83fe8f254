#pragma once

#include "common/image.h"
#include "picture/packing.h"
#include "picture/pbm.h"

namespace zelk {

// What the tests, the fuzz target and the benchmarks hold the program's fast paths to. None of
// this is on the program's own path. Each runs on the workers and memory the program lends the
// picture code (support/workers.h).

// The whole transposition as one step: mirrors the picture about its main diagonal: pixel (x, y) moves to (y, x), the width and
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

// The whole transposition one pixel at a time, column by column. Always built; the tests hold
// the fast versions equal to it.
void transposePixelsPlain(const std::uint8_t* source, std::uint32_t width, std::uint32_t height,
                          std::uint8_t* destination) noexcept;

// Packs rows firstRow..endRow-1 one after another and returns the bytes written (no pad byte).
// Rows are packed independently, so disjoint row ranges can be packed at the same time.
std::uint64_t packRows(const PixelImage& image, std::int32_t firstRow, std::int32_t endRow,
                       std::uint8_t* destination) noexcept;

// Packs every row of the image, top first, each row by itself, then one no-op byte when the
// total is odd. Returns the total, always even, at most 2 x pixelCount. `destination` holds
// packedBodyBound bytes.
std::uint64_t packBody(const PixelImage& image, std::uint8_t* destination) noexcept;

// Lays out the file we write for `image`, its rows as `settings` say, packing bands of rows on `threads` threads (0: as
// many as pay for the picture's size). Fails with PackMemory when the buffer cannot be had
// and WriteFailed when the body is too large for IFF's 32-bit lengths.
EncodedPicture encodePicture(const PixelImage& image, const Palette& palette, unsigned threads = 0,
                             const WriteSettings& settings = {});

}  // namespace zelk
