#include "support/reference.h"

#include <utility>

#include "common/failure.h"
#include "picture/transpose_pixels.h"

namespace zelk {

void transposeImage(PixelImage& image) {
    if (image.pixelCount <= 0) throw ZelkError(Failure::TransposeMemory);
    ByteBuffer transposed = allocateBytes(static_cast<std::uint64_t>(image.pixelCount));
    if (!transposed) throw ZelkError(Failure::TransposeMemory);
    transposePixels(image.pixels.get(), static_cast<std::uint32_t>(image.width),
                    static_cast<std::uint32_t>(image.height), transposed.get());
    std::swap(image.width, image.height);
    image.pixels = std::move(transposed);
}

}  // namespace zelk
