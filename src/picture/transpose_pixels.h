#pragma once

#include <cstdint>
#include <vector>

// Transposition of pixel matrices in memory: the pixel in column x of row y moves to column y
// of row x.
namespace zelk {

// Transposes only the source columns x0..x1-1: out receives x1 - x0 rows of `height` bytes,
// each `outStride` (at least `height`) bytes after the one before. Whole 16 x 16 blocks go
// through the fastest kernel built.
void transposeColumns(const std::uint8_t* source, std::uint32_t width, std::uint32_t height,
                      std::uint32_t x0, std::uint32_t x1, std::uint8_t* out, std::uint64_t outStride) noexcept;

// The 16 x 16 block kernels: plain C++ everywhere, SSE2 (the x86-64 baseline) where built.
// Wider vectors do not pay here: the transposition is bound by memory, not by shuffles.
enum class TransposeKernel { Scalar, Sse2 };

// The kernels this build and this processor can run, for holding them equal in the tests.
std::vector<TransposeKernel> availableTransposeKernels();

// transposeColumns with a given kernel (the plain one when it is not available).
void transposeColumns(const std::uint8_t* source, std::uint32_t width, std::uint32_t height,
                      std::uint32_t x0, std::uint32_t x1, std::uint8_t* out, std::uint64_t outStride,
                      TransposeKernel kernel) noexcept;

}  // namespace zelk
