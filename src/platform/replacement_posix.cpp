// Built and tested on Linux x86-64 and aarch64.
// The replacement on POSIX hosts: the new content written to an anonymous file in the
// original's folder (Linux's O_TMPFILE, named through /proc at the commit) or to a named one,
// and the commit, an exchange of names checked afterwards. The write in place is in
// in_place_posix.cpp.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "common/failure.h"
#include "common/tuning.h"
#include "platform/platform.h"
#include "platform/posix_host.h"
#include "platform/write_pieces.h"

namespace zelk::platform {
namespace {

// Can an anonymous file be given a name through /proc/self/fd, without privilege? Asked once.
bool anonymousFilesNameable() noexcept {
    static const bool nameable = access("/proc/self/fd", X_OK) == 0;
    return nameable;
}

// Makes a named temporary file for the content beside the original; -1 with errno set. The
// caller blocks the cleanup signals.
int createNamedFile(FileReplacement::State& s) {
    const int file = s.name.create(s.source.folder.get(), s.source.name, [&](const char* name) {
        return openat(s.source.folder.get(), name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
    });
    struct stat made {};
    if (file >= 0 && fstat(file, &made) == 0) s.name.identify(made);
    return file;
}

// Gives the anonymous content file its name, right before the commit; where that cannot be
// done, a named temporary file gets a copy of the content and the original's metadata.
void nameAnonymousFile(FileReplacement::State& s) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", s.file.get());
    const int folder = s.source.folder.get();
    struct stat ours {};
    if (fstat(s.file.get(), &ours) != 0) throw ZelkError(Failure::WriteFailed);
    if (s.name.create(folder, s.source.name, [&](const char* name) {
            return linkat(AT_FDCWD, path, folder, name, AT_SYMLINK_FOLLOW);
        }, &ours) >= 0)
        return;
    const int named = createNamedFile(s);
    if (named < 0) throw ZelkError(Failure::WriteFailed);
    FileDescriptor copy(named);
    if (!copyContent(s.file.get(), named)) throw ZelkError(Failure::WriteFailed);
    copyMetadata(s.source.file.get(), s.source.status, named);
    s.file.reset(copy.release());
    s.home = ContentHome::named;
}

// Is what an exchange took out of the name the file read, unchanged?
bool isTheFileRead(const FileReplacement::State& s, const struct stat& out) noexcept {
    return sameVersion(versionOf(out), s.source.version, ChangeTime::ignored) && s.source.contentUnchanged();
}

// Takes the lock of `fd` for a commit, waiting while another holds it; true with `locked` set,
// or true where there are no locks (a folder opened only to work in), false after a minute.
bool takeLock(int fd, int& locked) noexcept {
    for (int tries = 0; tries < 6000; ++tries) {  // a minute in all
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            locked = fd;
            return true;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) return true;
        const timespec moment{0, 10000000};
        nanosleep(&moment, nullptr);
    }
    return false;
}

}  // namespace

CommitTurn::CommitTurn(const SourceFile::State& source) noexcept {
    taken_ = takeLock(source.folder.get(), folder_) && takeLock(source.file.get(), file_);
}

CommitTurn::~CommitTurn() {
    if (file_ >= 0) flock(file_, LOCK_UN);
    if (folder_ >= 0) flock(folder_, LOCK_UN);
}

bool writeAll(int fd, const std::vector<ByteSpan>& pieces, std::uint64_t offset) noexcept {
    std::uint64_t written = 0;
    return writePieces(pieces, offset, [fd](const ByteSpan* batch, std::size_t count, std::uint64_t at) {
        iovec vectors[piecesPerWrite];
        toIoVectors(batch, count, vectors);
        for (;;) {
            const ssize_t done = ::pwritev(fd, vectors, static_cast<int>(count), static_cast<off_t>(at));
            if (done >= 0 || errno != EINTR) return static_cast<std::int64_t>(done);
        }
    }, written);
}

bool copyContent(int from, int to) noexcept {
    char buffer[64 * 1024];
    for (off_t at = 0;;) {
        const ssize_t got = pread(from, buffer, sizeof buffer, at);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) return true;
        if (!writeAll(to, {{reinterpret_cast<const std::uint8_t*>(buffer), static_cast<std::uint64_t>(got)}},
                      static_cast<std::uint64_t>(at)))
            return false;
        at += got;
    }
}

