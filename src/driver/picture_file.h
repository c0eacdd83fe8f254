#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/image.h"
#include "picture/carry.h"
#include "picture/packing.h"
#include "platform/platform.h"

namespace zelk {

// One file's transposition, written beside the file and sealed, waiting for its commit.
struct PreparedFile {
    std::optional<platform::SourceFile> source;      // the file as read, held open
    std::optional<platform::FileReplacement> output;  // its new content
    std::vector<LeftOut> leftOut;                     // what the new content leaves out, to be told at the commit

    // Drops both, the new content first (it refers to the source), leaving no trace.
    void clear() noexcept {
        output.reset();
        source.reset();
        leftOut.clear();
    }
};

// Says whether a picture of this many declared pixels may be prepared now.
using Admission = std::function<bool(std::uint64_t declaredPixels)>;

// Reads the named file, transposes the picture and writes the result beside the file, laid
// out as `settings` say: all but the commit. A large picture is written as it is packed; the
// others are laid out whole, then written. With an `admission`, a picture it refuses is left
// unprepared (false); once `cancelled` is set, the work stops between stages and returns false.
bool prepareFile(const std::string& name, const WriteSettings& settings, PreparedFile& prepared,
                 const Admission& admission = {}, const std::atomic<bool>* cancelled = nullptr);

// Prepares the named file and commits it, as FileReplacement::commit: false, with nothing
// touched, when the file changed after it was read. Once committed, `leftOut` says what the
// new content left out of the file.
bool transposeOnce(const std::string& name, const WriteSettings& settings, std::vector<LeftOut>& leftOut);

// The whole job for one file: reads it, transposes the picture and replaces the file with it;
// returns what the new content left out. A file that changes between the read and the commit
// is read again, once; if it changes again, it is left as it is (InputOpen).
std::vector<LeftOut> transposeFile(const std::string& name, const WriteSettings& settings);

}  // namespace zelk
