#pragma once

#include <string>

#include "common/image.h"

namespace zelk {

// Reads the named PBM file: fills `palette` and returns the picture. The file's bytes are
// released before this returns, so they never sit beside the transposed copy.
PixelImage readPicture(const std::string& name, Palette& palette);

// Packs the picture and replaces the named file with it. Everything that can fail before
// the file is touched (the packing buffer, a body too large for IFF) happens first.
void writePicture(const std::string& name, const PixelImage& image, const Palette& palette);

// Replaces the named file with the transposition of `image`, packed straight from this
// picture's columns so the transposed picture is never held whole. The same bytes as
// transposeImage followed by writePicture.
void writeTransposedPicture(const std::string& name, const PixelImage& image, const Palette& palette);

}  // namespace zelk
