// POSIX hosts: Linux, the BSDs, macOS.
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/failure.h"
#include "platform/platform.h"

namespace zelk::platform {
namespace {

// Signals that end a run and should not leave a temporary file behind.
constexpr int cleanupSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The temporary file being written, for the signal handler. Changed only while those
// signals are blocked, so the handler never sees half a name.
char pendingTemporary[PATH_MAX + 64];
volatile sig_atomic_t temporaryPending = 0;

extern "C" void removeTemporaryAndStop(int signalNumber) {
    if (temporaryPending) unlink(pendingTemporary);
    // The handler was installed with SA_RESETHAND: the default action now ends the process
    // with this signal, so the exit status says the run was interrupted.
    raise(signalNumber);
}

// Blocks the cleanup signals for its lifetime.
class SignalBlock {
public:
    SignalBlock() noexcept {
        sigset_t set;
        sigemptyset(&set);
        for (int s : cleanupSignals) sigaddset(&set, s);
        pthread_sigmask(SIG_BLOCK, &set, &previous_);
    }
    ~SignalBlock() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    SignalBlock(const SignalBlock&) = delete;
    SignalBlock& operator=(const SignalBlock&) = delete;

private:
    sigset_t previous_;
};

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const noexcept { return fd_; }
    // Closes now and reports whether the close succeeded (it can report a failed write).
    bool close() noexcept {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

private:
    int fd_;
};

// A temporary file beside its target, removed unless it was renamed over the target.
class TemporaryFile {
public:
    // Creates the file exclusively; returns with fd() < 0 and errno set on failure.
    explicit TemporaryFile(const std::string& target) {
        // Name it after the file it will replace, so one left by an uncatchable kill is
        // plainly recognisable; the basename is shortened to stay within NAME_MAX.
        const std::size_t slash = target.rfind('/');
        const std::string directory = target.substr(0, slash + 1);
        const std::string base = target.substr(slash + 1).substr(0, 200);
        std::string path = directory + base + ".zelk-tmp-XXXXXX";
        if (path.size() >= sizeof pendingTemporary) {
            errno = ENAMETOOLONG;
            return;
        }
        SignalBlock block;
        const int fd = mkstemp(path.data());
        if (fd < 0) return;
        fd_ = fd;
        path_ = path;
        std::memcpy(pendingTemporary, path.c_str(), path.size() + 1);
        temporaryPending = 1;
    }
    ~TemporaryFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!path_.empty()) {
            SignalBlock block;
            unlink(path_.c_str());
            temporaryPending = 0;
        }
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    int fd() const noexcept { return fd_; }
    bool close() noexcept {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }
    // Moves the file over `target`; afterwards there is nothing left to remove.
    bool renameOver(const std::string& target) noexcept {
        SignalBlock block;
        if (rename(path_.c_str(), target.c_str()) != 0) return false;
        path_.clear();
        temporaryPending = 0;
        return true;
    }

private:
    int fd_ = -1;
    std::string path_;
};

// Writes the pieces in order, with one writev for as many as it takes.
bool writeAll(int fd, const std::vector<ByteSpan>& pieces) noexcept {
    std::vector<iovec> vectors;
    for (const ByteSpan& piece : pieces) {
        // Linux moves at most about 2 GiB in one call: split larger pieces.
        for (std::uint64_t at = 0; at < piece.size; at += 1u << 30) {
            const std::uint64_t length = std::min<std::uint64_t>(piece.size - at, 1u << 30);
            vectors.push_back({const_cast<std::uint8_t*>(piece.data + at), static_cast<std::size_t>(length)});
        }
    }
    std::size_t first = 0;
    while (first < vectors.size()) {
        const int count = static_cast<int>(std::min<std::size_t>(vectors.size() - first, 64));
        const ssize_t written = ::writev(fd, vectors.data() + first, count);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (written == 0) return false;
        // Step past what was written; a short write leaves the rest of a piece to go.
        std::size_t left = static_cast<std::size_t>(written);
        while (first < vectors.size() && left >= vectors[first].iov_len) left -= vectors[first++].iov_len;
        if (left != 0) {
            vectors[first].iov_base = static_cast<std::uint8_t*>(vectors[first].iov_base) + left;
            vectors[first].iov_len -= left;
        }
    }
    return true;
}

// Writes over the file itself: only when no temporary file can be made beside it.
void writeInPlace(const std::string& target, const std::vector<ByteSpan>& pieces) {
    FileDescriptor file(open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY));
    if (file.get() < 0) throw ZelkError(Failure::OutputOpen);
    if (!writeAll(file.get(), pieces) || !file.close()) throw ZelkError(Failure::WriteFailed);
}

}  // namespace

