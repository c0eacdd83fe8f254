#include "driver/picture_file.h"

#include <optional>

#include "common/failure.h"
#include "platform/platform.h"

namespace zelk {
namespace {

// Pictures this large are written as they are packed: the packed picture is never held
// whole, and the file system gets the first pieces while the rest is being packed.
constexpr std::int64_t smallestStreamedPicture = 16 << 20;

}  // namespace

PixelImage readPicture(const std::string& name, Palette& palette) {
    const platform::FileBytes file = platform::readWholeFile(name);
    PixelImage image = decodePicture(file.data(), file.size(), palette);
    if (!file.intact()) throw ZelkError(Failure::InputOpen);
    return image;
}

void writePicture(const std::string& name, const EncodedPicture& encoded) {
    platform::replaceFile(name, encoded.pieces);
}

void transposeFile(const std::string& name) {
    Palette palette;
    const PixelImage image = readPicture(name, palette);
    if (image.pixelCount < smallestStreamedPicture) {
        // Transposed and packed in one pass: the transposed picture is never held whole.
        writePicture(name, encodeTransposedPicture(image, palette));
        return;
    }
    std::optional<platform::FileReplacement> output;
    std::array<std::uint8_t, bodyDataOffset> header{};
    const bool streamed = streamTransposedPicture(
        image, palette,
        [&] {
            output.emplace(name, bodyDataOffset);
            return !output->writesInPlace();
        },
        [&](const std::vector<ByteSpan>& pieces) { output->append(pieces); }, header);
    if (!streamed) {
        // Written in place: only a whole picture, laid out first, may overwrite the file.
        output.reset();
        writePicture(name, encodeTransposedPicture(image, palette));
        return;
    }
    output->seal({header.data(), header.size()});
    output->moveIntoPlace();
}

}  // namespace zelk
