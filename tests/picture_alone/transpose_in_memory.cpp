// The picture library linked alone (zelk_picture: no driver, no host, so a call into either
// would not link): a picture held in memory decoded, transposed and encoded, whole and as
// written piece by piece, on workers and memory of this program's own, one thread and a plain
// allocator. Each check that fails is printed, and the exit status is then 1.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <new>
#include <vector>

#include "common/failure.h"
#include "picture/packing.h"
#include "picture/pbm.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Does every task itself, on the calling thread: it starts none.
class OneThread final : public zelk::Workers {
public:
    unsigned concurrency() const noexcept override { return 1; }
    void runAlongside(unsigned, zelk::TaskRef, zelk::TaskRef own) override { own(0); }
};

// Buffers from new[], each given back through delete[] (a buffer freed any other way shows
// under the sanitizers), counted while they live; with a budget, refuses every buffer once
// that many were given.
std::atomic<int> liveBuffers{0};

class PlainMemory final : public zelk::ByteAllocator {
public:
    explicit PlainMemory(int budget = -1) noexcept : budget_(budget) {}

    zelk::ByteBuffer allocate(std::uint64_t size) noexcept override {
        if (size == 0 || size > SIZE_MAX || given_ == budget_) return nullptr;
        std::uint8_t* const bytes = new (std::nothrow) std::uint8_t[static_cast<std::size_t>(size)];
        if (bytes == nullptr) return nullptr;
        ++given_;
        ++liveBuffers;
        return zelk::ByteBuffer(bytes, zelk::FreeBytes{release});
    }

    int given() const noexcept { return given_; }

private:
    static void release(std::uint8_t* bytes) noexcept {
        delete[] bytes;
        --liveBuffers;
    }

    int budget_;
    int given_ = 0;
};

int failures = 0;

void check(bool holds, const char* what) {
    if (holds) return;
    std::printf("FAILED: %s\n", what);
    ++failures;
}

