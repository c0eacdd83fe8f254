// Fuzz target: arbitrary bytes through the reader, the transposition and both packers, all in
// memory. Whatever is read must pack and read back to the same picture, transposing twice
// must restore it, and packing straight from the columns, whole or piece by piece, must give
// the bytes of transposing first. The chunk walk and the carrying of --preserve (the thumbnail
// included) go through too: the walk stays inside the file, and a file written with the
// carried chunks carries them all again, back to what they were. Failures end in an abort,
// which the fuzzer reports with the input that caused it.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/failure.h"
#include "support/reference.h"
#include "support/workers.h"
#include "picture/carry.h"
#include "picture/chunk.h"
#include "picture/pbm.h"

namespace {

// Pictures that need more memory than this are legal but make the fuzzer crawl; they are cut
// here, not in Zelk.
constexpr std::uint64_t largestFuzzedPicture = 1u << 12;

// What the program lends the picture code.
zelk::Workers& workers = zelk::test::programWorkers;
zelk::ByteAllocator& memory = zelk::test::programMemory;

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
    copy.pixels = memory.allocate(static_cast<std::uint64_t>(image.pixelCount));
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

// Every piece of the walk lies in the file, in order, and the pieces used are what they say.
void checkWalk(const zelk::ChunkWalk& walk, std::uint64_t size) {
    std::uint64_t previous = 0;
    for (const zelk::ChunkRecord& piece : walk.pieces) {
        if (piece.start < previous || piece.start >= size) std::abort();
        if (piece.kind == zelk::PieceKind::chunk && (piece.held > piece.length || (piece.held != 0 &&
                                                     piece.start + zelk::chunkHeaderLength + piece.held > size)))
            std::abort();
        if (piece.kind != zelk::PieceKind::chunk && piece.start + piece.held != size) std::abort();
        previous = piece.start + 1;
    }
    if (walk.pieces.at(walk.header).id != zelk::bmhdId || walk.pieces.at(walk.colourMap).id != zelk::cmapId ||
        walk.pieces.at(walk.body).id != zelk::bodyId || walk.header >= walk.colourMap || walk.colourMap >= walk.body)
        std::abort();
}

// The file --preserve writes for `image`, read from a file walked as `walk`.
std::vector<std::uint8_t> preserved(const zelk::PixelImage& image, const std::uint8_t* data,
                                    const zelk::ChunkWalk& walk, const zelk::WriteSettings& settings,
                                    zelk::CarriedChunks& carried) {
    carried = zelk::carryChunks(memory, data, walk, settings);
    return flatten(zelk::encodeTransposedPicture(workers, memory, image, carried.outer(), 1, settings));
}

// --preserve on a file, then twice more on what it wrote: nothing of what we write is left
// out, and the chunks carried the third time are those carried the first, byte for byte.
void checkCarrying(const zelk::PixelImage& image, const std::uint8_t* data, const zelk::ChunkWalk& walk,
                   const zelk::WriteSettings& settings) {
    zelk::CarriedChunks first, again;
    std::vector<std::uint8_t> file = preserved(image, data, walk, settings, first);
    for (int round = 0; round < 2; ++round) {
        zelk::Palette palette;
        zelk::ChunkWalk walked;
        const zelk::PixelImage read = zelk::decodePicture(workers, memory, file.data(), file.size(), palette, &walked);
        checkWalk(walked, file.size());
        file = preserved(read, file.data(), walked, settings, again);
        if (!again.leftOut.empty()) std::abort();
    }
    if (again.beforeBody != first.beforeBody || again.afterBody != first.afterBody) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (tooLarge(data, size)) return 0;
    zelk::Palette palette;
    zelk::PixelImage image;
    zelk::ChunkWalk walk;
    try {
        image = zelk::decodePicture(workers, memory, data, size, palette, &walk);
    } catch (const zelk::ZelkError&) {
        return 0;  // refused with a message: fine
    }
    checkWalk(walk, size);
    const zelk::CarriedChunks carried = zelk::carryChunks(memory, data, walk, {});
    if (image.pixelCount == 0) {
        try {
            zelk::encodeTransposedPicture(workers, memory, image, palette);
        } catch (const zelk::ZelkError& error) {
            if (error.failure() == zelk::Failure::TransposeMemory) return 0;
        }
        std::abort();  // a picture of no pixels must be refused by the transposition
    }

    {
        // The walk changes nothing of what is read.
        zelk::Palette unwalked;
        const zelk::PixelImage plain = zelk::decodePicture(workers, memory, data, size, unwalked);
        if (!samePixels(image, plain)) std::abort();
    }

    // What we write reads back as the same picture and colours.
    const std::vector<std::uint8_t> written = flatten(zelk::encodePicture(image, palette, 1));
    zelk::Palette palette2;
    const zelk::PixelImage reread = zelk::decodePicture(workers, memory, written.data(), written.size(), palette2);
    if (!samePixels(image, reread) || std::memcmp(&palette, &palette2, sizeof palette) != 0) std::abort();

    // Transposing twice restores the picture; packing from the columns matches.
    zelk::PixelImage transposed = copyOf(image);
    zelk::transposeImage(transposed);
    const std::vector<std::uint8_t> expected = flatten(zelk::encodePicture(transposed, palette, 1));
    if (flatten(zelk::encodeTransposedPicture(workers, memory, image, palette, 2)) != expected) std::abort();
    // Written piece by piece as it is packed (one packing step a piece), it is the same file.
    const zelk::PlainChunks plain(static_cast<std::uint32_t>(image.height), static_cast<std::uint32_t>(image.width),
                                  palette);
    std::vector<std::uint8_t> header;
    std::vector<std::uint8_t> streamed;
    zelk::streamTransposedPicture(
        workers, memory, image, plain.outer(), [] { return true; },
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
    const zelk::PixelImage rereadPadded =
        zelk::decodePicture(workers, memory, writtenPadded.data(), writtenPadded.size(), palette2);
    if (!samePixels(image, rereadPadded)) std::abort();
    const std::vector<std::uint8_t> expectedPadded = flatten(zelk::encodePicture(transposed, palette, 1, padded));
    if (flatten(zelk::encodeTransposedPicture(workers, memory, image, palette, 2, padded)) != expectedPadded)
        std::abort();
    std::vector<std::uint8_t> streamedPadded;
    zelk::streamTransposedPicture(
        workers, memory, image, plain.outer(), [] { return true; },
        [&](const std::vector<zelk::ByteSpan>& pieces) {
            for (const zelk::ByteSpan& piece : pieces)
                streamedPadded.insert(streamedPadded.end(), piece.data, piece.data + piece.size);
        },
        header, {2, 1}, padded);
    streamedPadded.insert(streamedPadded.begin(), header.begin(), header.end());
    if (streamedPadded != expectedPadded) std::abort();

    zelk::transposeImage(transposed);
    if (!samePixels(image, transposed)) std::abort();

    // --preserve: the picture written with the carried chunks is the transposition, and what
    // it carries goes round and back.
    const std::vector<std::uint8_t> kept =
        flatten(zelk::encodeTransposedPicture(workers, memory, image, carried.outer(), 1));
    zelk::PixelImage keptTransposed = copyOf(image);
    zelk::transposeImage(keptTransposed);
    const zelk::PixelImage reread2 = zelk::decodePicture(workers, memory, kept.data(), kept.size(), palette2);
    if (!samePixels(keptTransposed, reread2) || std::memcmp(&palette, &palette2, sizeof palette) != 0) std::abort();
    checkCarrying(image, data, walk, {});
    checkCarrying(image, data, walk, padded);
    return 0;
}
