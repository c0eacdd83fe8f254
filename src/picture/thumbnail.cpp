#include "picture/thumbnail.h"

#include "common/failure.h"
#include "picture/byte_reader.h"
#include "picture/byterun1.h"
#include "picture/packing.h"
#include "picture/transpose_pixels.h"

namespace zelk {
namespace {

ByteBuffer bufferOf(ByteAllocator& memory, std::uint64_t size) {
    ByteBuffer buffer = memory.allocate(size);
    if (!buffer) throw ZelkError(Failure::PackMemory);
    return buffer;
}

// The transposed picture (`width` x `height`, rows of exactly `width` bytes) packed as the
// BODY of a file we write would be, without the evening no-op: the chunk's pad byte takes its
// place. Appended to `out`.
void appendPackedRows(ByteAllocator& memory, const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height,
                      const WriteSettings& settings, std::vector<std::uint8_t>& out) {
    const bool padded = padsRows(width, settings);
    const std::uint64_t rowLength = std::uint64_t{width} + (padded ? 1 : 0);
    ByteBuffer laidOut;
    const std::uint8_t* rows = pixels;
    if (padded) {
        // Each row followed by its pad byte, a copy of its last pixel, as packPaddedRow wants
        // the rows that follow too.
        laidOut = bufferOf(memory, rowLength * height);
        for (std::uint64_t y = 0; y < height; ++y) {
            const std::uint8_t* const from = pixels + y * width;
            std::uint8_t* const to = laidOut.get() + y * rowLength;
            std::copy(from, from + width, to);
            to[width] = from[width - 1];
        }
        rows = laidOut.get();
    }
    const std::uint8_t* const end = rows + rowLength * height;
    const ByteBuffer packed = bufferOf(memory, packedBodyBound(rowLength * height));
    std::uint64_t length = 0;
    for (std::uint64_t y = 0; y < height; ++y) {
        const std::uint8_t* const row = rows + y * rowLength;
        length += padded ? packPaddedRow(row, end, packed.get() + length, width)
                         : packRow(row, end, packed.get() + length, width);
    }
    out.insert(out.end(), packed.get(), packed.get() + length);
}

}  // namespace

std::optional<std::vector<std::uint8_t>> transposeThumbnail(ByteAllocator& memory, const std::uint8_t* data,
                                                            std::uint64_t size, std::uint8_t compression,
                                                            const WriteSettings& settings) {
    const std::uint32_t width = (std::uint32_t{data[0]} << 8) | data[1];
    const std::uint32_t height = (std::uint32_t{data[2]} << 8) | data[3];
    std::vector<std::uint8_t> out(thumbnailSizeLength);
    writeU16BE(writeU16BE(out.data(), static_cast<std::uint16_t>(height)), static_cast<std::uint16_t>(width));
    if (width == 0 || height == 0) return out;

    // Is the whole thumbnail there, by the BODY's rules? Counted on the packets alone, before
    // anything is allocated.
    const std::uint8_t* const pixels = data + thumbnailSizeLength;
    const std::uint64_t span = size - thumbnailSizeLength;
    const bool packed = compression != compressionNone;
    const auto holds = [&](std::uint64_t count) {
        return packed ? findPacketBoundary(pixels, span, count).has_value() : span >= count;
    };
    const std::uint64_t paddedCount = std::uint64_t{width + 1} * height;
    const bool padded =
        (width & 1) != 0 && (packed ? countPackedPixels(pixels, span, paddedCount) >= paddedCount : span >= paddedCount);
    const std::uint64_t rowLength = std::uint64_t{width} + (padded ? 1 : 0);
    if (!holds(rowLength * height)) return std::nullopt;

    const std::uint64_t count = std::uint64_t{width} * height;
    const ByteBuffer picture = bufferOf(memory, count);
    ByteReader reader(pixels, span);
    readRows(reader, compression, padded, picture.get(), width, height);
    const ByteBuffer transposed = bufferOf(memory, count);
    transposeColumns(picture.get(), width, height, 0, width, transposed.get(), height);
    appendPackedRows(memory, transposed.get(), height, width, settings, out);
    return out;
}

}  // namespace zelk
