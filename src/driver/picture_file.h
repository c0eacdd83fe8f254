#pragma once

#include <string>

#include "common/image.h"
#include "picture/pbm.h"

namespace zelk {

// Reads the named PBM file: fills `palette` and returns the picture. The file's bytes are
// released before this returns, so they never sit beside the packed output. A file cut short
// by another program while it was being read fails with InputOpen.
PixelImage readPicture(const std::string& name, Palette& palette);

// Replaces the named file with a picture already laid out: everything that can fail before
// the file is touched (memory, a body too large for IFF) happened while laying it out.
void writePicture(const std::string& name, const EncodedPicture& encoded);

// The whole job for one file: reads it, transposes the picture and replaces the file with it.
// A large picture is written as it is packed; the others are laid out whole, then written.
void transposeFile(const std::string& name);

}  // namespace zelk
