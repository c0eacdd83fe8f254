#include "picture/pbm.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>

#include "common/failure.h"
#include "common/threads.h"
#include "common/tuning.h"
#include "picture/byterun1.h"
#include "picture/chunk.h"
#include "picture/transpose_pixels.h"

namespace zelk {
namespace {

using tuning::columnsPerStep;
using tuning::pixelsPerPackingThread;
using tuning::pixelsWorthSplitting;

// Paint programs pad each row of an odd-width picture to an even byte count, while the format
// as we write it has rows of exactly w bytes. The rows are padded when the BODY, as far as its
// length field and the file reach, holds pixels for (w + 1) x h: a body we wrote never does.
bool rowsArePadded(const ByteReader& reader, std::int32_t bodyLength, std::uint8_t compression,
                   std::uint32_t width, std::uint32_t height) noexcept {
    if ((width & 1) == 0 || height == 0) return false;
    const std::uint64_t paddedPixels = std::uint64_t{width + 1} * height;
    const std::uint64_t span =
        std::min<std::uint64_t>(static_cast<std::uint64_t>(std::max(bodyLength, 0)), reader.available());
    const std::uint64_t pixels = compression == compressionNone
                                     ? span
                                     : countPackedPixels(reader.current(), span, paddedPixels);
    return pixels >= paddedPixels;
}

// Unpacks `total` pixels of a ByteRun1 body in two parts at once. A second thread walks the
// control bytes to the first packet boundary past the split and unpacks from there, while
// this thread unpacks up to it: the same pixels as one pass, in a little over half the time.
// The walk costs about a quarter of unpacking, so the first part is the larger, to end
// together. False, with nothing unpacked, when no second thread can be had.
bool unpackInTwo(ByteReader& reader, std::uint8_t* out, std::uint64_t total) {
    const std::uint64_t middle = total / 16 * 9;
    const ByteReader start = reader;
    std::optional<PacketBoundary> boundary;
    std::atomic<bool> found{false};
    WorkerThreads second;
    const unsigned started = second.start(1, [&](unsigned) {
        boundary = findPacketBoundary(start.current(), start.available(), middle);
        if (boundary && boundary->pixels >= total) boundary.reset();
        found.store(true, std::memory_order_release);
        found.notify_one();
        if (!boundary) return;  // the body ends before the middle: the first thread does it all
        ByteReader from = start;
        from.skip(boundary->offset);
        RunDecoderState state;
        unpackPixels(from, state, out + boundary->pixels, total - boundary->pixels);
    });
    if (started == 0) return false;
    RunDecoderState state;
    unpackPixels(reader, state, out, middle);
    found.wait(false, std::memory_order_acquire);
    unpackPixels(reader, state, out + middle, (boundary ? boundary->pixels : total) - middle);
    second.join();
    return true;
}

void readBody(ByteReader& reader, std::uint8_t compression, bool padded, PixelImage& image) {
    const std::uint64_t width = static_cast<std::uint64_t>(image.width);
    std::uint8_t* out = image.pixels.get();
    const std::uint64_t total = static_cast<std::uint64_t>(image.pixelCount);
    const bool large = total >= pixelsWorthSplitting && coreCount() >= 2;
    if (large && !padded && compression == compressionByteRun1 && unpackInTwo(reader, out, total)) return;
    RunDecoderState state;
    const auto take = [&](std::uint8_t* destination, std::uint64_t count) {
        if (compression == compressionNone)
            reader.readBytes(destination, count);
        else
            unpackPixels(reader, state, destination, count);
    };
    if (!padded) {
        take(out, total);
        return;
    }
    std::uint8_t padByte = 0;
    for (std::uint64_t row = 0; row < static_cast<std::uint64_t>(image.height); ++row) {
        take(out + row * width, width);
        take(&padByte, 1);  // dropped
    }
}

void writeHeader(std::uint8_t* file, std::uint32_t width, std::uint32_t height, const Palette& palette,
                 std::uint64_t bodyLength) noexcept {
    BitMapHeader header = headerTemplate;
    header.w = static_cast<std::uint16_t>(width);
    header.h = static_cast<std::uint16_t>(height);
    header.pageWidth = static_cast<std::int16_t>(width);
    header.pageHeight = static_cast<std::int16_t>(height);

    std::uint8_t* out = file;
    out = writeChunkId(out, formId);
    out = writeU32BE(out, static_cast<std::uint32_t>(formLengthOverhead + bodyLength));
    out = writeChunkId(out, pbmFormType);
    out = writeChunkId(out, bmhdId);
    out = writeU32BE(out, bmhdLength);
    out = writeU16BE(out, header.w);
    out = writeU16BE(out, header.h);
    out = writeU16BE(out, static_cast<std::uint16_t>(header.x));
    out = writeU16BE(out, static_cast<std::uint16_t>(header.y));
    *out++ = header.nPlanes;
    *out++ = header.masking;
    *out++ = header.compression;
    *out++ = header.pad1;
    out = writeU16BE(out, header.transparentColor);
    *out++ = header.xAspect;
    *out++ = header.yAspect;
    out = writeU16BE(out, static_cast<std::uint16_t>(header.pageWidth));
    out = writeU16BE(out, static_cast<std::uint16_t>(header.pageHeight));
    out = writeChunkId(out, cmapId);
    out = writeU32BE(out, cmapLength);
    for (std::size_t i = 0; i < 256; ++i) {
        *out++ = palette.red[i];
        *out++ = palette.green[i];
        *out++ = palette.blue[i];
    }
    out = writeChunkId(out, bodyId);
    writeU32BE(out, static_cast<std::uint32_t>(bodyLength));
}

}  // namespace

PixelImage decodePicture(const std::uint8_t* data, std::uint64_t size, Palette& palette) {
    ByteReader reader(data, size);
    reader.skip(8);  // FORM and its length: not examined
    if (readChunkId(reader) != pbmFormType) throw ZelkError(Failure::NotPbm);

    findChunk(reader, bmhdId);
    const std::int32_t headerLength = reader.readU32BE();
    const std::uint64_t headerStart = reader.position();
    const std::uint16_t width = reader.readU16BE();
    const std::uint16_t height = reader.readU16BE();
    // A header too short to hold the compression byte is taken as ByteRun1.
    const std::uint8_t compression = headerLength > static_cast<std::int32_t>(bmhdCompressionOffset)
                                         ? reader.byteAt(headerStart + bmhdCompressionOffset)
                                         : compressionByteRun1;
    if (headerLength > 4) reader.skip(static_cast<std::uint64_t>(headerLength) - 4);
    if (headerLength & 1) reader.skip(1);
    if (compression != compressionNone && compression != compressionByteRun1)
        throw ZelkError(Failure::UnknownCompression);

    findChunk(reader, cmapId);
    if (reader.readU32BE() != static_cast<std::int32_t>(cmapLength)) throw ZelkError(Failure::ColourMapSize);
    for (std::size_t i = 0; i < 256; ++i) {
        palette.red[i] = reader.readByte();
        palette.green[i] = reader.readByte();
        palette.blue[i] = reader.readByte();
    }

    PixelImage image;
    image.width = width;
    image.height = height;
    image.pixelCount = std::int64_t{width} * height;
    if (image.pixelCount != 0) {
        image.pixels = allocateBytes(static_cast<std::uint64_t>(image.pixelCount));
        if (!image.pixels) throw ZelkError(Failure::PictureMemory);
    }

    findChunk(reader, bodyId);
    const std::int32_t bodyLength = reader.readU32BE();  // decides row padding only
    if (image.pixelCount != 0)
        readBody(reader, compression, rowsArePadded(reader, bodyLength, compression, width, height), image);
    return image;
}

std::uint64_t declaredPixelCount(const std::uint8_t* data, std::uint64_t size) noexcept {
    try {
        ByteReader reader(data, size);
        reader.skip(8);
        if (readChunkId(reader) != pbmFormType) return 0;
        findChunk(reader, bmhdId);
        reader.skip(4);
        const std::uint64_t width = reader.readU16BE();
        return width * reader.readU16BE();
    } catch (const ZelkError&) {
        return 0;  // no BMHD: the picture is refused when it is read
    }
}

namespace {

unsigned bandCount(std::uint64_t pixels, std::int64_t rows, unsigned threads) noexcept {
    if (threads == 0) threads = usefulThreads(pixels, pixelsPerPackingThread);
    return static_cast<unsigned>(std::clamp<std::int64_t>(threads, 1, std::max<std::int64_t>(rows, 1)));
}

// Does a picture `width` pixels wide get padded rows?
bool padsRows(std::uint32_t width, const WriteSettings& settings) noexcept {
    return settings.padOddRows && (width & 1) != 0;
}

// Lays out the file for a picture of `rows` rows of `rowLength` pixels whose rows
// packBand(band, firstRow, endRow, out) packs, each as `packedRowLength` pixels (one more than
// rowLength where rows are padded). The rows are split into `bands` bands packed at the same
// time, each into the stretch of the buffer the worst case of the rows above it leaves free;
// the file is then the header, the bands as they lie, and the evening no-op.
template <class PackBand>
EncodedPicture encodeBands(std::uint32_t rowLength, std::uint32_t packedRowLength, std::uint32_t rows,
                           const Palette& palette, unsigned bands, const PackBand& packBand) {
    const std::uint64_t pixelCount = std::uint64_t{packedRowLength} * rows;
    EncodedPicture encoded;
    // Sized for the worst case once, so the packer never checks for room: two bytes a pixel and
    // the packer's slack for every band, plus one byte for the no-op. Pages the packer never
    // writes are never touched, so a picture that packs well costs only what it uses.
    const std::uint64_t padSlot = bodyDataOffset + 2 * pixelCount + packerSlack * bands;
    encoded.storage = allocateBytes(padSlot + 1);
    if (!encoded.storage) throw ZelkError(Failure::PackMemory);
    std::uint8_t* const file = encoded.storage.get();

    const auto bandStart = [&](unsigned b) { return static_cast<std::uint32_t>(std::uint64_t{rows} * b / bands); };
    const auto bandOutput = [&](unsigned b) {
        return file + bodyDataOffset + 2 * std::uint64_t{packedRowLength} * bandStart(b) + packerSlack * b;
    };
    std::vector<std::uint64_t> bandLength(bands, 0);
    if (pixelCount != 0)
        runInParallel(bands, [&](unsigned b) { bandLength[b] = packBand(b, bandStart(b), bandStart(b + 1), bandOutput(b)); });

    encoded.pieces.push_back({file, bodyDataOffset});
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
    if (formLengthOverhead + bodyLength > largestFormLength) throw ZelkError(Failure::WriteFailed);
    writeHeader(file, rowLength, rows, palette, bodyLength);
    encoded.size = bodyDataOffset + bodyLength;
    return encoded;
}

}  // namespace

EncodedPicture encodePicture(const PixelImage& image, const Palette& palette, unsigned threads,
                             const WriteSettings& settings) {
    const std::uint32_t width = static_cast<std::uint32_t>(std::max(image.width, 0));
    const std::uint32_t height = static_cast<std::uint32_t>(std::max(image.height, 0));
    const unsigned bands = bandCount(std::uint64_t{width} * height, height, threads);
    if (!padsRows(width, settings)) {
        return encodeBands(width, width, height, palette, bands,
                           [&](unsigned, std::uint32_t firstRow, std::uint32_t endRow, std::uint8_t* out) {
                               return packRows(image, static_cast<std::int32_t>(firstRow),
                                               static_cast<std::int32_t>(endRow), out);
                           });
    }
    // Padded rows: each row is laid out in a band's own buffer with its pad byte and the two
    // pixels that follow it in the padded picture, and packed from there.
    const std::uint64_t stagedLength = std::uint64_t{width} + 3 + packerSlack;
    std::vector<ByteBuffer> staging(bands);
    for (ByteBuffer& buffer : staging) {
        buffer = allocateBytes(stagedLength);
        if (!buffer) throw ZelkError(Failure::PackMemory);
    }
    const std::uint8_t* const pixels = image.pixels.get();
    return encodeBands(width, width + 1, height, palette, bands,
                       [&](unsigned band, std::uint32_t firstRow, std::uint32_t endRow, std::uint8_t* out) {
                           std::uint8_t* const row = staging[band].get();
                           std::uint64_t total = 0;
                           for (std::uint32_t y = firstRow; y < endRow; ++y) {
                               const std::uint8_t* const source = pixels + std::uint64_t{y} * width;
                               std::memcpy(row, source, width);
                               row[width] = source[width - 1];
                               std::uint64_t following = 0;
                               if (y + 1 < height) {
                                   // The next padded row starts with its first pixel, then its
                                   // second, or its pad when it has only one.
                                   row[width + 1] = source[width];
                                   row[width + 2] = source[width + (width > 1 ? 1 : 0)];
                                   following = 2;
                               }
                               total += packPaddedRow(row, row + width + 1 + following, out + total, width);
                           }
                           return total;
                       });
}

namespace {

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

std::vector<ByteBuffer> allocateScratch(unsigned count, std::uint32_t rowLength) {
    std::vector<ByteBuffer> scratch(count);
    for (ByteBuffer& buffer : scratch) {
        const std::uint64_t size = std::uint64_t{columnsPerStep} * scratchStride(rowLength);
        buffer = allocateBytes(size);
        if (!buffer) throw ZelkError(Failure::TransposeMemory);
        std::memset(buffer.get(), 0, static_cast<std::size_t>(size));  // the gaps between rows are read too
    }
    return scratch;
}

}  // namespace

EncodedPicture encodeTransposedPicture(const PixelImage& image, const Palette& palette, unsigned threads,
                                       const WriteSettings& settings) {
    if (image.pixelCount <= 0) throw ZelkError(Failure::TransposeMemory);  // nothing to transpose
    const std::uint32_t width = static_cast<std::uint32_t>(image.width);
    const std::uint32_t height = static_cast<std::uint32_t>(image.height);
    // Row k of the transposed picture is column k of this one. Each band of output rows is a
    // band of columns, transposed a few columns at a time into a scratch buffer that stays in
    // the cache and packed from there: the transposed picture never exists whole.
    const unsigned bands = bandCount(static_cast<std::uint64_t>(image.pixelCount), width, threads);
    const bool padded = padsRows(height, settings);
    const std::uint32_t packedRowLength = height + (padded ? 1u : 0u);
    std::vector<ByteBuffer> scratch = allocateScratch(bands, packedRowLength);
    return encodeBands(height, packedRowLength, width, palette, bands,
                       [&](unsigned band, std::uint32_t firstColumn, std::uint32_t endColumn, std::uint8_t* out) {
                           return packTransposedColumns(image, firstColumn, endColumn, padded, scratch[band].get(), out);
                       });
}

bool streamTransposedPicture(const PixelImage& image, const Palette& palette, const std::function<bool()>& start,
                             const std::function<void(const std::vector<ByteSpan>&)>& writeBody,
                             std::array<std::uint8_t, bodyDataOffset>& header, const StreamShape& shape,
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
    const unsigned packers = std::min(bandCount(static_cast<std::uint64_t>(image.pixelCount), width, shape.threads), pieces);
    const unsigned slots = std::min(2 * packers, pieces);

    const bool padded = padsRows(height, settings);
    const std::uint32_t packedRowLength = height + (padded ? 1u : 0u);
    std::vector<ByteBuffer> scratch = allocateScratch(packers, packedRowLength);
    std::vector<ByteBuffer> pool(slots);
    for (ByteBuffer& buffer : pool) {
        buffer = allocateBytes(packedBodyBound(std::uint64_t{pieceColumns} * packedRowLength));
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

    // The packers run on threads of their own; this thread writes, and packs the pieces itself
    // when no packer could be started. Whatever way this ends, the packers are stopped and
    // joined before the buffers they use go.
    WorkerThreads packerThreads;
    const auto stopPackers = [&] {
        {
            const std::lock_guard lock(mutex);
            stopping = true;
        }
        changed.notify_all();
        packerThreads.join();
    };
    std::uint64_t bodyLength = 0;
    try {
        const bool packersRun = packerThreads.start(packers, pack) != 0;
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

    if (bodyLength & 1) {
        static constexpr std::uint8_t pad = noOpControl;
        writeBody({{&pad, 1}});
        ++bodyLength;
    }
    if (formLengthOverhead + bodyLength > largestFormLength) throw ZelkError(Failure::WriteFailed);
    writeHeader(header.data(), height, width, palette, bodyLength);
    return true;
}

}  // namespace zelk
