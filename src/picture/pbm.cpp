#include "picture/pbm.h"

#include <algorithm>

#include "common/failure.h"
#include "common/parallel.h"
#include "picture/byterun1.h"
#include "picture/chunk.h"
#include "picture/transpose_pixels.h"

namespace zelk {
namespace {

// Below this many pixels a second packing thread costs more than it saves.
constexpr std::uint64_t pixelsPerPackingThread = 4u << 20;
// The transposing packer transposes this many columns at a time: a whole 64-byte cache line of
// every source row, so each line is fetched once. Up to 4 MiB of transposed rows (for
// 65535-pixel columns), written and then read again in order.
constexpr std::uint32_t columnsPerStep = 64;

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

void readBody(ByteReader& reader, std::uint8_t compression, bool padded, PixelImage& image) {
    const std::uint64_t width = static_cast<std::uint64_t>(image.width);
    std::uint8_t* out = image.pixels.get();
    RunDecoderState state;
    const auto take = [&](std::uint8_t* destination, std::uint64_t count) {
        if (compression == compressionNone)
            reader.readBytes(destination, count);
        else
            unpackPixels(reader, state, destination, count);
    };
    if (!padded) {
        take(out, static_cast<std::uint64_t>(image.pixelCount));
        return;
    }
    std::uint8_t padByte = 0;
    for (std::int32_t row = 0; row < image.height; ++row) {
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

namespace {

unsigned bandCount(std::uint64_t pixels, std::int64_t rows, unsigned threads) noexcept {
    if (threads == 0) threads = usefulThreads(pixels, pixelsPerPackingThread);
    return static_cast<unsigned>(std::clamp<std::int64_t>(threads, 1, std::max<std::int64_t>(rows, 1)));
}

// Lays out the file for a picture of `rows` rows of `rowLength` pixels whose rows
// packBand(band, firstRow, endRow, out) packs. The rows are split into `bands` bands packed at
// the same time, each into the stretch of the buffer the worst case of the rows above it
// leaves free; the file is then the header, the bands as they lie, and the evening no-op.
template <class PackBand>
EncodedPicture encodeBands(std::uint32_t rowLength, std::uint32_t rows, const Palette& palette,
                           unsigned bands, const PackBand& packBand) {
    const std::uint64_t pixelCount = std::uint64_t{rowLength} * rows;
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
        return file + bodyDataOffset + 2 * std::uint64_t{rowLength} * bandStart(b) + packerSlack * b;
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

EncodedPicture encodePicture(const PixelImage& image, const Palette& palette, unsigned threads) {
    const std::uint32_t width = static_cast<std::uint32_t>(std::max(image.width, 0));
    const std::uint32_t height = static_cast<std::uint32_t>(std::max(image.height, 0));
    return encodeBands(width, height, palette, bandCount(std::uint64_t{width} * height, height, threads),
                       [&](unsigned, std::uint32_t firstRow, std::uint32_t endRow, std::uint8_t* out) {
                           return packRows(image, static_cast<std::int32_t>(firstRow),
                                           static_cast<std::int32_t>(endRow), out);
                       });
}

EncodedPicture encodeTransposedPicture(const PixelImage& image, const Palette& palette, unsigned threads) {
    if (image.pixelCount <= 0) throw ZelkError(Failure::TransposeMemory);  // nothing to transpose
    const std::uint32_t width = static_cast<std::uint32_t>(image.width);
    const std::uint32_t height = static_cast<std::uint32_t>(image.height);
    const std::uint64_t pixelCount = static_cast<std::uint64_t>(image.pixelCount);
    const std::uint8_t* const source = image.pixels.get();

    // Row k of the transposed picture is column k of this one. Each band of output rows is a
    // band of columns, transposed a few columns at a time into a scratch buffer that stays in
    // the cache and packed from there: the transposed picture never exists whole.
    const unsigned bands = bandCount(pixelCount, width, threads);
    const std::uint32_t step = columnsPerStep;
    std::vector<ByteBuffer> scratch(bands);
    for (ByteBuffer& buffer : scratch) {
        buffer = allocateBytes(std::uint64_t{step} * height + 2);
        if (!buffer) throw ZelkError(Failure::TransposeMemory);
    }
    return encodeBands(height, width, palette, bands,
                       [&](unsigned band, std::uint32_t firstColumn, std::uint32_t endColumn, std::uint8_t* out) {
        std::uint8_t* const rows = scratch[band].get();
        std::uint64_t total = 0;
        for (std::uint32_t x = firstColumn; x < endColumn; x += step) {
            const std::uint32_t count = std::min(step, endColumn - x);
            transposeColumns(source, width, height, x, x + count, rows);
            // The packer looks up to two bytes past a row; past these rows they are the first
            // bytes of the next transposed rows, so put them there as the whole buffer has them.
            const std::uint64_t next = std::uint64_t{x + count} * height;
            std::uint64_t extra = 0;
            for (; extra < 2 && next + extra < pixelCount; ++extra) {
                const std::uint64_t at = next + extra;  // index in the transposed picture
                rows[std::uint64_t{count} * height + extra] = source[(at % height) * width + at / height];
            }
            const std::uint8_t* const end = rows + std::uint64_t{count} * height + extra;
            for (std::uint32_t r = 0; r < count; ++r)
                total += packRow(rows + std::uint64_t{r} * height, end, out + total, height);
        }
        return total;
    });
}


}  // namespace zelk
