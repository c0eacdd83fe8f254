#include "driver/check.h"

#include <new>

#include "common/failure.h"
#include "driver/host_memory.h"
#include "driver/report.h"
#include "driver/worker_threads.h"
#include "picture/carry.h"
#include "platform/platform.h"

namespace zelk {

std::string checkFile(const std::string& name, const WriteSettings& settings, bool& refused) {
    try {
        const platform::SourceFile source(name);
        ChunkWalk walk;
        std::string line;
        {
            const platform::FileBytes file = source.read();
            Palette palette;
            decodePicture(workerThreads, hostMemory, file.data(), file.size(), palette, &walk);  // the pixels are dropped at once
            CheckedFile checked;
            checked.walk = &walk;
            checked.lostFields = headerFieldsPlainLoses(file.data(), walk);
            checked.lostHeaderBytes = headerBytesPastFields(walk);
            checked.leftOut = carryChunks(hostMemory, file.data(), walk, settings).leftOut;
            line = checkLine(name, checked);
            if (!file.intact() || (file.mapped() && !source.unchanged())) throw ZelkError(Failure::InputOpen);
        }
        // Then what a run meets before it writes: a picture of no pixels, a file the user may
        // not replace.
        if (walk.width == 0 || walk.height == 0) throw ZelkError(Failure::TransposeMemory);
        if (!source.replaceable()) throw ZelkError(Failure::OutputOpen);
        return line;
    } catch (const ZelkError& error) {
        refused = true;
        keepMemoryForFailures();  // given back if memory ran out: taken anew for the next file
        return refusalLine(name, error.what());
    } catch (const std::bad_alloc&) {
        refused = true;
        keepMemoryForFailures();
        return refusalLine(name, failureMessage(Failure::PictureMemory));
    }
}

int checkFiles(const std::vector<std::string>& names, const WriteSettings& settings) {
    bool refused = false;
    for (const std::string& name : names) {
        const std::string line = checkFile(name, settings, refused);
        if (!platform::writeStandardOutput({line})) throw ZelkError(Failure::OutputLost);
    }
    return refused ? 1 : 0;
}

}  // namespace zelk
