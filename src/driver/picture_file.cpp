#include "driver/picture_file.h"

#include <array>

#include "common/failure.h"
#include "common/tuning.h"

namespace zelk {
namespace {

bool stopped(const std::atomic<bool>* cancelled) noexcept {
    return cancelled != nullptr && cancelled->load(std::memory_order_relaxed);
}

}  // namespace

bool prepareFile(const std::string& name, const WriteSettings& settings, PreparedFile& prepared,
                 const Admission& admission, const std::atomic<bool>* cancelled) {
    const platform::SourceFile& source = prepared.source.emplace(name);
    Palette palette;
    PixelImage image;
    {
        const platform::FileBytes file = source.read();
        if (admission && !admission(declaredPixelCount(file.data(), file.size()))) return false;
        if (stopped(cancelled)) return false;
        image = decodePicture(file.data(), file.size(), palette);
        if (!file.intact() || (file.mapped() && !source.unchanged())) throw ZelkError(Failure::InputOpen);
    }
    if (stopped(cancelled)) return false;
    if (image.pixelCount < tuning::smallestStreamedPicture) {
        // Transposed and packed in one pass: the transposed picture is never held whole.
        const EncodedPicture encoded = encodeTransposedPicture(image, palette, 0, settings);
        if (stopped(cancelled)) return false;
        platform::FileReplacement& output = prepared.output.emplace(source, 0);
        output.append(encoded.pieces);
        output.seal({});
        return true;
    }
    std::array<std::uint8_t, bodyDataOffset> header{};
    streamTransposedPicture(
        image, palette,
        [&] {
            prepared.output.emplace(source, bodyDataOffset);
            return true;
        },
        [&](const std::vector<ByteSpan>& pieces) { prepared.output->append(pieces); }, header, {}, settings);
    prepared.output->seal({header.data(), header.size()});
    return true;
}

bool transposeOnce(const std::string& name, const WriteSettings& settings) {
    PreparedFile prepared;
    prepareFile(name, settings, prepared);
    return prepared.output->commit();
}

void transposeFile(const std::string& name, const WriteSettings& settings) {
    if (!transposeOnce(name, settings) && !transposeOnce(name, settings)) throw ZelkError(Failure::InputOpen);
}

}  // namespace zelk
