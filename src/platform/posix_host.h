// Built and tested on Linux x86-64 and aarch64.
// What the POSIX files of the host share: the page size, descriptors, the source file's and the
// replacement's state, and the helpers one file defines for another.
#pragma once

#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/image.h"
#include "platform/content_in_memory.h"
#include "platform/file_version.h"
#include "platform/platform.h"
#include "platform/temporary_names_posix.h"

namespace zelk::platform {

// Asked of the host once, at start (prepareProcess): the bus-error handler may not call
// anything that can take a lock.
extern std::uint64_t pageBytes;

inline std::uint64_t roundUpToPage(std::uint64_t bytes) noexcept { return (bytes + pageBytes - 1) / pageBytes * pageBytes; }

class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) noexcept : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const noexcept { return fd_; }
    void reset(int fd) noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    int release() noexcept { return std::exchange(fd_, -1); }
    // Closes now and reports whether the close succeeded (it can report a failed write).
    bool close() noexcept {
        const int fd = std::exchange(fd_, -1);
        return fd < 0 || ::close(fd) == 0;
    }

private:
    int fd_;
};

inline FileVersion versionOf(const struct stat& status) noexcept {
    return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
            static_cast<std::uint64_t>(status.st_size), {status.st_mtim.tv_sec, status.st_mtim.tv_nsec},
            {status.st_ctim.tv_sec, status.st_ctim.tv_nsec}};
}

// The spans of a batch of pieces as the vectored write calls take them; `out` has room for
// piecesPerWrite.
inline void toIoVectors(const ByteSpan* batch, std::size_t count, iovec* out) noexcept {
    for (std::size_t i = 0; i < count; ++i)
        out[i] = {const_cast<std::uint8_t*>(batch[i].data), static_cast<std::size_t>(batch[i].size)};
}

// The file read (source_file_posix.cpp): the digest of what an open file holds now, from its
// start; none when it cannot be read.
std::optional<std::uint64_t> digestOfFile(int file) noexcept;

struct SourceFile::State {
    FileDescriptor folder;   // the folder that holds the file
    std::string name;        // the file's name in that folder
    FileDescriptor file;
    struct stat status {};   // as opened
    FileVersion version;     // as opened
    mutable std::optional<std::uint64_t> digest;  // of the bytes read, where times are coarse

    // Is this file, as another name now shows it, the same file with the same metadata?
    bool sameMetadata(const struct stat& now) const noexcept { return sameVersion(versionOf(now), version); }
    // Does it hold what was read, as far as its metadata cannot tell? Where the file system's
    // times are coarse, the same digest as the bytes read (a pass over the file: asked last).
    bool contentUnchanged() const noexcept { return !digest || digestOfFile(file.get()) == digest; }
};

// Runs of Zelk that commit files in one folder take turns, from the check before a commit to
// the check after it (or to the end of a write in place), so that no two interleave their steps
// and the second finds the file changed; another program's saves are met by the checks alone.
// The folder is locked where it was opened for reading, and the file read always (a run that
// could not open the folder for reading still meets the others there). A lock held elsewhere
// for over a minute makes the file count as in use, and so as changing; where the file system
// has no locks, the commit goes on without (replacement_posix.cpp).
class CommitTurn {
public:
    explicit CommitTurn(const SourceFile::State& source) noexcept;
    ~CommitTurn();
    CommitTurn(const CommitTurn&) = delete;
    CommitTurn& operator=(const CommitTurn&) = delete;

    bool taken() const noexcept { return taken_; }

private:
    int folder_ = -1;
    int file_ = -1;
    bool taken_ = false;
};

enum class ContentHome {
    anonymous,  // a file with no name yet in the original's folder
    named,      // a temporary file with a name beside the original
    memory,     // no file can be made beside the original: written over it at the commit
};

struct FileReplacement::State {
    explicit State(const SourceFile::State& from) : source(from) {}
    const SourceFile::State& source;
    ContentHome home = ContentHome::anonymous;
    FileDescriptor file;         // the new content's file, but in memory
    TemporaryName name;          // its name, while it has one
    ContentInMemory content;     // the new content, in memory
    std::uint64_t position = 0;  // where the next append goes
    std::uint64_t handedOver = 0;  // the content before this is on its way to the disk
};

// The file read (source_file_posix.cpp): the handler that lets a reader run past the end of a
// mapped file cut short (prepareProcess).
void installBusErrorGuard() noexcept;

// The replacement (replacement_posix.cpp): writes the pieces in order from `offset` on;
// copies a file's whole content to another, from the start.
bool writeAll(int fd, const std::vector<ByteSpan>& pieces, std::uint64_t offset) noexcept;
bool copyContent(int from, int to) noexcept;

// Metadata (metadata_posix.cpp): gives the new file `to` what the original `from` has
// (WriteFailed where that cannot be done).
void copyMetadata(int from, const struct stat& status, int to);

// The write in place (in_place_posix.cpp): the new content, in memory or in the open file
// `content`, written over the original itself; the caller holds the commit's turn. False when
// the file is not the one read.
bool writeOverOriginal(FileReplacement::State& s, int content = -1);
// The same, from the new content's temporary name.
bool writeOverOriginalFromName(FileReplacement::State& s);

}  // namespace zelk::platform
