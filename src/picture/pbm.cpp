#include "picture/pbm.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>

#include "common/failure.h"
#include "common/tuning.h"
#include "picture/byterun1.h"
#include "picture/chunk.h"

namespace zelk {
namespace {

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

// Unpacks `total` pixels of a ByteRun1 body in two parts at once. A task on a worker walks the
// control bytes to the first packet boundary past the split and unpacks from there, while
// this thread unpacks up to it: the same pixels as one pass, in a little over half the time.
// The walk costs about a quarter of unpacking, so the first part is the larger, to end
// together. False, with nothing unpacked, when the workers cannot start the second part.
bool unpackInTwo(Workers& workers, ByteReader& reader, std::uint8_t* out, std::uint64_t total) {
    const std::uint64_t middle = total / 16 * 9;
    const ByteReader start = reader;
    std::optional<PacketBoundary> boundary;
    std::atomic<bool> found{false};
    const auto second = [&](unsigned) {
        boundary = findPacketBoundary(start.current(), start.available(), middle);
        if (boundary && boundary->pixels >= total) boundary.reset();
        found.store(true, std::memory_order_release);
        found.notify_one();
        if (!boundary) return;  // the body ends before the middle: this thread does it all
        ByteReader from = start;
        from.skip(boundary->offset);
        RunDecoderState state;
        unpackPixels(from, state, out + boundary->pixels, total - boundary->pixels);
    };
    bool split = false;
    workers.runAlongside(1, second, [&](unsigned started) {
        if (started == 0) return;
        split = true;
        RunDecoderState state;
        unpackPixels(reader, state, out, middle);
        found.wait(false, std::memory_order_acquire);
        unpackPixels(reader, state, out + middle, (boundary ? boundary->pixels : total) - middle);
    });
    return split;
}

void readBody(Workers& workers, ByteReader& reader, std::uint8_t compression, bool padded, PixelImage& image) {
    std::uint8_t* out = image.pixels.get();
    const std::uint64_t total = static_cast<std::uint64_t>(image.pixelCount);
    const bool large = total >= pixelsWorthSplitting && workers.concurrency() >= 2;
    if (large && !padded && compression == compressionByteRun1 && unpackInTwo(workers, reader, out, total)) return;
    readRows(reader, compression, padded, out, static_cast<std::uint64_t>(image.width),
             static_cast<std::uint64_t>(image.height));
}

// Records the walk after the BODY, from the end of its declared length and pad byte: the
// chunks up to the FORM's end where they end exactly on it, else up to the end of the file.
// Bytes that do not start with a chunk ID end the walk, as one piece to the end of the file.
void walkAfterBody(const ByteReader& reader, std::uint64_t from, ChunkWalk& walk) {
    const std::uint64_t size = reader.size();
    std::uint64_t formLength = 0;
    for (std::uint64_t i = 4; i < 8; ++i) formLength = (formLength << 8) | reader.byteAt(i);
    const std::uint64_t formEnd = chunkHeaderLength + formLength;
    const bool formEndCounts = formEnd >= from && formEnd < size;
    const auto rest = [&](std::uint64_t start, PieceKind kind) {
        ChunkRecord piece = recordChunk(reader, start);
        piece.length = 0;
        piece.held = size - start;
        piece.cut = false;
        piece.kind = kind;
        walk.pieces.push_back(piece);
    };
    for (std::uint64_t at = from; at < size;) {
        if (formEndCounts && at == formEnd) return rest(at, PieceKind::afterForm);
        const ChunkRecord chunk = recordChunk(reader, at);
        if (!isChunkId(chunk.id)) return rest(at, PieceKind::notChunk);  // bytes past the end read as 255: no ID
        walk.pieces.push_back(chunk);
        if (chunk.cut) return;
        at += chunkHeaderLength + chunk.length + (chunk.length & 1);
    }
}

}  // namespace

PixelImage decodePicture(Workers& workers, ByteAllocator& memory, const std::uint8_t* data, std::uint64_t size,
                         Palette& palette, ChunkWalk* walk) {
    ByteReader reader(data, size);
    reader.skip(8);  // FORM and its length: not examined
    if (readChunkId(reader) != pbmFormType) throw ZelkError(Failure::NotPbm);
    std::vector<ChunkRecord>* const passed = walk != nullptr ? &walk->pieces : nullptr;
    // Records the chunk whose ID the reader has just read as the one it uses.
    const auto use = [&](std::size_t ChunkWalk::*which) {
        if (walk == nullptr) return;
        walk->*which = walk->pieces.size();
        walk->pieces.push_back(recordChunk(reader, reader.position() - 4));
    };

    findChunk(reader, bmhdId, passed);
    use(&ChunkWalk::header);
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

    findChunk(reader, cmapId, passed);
    use(&ChunkWalk::colourMap);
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
        image.pixels = memory.allocate(static_cast<std::uint64_t>(image.pixelCount));
        if (!image.pixels) throw ZelkError(Failure::PictureMemory);
    }

