#pragma once

#include <exception>

namespace zelk {

// Every way a run can fail. Each has exactly one message, kept in the table in failure.cpp.
enum class Failure {
    InputOpen,           // the input is missing, not a regular file, or cannot be read
    NotPbm,              // the form type is not "PBM "
    UnknownCompression,  // BMHD compression other than 0 (none) and 1 (ByteRun1)
    ChunkNotFound,       // the file ends before BMHD, CMAP or BODY
    ColourMapSize,       // CMAP length other than 768
    PictureMemory,       // no buffer for the pixels being read
    TransposeMemory,     // no buffer for the transposed pixels, or a picture of no pixels
    OutputOpen,          // the output cannot be opened or the user may not write it
    PackMemory,          // no buffer for the packed body
    WriteFailed,         // a write, close or rename failed, or the body is too large for IFF
    ArgumentMemory,      // no memory while building the argument list; told on the console
};

// The exact text printed for a failure; some have no newline on purpose.
const char* failureMessage(Failure failure) noexcept;

// The one error type: carries a failure from where it is met up to main, which prints it.
class ZelkError : public std::exception {
public:
    explicit ZelkError(Failure failure) noexcept : failure_(failure) {}
    Failure failure() const noexcept { return failure_; }
    const char* what() const noexcept override { return failureMessage(failure_); }

private:
    Failure failure_;
};

}  // namespace zelk
