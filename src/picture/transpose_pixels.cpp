#include "picture/transpose_pixels.h"

#include <algorithm>

#include "common/tuning.h"
#include "common/vector_kernels.h"

namespace zelk {
namespace {

// Tiles of 64 x 64: the 64 source rows and 64 destination rows of a tile stay in L1 and
// every destination cache line is filled whole before it is left.
constexpr std::uint32_t tileSide = 64;

// Columns x0..x1-1 of rows y0..y1-1 one byte at a time; `out` is where column `base` lands.
void transposeScalarBlock(const std::uint8_t* source, std::uint64_t width, std::uint64_t outStride,
                          std::uint8_t* out, std::uint32_t base, std::uint32_t x0, std::uint32_t x1,
                          std::uint32_t y0, std::uint32_t y1) noexcept {
    for (std::uint64_t x = x0; x < x1; ++x) {
        std::uint8_t* column = out + (x - base) * outStride;
        const std::uint8_t* in = source + x;
        for (std::uint64_t y = y0; y < y1; ++y) column[y] = in[y * width];
    }
}

// Asks for the cache lines of columns x0..x1-1 in the 16 source rows from `row` on, ahead of
// their turn. A narrow band of columns walks down every row of the picture, one or two lines of
// each, at a stride of a whole row: the processor's own prefetchers do not follow that, and with
// long rows every line is a fresh miss.
inline void fetchAhead(const std::uint8_t* source, std::uint64_t width, std::uint32_t height, std::uint32_t x0,
                       std::uint32_t x1, std::uint32_t row) noexcept {
#if ZELK_SSE2
    const std::uint32_t end = std::min(height, row + 16);
    for (std::uint64_t y = row; y < end; ++y) {
        const std::uint8_t* const first = source + y * width + x0;
        _mm_prefetch(reinterpret_cast<const char*>(first), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(first + (x1 - x0 - 1)), _MM_HINT_T0);
    }
#else
    static_cast<void>(source), static_cast<void>(width), static_cast<void>(height);
    static_cast<void>(x0), static_cast<void>(x1), static_cast<void>(row);
#endif
}

// Source columns x0..x1-1 into out (x1 - x0 rows of `height` bytes, `outStride` apart): whole
// 16 x 16 blocks by Block(in, inStride, out, outStride), the ragged right and bottom edges by byte.
template <class Block>
void transposeTiles(const std::uint8_t* source, std::uint32_t width, std::uint32_t height,
                    std::uint32_t x0, std::uint32_t x1, std::uint8_t* out, std::uint64_t outStride,
                    Block block) noexcept {
    // Only a band of one tile's width walks straight down the rows (the packer's steps); a
    // wider band comes back to the next rows only after all its tiles.
    const bool prefetch = x1 - x0 <= tileSide && width >= tuning::narrowestRowPrefetched;
    for (std::uint32_t ty = 0; ty < height; ty += tileSide) {
        const std::uint32_t ty1 = std::min(height, ty + tileSide);
        for (std::uint32_t tx = x0; tx < x1; tx += tileSide) {
            const std::uint32_t tx1 = std::min(x1, tx + tileSide);
            const std::uint32_t fullX = tx + (tx1 - tx) / 16 * 16;
            const std::uint32_t fullY = ty + (ty1 - ty) / 16 * 16;
            for (std::uint32_t y = ty; y < fullY; y += 16) {
                if (prefetch) fetchAhead(source, width, height, tx, tx1, y + tuning::transposePrefetchRows);
                for (std::uint32_t x = tx; x < fullX; x += 16)
                    block(source + std::uint64_t{y} * width + x, width, out + std::uint64_t{x - x0} * outStride + y,
                          outStride);
            }
            transposeScalarBlock(source, width, outStride, out, x0, fullX, tx1, ty, ty1);
            transposeScalarBlock(source, width, outStride, out, x0, tx, fullX, fullY, ty1);
        }
    }
}


void transpose16x16Scalar(const std::uint8_t* in, std::size_t inStride, std::uint8_t* out,
                          std::size_t outStride) noexcept {
    for (std::size_t x = 0; x < 16; ++x)
        for (std::size_t y = 0; y < 16; ++y) out[x * outStride + y] = in[y * inStride + x];
}

#if ZELK_SSE2
// Transposes one 16 x 16 block in registers: four rounds of interleaving, bytes, then pairs,
// quads and octets, each round pairing rows 1, 2, 4, 8 apart.
inline void transpose16x16Sse2(const std::uint8_t* in, std::size_t inStride, std::uint8_t* out,
                               std::size_t outStride) noexcept {
    __m128i a[16], b[16];
    for (int r = 0; r < 16; ++r)
        a[r] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + static_cast<std::size_t>(r) * inStride));
    // Round 1: rows r and r+1 -> 16-bit pairs of columns 0..7 and 8..15.
    for (int p = 0; p < 8; ++p) {
        b[2 * p] = _mm_unpacklo_epi8(a[2 * p], a[2 * p + 1]);
        b[2 * p + 1] = _mm_unpackhi_epi8(a[2 * p], a[2 * p + 1]);
    }
    // Round 2: row pairs p and p+1 -> 32-bit quads; index 4q + k holds columns 4k..4k+3.
    for (int q = 0; q < 4; ++q) {
        for (int h = 0; h < 2; ++h) {
            a[4 * q + 2 * h] = _mm_unpacklo_epi16(b[4 * q + h], b[4 * q + 2 + h]);
            a[4 * q + 2 * h + 1] = _mm_unpackhi_epi16(b[4 * q + h], b[4 * q + 2 + h]);
        }
    }
    // Round 3: row quads q and q+1 -> 64-bit octets; index 8s + m holds columns 2m, 2m+1.
    for (int s = 0; s < 2; ++s) {
        for (int k = 0; k < 4; ++k) {
            b[8 * s + 2 * k] = _mm_unpacklo_epi32(a[8 * s + k], a[8 * s + 4 + k]);
            b[8 * s + 2 * k + 1] = _mm_unpackhi_epi32(a[8 * s + k], a[8 * s + 4 + k]);
        }
    }
    // Round 4: the two octets of rows 0..7 and 8..15 -> whole columns 2m and 2m+1.
    for (int m = 0; m < 8; ++m) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + static_cast<std::size_t>(2 * m) * outStride),
                         _mm_unpacklo_epi64(b[m], b[8 + m]));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + static_cast<std::size_t>(2 * m + 1) * outStride),
                         _mm_unpackhi_epi64(b[m], b[8 + m]));
    }
}
#endif

