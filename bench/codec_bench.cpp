// Throughput of the three in-memory stages on an 8192 x 8192 picture: unpacking a BODY,
// transposing, packing. Figures are bytes of pixels per second.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

#include "support/reference.h"
#include "support/workers.h"
#include "picture/transpose_pixels.h"
#include "picture/byterun1.h"
#include "picture/pbm.h"

namespace {

constexpr std::int32_t side = 8192;

// What the program lends the picture code.
zelk::Workers& workers = zelk::test::programWorkers;
zelk::ByteAllocator& memory = zelk::test::programMemory;

// A paint-program-like picture: flat areas with soft edges and some grain, so both packet
// kinds occur the way they do in real pictures. `grain` is the share of grainy pixels in 256ths;
// above 255 every pixel is random, which packs worst.
zelk::PixelImage makePicture(unsigned grain) {
    zelk::PixelImage image;
    image.width = side;
    image.height = side;
    image.pixelCount = std::int64_t{side} * side;
    image.pixels = memory.allocate(static_cast<std::uint64_t>(image.pixelCount));
    std::mt19937 random(42);
    for (std::int64_t y = 0; y < side; ++y) {
        for (std::int64_t x = 0; x < side; ++x) {
            const unsigned r = static_cast<unsigned>(random());
            const unsigned base = static_cast<unsigned>(((x >> 6) * 3 + (y >> 7) * 5 + ((x * y) >> 20)) & 0xFF);
            const unsigned value = grain > 255 ? r >> 8 : (r & 0xFF) < grain ? base + (r >> 8) % 5 : base;
            image.pixels[static_cast<std::size_t>(y * side + x)] = static_cast<std::uint8_t>(value);
        }
    }
    return image;
}

// ZELK_BENCH_PICTURE names a real .lbm to measure on instead of the made-up natural picture.
zelk::PixelImage loadOrMake() {
    const char* path = std::getenv("ZELK_BENCH_PICTURE");
    if (path == nullptr) return makePicture(40);
    std::ifstream in(path, std::ios::binary);
    const std::vector<std::uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    zelk::Palette palette;
    return zelk::decodePicture(workers, memory, file.data(), file.size(), palette);
}

const zelk::PixelImage& natural() {
    static const zelk::PixelImage image = loadOrMake();
    return image;
}

const zelk::PixelImage& noise() {
    static const zelk::PixelImage image = makePicture(1000);
    return image;
}

std::vector<std::uint8_t> packed(const zelk::PixelImage& image) {
    std::vector<std::uint8_t> body(zelk::packedBodyBound(static_cast<std::uint64_t>(image.pixelCount)));
    body.resize(zelk::packBody(image, body.data()));
    return body;
}

void setBytes(benchmark::State& state, std::int64_t pixels) {
    state.SetBytesProcessed(state.iterations() * pixels);
}

void BM_Unpack(benchmark::State& state, const zelk::PixelImage& (*picture)()) {
    const zelk::PixelImage& image = picture();
    const std::vector<std::uint8_t> body = packed(image);
    zelk::ByteBuffer out = memory.allocate(static_cast<std::uint64_t>(image.pixelCount));
    for (auto _ : state) {
        zelk::ByteReader reader(body.data(), body.size());
        zelk::RunDecoderState decoder;
        zelk::unpackPixels(reader, decoder, out.get(), static_cast<std::uint64_t>(image.pixelCount));
        benchmark::DoNotOptimize(out.get());
    }
    setBytes(state, image.pixelCount);
}

// The whole read of a file in memory as zelk does it: a fresh pixel buffer, unpacked in two
// halves on large pictures.
void BM_Decode(benchmark::State& state, const zelk::PixelImage& (*picture)()) {
    const zelk::EncodedPicture encoded = zelk::encodePicture(picture(), zelk::Palette{});
    std::vector<std::uint8_t> file;
    for (const zelk::ByteSpan& piece : encoded.pieces) file.insert(file.end(), piece.data, piece.data + piece.size);
    for (auto _ : state) {
        zelk::Palette palette;
        benchmark::DoNotOptimize(zelk::decodePicture(workers, memory, file.data(), file.size(), palette).pixels.get());
    }
    setBytes(state, picture().pixelCount);
}

// The walk over the control bytes that finds where the second half of a body starts.
void BM_FindMiddle(benchmark::State& state, const zelk::PixelImage& (*picture)()) {
    const zelk::PixelImage& image = picture();
    const std::vector<std::uint8_t> body = packed(image);
    const std::uint64_t middle = static_cast<std::uint64_t>(image.pixelCount) / 2;
    for (auto _ : state) benchmark::DoNotOptimize(zelk::findPacketBoundary(body.data(), body.size(), middle));
    setBytes(state, image.pixelCount / 2);
}

// Transposing and packing in one pass, as zelk writes a picture, on every core.
void BM_TransposeAndPack(benchmark::State& state, const zelk::PixelImage& (*picture)()) {
    const zelk::PixelImage& image = picture();
    for (auto _ : state)
        benchmark::DoNotOptimize(zelk::encodeTransposedPicture(workers, memory, image, zelk::Palette{}).size);
    setBytes(state, image.pixelCount);
}

void BM_Pack(benchmark::State& state, const zelk::PixelImage& (*picture)()) {
    const zelk::PixelImage& image = picture();
    zelk::ByteBuffer out = memory.allocate(zelk::packedBodyBound(static_cast<std::uint64_t>(image.pixelCount)));
    for (auto _ : state) benchmark::DoNotOptimize(zelk::packBody(image, out.get()));
    setBytes(state, image.pixelCount);
}

template <void (*Transpose)(const std::uint8_t*, std::uint32_t, std::uint32_t, std::uint8_t*)>
void BM_Transpose(benchmark::State& state) {
    const zelk::PixelImage& image = natural();
    zelk::ByteBuffer out = memory.allocate(static_cast<std::uint64_t>(image.pixelCount));
    for (auto _ : state) {
        Transpose(image.pixels.get(), static_cast<std::uint32_t>(image.width),
                  static_cast<std::uint32_t>(image.height), out.get());
        benchmark::DoNotOptimize(out.get());
    }
    setBytes(state, image.pixelCount);
}

BENCHMARK_CAPTURE(BM_Unpack, natural, natural)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Unpack, noise, noise)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Decode, natural, natural)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_FindMiddle, natural, natural)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Pack, natural, natural)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Pack, noise, noise)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TransposeAndPack, natural, natural)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Transpose<zelk::transposePixels>)->Name("BM_Transpose/tiled")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Transpose<zelk::transposePixelsPlain>)->Name("BM_Transpose/plain")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
