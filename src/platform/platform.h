#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/image.h"

// What Zelk needs from the host, one implementation file per host.
namespace zelk::platform {

// Sets up the process once at start: an interrupted run removes the temporary file it is
// writing, and a write past a file-size limit fails like any other write instead of
// killing the process.
void prepareProcess();

struct FileBytes {
    ByteBuffer bytes;
    std::uint64_t size = 0;
};

// Reads a whole regular file into memory. Anything else (missing, a directory, a FIFO, a
// device) fails with InputOpen without being opened in a way that could block.
FileBytes readWholeFile(const std::string& name);

// Replaces the file `name` with the pieces written one after another. The new content goes to a temporary file beside the
// file (beside the target of a symbolic link), which takes the original's permission bits
// and then is renamed over it, so the original is either untouched or wholly replaced.
// A file the user may not write fails with OutputOpen; a failed write, close or rename with
// WriteFailed, the original as it was and no temporary file left. Where no temporary file
// can be made in the directory but the file itself is writable, the file is written in place.
void replaceFile(const std::string& name, const std::vector<ByteSpan>& pieces);

// Which file a name leads to (links followed), for telling when two names are one file.
struct FileIdentity {
    bool known = false;  // false when the name leads to no regular file
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    bool sameFileAs(const FileIdentity& other) const noexcept {
        return known && other.known && device == other.device && inode == other.inode;
    }
};

FileIdentity identifyFile(const std::string& name);

// Runs `action` with the signals that remove temporary files blocked; threads it starts keep
// them blocked for good, so those signals reach only the threads that replace files.
void withCleanupSignalsBlocked(const std::function<void()>& action);

}  // namespace zelk::platform
