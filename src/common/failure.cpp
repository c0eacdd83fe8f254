#include "common/failure.h"

namespace zelk {

const char* failureMessage(Failure failure) noexcept {
    switch (failure) {
        case Failure::InputOpen: return "PBM open failed";  // no newline: the run ends here
        case Failure::NotPbm: return "Not a PBM picture\n";
        case Failure::UnknownCompression: return "Unknown PBM compression\n";
        case Failure::ChunkNotFound: return "PBM chunk not found\n";
        case Failure::ColourMapSize: return "Trouble with PBM CMAP size\n";
        case Failure::PictureMemory: return "PBM image malloc failed\n";
        case Failure::TransposeMemory: return "Zelk image malloc failed\n";
        case Failure::OutputOpen: return "pbm open failed";  // no newline, as above
        case Failure::PackMemory: return "Pack LBM malloc failed\n";
        case Failure::WriteFailed: return "PBM write failed\n";
        case Failure::ArgumentMemory: return "Not enough memory\r\n";  // to the console device
        case Failure::OutputLost: return "";  // there is nowhere to print it
    }
    return "PBM write failed\n";
}

}  // namespace zelk