FileReplacement::FileReplacement(const SourceFile& source, std::uint64_t headerRoom)
    : state_(std::make_unique<State>(*source.state_)) {
    State& s = *state_;
    const int folder = s.source.folder.get();
    // The rename would replace a file the user may not write; refuse as if it could not be opened.
    if (!source.replaceable()) throw ZelkError(Failure::OutputOpen);
    s.position = headerRoom;
    // The first page holds the header, written last; the rename flushes it with the rest.
    s.handedOver = roundUpToPage(headerRoom);
    if (anonymousFilesNameable()) {
        s.file.reset(openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
        if (s.file.get() >= 0) return;
        // The file system may lack anonymous files: a named one then, which also tells why not.
    }
    {
        const SignalBlock block;
        s.file.reset(createNamedFile(s));
    }
    if (s.file.get() >= 0) {
        s.home = ContentHome::named;
        return;
    }
    if (errno == EROFS) throw ZelkError(Failure::OutputOpen);
    if (errno != EACCES && errno != EPERM) throw ZelkError(Failure::WriteFailed);
    s.home = ContentHome::memory;  // a folder the user may not write, a file they may
    s.content.start(headerRoom);
}

FileReplacement::~FileReplacement() = default;

void FileReplacement::append(const std::vector<ByteSpan>& pieces) {
    State& s = *state_;
    if (s.home == ContentHome::memory) {
        s.content.append(pieces);
        return;
    }
    if (!writeAll(s.file.get(), pieces, s.position)) throw ZelkError(Failure::WriteFailed);
    for (const ByteSpan& piece : pieces) s.position += piece.size;
    // Renaming over a file makes the file system write out the new content first, so that a
    // crash leaves the old picture or the new one, never an empty file. Pages already complete
    // are started on their way now, while the rest is still being packed, so that little is
    // left for the rename to do. Only whole pages that no later write touches go early.
    const std::uint64_t complete = s.position / pageBytes * pageBytes;
    if (complete >= s.handedOver + tuning::earlyWritebackStep) {
        sync_file_range(s.file.get(), static_cast<off_t>(s.handedOver), static_cast<off_t>(complete - s.handedOver),
                        SYNC_FILE_RANGE_WRITE);
        s.handedOver = complete;
    }
}

void FileReplacement::seal(ByteSpan header) {
    State& s = *state_;
    if (s.home == ContentHome::memory) {
        s.content.seal(header);
        return;
    }
    if (header.size != 0 && !writeAll(s.file.get(), {header}, 0)) throw ZelkError(Failure::WriteFailed);
    copyMetadata(s.source.file.get(), s.source.status, s.file.get());
    // The rest of the content on its way to the disk now, so that the rename has none of it to
    // write out first (see append).
    sync_file_range(s.file.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
}

bool FileReplacement::commit() {
    State& s = *state_;
    const CommitTurn turn(s.source);
    if (!turn.taken()) return false;  // in use elsewhere all along: it may be changing
    if (s.home == ContentHome::memory) return writeOverOriginal(s);
    const int folder = s.source.folder.get();
    // Is the file at that name still the one read? Its metadata is asked first, so that a change
    // made earlier costs nothing; what the commit itself takes out of the name is asked the
    // rest, so that a save made in the very moment of the commit is not lost.
    struct stat now {};
    if (fstatat(folder, s.source.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) throw ZelkError(Failure::InputOpen);  // gone: not made again
        throw ZelkError(Failure::WriteFailed);
    }
    if (!s.source.sameMetadata(now)) return false;
    // From here the new content has a name; the cleanup signals wait until the commit is done.
    const SignalBlock block;
    struct RemoveName {  // whatever way this ends but the commit, the name goes at once
        TemporaryName& name;
        ~RemoveName() { name.remove(); }
    } removeName{s.name};
    if (s.home == ContentHome::anonymous) nameAnonymousFile(s);  // or a named copy of it
    // A named file is closed first, since its close can report a failed write. The file
    // systems with anonymous files report none there, so theirs waits until after the commit,
    // keeping the name's moment short.
    if (s.home == ContentHome::named && !s.file.close()) throw ZelkError(Failure::WriteFailed);
    // The new content and what stands at the name change places in one step; what came out is
    // then checked, and put back if it is not the file read.
    switch (s.name.exchange()) {
        case TemporaryName::Exchange::done: break;
        case TemporaryName::Exchange::missing: throw ZelkError(Failure::InputOpen);  // gone: not made again
        case TemporaryName::Exchange::failed: throw ZelkError(Failure::WriteFailed);
        case TemporaryName::Exchange::refused: return writeOverOriginalFromName(s);
        case TemporaryName::Exchange::unsupported:
            // A file system that cannot exchange two names (some FUSE and network ones): the
            // new content is renamed over the file, which is checked only before.
            if (!s.source.contentUnchanged()) return false;
            if (s.name.renameOver()) {
                if (!s.file.close()) throw ZelkError(Failure::WriteFailed);
                return true;
            }
            if (errno == EPERM || errno == EACCES) return writeOverOriginalFromName(s);
            throw ZelkError(Failure::WriteFailed);
    }
    struct stat out {};
    if (fstatat(folder, s.name.name(), &out, AT_SYMLINK_NOFOLLOW) == 0 && isTheFileRead(s, out)) {
        s.name.removeReplaced();
        if (!s.file.close()) throw ZelkError(Failure::WriteFailed);
        return true;
    }
    // Another program saved or replaced the file in that moment: what it saved goes back to the
    // name, as it was saved, and the caller may read it again.
    if (!s.name.putBack()) throw ZelkError(Failure::WriteFailed);
    return false;
}

}  // namespace zelk::platform