bool processorHas(TransposeKernel kernel) noexcept {
    switch (kernel) {
        case TransposeKernel::Scalar: return true;
#if ZELK_SSE2
        case TransposeKernel::Sse2: return true;
#endif
        default: return false;
    }
}

TransposeKernel bestKernel() noexcept {
    return processorHas(TransposeKernel::Sse2) ? TransposeKernel::Sse2 : TransposeKernel::Scalar;
}

}  // namespace

std::vector<TransposeKernel> availableTransposeKernels() {
    std::vector<TransposeKernel> kernels;
    for (TransposeKernel kernel : {TransposeKernel::Scalar, TransposeKernel::Sse2})
        if (processorHas(kernel)) kernels.push_back(kernel);
    return kernels;
}

void transposeColumns(const std::uint8_t* source, std::uint32_t width, std::uint32_t height,
                      std::uint32_t x0, std::uint32_t x1, std::uint8_t* out, std::uint64_t outStride,
                      TransposeKernel kernel) noexcept {
    switch (processorHas(kernel) ? kernel : TransposeKernel::Scalar) {
#if ZELK_SSE2
        case TransposeKernel::Sse2:
            return transposeTiles(source, width, height, x0, x1, out, outStride, transpose16x16Sse2);
#endif
        default: return transposeTiles(source, width, height, x0, x1, out, outStride, transpose16x16Scalar);
    }
}

void transposeColumns(const std::uint8_t* source, std::uint32_t width, std::uint32_t height,
                      std::uint32_t x0, std::uint32_t x1, std::uint8_t* out, std::uint64_t outStride) noexcept {
    transposeColumns(source, width, height, x0, x1, out, outStride, bestKernel());
}

}  // namespace zelk
