#pragma once

#include "common/image.h"

namespace zelk {

// Mirrors the picture about its main diagonal: pixel (x, y) moves to (y, x), the width and
// height trade places, and the top-left pixel stays. Fails with TransposeMemory when no new
// buffer can be had, and for a picture of no pixels, which has nothing to transpose.
void transposeImage(PixelImage& image);

}  // namespace zelk
