#include "picture/thumbnail.h"

#include "picture/byte_reader.h"
#include "picture/byterun1.h"
#include "picture/packing.h"
#include "picture/transpose_pixels.h"

namespace zelk {
namespace {

// The transposed picture (`width` x `height`, rows of exactly `width` bytes) packed as the
// BODY of a file we write would be, without the evening no-op: the chunk's pad byte takes its
// place.
std::vector<std::uint8_t> packRows(const std::vector<std::uint8_t>& pixels, std::uint32_t width, std::uint32_t height,
                                   const WriteSettings& settings) {
    const bool padded = padsRows(width, settings);
    const std::uint64_t rowLength = std::uint64_t{width} + (padded ? 1 : 0);
    std::vector<std::uint8_t> laidOut;
    const std::uint8_t* rows = pixels.data();
    if (padded) {
        // Each row followed by its pad byte, a copy of its last pixel, as packPaddedRow wants
        // the rows that follow too.
        laidOut.resize(static_cast<std::size_t>(rowLength * height));
        for (std::uint64_t y = 0; y < height; ++y) {
            const std::uint8_t* const from = pixels.data() + y * width;
            std::uint8_t* const to = laidOut.data() + y * rowLength;
            std::copy(from, from + width, to);
            to[width] = from[width - 1];
        }
        rows = laidOut.data();
    }
    const std::uint8_t* const end = rows + rowLength * height;
    std::vector<std::uint8_t> packed(static_cast<std::size_t>(packedBodyBound(rowLength * height)));
    std::uint64_t length = 0;
    for (std::uint64_t y = 0; y < height; ++y) {
        const std::uint8_t* const row = rows + y * rowLength;
        length += padded ? packPaddedRow(row, end, packed.data() + length, width)
                         : packRow(row, end, packed.data() + length, width);
    }
    packed.resize(static_cast<std::size_t>(length));
    return packed;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> transposeThumbnail(const std::uint8_t* data, std::uint64_t size,
                                                            std::uint8_t compression, const WriteSettings& settings) {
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

    std::vector<std::uint8_t> picture(static_cast<std::size_t>(std::uint64_t{width} * height));
    ByteReader reader(pixels, span);
    RunDecoderState state;
    std::uint8_t padByte = 0;
    for (std::uint64_t y = 0; y < height; ++y) {
        std::uint8_t* const row = picture.data() + y * width;
        if (packed) {
            unpackPixels(reader, state, row, width);
            if (padded) unpackPixels(reader, state, &padByte, 1);  // dropped
        } else {
            reader.readBytes(row, width);
            if (padded) reader.skip(1);
        }
    }
    std::vector<std::uint8_t> transposed(picture.size());
    transposeColumns(picture.data(), width, height, 0, width, transposed.data(), height);
    const std::vector<std::uint8_t> rows = packRows(transposed, height, width, settings);
    out.insert(out.end(), rows.begin(), rows.end());
    return out;
}

}  // namespace zelk
