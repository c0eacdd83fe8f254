// Built and tested on Linux x86-64 and aarch64.
// The file read on POSIX hosts: the source file opened once, its bytes read or mapped, the
// guard for a mapped file cut short, and which file a name leads to.
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/failure.h"
#include "common/tuning.h"
#include "platform/digest.h"
#include "platform/platform.h"
#include "platform/posix_host.h"

namespace zelk::platform {
namespace {

// The input file mapped at the moment, for the bus-error handler: a file cut short by another
// program while it is mapped raises SIGBUS on the first read past its new end. One mapping at
// a time is guarded; a second file is read instead of mapped.
std::atomic<std::uint8_t*> guardedStart{nullptr};
std::atomic<std::uint64_t> guardedLength{0};
volatile sig_atomic_t guardedMappingCut = 0;
std::atomic<bool> guardInUse{false};

extern "C" void coverCutMapping(int signalNumber, siginfo_t* info, void*) {
    const int savedErrno = errno;
    auto* const address = static_cast<std::uint8_t*>(info->si_addr);
    std::uint8_t* const start = guardedStart.load();
    const std::uint64_t length = guardedLength.load();
    if (start != nullptr && address >= start && address < start + length) {
        // Zero pages over the rest of the mapping let the reader run on to its end; it then
        // sees the cut through FileBytes::intact and fails without writing anything.
        auto* const page = reinterpret_cast<std::uint8_t*>(reinterpret_cast<std::uintptr_t>(address) &
                                                            ~static_cast<std::uintptr_t>(pageBytes - 1));
        guardedMappingCut = 1;
        if (mmap(page, static_cast<std::size_t>(start + length - page), PROT_READ,
                 MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) != MAP_FAILED) {
            errno = savedErrno;
            return;
        }
    }
    // Not ours, or not mendable: the default action ends the process when the access repeats,
    // or now for a signal sent by another process.
    signal(signalNumber, SIG_DFL);
    if (info->si_code <= 0) raise(signalNumber);
    errno = savedErrno;
}

// Splits a path into its folder (with its last slash; "." when it has none) and the last name.
void splitPathName(std::string_view path, std::string& folder, std::string& name) {
    const std::size_t slash = path.rfind('/');
    folder = slash == std::string_view::npos ? "." : std::string(path.substr(0, slash + 1));
    name = path.substr(slash == std::string_view::npos ? 0 : slash + 1);
}

// Opens a folder to work relative to it. Opened for reading where the user may list it, so
// that runs of Zelk can take turns on it (CommitTurn); else only to work in, which needs no
// permission to list it.
int openFolder(int at, const std::string& path) noexcept {
    const int folder = openat(at, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0 && errno == EACCES) return openat(at, path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    return folder;
}

// Where the file system keeps times no finer than a millisecond (the file's modification time is
// a whole number of them: a second on FAT, HFS+ and ext4 of 128-byte inodes), a save in place of
// the same size soon after cannot be told by its times; the digest of the bytes read tells it.
// Elsewhere times tell it, and nothing is spent.
void noteDigest(const SourceFile::State& s, const FileBytes& bytes) noexcept {
    if (s.status.st_mtim.tv_nsec % 1000000 != 0) return;
    Digest digest;
    digest.add(bytes.data(), bytes.size());
    s.digest = digest.value();
}

}  // namespace

std::optional<std::uint64_t> digestOfFile(int file) noexcept {
    Digest digest;
    alignas(8) std::uint8_t buffer[64 * 1024];
    for (off_t at = 0;;) {
        const ssize_t got = pread(file, buffer, sizeof buffer, at);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) return digest.value();
        digest.add(buffer, static_cast<std::uint64_t>(got));
        at += got;
    }
}

void installBusErrorGuard() noexcept {
    struct sigaction busError {};
    busError.sa_sigaction = coverCutMapping;
    busError.sa_flags = SA_SIGINFO;
    sigemptyset(&busError.sa_mask);
    sigaction(SIGBUS, &busError, nullptr);
}

FileBytes::FileBytes(FileBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      read_(std::move(other.read_)),
      mapped_(std::exchange(other.mapped_, false)) {}

FileBytes::~FileBytes() {
    if (!mapped_) return;
    munmap(const_cast<std::uint8_t*>(data_), static_cast<std::size_t>(size_));
    guardedStart.store(nullptr);
    guardedLength.store(0);
    guardedMappingCut = 0;
    guardInUse.store(false);
}

bool FileBytes::intact() const noexcept { return !mapped_ || guardedMappingCut == 0; }

SourceFile::SourceFile(const std::string& name) : state_(std::make_unique<State>()) {
    State& s = *state_;
    std::string folder, base;
    splitPathName(name, folder, base);
    s.folder.reset(openFolder(AT_FDCWD, folder));
    if (s.folder.get() < 0) throw ZelkError(Failure::InputOpen);
    struct stat status {};
    for (int links = 0;; ++links) {
        if (fstatat(s.folder.get(), base.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) throw ZelkError(Failure::InputOpen);
        if (!S_ISLNK(status.st_mode)) break;
        // A symbolic link is followed here, by hand, so that the folder kept is the one that
        // holds the file itself, and the link stays a link when the file is replaced.
        char target[PATH_MAX];
        const ssize_t length = readlinkat(s.folder.get(), base.c_str(), target, sizeof target);
        if (links == 40 || length <= 0 || static_cast<std::size_t>(length) == sizeof target)
            throw ZelkError(Failure::InputOpen);
        splitPathName({target, static_cast<std::size_t>(length)}, folder, base);
        const int next = openFolder(s.folder.get(), folder);
        if (next < 0) throw ZelkError(Failure::InputOpen);
        s.folder.reset(next);
    }
    // Looked at before it is opened: opening a FIFO or a device can block or have side effects.
    if (!S_ISREG(status.st_mode)) throw ZelkError(Failure::InputOpen);
    s.file.reset(openat(s.folder.get(), base.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
    if (s.file.get() < 0) throw ZelkError(Failure::InputOpen);
    if (fstat(s.file.get(), &s.status) != 0 || !S_ISREG(s.status.st_mode) ||
        s.status.st_dev != status.st_dev || s.status.st_ino != status.st_ino)
        throw ZelkError(Failure::InputOpen);  // swapped for something else meanwhile
    s.version = versionOf(s.status);
    s.name = std::move(base);
}

SourceFile::SourceFile(SourceFile&&) noexcept = default;
SourceFile::~SourceFile() = default;

FileBytes SourceFile::read() const {
    const State& s = *state_;
    FileBytes result;
    const std::uint64_t expected = static_cast<std::uint64_t>(s.status.st_size);
    if (expected == 0) return result;
    if (expected >= tuning::smallestMappedFile && expected <= SIZE_MAX && !guardInUse.exchange(true)) {
        // The file's pages are usually in the page cache already: mapped, they are read where
        // they lie, with no copy and no fresh memory to fault in; MAP_POPULATE sets up every
        // page now, not one fault at a time.
        void* const mapping = mmap(nullptr, static_cast<std::size_t>(expected), PROT_READ, MAP_PRIVATE | MAP_POPULATE,
                                   s.file.get(), 0);
        if (mapping != MAP_FAILED) {
            guardedMappingCut = 0;
            guardedLength.store(expected);
            guardedStart.store(static_cast<std::uint8_t*>(mapping));
            result.data_ = static_cast<const std::uint8_t*>(mapping);
            result.size_ = expected;
            result.mapped_ = true;
            noteDigest(s, result);
            return result;
        }
        guardInUse.store(false);
    }
    result.read_ = allocateBytes(expected);
    if (!result.read_) throw ZelkError(Failure::InputOpen);
    result.data_ = result.read_.get();
    while (result.size_ < expected) {
        const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(expected - result.size_, 1u << 30));
        const ssize_t got = ::pread(s.file.get(), result.read_.get() + result.size_, chunk, static_cast<off_t>(result.size_));
        if (got < 0 && errno == EINTR) continue;
        // An error, or the file cut short by another program since it was opened.
        if (got <= 0) throw ZelkError(Failure::InputOpen);
        result.size_ += static_cast<std::uint64_t>(got);
    }
    noteDigest(s, result);
    return result;
}

bool SourceFile::unchanged() const {
    struct stat now {};
    return fstat(state_->file.get(), &now) == 0 && now.st_size == state_->status.st_size;
}

bool SourceFile::replaceable() const {
    // The rename would replace a file the user may not write; a read-only file system answers
    // EROFS here too.
    return faccessat(state_->folder.get(), state_->name.c_str(), W_OK, AT_EACCESS) == 0;
}

FileIdentity identifyFile(const std::string& name) {
    FileIdentity identity;
    struct stat status {};
    if (stat(name.c_str(), &status) == 0 && S_ISREG(status.st_mode)) identity = identityOf(versionOf(status));
    return identity;
}

}  // namespace zelk::platform
