#include "driver/picture_file.h"

#include "platform/platform.h"

namespace zelk {

PixelImage readPicture(const std::string& name, Palette& palette) {
    const platform::FileBytes file = platform::readWholeFile(name);
    return decodePicture(file.bytes.get(), file.size, palette);
}

void writePicture(const std::string& name, const EncodedPicture& encoded) {
    platform::replaceFile(name, encoded.pieces);
}

}  // namespace zelk
