#pragma once

#include <exception>
#include <memory>
#include <string>
#include <string_view>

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
    OutputLost,          // standard output cannot be written (a closed pipe, a full device): nothing to print
    UnknownOption,       // an argument before the first name starts with "--" and is no option
};

// The exact text printed for a failure; some have no newline on purpose. For UnknownOption
// it is the start of the line, which the argument and a newline complete.
const char* failureMessage(Failure failure) noexcept;

// The one error type: carries a failure from where it is met up to main, which prints it.
class ZelkError : public std::exception {
public:
    // `fileTouched`: the failure came after the file itself was partly overwritten (a failed
    // write in place), so the file must not be read again as if it were the original.
    explicit ZelkError(Failure failure, bool fileTouched = false) noexcept
        : failure_(failure), fileTouched_(fileTouched) {}
    // A failure whose message names what caused it: the table's text, then `subject` with
    // every control character shown as "?" (so the message stays one line), then a newline.
    static ZelkError naming(Failure failure, std::string_view subject);
    Failure failure() const noexcept { return failure_; }
    bool fileTouched() const noexcept { return fileTouched_; }
    const char* what() const noexcept override { return message_ ? message_->c_str() : failureMessage(failure_); }

private:
    Failure failure_;
    bool fileTouched_;
    std::shared_ptr<const std::string> message_;  // shared: copying an exception must not throw
};

// Memory kept aside from the start for the moment memory runs out: reporting a failure needs
// a little memory too (the error itself), and without it the run would end in an abort
// instead of its message. Returns false when not even that can be had. Once memory runs out
// it is given back, at the failed allocation or by releaseMemoryForFailures; calling this
// again takes it anew.
bool keepMemoryForFailures() noexcept;
void releaseMemoryForFailures() noexcept;

}  // namespace zelk
