/*
 * Reference versions of transposition and body packing that the tests compare the program's fast
 * paths against. Threaded transposition cuts the width into bands of whole 64-column tiles, one
 * band per thread through transposeColumns. Packing runs packRow row after row, and encodePicture
 * hands bands of rows to encodeBands, packing straight from the image or, for padded rows, from a
 * per-band staging buffer.
 */
#include "support/reference.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "common/failure.h"
#include "picture/byterun1.h"
#include "picture/transpose_pixels.h"
#include "support/workers.h"

namespace zelk {

// Checks for no pixels before allocating anything; the new buffer is filled before width and
// height swap, because transposePixels needs the source's own dimensions.
void transposeImage(PixelImage& image) {
    if (image.pixelCount <= 0) throw ZelkError(Failure::TransposeMemory);
    ByteBuffer transposed = test::programMemory.allocate(static_cast<std::uint64_t>(image.pixelCount));
    if (!transposed) throw ZelkError(Failure::TransposeMemory);
    transposePixels(image.pixels.get(), static_cast<std::uint32_t>(image.width),
                    static_cast<std::uint32_t>(image.height), transposed.get());
    std::swap(image.width, image.height);
    image.pixels = std::move(transposed);
}

namespace {

// Below this many pixels a second thread costs more than it saves.
constexpr std::uint64_t pixelsPerExtraThread = 4u << 20;
// Bands are cut on multiples of this many columns; only the last band may end mid-tile.
constexpr std::uint32_t tileSide = 64;

}  // namespace

void transposePixels(const std::uint8_t* source, std::uint32_t width, std::uint32_t height,
                     std::uint8_t* destination, unsigned threads) noexcept {
    // Each thread takes a band of source columns, which is a band of whole destination rows,
    // so no two threads write to the same cache line.
    const std::uint32_t tiles = (width + tileSide - 1) / tileSide;
    // At least one thread and no more than there are tiles; width 0 gives no tiles and still one
    // thread.
    threads = std::max(1u, std::min<unsigned>(threads, tiles));
    // Band t starts at tile tiles*t/threads, and the last band ends at width itself. Example:
    // width 200 gives 4 tiles, and 3 threads start at 0, 64 and 128, ending at 200.
    const auto bandStart = [&](unsigned t) { return t == threads ? width : tiles * t / threads * tileSide; };
    runInParallel(test::programWorkers, threads, [&](unsigned t) {
        // Source column x becomes destination row x of height bytes, so a band starting at column
        // c writes from c*height on; the last argument is that row stride.
        transposeColumns(source, width, height, bandStart(t), bandStart(t + 1),
                         destination + std::uint64_t{bandStart(t)} * height, height);
    });
}

void transposePixels(const std::uint8_t* source, std::uint32_t width, std::uint32_t height,
                     std::uint8_t* destination) noexcept {
    transposePixels(source, width, height, destination,
                    usefulTasks(test::programWorkers, std::uint64_t{width} * height, pixelsPerExtraThread));
}

void transposePixelsPlain(const std::uint8_t* source, std::uint32_t width, std::uint32_t height,
                          std::uint8_t* destination) noexcept {
    for (std::uint64_t x = 0; x < width; ++x)
        for (std::uint64_t y = 0; y < height; ++y) *destination++ = source[y * width + x];
}

std::uint64_t packRows(const PixelImage& image, std::int32_t firstRow, std::int32_t endRow,
                       std::uint8_t* destination) noexcept {
    const std::size_t width = static_cast<std::size_t>(image.width);
    const std::uint8_t* pixels = image.pixels.get();
    const std::uint8_t* end = pixels + image.pixelCount;
    std::uint64_t total = 0;
    // row is 64-bit, so the row offset is computed in 64 bits; passing the image's end lets
    // packRow look into the following rows, bounded by the last pixel.
    for (std::int64_t row = firstRow; row < endRow; ++row)
        total += packRow(pixels + row * image.width, end, destination + total, width);
    return total;
}

std::uint64_t packBody(const PixelImage& image, std::uint8_t* destination) noexcept {
    // An empty picture packs to nothing and gets no pad byte.
    if (image.pixelCount <= 0) return 0;
    std::uint64_t total = packRows(image, 0, image.height, destination);
    // Keeps the body even: a 2x1 picture {1, 2} packs to 3 bytes and gets the no-op as a fourth.
    if (total & 1) destination[total++] = noOpControl;
    return total;
}

EncodedPicture encodePicture(const PixelImage& image, const Palette& palette, unsigned threads,
                             const WriteSettings& settings) {
    const std::uint32_t width = static_cast<std::uint32_t>(std::max(image.width, 0));
    const std::uint32_t height = static_cast<std::uint32_t>(std::max(image.height, 0));
    const unsigned bands = bandCount(test::programWorkers, std::uint64_t{width} * height, height, threads);
    const PlainChunks plain(width, height, palette);
    // Unpadded rows pack straight from the image, each band through packRows.
    if (!padsRows(width, settings)) {
        return encodeBands(test::programWorkers, test::programMemory, width, height, plain.outer(), bands,
                           [&](unsigned, std::uint32_t firstRow, std::uint32_t endRow, std::uint8_t* out) {
                               return packRows(image, static_cast<std::int32_t>(firstRow),
                                               static_cast<std::int32_t>(endRow), out);
                           });
    }
    // Padded rows: each row is laid out in a band's own buffer with its pad byte and the two
    // pixels that follow it in the padded picture, and packed from there.
    const std::uint64_t stagedLength = std::uint64_t{width} + 3 + packerSlack;
    // One buffer per band, allocated before any band runs, so bands working at once never share a
    // staging row.
    std::vector<ByteBuffer> staging(bands);
    for (ByteBuffer& buffer : staging) {
        buffer = test::programMemory.allocate(stagedLength);
        if (!buffer) throw ZelkError(Failure::PackMemory);
    }
    const std::uint8_t* const pixels = image.pixels.get();
    return encodeBands(test::programWorkers, test::programMemory, width + 1, height, plain.outer(), bands,
                       [&](unsigned band, std::uint32_t firstRow, std::uint32_t endRow, std::uint8_t* out) {
                           std::uint8_t* const row = staging[band].get();
                           std::uint64_t total = 0;
                           for (std::uint32_t y = firstRow; y < endRow; ++y) {
                               const std::uint8_t* const source = pixels + std::uint64_t{y} * width;
                               std::memcpy(row, source, width);
                               row[width] = source[width - 1];
                               std::uint64_t following = 0;
                               // The last row has nothing after it, so its look-ahead stops at the
                               // pad.
                               if (y + 1 < height) {
                                   // The next padded row starts with its first pixel, then its
                                   // second, or its pad when it has only one.
                                   row[width + 1] = source[width];
                                   // Example: width 3 stages source[3] and source[4]; width 1
                                   // stages source[1] twice, as the next row's pixel and its pad.
                                   row[width + 2] = source[width + (width > 1 ? 1 : 0)];
                                   following = 2;
                               }
                               // The end pointer limits packPaddedRow's look-ahead to the staged
                               // bytes.
                               total += packPaddedRow(row, row + width + 1 + following, out + total, width);
                           }
                           return total;
                       });
}

}  // namespace zelk
