#include "picture/packing.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "common/failure.h"
#include "common/tuning.h"
#include "picture/byterun1.h"
#include "picture/transpose_pixels.h"

namespace zelk {
namespace {

using tuning::columnsPerStep;

// Rows of the scratch buffer lie this far apart: an odd number of cache lines, so that the 16
// rows a block writes at once fall in 16 different cache sets (rows a power of two apart would
// all compete for one), with room after each row for the two bytes the packer looks ahead at
// and for its 16-byte loads.
std::uint64_t scratchStride(std::uint32_t rowLength) noexcept {
    const std::uint64_t lines = (std::uint64_t{rowLength} + 2 + 16 + 63) / 64;
    return (lines | 1) * 64;
}

// Packs rows firstColumn..endColumn-1 of the transposed picture, that is those columns of
// `image`, into `out` and returns the bytes written; each row padded to height + 1 pixels when
// `padded`. The columns go through `scratch` (columnsPerStep rows of scratchStride) a step at
// a time, so the transposed rows stay in the cache.
std::uint64_t packTransposedColumns(const PixelImage& image, std::uint32_t firstColumn, std::uint32_t endColumn,
                                    bool padded, std::uint8_t* scratch, std::uint8_t* out) noexcept {
    const std::uint32_t width = static_cast<std::uint32_t>(image.width);
    const std::uint32_t height = static_cast<std::uint32_t>(image.height);
    const std::uint64_t pixelCount = static_cast<std::uint64_t>(image.pixelCount);
    const std::uint64_t stride = scratchStride(height + (padded ? 1u : 0u));
    const std::uint8_t* const source = image.pixels.get();
    std::uint64_t total = 0;
    for (std::uint32_t x = firstColumn; x < endColumn; x += columnsPerStep) {
        const std::uint32_t count = std::min(columnsPerStep, endColumn - x);
        transposeColumns(source, width, height, x, x + count, scratch, stride);
        for (std::uint32_t r = 0; r < count; ++r) {
            std::uint8_t* const row = scratch + std::uint64_t{r} * stride;
            if (padded) {
                // The pad repeats the last pixel; after it come the next padded row's first
                // pixel and its second (its pad when it has only one), where there is one.
                row[height] = row[height - 1];
                std::uint64_t following = 0;
                if (x + r + 1 < width) {
                    row[height + 1] = source[x + r + 1];
                    row[height + 2] = source[(height > 1 ? width : 0) + x + r + 1];
                    following = 2;
                }
                total += packPaddedRow(row, row + (following == 2 ? stride : height + 1), out + total, height);
                continue;
            }
            // The packer looks up to two bytes past a row, at the pixels that follow it in the
            // transposed picture: put them after the row, as the whole picture has them.
            const std::uint64_t next = std::uint64_t{x + r + 1} * height;  // index in the transposed picture
            std::uint64_t extra = 0;
            for (; extra < 2 && next + extra < pixelCount; ++extra) {
                const std::uint64_t at = next + extra;
                row[height + extra] = source[(at % height) * width + at / height];
            }
            // Past those two bytes the packer's result depends on nothing, so it may load whole
            // blocks up to the next row; at the picture's end it must stop where the pixels do.
            total += packRow(row, row + (extra == 2 ? stride : height + extra), out + total, height);
        }
    }
    return total;
}

std::vector<ByteBuffer> allocateScratch(ByteAllocator& memory, unsigned count, std::uint32_t rowLength) {
    std::vector<ByteBuffer> scratch(count);
    for (ByteBuffer& buffer : scratch) {
        const std::uint64_t size = std::uint64_t{columnsPerStep} * scratchStride(rowLength);
        buffer = memory.allocate(size);
        if (!buffer) throw ZelkError(Failure::TransposeMemory);
        std::memset(buffer.get(), 0, static_cast<std::size_t>(size));  // the gaps between rows are read too
    }
    return scratch;
}

}  // namespace

EncodedPicture encodeTransposedPicture(Workers& workers, ByteAllocator& memory, const PixelImage& image,
                                       const OuterChunks& chunks, unsigned tasks, const WriteSettings& settings) {
    if (image.pixelCount <= 0) throw ZelkError(Failure::TransposeMemory);  // nothing to transpose
    const std::uint32_t width = static_cast<std::uint32_t>(image.width);
    const std::uint32_t height = static_cast<std::uint32_t>(image.height);
    // Row k of the transposed picture is column k of this one. Each band of output rows is a
    // band of columns, transposed a few columns at a time into a scratch buffer that stays in
    // the cache and packed from there: the transposed picture never exists whole.
    const unsigned bands = bandCount(workers, static_cast<std::uint64_t>(image.pixelCount), width, tasks);
    const bool padded = padsRows(height, settings);
    const std::uint32_t packedRowLength = height + (padded ? 1u : 0u);
    std::vector<ByteBuffer> scratch = allocateScratch(memory, bands, packedRowLength);
    return encodeBands(workers, memory, packedRowLength, width, chunks, bands,
                       [&](unsigned band, std::uint32_t firstColumn, std::uint32_t endColumn, std::uint8_t* out) {
                           return packTransposedColumns(image, firstColumn, endColumn, padded, scratch[band].get(), out);
                       });
}

bool streamTransposedPicture(Workers& workers, ByteAllocator& memory, const PixelImage& image,
                             const OuterChunks& chunks, const std::function<bool()>& start,
                             const std::function<void(const std::vector<ByteSpan>&)>& writeBody,
                             std::vector<std::uint8_t>& header, const StreamShape& shape,
                             const WriteSettings& settings) {
    if (image.pixelCount <= 0) throw ZelkError(Failure::TransposeMemory);  // nothing to transpose
    const std::uint32_t width = static_cast<std::uint32_t>(image.width);
    const std::uint32_t height = static_cast<std::uint32_t>(image.height);

    // The columns go in pieces of whole packing steps, each packed by whichever packer is
    // free into a buffer of the pool and written from there in order. A buffer holds the worst
    // case of a piece, but only the part a piece fills is ever touched.
    const std::uint64_t stepsPerPiece =
        std::max<std::uint64_t>(1, shape.piecePixels / (std::uint64_t{columnsPerStep} * height));
    const std::uint32_t pieceColumns =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(stepsPerPiece * columnsPerStep, width));
    const std::uint32_t pieces = (width + pieceColumns - 1) / pieceColumns;
    const unsigned packers =
        std::min(bandCount(workers, static_cast<std::uint64_t>(image.pixelCount), width, shape.tasks), pieces);
    const unsigned slots = std::min(2 * packers, pieces);

