#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "common/failure.h"
#include "common/image.h"
#include "common/workers.h"
#include "common/tuning.h"
#include "picture/byterun1.h"
#include "picture/pbm.h"

// The packing pipeline: the transposition packed straight from the picture's columns, in bands
// packed at the same time, or in pieces written as they are packed. Every packer here may read
// and write past what it uses (the look-ahead into the next row, 16-byte loads and stores):
// each buffer it gets is sized for that once, here, with packerSlack and scratchStride.
namespace zelk {

// A whole file, ready to be written: the pieces in order, all inside `storage`. Bands of rows
// are packed at the same time, each into its own stretch of the buffer, and written from
// there as they lie, so nothing is copied to close the gaps.
struct EncodedPicture {
    ByteBuffer storage;
    std::vector<ByteSpan> pieces;
    std::uint64_t size = 0;  // of all the pieces together
};

// Lays out the file for the transposition of `image`, with `chunks` around its BODY: the very
// bytes the reference encoder gives for the transposed picture, without ever holding it whole.
// The columns are packed in `tasks` bands at once on `workers` (0: as many as pay for the
// picture's size), every buffer from `memory`. Fails with TransposeMemory for a picture of no
// pixels or when no scratch buffer can be had, PackMemory when the buffer cannot be had, and
// WriteFailed when the file is too large for IFF's 32-bit lengths.
EncodedPicture encodeTransposedPicture(Workers& workers, ByteAllocator& memory, const PixelImage& image,
                                       const OuterChunks& chunks, unsigned tasks = 0,
                                       const WriteSettings& settings = {});

// The same as a plain file: our BMHD and the CMAP of `palette` before the BODY, nothing after.
inline EncodedPicture encodeTransposedPicture(Workers& workers, ByteAllocator& memory, const PixelImage& image,
                                              const Palette& palette, unsigned tasks = 0,
                                              const WriteSettings& settings = {}) {
    const PlainChunks plain(static_cast<std::uint32_t>(std::max(image.height, 0)),
                            static_cast<std::uint32_t>(std::max(image.width, 0)), palette);
    return encodeTransposedPicture(workers, memory, image, plain.outer(), tasks, settings);
}

// How streamTransposedPicture divides its work.
struct StreamShape {
    unsigned tasks = 0;                  // packers at once; 0: as many as pay for the picture's size
    std::uint64_t piecePixels = tuning::piecePixels;  // about this many pixels per piece handed to writeBody
};

// The file encodeTransposedPicture lays out, handed over in order as it is packed instead of
// held whole: the packed body costs a few pieces' worth of memory, and the writing overlaps
// the packing, which runs as tasks on `workers` while the calling thread writes. Once every
// buffer is had from `memory` (failures as encodeTransposedPicture), `start` is called; when
// it returns false nothing more is done and the result is false. Otherwise `writeBody` gets
// the body piece by piece, the pad byte included, then the chunks after the BODY, and
// `header` the file's first fileHeaderLength(chunks) bytes, which can only be known at the
// end (WriteFailed when the file is too large for IFF's 32-bit lengths).
bool streamTransposedPicture(Workers& workers, ByteAllocator& memory, const PixelImage& image,
                             const OuterChunks& chunks, const std::function<bool()>& start,
                             const std::function<void(const std::vector<ByteSpan>&)>& writeBody,
                             std::vector<std::uint8_t>& header, const StreamShape& shape = {},
                             const WriteSettings& settings = {});

// The band layout, shared with the reference encoder of the tests.

inline unsigned bandCount(const Workers& workers, std::uint64_t pixels, std::int64_t rows, unsigned tasks) noexcept {
    if (tasks == 0) tasks = usefulTasks(workers, pixels, tuning::pixelsPerPackingThread);
    return static_cast<unsigned>(std::clamp<std::int64_t>(tasks, 1, std::max<std::int64_t>(rows, 1)));
}

// Does a picture `width` pixels wide get padded rows?
inline bool padsRows(std::uint32_t width, const WriteSettings& settings) noexcept {
    return settings.padOddRows && (width & 1) != 0;
}

// Lays out the file for a picture whose rows packBand(band, firstRow, endRow, out) packs, each
// as `packedRowLength` pixels, with `chunks` around its BODY. The `rows` rows are split into
// `bands` bands packed at the same time on `workers`, each into the stretch of the buffer (from
// `memory`) the worst case of the rows above it leaves free; the file is then the header, the
// bands as they lie, the evening no-op and the chunks after the BODY.
template <class PackBand>
EncodedPicture encodeBands(Workers& workers, ByteAllocator& memory, std::uint32_t packedRowLength, std::uint32_t rows,
                           const OuterChunks& chunks, unsigned bands, const PackBand& packBand) {
    const std::uint64_t pixelCount = std::uint64_t{packedRowLength} * rows;
    const std::uint64_t headerLength = fileHeaderLength(chunks);
    EncodedPicture encoded;
    // Sized for the worst case once, so the packer never checks for room: two bytes a pixel and
    // the packer's slack for every band, plus one byte for the no-op, then the chunks after the
    // BODY. Pages the packer never writes are never touched, so a picture that packs well costs
    // only what it uses.
    const std::uint64_t padSlot = headerLength + 2 * pixelCount + packerSlack * bands;
    const std::uint64_t tail = padSlot + 1;
    encoded.storage = memory.allocate(tail + chunks.afterBody.size);
    if (!encoded.storage) throw ZelkError(Failure::PackMemory);
    std::uint8_t* const file = encoded.storage.get();

    const auto bandStart = [&](unsigned b) { return static_cast<std::uint32_t>(std::uint64_t{rows} * b / bands); };
    const auto bandOutput = [&](unsigned b) {
        return file + headerLength + 2 * std::uint64_t{packedRowLength} * bandStart(b) + packerSlack * b;
    };
    std::vector<std::uint64_t> bandLength(bands, 0);
    if (pixelCount != 0)
        runInParallel(workers, bands,
                      [&](unsigned b) { bandLength[b] = packBand(b, bandStart(b), bandStart(b + 1), bandOutput(b)); });

    encoded.pieces.push_back({file, headerLength});
    std::uint64_t bodyLength = 0;
    for (unsigned b = 0; b < bands; ++b) {
        if (bandLength[b] != 0) encoded.pieces.push_back({bandOutput(b), bandLength[b]});
        bodyLength += bandLength[b];
    }
    if (bodyLength & 1) {
        file[padSlot] = noOpControl;
        encoded.pieces.push_back({file + padSlot, 1});
        ++bodyLength;
    }
    if (chunks.afterBody.size != 0) {
        std::memcpy(file + tail, chunks.afterBody.data, static_cast<std::size_t>(chunks.afterBody.size));
        encoded.pieces.push_back({file + tail, chunks.afterBody.size});
    }
    writeFileHeader(file, chunks, bodyLength);
    encoded.size = headerLength + bodyLength + chunks.afterBody.size;
    return encoded;
}

}  // namespace zelk
