#include "common/failure.h"

#include <atomic>
#include <cstdlib>
#include <new>
#include <utility>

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
        case Failure::UnknownOption: return "Unknown option: ";  // then the argument and a newline
    }
    return "PBM write failed\n";
}


namespace {

// Large enough to be mapped on its own, so that giving it back returns it to the host.
constexpr std::size_t failureReserveBytes = 256 * 1024;
std::atomic<void*> failureReserve{nullptr};

// Called by operator new when an allocation fails: the reserve goes, and the failure is
// thrown at once, with room to throw it.
void giveBackAndFail() {
    releaseMemoryForFailures();
    throw std::bad_alloc();
}

}  // namespace

bool keepMemoryForFailures() noexcept {
    if (failureReserve.load() == nullptr) {
        void* const reserve = std::malloc(failureReserveBytes);
        if (reserve == nullptr) return false;
        // Touched, so that the pages are really ours.
        static_cast<volatile char*>(reserve)[0] = 0;
        if (void* const previous = failureReserve.exchange(reserve)) std::free(previous);
    }
    std::set_new_handler(giveBackAndFail);
    return true;
}

void releaseMemoryForFailures() noexcept { std::free(failureReserve.exchange(nullptr)); }

ZelkError ZelkError::naming(Failure failure, std::string_view subject) {
    std::string message = failureMessage(failure);
    for (const char c : subject) {
        const unsigned char byte = static_cast<unsigned char>(c);
        message.push_back(byte < 0x20 || byte == 0x7F ? '?' : c);
    }
    message.push_back('\n');
    ZelkError error(failure);
    error.message_ = std::make_shared<const std::string>(std::move(message));
    return error;
}

}  // namespace zelk
