// Built and tested on Linux x86-64 and aarch64.
// The write in place on POSIX hosts: the new content written over the original itself, where
// no file can be made beside it or the folder forbids putting one in its place. The room is
// reserved ahead with Linux's fallocate(FALLOC_FL_KEEP_SIZE), and the file system's kind is
// told by Linux's statfs.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "common/failure.h"
#include "platform/posix_host.h"

namespace zelk::platform {
namespace {

// File systems that overwrite a file's blocks where they lie, so that content no longer than
// the old needs no new space. Where space cannot be reserved ahead (ext2, ext3), only such
// content is written in place.
bool overwritesInPlace(int file) noexcept {
    struct statfs info {};
    if (fstatfs(file, &info) != 0) return false;
    constexpr unsigned long ext234 = 0xEF53, tmpfs = 0x01021994, fat = 0x4d44, exfat = 0x2011BAB0;
    const auto type = static_cast<unsigned long>(info.f_type);
    return type == ext234 || type == tmpfs || type == fat || type == exfat;
}

// Reserves the blocks `length` bytes of new content need before the first byte of the file is
// overwritten, without changing the file: its size stays, so a reservation that fails leaves
// size, bytes and modification time as they were (never the C library's emulation, which
// writes). Where the file system cannot reserve, the content is written only if it needs no
// new blocks.
bool reserveSpace(int file, const struct stat& now, std::uint64_t length) noexcept {
    const std::uint64_t held = static_cast<std::uint64_t>(now.st_blocks) * 512;
    struct statvfs room {};
    if (length > held && fstatvfs(file, &room) == 0) {
        // Plainly too little room: refused before anything is reserved at all.
        const std::uint64_t free = (geteuid() == 0 ? room.f_bfree : room.f_bavail) * std::uint64_t{room.f_frsize};
        if (length - held > free) return false;
    }
    int result;
    do {
        result = fallocate(file, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(length));
    } while (result != 0 && errno == EINTR);
    if (result == 0) return true;
    if (errno == EOPNOTSUPP || errno == ENOSYS) {
        // Needs no new blocks: no longer than the file, with no hole to fill before its end.
        const off_t firstHole = lseek(file, 0, SEEK_HOLE);
        return length <= static_cast<std::uint64_t>(now.st_size) && firstHole >= 0 &&
               static_cast<std::uint64_t>(firstHole) >= length && overwritesInPlace(file);
    }
    // A reservation that failed part way (another program took the room meanwhile, a quota)
    // keeps what it got past the file's end, and ext4 sets the modification time even so: the
    // blocks are let go and the time put back, where the user may set it (the owner, root).
    if (ftruncate(file, now.st_size) == 0) {
        const timespec times[2] = {{0, UTIME_OMIT}, now.st_mtim};
        futimens(file, times);
    }
    return false;
}

}  // namespace

// The content is in memory, or in `content`, the sealed file that could not take the name.
// Everything that can be checked is checked before the first byte is overwritten: that the
// name still leads to the file read, unchanged, that the size limit allows the new length and
// that the disk has room for it. The cleanup signals wait from the reservation until the write
// is done.
bool writeOverOriginal(FileReplacement::State& s, int content) {
    FileDescriptor file(openat(s.source.folder.get(), s.source.name.c_str(),
                               O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
    if (file.get() < 0) {
        if (errno == ENOENT) throw ZelkError(Failure::InputOpen);
        if (errno == ELOOP) return false;  // a link in its place: not the file read
        throw ZelkError(Failure::OutputOpen);
    }
    struct stat now {};
    if (fstat(file.get(), &now) != 0) throw ZelkError(Failure::WriteFailed);
    if (!s.source.sameMetadata(now) || now.st_nlink == 0 || !s.source.contentUnchanged()) return false;
    const std::uint64_t length = content < 0 ? s.content.size() : s.position;
    rlimit limit {};
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && length > limit.rlim_cur)
        throw ZelkError(Failure::WriteFailed);
    const SignalBlock block;
    if (!reserveSpace(file.get(), now, length)) throw ZelkError(Failure::WriteFailed);
    const bool written =
        content < 0 ? writeAll(file.get(), {{s.content.data(), length}}, 0) : copyContent(content, file.get());
    if (!written || ftruncate(file.get(), static_cast<off_t>(length)) != 0 || !file.close())
        throw ZelkError(Failure::WriteFailed, true);
    return true;
}

// The new content, named, may not take the original's place (a sticky folder and another
// user's file): it is written over the original instead, when the user may write that.
bool writeOverOriginalFromName(FileReplacement::State& s) {
    FileDescriptor content(openat(s.source.folder.get(), s.name.name(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
    if (content.get() < 0) throw ZelkError(Failure::WriteFailed);
    return writeOverOriginal(s, content.get());
}

}  // namespace zelk::platform
