// Throughput of the three in-memory stages on an 8192 x 8192 picture: unpacking a BODY,
// transposing, packing. Figures are bytes of pixels per second.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "driver/transpose.h"
#include "picture/byterun1.h"

namespace {

constexpr std::int32_t side = 8192;

// A paint-program-like picture: flat areas with soft edges and some grain, so both packet
// kinds occur the way they do in real pictures. `grain` is the share of noisy pixels in 256ths.
zelk::PixelImage makePicture(unsigned grain) {
    zelk::PixelImage image;
    image.width = side;
    image.height = side;
    image.pixelCount = std::int64_t{side} * side;
    image.pixels = zelk::allocateBytes(static_cast<std::uint64_t>(image.pixelCount));
    std::mt19937 random(42);
    for (std::int64_t y = 0; y < side; ++y) {
        for (std::int64_t x = 0; x < side; ++x) {
            const unsigned r = random();
            const unsigned base = static_cast<unsigned>(((x >> 6) * 3 + (y >> 7) * 5 + ((x * y) >> 20)) & 0xFF);
            image.pixels[static_cast<std::size_t>(y * side + x)] =
                static_cast<std::uint8_t>((r & 0xFF) < grain ? (base + (r >> 8) % 5) : base);
        }
    }
    return image;
}

const zelk::PixelImage& natural() {
    static const zelk::PixelImage image = makePicture(40);
    return image;
}

const zelk::PixelImage& noise() {
    static const zelk::PixelImage image = makePicture(256);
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
    zelk::ByteBuffer out = zelk::allocateBytes(static_cast<std::uint64_t>(image.pixelCount));
    for (auto _ : state) {
        zelk::ByteReader reader(body.data(), body.size());
        zelk::RunDecoderState decoder;
        zelk::unpackPixels(reader, decoder, out.get(), static_cast<std::uint64_t>(image.pixelCount));
        benchmark::DoNotOptimize(out.get());
    }
    setBytes(state, image.pixelCount);
}

void BM_Pack(benchmark::State& state, const zelk::PixelImage& (*picture)()) {
    const zelk::PixelImage& image = picture();
    zelk::ByteBuffer out = zelk::allocateBytes(zelk::packedBodyBound(static_cast<std::uint64_t>(image.pixelCount)));
    for (auto _ : state) benchmark::DoNotOptimize(zelk::packBody(image, out.get()));
    setBytes(state, image.pixelCount);
}

template <void (*Transpose)(const std::uint8_t*, std::uint32_t, std::uint32_t, std::uint8_t*)>
void BM_Transpose(benchmark::State& state) {
    const zelk::PixelImage& image = natural();
    zelk::ByteBuffer out = zelk::allocateBytes(static_cast<std::uint64_t>(image.pixelCount));
    for (auto _ : state) {
        Transpose(image.pixels.get(), side, side, out.get());
        benchmark::DoNotOptimize(out.get());
    }
    setBytes(state, image.pixelCount);
}

BENCHMARK_CAPTURE(BM_Unpack, natural, natural)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Unpack, noise, noise)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Pack, natural, natural)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Pack, noise, noise)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Transpose<zelk::transposePixels>)->Name("BM_Transpose/tiled")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Transpose<zelk::transposePixelsPlain>)->Name("BM_Transpose/plain")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
