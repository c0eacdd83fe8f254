// Fuzz target: arbitrary bytes through the reader, the transposition and both packers, all in
// memory. Whatever is read must pack and read back to the same picture, transposing twice
// must restore it, and packing straight from the columns, whole or piece by piece, must give
// the bytes of transposing first. Failures end in an abort, which the fuzzer reports with the
// input that caused it.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/failure.h"
#include "support/reference.h"
#include "picture/chunk.h"
#include "picture/pbm.h"

namespace {

// Pictures that need more memory than this are legal but make the fuzzer crawl; they are cut
// here, not in Zelk.
constexpr std::uint64_t largestFuzzedPicture = 1u << 12;

std::vector<std::uint8_t> flatten(const zelk::EncodedPicture& encoded) {
    std::vector<std::uint8_t> file;
    for (const zelk::ByteSpan& piece : encoded.pieces) file.insert(file.end(), piece.data, piece.data + piece.size);
    if (file.size() != encoded.size) std::abort();
    return file;
}

zelk::PixelImage copyOf(const zelk::PixelImage& image) {
    zelk::PixelImage copy;
    copy.width = image.width;
    copy.height = image.height;
    copy.pixelCount = image.pixelCount;
    copy.pixels = zelk::allocateBytes(static_cast<std::uint64_t>(image.pixelCount));
    std::memcpy(copy.pixels.get(), image.pixels.get(), static_cast<std::size_t>(image.pixelCount));
    return copy;
}

bool samePixels(const zelk::PixelImage& a, const zelk::PixelImage& b) {
    return a.width == b.width && a.height == b.height && a.pixelCount == b.pixelCount &&
           std::memcmp(a.pixels.get(), b.pixels.get(), static_cast<std::size_t>(a.pixelCount)) == 0;
}

bool tooLarge(const std::uint8_t* data, std::size_t size) {
    zelk::ByteReader reader(data, size);
    reader.skip(12);
    try {
        zelk::findChunk(reader, zelk::bmhdId);
    } catch (const zelk::ZelkError&) {
        return false;  // the reader refuses it before it allocates anything
    }
    reader.readU32BE();
    const std::uint64_t width = reader.readU16BE();
    return width * reader.readU16BE() > largestFuzzedPicture;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (tooLarge(data, size)) return 0;
    zelk::Palette palette;
    zelk::PixelImage image;
    try {
        image = zelk::decodePicture(data, size, palette);
    } catch (const zelk::ZelkError&) {
        return 0;  // refused with a message: fine
    }
    if (image.pixelCount == 0) {
        try {
            zelk::encodeTransposedPicture(image, palette);
        } catch (const zelk::ZelkError& error) {
            if (error.failure() == zelk::Failure::TransposeMemory) return 0;
        }
        std::abort();  // a picture of no pixels must be refused by the transposition
    }

    // What we write reads back as the same picture and colours.
    const std::vector<std::uint8_t> written = flatten(zelk::encodePicture(image, palette, 1));
    zelk::Palette palette2;
    const zelk::PixelImage reread = zelk::decodePicture(written.data(), written.size(), palette2);
    if (!samePixels(image, reread) || std::memcmp(&palette, &palette2, sizeof palette) != 0) std::abort();

    // Transposing twice restores the picture; packing from the columns matches.
    zelk::PixelImage transposed = copyOf(image);
    zelk::transposeImage(transposed);
    const std::vector<std::uint8_t> expected = flatten(zelk::encodePicture(transposed, palette, 1));
    if (flatten(zelk::encodeTransposedPicture(image, palette, 2)) != expected) std::abort();
    // Written piece by piece as it is packed (one packing step a piece), it is the same file.
    const zelk::PlainChunks plain(static_cast<std::uint32_t>(image.height), static_cast<std::uint32_t>(image.width),
                                  palette);
    std::vector<std::uint8_t> header;
    std::vector<std::uint8_t> streamed;
    zelk::streamTransposedPicture(
        image, plain.outer(), [] { return true; },
        [&](const std::vector<zelk::ByteSpan>& pieces) {
            for (const zelk::ByteSpan& piece : pieces) streamed.insert(streamed.end(), piece.data, piece.data + piece.size);
        },
        header, {2, 1});
    streamed.insert(streamed.begin(), header.begin(), header.end());
    if (streamed != expected) std::abort();
    // Padded rows: read back as the same picture, and the transposing packers, whole and
    // piece by piece, give the bytes of transposing first.
    constexpr zelk::WriteSettings padded{.padOddRows = true};
    const std::vector<std::uint8_t> writtenPadded = flatten(zelk::encodePicture(image, palette, 1, padded));
    const zelk::PixelImage rereadPadded = zelk::decodePicture(writtenPadded.data(), writtenPadded.size(), palette2);
    if (!samePixels(image, rereadPadded)) std::abort();
    const std::vector<std::uint8_t> expectedPadded = flatten(zelk::encodePicture(transposed, palette, 1, padded));
    if (flatten(zelk::encodeTransposedPicture(image, palette, 2, padded)) != expectedPadded) std::abort();
    std::vector<std::uint8_t> streamedPadded;
    zelk::streamTransposedPicture(
        image, plain.outer(), [] { return true; },
        [&](const std::vector<zelk::ByteSpan>& pieces) {
            for (const zelk::ByteSpan& piece : pieces)
                streamedPadded.insert(streamedPadded.end(), piece.data, piece.data + piece.size);
        },
        header, {2, 1}, padded);
    streamedPadded.insert(streamedPadded.begin(), header.begin(), header.end());
    if (streamedPadded != expectedPadded) std::abort();

    zelk::transposeImage(transposed);
    if (!samePixels(image, transposed)) std::abort();
    return 0;
}