void appendU32(Bytes& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void appendChunk(Bytes& out, const char* id, const Bytes& data) {
    out.insert(out.end(), id, id + 4);
    appendU32(out, static_cast<std::uint32_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
    if (data.size() & 1) out.push_back(0);
}

// A 5 x 3 picture whose rows are
//   1 1 1 2 3   packed as FE 01 (1 three times), 01 02 03 (the literal 2 3)
//   4 5 6 7 8   packed as 04 04 05 06 07 08 (a literal of five)
//   9 9 9 9 9   packed as FC 09 (9 five times)
// and colour i of its CMAP (i, 255 - i, i ^ 0x55).
const Bytes pixels = {1, 1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 9, 9, 9, 9};
const Bytes body = {0xFE, 1, 0x01, 2, 3, 0x04, 4, 5, 6, 7, 8, 0xFC, 9};

Bytes pictureFile() {
    // w 5, h 3, x 0, y 0, 8 planes, no masking, ByteRun1, pad1, transparent colour 0, aspect
    // 1:1, a page of 5 x 3.
    const Bytes header = {0, 5, 0, 3, 0, 0, 0, 0, 8, 0, 1, 0, 0, 0, 1, 1, 0, 5, 0, 3};
    Bytes colours;
    for (unsigned i = 0; i < 256; ++i)
        colours.insert(colours.end(), {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(255 - i),
                                       static_cast<std::uint8_t>(i ^ 0x55)});
    Bytes chunks = {'P', 'B', 'M', ' '};
    appendChunk(chunks, "BMHD", header);
    appendChunk(chunks, "CMAP", colours);
    appendChunk(chunks, "BODY", body);
    Bytes file = {'F', 'O', 'R', 'M'};
    appendU32(file, static_cast<std::uint32_t>(chunks.size()));
    file.insert(file.end(), chunks.begin(), chunks.end());
    return file;
}

// The transposition's five rows are the picture's columns, 1 4 9 / 1 5 9 / 1 6 9 / 2 7 9 /
// 3 8 9, each packed as a literal of three: 02 and its pixels. 20 bytes: no evening no-op.
const Bytes transposedBody = {0x02, 1, 4, 9, 0x02, 1, 5, 9, 0x02, 1, 6, 9, 0x02, 2, 7, 9, 0x02, 3, 8, 9};

Bytes flatten(const zelk::EncodedPicture& encoded) {
    Bytes file;
    for (const zelk::ByteSpan& piece : encoded.pieces) file.insert(file.end(), piece.data, piece.data + piece.size);
    return file;
}

Bytes pixelsOf(const zelk::PixelImage& image) {
    return Bytes(image.pixels.get(), image.pixels.get() + image.pixelCount);
}

Bytes streamed(OneThread& workers, PlainMemory& memory, const zelk::PixelImage& image, const zelk::Palette& palette) {
    const zelk::PlainChunks plain(static_cast<std::uint32_t>(image.height), static_cast<std::uint32_t>(image.width),
                                  palette);
    Bytes written;
    Bytes header;
    zelk::streamTransposedPicture(
        workers, memory, image, plain.outer(), [] { return true; },
        [&](const std::vector<zelk::ByteSpan>& pieces) {
            for (const zelk::ByteSpan& piece : pieces) written.insert(written.end(), piece.data, piece.data + piece.size);
        },
        header, {0, 1});
    written.insert(written.begin(), header.begin(), header.end());
    return written;
}

// The failure a step meets when the allocator refuses every buffer past the first `budget`.
template <class Step>
bool failsWith(zelk::Failure failure, int budget, const Step& step) {
    PlainMemory memory(budget);
    try {
        step(memory);
    } catch (const zelk::ZelkError& error) {
        return error.failure() == failure;
    }
    return false;
}

void transposeInMemory() {
    OneThread workers;
    PlainMemory memory;
    const Bytes file = pictureFile();
    zelk::Palette palette;
    const zelk::PixelImage image = zelk::decodePicture(workers, memory, file.data(), file.size(), palette);
    check(image.width == 5 && image.height == 3 && pixelsOf(image) == pixels, "the picture as read");
    check(palette.red[7] == 7 && palette.green[7] == 248 && palette.blue[7] == (7 ^ 0x55), "the colours as read");

    const Bytes written = flatten(zelk::encodeTransposedPicture(workers, memory, image, palette));
    check(written.size() == zelk::bodyDataOffset + transposedBody.size() &&
              Bytes(written.begin() + zelk::bodyDataOffset, written.end()) == transposedBody,
          "the transposition's packed rows");
    check(written[21] == 3 && written[23] == 5, "the transposition's width and height");
    check(streamed(workers, memory, image, palette) == written, "the file written as it is packed");

    zelk::Palette again;
    const zelk::PixelImage back = zelk::decodePicture(workers, memory, written.data(), written.size(), again);
    check(back.width == 3 && back.height == 5 && pixelsOf(back) == Bytes{1, 4, 9, 1, 5, 9, 1, 6, 9, 2, 7, 9, 3, 8, 9},
          "the transposition read back");
    check(again.red == palette.red && again.green == palette.green && again.blue == palette.blue,
          "the colours read back");
    const Bytes twice = flatten(zelk::encodeTransposedPicture(workers, memory, back, again));
    check(pixelsOf(zelk::decodePicture(workers, memory, twice.data(), twice.size(), again)) == pixels,
          "transposed twice, the picture as it was");
    check(memory.given() > 0, "the buffers came from the caller's allocator");

    // Each buffer the allocator refuses is the failure of what it was for.
    const auto decode = [&](PlainMemory& refusing) {
        zelk::decodePicture(workers, refusing, file.data(), file.size(), palette);
    };
    const auto encode = [&](PlainMemory& refusing) { zelk::encodeTransposedPicture(workers, refusing, image, palette); };
    const auto stream = [&](PlainMemory& refusing) { streamed(workers, refusing, image, palette); };
    check(failsWith(zelk::Failure::PictureMemory, 0, decode), "no buffer for the pixels read");
    check(failsWith(zelk::Failure::TransposeMemory, 0, encode), "no scratch buffer for the transposition");
    check(failsWith(zelk::Failure::PackMemory, 1, encode), "no buffer for the packed file");
    check(failsWith(zelk::Failure::TransposeMemory, 0, stream), "no scratch buffer for the streamed transposition");
    check(failsWith(zelk::Failure::PackMemory, 1, stream), "no buffer for the pieces written");
}

}  // namespace

int main() {
    transposeInMemory();
    check(liveBuffers == 0, "every buffer given back to the allocator that gave it");
    if (failures != 0) return 1;
    std::printf("The picture library alone read, transposed and wrote a picture in memory.\n");
    return 0;
}
