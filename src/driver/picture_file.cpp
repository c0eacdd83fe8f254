/*
 * Reads a source file, decodes it, and writes the transposed picture into a FileReplacement held
 * by a PreparedFile, which stays sealed until a commit. transposeOnce performs that commit.
 * transposeFile tries again once when the commit reports that the source changed. The file's bytes
 * live in an inner scope, so they are released before encoding starts. The cancellation flag is
 * polled between reading, decoding and writing.
 */
#include "driver/picture_file.h"

#include <array>
#include <utility>

#include "common/failure.h"
#include "common/tuning.h"
#include "driver/host_memory.h"
#include "driver/worker_threads.h"

namespace zelk {
namespace {

// A null pointer means the caller gave no way to cancel.
bool stopped(const std::atomic<bool>* cancelled) noexcept {
    return cancelled != nullptr && cancelled->load(std::memory_order_relaxed);
}

}  // namespace

bool prepareFile(const std::string& name, const WriteSettings& settings, PreparedFile& prepared,
                 const Admission& admission, const std::atomic<bool>* cancelled) {
    const platform::SourceFile& source = prepared.source.emplace(name);
    Palette palette;
    PixelImage image;
    std::optional<CarriedChunks> carried;  // with --preserve: what the file carries, made while it is at hand
    {
        const platform::FileBytes file = source.read();
        // Admission sees only the pixel count the header declares, before any decoding memory is
        // spent.
        if (admission && !admission(declaredPixelCount(file.data(), file.size()))) return false;
        if (stopped(cancelled)) return false;
        ChunkWalk walk;
        // The chunk walk is recorded only with --preserve, because only carryChunks uses it.
        image = decodePicture(workerThreads, hostMemory, file.data(), file.size(), palette, settings.preserve ? &walk : nullptr);
        if (settings.preserve) carried = carryChunks(hostMemory, file.data(), walk, settings);
        // This is checked after decoding, so a file that was cut short or changed while mapped is
        // refused rather than transposed.
        if (!file.intact() || (file.mapped() && !source.unchanged())) throw ZelkError(Failure::InputOpen);
    }
    if (stopped(cancelled)) return false;
    const PlainChunks plain(static_cast<std::uint32_t>(image.height), static_cast<std::uint32_t>(image.width), palette);
    const OuterChunks chunks = carried ? carried->outer() : plain.outer();
    if (carried) prepared.leftOut = std::move(carried->leftOut);
    // Below tuning::smallestStreamedPicture the whole encoding is built in memory. The output
    // therefore reserves no header room (0) and is sealed with an empty header.
    if (image.pixelCount < tuning::smallestStreamedPicture) {
        // Transposed and packed in one pass: the transposed picture is never held whole.
        const EncodedPicture encoded = encodeTransposedPicture(workerThreads, hostMemory, image, chunks, 0, settings);
        if (stopped(cancelled)) return false;
        platform::FileReplacement& output = prepared.output.emplace(source, 0);
        output.append(encoded.pieces);
        output.seal({});
        return true;
    }
    std::vector<std::uint8_t> header;
    streamTransposedPicture(
        workerThreads, hostMemory, image, chunks,
        [&] {
            // The output is created only when streaming starts, with fileHeaderLength bytes
            // reserved. Those bytes are filled at the seal from `header`, once every piece has
            // been written.
            prepared.output.emplace(source, fileHeaderLength(chunks));
            return true;
        },
        [&](const std::vector<ByteSpan>& pieces) { prepared.output->append(pieces); }, header, {}, settings);
    prepared.output->seal({header.data(), header.size()});
    return true;
}

bool transposeOnce(const std::string& name, const WriteSettings& settings, std::vector<LeftOut>& leftOut) {
    PreparedFile prepared;
    // The result can be ignored: with no admission and no cancel flag, prepareFile either returns
    // true or throws.
    prepareFile(name, settings, prepared);
    if (!prepared.output->commit()) return false;
    leftOut = std::move(prepared.leftOut);
    return true;
}

std::vector<LeftOut> transposeFile(const std::string& name, const WriteSettings& settings) {
    std::vector<LeftOut> leftOut;
    // The second attempt runs only when the first commit found that the file had changed; a second
    // change gives InputOpen.
    if (!transposeOnce(name, settings, leftOut) && !transposeOnce(name, settings, leftOut))
        throw ZelkError(Failure::InputOpen);
    return leftOut;
}

}  // namespace zelk
