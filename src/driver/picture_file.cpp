#include "driver/picture_file.h"

#include "picture/pbm.h"
#include "platform/platform.h"

namespace zelk {

PixelImage readPicture(const std::string& name, Palette& palette) {
    const platform::FileBytes file = platform::readWholeFile(name);
    return decodePicture(file.bytes.get(), file.size, palette);
}

void writePicture(const std::string& name, const PixelImage& image, const Palette& palette) {
    const EncodedPicture encoded = encodePicture(image, palette);
    platform::replaceFile(name, encoded.pieces);
}

void writeTransposedPicture(const std::string& name, const PixelImage& image, const Palette& palette) {
    const EncodedPicture encoded = encodeTransposedPicture(image, palette);
    platform::replaceFile(name, encoded.pieces);
}

}  // namespace zelk