    findChunk(reader, bodyId, passed);
    use(&ChunkWalk::body);
    const std::int32_t bodyLength = reader.readU32BE();  // decides row padding only
    const bool padded = image.pixelCount != 0 && rowsArePadded(reader, bodyLength, compression, width, height);
    if (walk != nullptr) {
        walk->width = width;
        walk->height = height;
        walk->compression = compression;
        walk->paddedRows = padded;
        const std::uint64_t declared = static_cast<std::uint32_t>(bodyLength);
        walkAfterBody(reader, reader.position() + declared + (declared & 1), *walk);
    }
    if (image.pixelCount != 0) readBody(workers, reader, compression, padded, image);
    return image;
}

void readRows(ByteReader& reader, std::uint8_t compression, bool padded, std::uint8_t* out, std::uint64_t width,
              std::uint64_t height) {
    RunDecoderState state;
    const auto take = [&](std::uint8_t* destination, std::uint64_t count) {
        if (compression == compressionNone)
            reader.readBytes(destination, count);
        else
            unpackPixels(reader, state, destination, count);
    };
    if (!padded) {
        take(out, width * height);
        return;
    }
    std::uint8_t padByte = 0;
    for (std::uint64_t row = 0; row < height; ++row) {
        take(out + row * width, width);
        take(&padByte, 1);  // dropped
    }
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

PlainChunks::PlainChunks(std::uint32_t width, std::uint32_t height, const Palette& palette) noexcept {
    BitMapHeader header = headerTemplate;
    header.w = static_cast<std::uint16_t>(width);
    header.h = static_cast<std::uint16_t>(height);
    header.pageWidth = static_cast<std::int16_t>(width);
    header.pageHeight = static_cast<std::int16_t>(height);

    std::uint8_t* out = beforeBody.data();
    out = writeChunkId(out, bmhdId);
    out = writeU32BE(out, bmhdLength);
    out = writeHeader(out, header);
    out = writeChunkId(out, cmapId);
    out = writeU32BE(out, cmapLength);
    for (std::size_t i = 0; i < 256; ++i) {
        *out++ = palette.red[i];
        *out++ = palette.green[i];
        *out++ = palette.blue[i];
    }
}

std::uint8_t* writeHeader(std::uint8_t* out, const BitMapHeader& header) noexcept {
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
    return writeU16BE(out, static_cast<std::uint16_t>(header.pageHeight));
}

void writeFileHeader(std::uint8_t* file, const OuterChunks& chunks, std::uint64_t bodyLength) {
    // The form type, the chunks before the BODY, the BODY and the chunks after it.
    const std::uint64_t formLength = (formHeaderLength - chunkHeaderLength) + chunks.beforeBody.size +
                                     chunkHeaderLength + bodyLength + chunks.afterBody.size;
    if (formLength > largestFormLength) throw ZelkError(Failure::WriteFailed);
    std::uint8_t* out = file;
    out = writeChunkId(out, formId);
    out = writeU32BE(out, static_cast<std::uint32_t>(formLength));
    out = writeChunkId(out, pbmFormType);
    if (chunks.beforeBody.size != 0)
        std::memcpy(out, chunks.beforeBody.data, static_cast<std::size_t>(chunks.beforeBody.size));
    out += chunks.beforeBody.size;
    out = writeChunkId(out, bodyId);
    writeU32BE(out, static_cast<std::uint32_t>(bodyLength));
}

}  // namespace zelk
