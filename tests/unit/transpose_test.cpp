#include "picture/transpose_pixels.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "common/failure.h"
#include "test_pictures.h"
#include "support/reference.h"

namespace zelk {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes pixelsOf(const PixelImage& image) {
    return Bytes(image.pixels.get(), image.pixels.get() + image.pixelCount);
}

TEST(Transpose, MirrorsAboutTheDiagonal) {
    // 3 wide, 2 high:  1 2 3 / 4 5 6  becomes 2 wide, 3 high:  1 4 / 2 5 / 3 6
    PixelImage image = test::pictureOf(3, 2, {1, 2, 3, 4, 5, 6});
    transposeImage(image);
    EXPECT_EQ(image.width, 2);
    EXPECT_EQ(image.height, 3);
    EXPECT_EQ(image.pixelCount, 6);
    EXPECT_EQ(pixelsOf(image), (Bytes{1, 4, 2, 5, 3, 6}));

    PixelImage column = test::pictureOf(1, 4, {1, 2, 3, 4});
    transposeImage(column);
    EXPECT_EQ(column.width, 4);
    EXPECT_EQ(column.height, 1);
    EXPECT_EQ(pixelsOf(column), (Bytes{1, 2, 3, 4}));
}

TEST(Transpose, FastMatchesPlainAndTwiceRestores) {
    std::mt19937 random(5);
    // Sizes around the tile edges, a single row and column, and a long strip.
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes = {
        {1, 1}, {1, 100}, {100, 1}, {63, 65}, {64, 64}, {65, 63}, {129, 200}, {1000, 3}, {3, 1000}, {1, 10000},
        {16, 16}, {17, 33}, {200, 130}, {320, 200}};
    for (const auto& [width, height] : sizes) {
        Bytes source(std::size_t{width} * height);
        for (auto& p : source) p = static_cast<std::uint8_t>(random());
        Bytes plain(source.size()), back(source.size());
        transposePixelsPlain(source.data(), width, height, plain.data());
        for (unsigned threads : {1u, 2u, 3u}) {
            Bytes tiled(source.size());
            transposePixels(source.data(), width, height, tiled.data(), threads);
            ASSERT_EQ(tiled, plain) << width << "x" << height << " on " << threads << " threads";
        }
        transposePixels(plain.data(), height, width, back.data());
        ASSERT_EQ(back, source) << width << "x" << height;
    }
}

// Every block kernel built (plain, SSE2) gives the plain result.
TEST(Transpose, EveryKernelMatchesPlain) {
    std::mt19937 random(11);
    for (const auto& [width, height] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{
             {16, 16}, {31, 17}, {64, 64}, {100, 47}, {200, 130}}) {
        Bytes source(std::size_t{width} * height);
        for (auto& p : source) p = static_cast<std::uint8_t>(random());
        Bytes plain(source.size());
        transposePixelsPlain(source.data(), width, height, plain.data());
        for (TransposeKernel kernel : availableTransposeKernels()) {
            Bytes out(source.size());
            transposeColumns(source.data(), width, height, 0, width, out.data(), height, kernel);
            ASSERT_EQ(out, plain) << width << "x" << height << " kernel " << static_cast<int>(kernel);
            // A band of columns lands at the start of its own buffer.
            Bytes band(std::size_t{height} * 5);
            transposeColumns(source.data(), width, height, 3, 8, band.data(), height, kernel);
            ASSERT_TRUE(std::equal(band.begin(), band.end(), plain.begin() + 3 * height));
        }
    }
}

// A build for SSE2 (every x86-64 build) runs the SSE2 kernel unless built with
// -DZELK_VECTOR=OFF; that switch, and every other processor, leaves the plain kernel alone.
TEST(Transpose, KernelsBuiltAreThoseTheBuildAskedFor) {
#if defined(__SSE2__) && !defined(ZELK_PLAIN_KERNELS)
    const std::vector<TransposeKernel> expected = {TransposeKernel::Scalar, TransposeKernel::Sse2};
#else
    const std::vector<TransposeKernel> expected = {TransposeKernel::Scalar};
#endif
    EXPECT_EQ(availableTransposeKernels(), expected);
}

// Long rows: a band of 64 columns or fewer walking down them asks for the next rows' lines
// ahead, up to the last row; the result is the plain one wherever the band lies.
TEST(Transpose, NarrowBandsOfLongRowsMatchPlain) {
    std::mt19937 random(17);
    for (const auto& [width, height] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{
             {8192, 100}, {8192 + 17, 83}, {16384, 33}, {9000, 1}}) {
        Bytes source(std::size_t{width} * height);
        for (auto& p : source) p = static_cast<std::uint8_t>(random());
        Bytes plain(source.size());
        transposePixelsPlain(source.data(), width, height, plain.data());
        for (const std::uint32_t x0 : {0u, 64u, 100u, width - 64, width - 13}) {
            for (const std::uint32_t columns : {64u, 13u}) {
                const std::uint32_t x1 = std::min(width, x0 + columns);
                for (TransposeKernel kernel : availableTransposeKernels()) {
                    Bytes band(std::size_t{height} * (x1 - x0));
                    transposeColumns(source.data(), width, height, x0, x1, band.data(), height, kernel);
                    ASSERT_TRUE(std::equal(band.begin(), band.end(), plain.begin() + std::ptrdiff_t{x0} * height))
                        << width << "x" << height << " columns " << x0 << ".." << x1;
                }
            }
        }
    }
}

TEST(Transpose, PictureWithoutPixelsFails) {
    for (const auto& [width, height] : {std::pair{0, 5}, std::pair{5, 0}, std::pair{0, 0}}) {
        PixelImage image = test::pictureOf(width, height, {});
        try {
            transposeImage(image);
            ADD_FAILURE() << "no failure for " << width << "x" << height;
        } catch (const ZelkError& error) {
            EXPECT_EQ(error.failure(), Failure::TransposeMemory);
        }
    }
}

}  // namespace
}  // namespace zelk