    const bool padded = padsRows(height, settings);
    const std::uint32_t packedRowLength = height + (padded ? 1u : 0u);
    std::vector<ByteBuffer> scratch = allocateScratch(memory, packers, packedRowLength);
    std::vector<ByteBuffer> pool(slots);
    for (ByteBuffer& buffer : pool) {
        buffer = memory.allocate(packedBodyBound(std::uint64_t{pieceColumns} * packedRowLength));
        if (!buffer) throw ZelkError(Failure::PackMemory);
    }
    if (!start()) return false;

    struct Piece {
        unsigned slot = 0;
        std::uint64_t length = 0;
        bool ready = false;
    };
    std::vector<Piece> done(pieces);
    std::vector<unsigned> freeSlots;
    for (unsigned s = 0; s < slots; ++s) freeSlots.push_back(s);
    std::mutex mutex;
    std::condition_variable changed;
    std::uint32_t nextPiece = 0;
    bool stopping = false;

    // Packs one piece of columns with a packer's scratch into a buffer of the pool.
    const auto packPiece = [&](std::uint32_t piece, unsigned packer, unsigned slot) {
        const std::uint32_t first = piece * pieceColumns;
        const std::uint32_t end = std::min(width, first + pieceColumns);
        return packTransposedColumns(image, first, end, padded, scratch[packer].get(), pool[slot].get());
    };
    const auto pack = [&](unsigned packer) {
        std::unique_lock lock(mutex);
        for (;;) {
            changed.wait(lock, [&] { return stopping || nextPiece == pieces || !freeSlots.empty(); });
            if (stopping || nextPiece == pieces) return;
            const std::uint32_t piece = nextPiece++;
            const unsigned slot = freeSlots.back();
            freeSlots.pop_back();
            lock.unlock();
            const std::uint64_t length = packPiece(piece, packer, slot);
            lock.lock();
            done[piece] = {slot, length, true};
            changed.notify_all();
        }
    };

    // The packers run as tasks on the workers; this thread writes, and packs the pieces itself
    // when the workers could start no packer. Whatever way the writing ends, the packers are
    // told to stop before the workers wait for them, and the buffers they use outlive them.
    const auto stopPackers = [&] {
        {
            const std::lock_guard lock(mutex);
            stopping = true;
        }
        changed.notify_all();
    };
    std::uint64_t bodyLength = 0;
    workers.runAlongside(packers, pack, [&](unsigned started) {
        const bool packersRun = started != 0;
        try {
            for (std::uint32_t piece = 0; piece < pieces; ++piece) {
                std::unique_lock lock(mutex);
                if (!packersRun) {
                    lock.unlock();
                    done[piece] = {0, packPiece(piece, 0, 0), true};
                    lock.lock();
                }
                changed.wait(lock, [&] { return done[piece].ready; });
                const Piece ready = done[piece];
                lock.unlock();
                if (ready.length != 0) writeBody({{pool[ready.slot].get(), ready.length}});
                bodyLength += ready.length;
                lock.lock();
                if (packersRun) freeSlots.push_back(ready.slot);
                changed.notify_all();
            }
        } catch (...) {
            stopPackers();
            throw;
        }
        stopPackers();
    });

    if (bodyLength & 1) {
        static constexpr std::uint8_t pad = noOpControl;
        writeBody({{&pad, 1}});
        ++bodyLength;
    }
    if (chunks.afterBody.size != 0) writeBody({chunks.afterBody});
    header.resize(fileHeaderLength(chunks));
    writeFileHeader(header.data(), chunks, bodyLength);
    return true;
}

}  // namespace zelk