void prepareProcess() {
    struct sigaction action {};
    action.sa_handler = removeTemporaryAndStop;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (int s : cleanupSignals) {
        struct sigaction previous {};
        // A signal the caller ignores (nohup, a background job) stays ignored.
        if (sigaction(s, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
        sigaction(s, &action, nullptr);
    }
    // Past a file-size limit, write then fails with EFBIG and the run reports it cleanly.
    signal(SIGXFSZ, SIG_IGN);
}

FileBytes readWholeFile(const std::string& name) {
    struct stat status {};
    // Look before opening: opening a FIFO or a device can block or have side effects.
    if (stat(name.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) throw ZelkError(Failure::InputOpen);
    FileDescriptor file(open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (file.get() < 0 || fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode))
        throw ZelkError(Failure::InputOpen);

    FileBytes result;
    const std::uint64_t expected = static_cast<std::uint64_t>(status.st_size);
    if (expected == 0) return result;
    result.bytes = allocateBytes(expected);
    if (!result.bytes) throw ZelkError(Failure::InputOpen);
    while (result.size < expected) {
        const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(expected - result.size, 1u << 30));
        const ssize_t got = ::read(file.get(), result.bytes.get() + result.size, chunk);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw ZelkError(Failure::InputOpen);
        }
        if (got == 0) break;  // the file shrank since it was looked at: take what is there
        result.size += static_cast<std::uint64_t>(got);
    }
    return result;
}

void replaceFile(const std::string& name, const std::vector<ByteSpan>& pieces) {
    // Replace the file a symbolic link points to, so the link stays a link.
    struct stat status {};
    if (lstat(name.c_str(), &status) != 0) throw ZelkError(Failure::OutputOpen);
    std::string target = name;
    if (S_ISLNK(status.st_mode)) {
        char resolved[PATH_MAX];
        if (realpath(name.c_str(), resolved) == nullptr || stat(resolved, &status) != 0)
            throw ZelkError(Failure::OutputOpen);
        target = resolved;
    }
    // The rename would replace a file the user may not write; refuse as if it could not be opened.
    if (faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) throw ZelkError(Failure::OutputOpen);

    TemporaryFile temporary(target);
    if (temporary.fd() < 0) {
        if (errno == EACCES || errno == EPERM) return writeInPlace(target, pieces);
        if (errno == EROFS) throw ZelkError(Failure::OutputOpen);
        throw ZelkError(Failure::WriteFailed);
    }
    // Owner and group first: changing them can clear set-id bits that the mode then restores.
    // Only root may give a file away; others keep what they can.
    if (fchown(temporary.fd(), status.st_uid, status.st_gid) != 0)
        (void)!fchown(temporary.fd(), static_cast<uid_t>(-1), status.st_gid);
    if (fchmod(temporary.fd(), status.st_mode & 07777) != 0) throw ZelkError(Failure::WriteFailed);
    if (!writeAll(temporary.fd(), pieces) || !temporary.close() || !temporary.renameOver(target))
        throw ZelkError(Failure::WriteFailed);
}

FileIdentity identifyFile(const std::string& name) {
    FileIdentity identity;
    struct stat status {};
    if (stat(name.c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
        identity.known = true;
        identity.device = static_cast<std::uint64_t>(status.st_dev);
        identity.inode = static_cast<std::uint64_t>(status.st_ino);
        identity.size = static_cast<std::uint64_t>(status.st_size);
    }
    return identity;
}

void withCleanupSignalsBlocked(const std::function<void()>& action) {
    const SignalBlock block;
    action();
}

std::optional<RawCommandLine> rawCommandLine() { return std::nullopt; }  // the shell has split it

void writeToConsole(std::string_view text) {
    int fd = open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
    const bool terminal = fd >= 0;
    if (!terminal) fd = STDERR_FILENO;
    (void)!::write(fd, text.data(), text.size());
    if (terminal) ::close(fd);
}

// The matches of one search, read and sorted at find first.
struct HostSearchState {
    std::vector<DirectoryEntry> entries;
    std::size_t next = 0;
};

void HostSearchStateDeleter::operator()(HostSearchState* state) const noexcept { delete state; }

bool findFirst(const std::string& pattern, HostSearch& search) {
    const std::size_t separator = pattern.find_last_of("\\/");
    std::string directory = separator == std::string::npos ? "" : pattern.substr(0, separator + 1);
    const std::string namePattern = pattern.substr(separator == std::string::npos ? 0 : separator + 1);
    for (char& c : directory)
        if (c == '\\') c = '/';
    DIR* folder = opendir(directory.empty() ? "." : directory.c_str());
    if (folder == nullptr) return false;
    auto state = std::make_unique<HostSearchState>();
    while (const dirent* item = readdir(folder)) {
        if (fnmatch(namePattern.c_str(), item->d_name, 0) != 0) continue;
        DirectoryEntry entry{item->d_name, 0};
        struct stat status {};
        // A link counts as what it points to; one that points nowhere is no ordinary file.
        if (stat((directory + item->d_name).c_str(), &status) != 0)
            entry.attributes |= attributeSystem;
        else if (S_ISDIR(status.st_mode))
            entry.attributes |= attributeDirectory;
        else if (!S_ISREG(status.st_mode))
            entry.attributes |= attributeSystem;
        if (item->d_name[0] == '.') entry.attributes |= attributeHidden;
        state->entries.push_back(std::move(entry));
    }
    closedir(folder);
    if (state->entries.empty()) return false;
    std::sort(state->entries.begin(), state->entries.end(),
              [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.name < b.name; });
    search.entry = state->entries[0];
    state->next = 1;
    search.state.reset(state.release());
    return true;
}

bool findNext(HostSearch& search) {
    HostSearchState& state = *search.state;
    if (state.next >= state.entries.size()) return false;
    search.entry = state.entries[state.next++];
    return true;
}

}  // namespace zelk::platform

namespace zelk {

ByteBuffer allocateBytes(std::uint64_t size) {
    if (size == 0 || size > SIZE_MAX) return nullptr;
    // A big picture touches every page of its buffers once; with 4 KiB pages that is one
    // fault per 4 KiB, and the faults cost more than the work. Aligned to 2 MiB and marked,
    // the buffer can be backed by huge pages where the kernel offers them.
    constexpr std::size_t hugePage = 2u << 20;
    if (size >= 2 * hugePage) {
        void* bytes = nullptr;
        if (posix_memalign(&bytes, hugePage, static_cast<std::size_t>(size)) != 0) return nullptr;
#if defined(MADV_HUGEPAGE)
        madvise(bytes, static_cast<std::size_t>(size), MADV_HUGEPAGE);  // a hint: failure changes nothing
#endif
        return ByteBuffer(static_cast<std::uint8_t*>(bytes));
    }
    return ByteBuffer(static_cast<std::uint8_t*>(std::malloc(static_cast<std::size_t>(size))));
}

}  // namespace zelk
