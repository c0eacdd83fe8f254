#pragma once

#include "common/image.h"

namespace zelk {

// What the tests, the fuzz target and the benchmarks hold the program's fast paths to. None of
// this is on the program's own path.

// The whole transposition as one step: mirrors the picture about its main diagonal: pixel (x, y) moves to (y, x), the width and
// height trade places, and the top-left pixel stays. Fails with TransposeMemory when no new
// buffer can be had, and for a picture of no pixels, which has nothing to transpose.
void transposeImage(PixelImage& image);

}  // namespace zelk
