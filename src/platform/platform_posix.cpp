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
#include <atomic>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "common/failure.h"
#include "platform/platform.h"

namespace zelk::platform {
namespace {

// Files this large are mapped rather than read: below it a read costs less than a mapping.
constexpr std::uint64_t smallestMappedFile = 8u << 20;
// Complete pages of new content are handed to the disk in steps of this size.
constexpr std::uint64_t earlyWritebackStep = 8u << 20;

std::uint64_t pageSize() noexcept {
    static const std::uint64_t size = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    return size;
}

// Signals that end a run and should not leave a temporary file behind.
constexpr int cleanupSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The temporary files that may exist at the moment, for the signal handler: a batch prepares
// several files at once, on several threads. A slot's name is written while the slot is
// Claimed; a file is made only while its slot is Creating, and exists only while it is
// Listed. The handler first stops new files from being made, then waits out any being made
// and removes every listed one, marking it first, so it never sees half a name and no file
// escapes it. Only the thread that takes the signals could deadlock with it, so that thread
// makes its files with the signals blocked.
enum SlotState : int { slotFree, slotClaimed, slotCreating, slotListed, slotRemoving };
struct PendingTemporary {
    std::atomic<int> state{slotFree};
    char path[PATH_MAX + 64];
};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs lock-free slots");
constexpr std::size_t pendingSlots = 64;
PendingTemporary pendingTemporaries[pendingSlots];
std::atomic<bool> endingBySignal{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");

extern "C" void removeTemporaryAndStop(int signalNumber) {
    endingBySignal.store(true);
    for (PendingTemporary& slot : pendingTemporaries) {
        while (slot.state.load() == slotCreating) {
            // another thread is making its file this very moment: it is done in a moment
        }
        int listed = slotListed;
        if (slot.state.compare_exchange_strong(listed, slotRemoving)) unlink(slot.path);
    }
    // The handler was installed with SA_RESETHAND: the default action now ends the process
    // with this signal, so the exit status says the run was interrupted.
    raise(signalNumber);
}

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
        const std::uintptr_t pageBytes = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
        auto* const page = reinterpret_cast<std::uint8_t*>(reinterpret_cast<std::uintptr_t>(address) & ~(pageBytes - 1));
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

// Six letters or digits that make a temporary name hard to guess.
void randomSuffix(char* out) {
    thread_local std::mt19937_64 random = [] {
        std::uint64_t seed = static_cast<std::uint64_t>(getpid()) << 32 ^
                             static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        try {
            seed ^= std::random_device{}();
        } catch (const std::exception&) {
            // no entropy device: the time and process still differ from run to run
        }
        return std::mt19937_64(seed ^ reinterpret_cast<std::uintptr_t>(&seed));
    }();
    static constexpr char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (int i = 0; i < 6; ++i) out[i] = letters[random() % (sizeof letters - 1)];
}

// A temporary file beside its target, removed unless it was renamed over the target. Listed
// for the signal handler for as long as it may exist.
class TemporaryFile {
public:
    // Creates the file exclusively; returns with fd() < 0 and errno set on failure.
    explicit TemporaryFile(const std::string& target) {
        // Name it after the file it will replace, so one left by an uncatchable kill is
        // plainly recognisable; the basename is shortened to stay within NAME_MAX.
        const std::size_t slash = target.rfind('/');
        const std::string stem = target.substr(0, slash + 1) + target.substr(slash + 1).substr(0, 200) + ".zelk-tmp-";
        if (stem.size() + 7 > sizeof slot_->path) {
            errno = ENAMETOOLONG;
            return;
        }
        for (PendingTemporary& slot : pendingTemporaries) {
            int free = slotFree;
            if (slot.state.compare_exchange_strong(free, slotClaimed)) {
                slot_ = &slot;
                break;
            }
        }
        if (slot_ == nullptr) {
            errno = EMFILE;  // more files at once than a batch ever prepares
            return;
        }
        std::memcpy(slot_->path, stem.c_str(), stem.size());
        const SignalBlock block;
        for (int attempt = 0; attempt < 100; ++attempt) {
            randomSuffix(slot_->path + stem.size());
            slot_->path[stem.size() + 6] = '\0';
            slot_->state.store(slotCreating);
            if (endingBySignal.load()) {
                slot_->state.store(slotClaimed);
                break;  // the process is about to end: make nothing more
            }
            fd_ = open(slot_->path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
            const int error = errno;
            slot_->state.store(fd_ >= 0 ? slotListed : slotClaimed);
            if (fd_ >= 0) return;
            errno = error;
            if (error != EEXIST) break;  // the folder refuses; a taken name is tried again
        }
        const int error = errno;
        releaseSlot();
        errno = error;
    }
    ~TemporaryFile() {
        if (fd_ >= 0) ::close(fd_);
        if (slot_ != nullptr && slot_->state.load() != slotClaimed) {  // listed: the file exists
            unlink(slot_->path);
            unlist();
        }
        releaseSlot();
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
        if (rename(slot_->path, target.c_str()) != 0) return false;
        unlist();
        return true;
    }

private:
    // Takes the name off the handler's list. If the handler is removing it, the process is
    // ending by a signal: wait for that rather than reuse the name under it.
    void unlist() noexcept {
        int listed = slotListed;
        if (slot_->state.compare_exchange_strong(listed, slotClaimed)) return;
        while (listed == slotRemoving) {
            pause();
            listed = slot_->state.load();
        }
    }
    void releaseSlot() noexcept {
        if (slot_ != nullptr) slot_->state.store(slotFree);
        slot_ = nullptr;
    }

    int fd_ = -1;
    PendingTemporary* slot_ = nullptr;
};

// Writes the pieces in order from `offset` on, with one pwritev for as many as it takes.
bool writeAll(int fd, const std::vector<ByteSpan>& pieces, std::uint64_t offset) noexcept {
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
        const ssize_t written = ::pwritev(fd, vectors.data() + first, count, static_cast<off_t>(offset));
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (written == 0) return false;
        offset += static_cast<std::uint64_t>(written);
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
    if (!writeAll(file.get(), pieces, 0) || !file.close()) throw ZelkError(Failure::WriteFailed);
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
    if (expected >= smallestMappedFile && expected <= SIZE_MAX && !guardInUse.exchange(true)) {
        // The file's pages are usually in the page cache already: mapped, they are read where
        // they lie, with no copy and no fresh memory to fault in.
#if defined(MAP_POPULATE)
        constexpr int populate = MAP_POPULATE;  // set up every page now, not one fault at a time
#else
        constexpr int populate = 0;
#endif
        void* const mapping =
            mmap(nullptr, static_cast<std::size_t>(expected), PROT_READ, MAP_PRIVATE | populate, file.get(), 0);
        if (mapping != MAP_FAILED) {
            guardedMappingCut = 0;
            guardedLength.store(expected);
            guardedStart.store(static_cast<std::uint8_t*>(mapping));
            result.data_ = static_cast<const std::uint8_t*>(mapping);
            result.size_ = expected;
            result.mapped_ = true;
            return result;
        }
        guardInUse.store(false);
    }
    result.read_ = allocateBytes(expected);
    if (!result.read_) throw ZelkError(Failure::InputOpen);
    result.data_ = result.read_.get();
    while (result.size_ < expected) {
        const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(expected - result.size_, 1u << 30));
        const ssize_t got = ::read(file.get(), result.read_.get() + result.size_, chunk);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw ZelkError(Failure::InputOpen);
        }
        if (got == 0) break;  // the file shrank since it was looked at: take what is there
        result.size_ += static_cast<std::uint64_t>(got);
    }
    return result;
}

struct FileReplacement::State {
    std::string target;
    std::optional<TemporaryFile> temporary;
    std::uint64_t position = 0;  // where the next append goes
    std::uint64_t handedOver = 0;  // the content before this is on its way to the disk
};

FileReplacement::FileReplacement(const std::string& name, std::uint64_t headerRoom) : state_(std::make_unique<State>()) {
    // Replace the file a symbolic link points to, so the link stays a link.
    struct stat status {};
    if (lstat(name.c_str(), &status) != 0) throw ZelkError(Failure::OutputOpen);
    state_->target = name;
    if (S_ISLNK(status.st_mode)) {
        char resolved[PATH_MAX];
        if (realpath(name.c_str(), resolved) == nullptr || stat(resolved, &status) != 0)
            throw ZelkError(Failure::OutputOpen);
        state_->target = resolved;
    }
    // The rename would replace a file the user may not write; refuse as if it could not be opened.
    if (faccessat(AT_FDCWD, state_->target.c_str(), W_OK, AT_EACCESS) != 0) throw ZelkError(Failure::OutputOpen);

    TemporaryFile& temporary = state_->temporary.emplace(state_->target);
    if (temporary.fd() < 0) {
        const int error = errno;
        state_->temporary.reset();
        if (error == EACCES || error == EPERM) return;  // written in place by replaceFile
        if (error == EROFS) throw ZelkError(Failure::OutputOpen);
        throw ZelkError(Failure::WriteFailed);
    }
    // Owner and group first: changing them can clear set-id bits that the mode then restores.
    // Only root may give a file away; others keep what they can.
    if (fchown(temporary.fd(), status.st_uid, status.st_gid) != 0)
        (void)!fchown(temporary.fd(), static_cast<uid_t>(-1), status.st_gid);
    if (fchmod(temporary.fd(), status.st_mode & 07777) != 0) throw ZelkError(Failure::WriteFailed);
    state_->position = headerRoom;
    // The first page holds the header, written last; the rename flushes it with the rest.
    state_->handedOver = (headerRoom + pageSize() - 1) / pageSize() * pageSize();
}

FileReplacement::~FileReplacement() = default;

bool FileReplacement::writesInPlace() const noexcept { return !state_->temporary; }

void FileReplacement::append(const std::vector<ByteSpan>& pieces) {
    if (!writeAll(state_->temporary->fd(), pieces, state_->position)) throw ZelkError(Failure::WriteFailed);
    for (const ByteSpan& piece : pieces) state_->position += piece.size;
#if defined(SYNC_FILE_RANGE_WRITE)
    // Renaming over a file makes the file system write out the new content first, so that a
    // crash leaves the old picture or the new one, never an empty file. Pages already complete
    // are started on their way now, while the rest is still being packed, so that little is
    // left for the rename to do. Only whole pages that no later write touches go early.
    const std::uint64_t complete = state_->position / pageSize() * pageSize();
    if (complete >= state_->handedOver + earlyWritebackStep) {
        sync_file_range(state_->temporary->fd(), static_cast<off_t>(state_->handedOver),
                        static_cast<off_t>(complete - state_->handedOver), SYNC_FILE_RANGE_WRITE);
        state_->handedOver = complete;
    }
#endif
}

void FileReplacement::seal(ByteSpan header) {
    TemporaryFile& temporary = *state_->temporary;
    if (header.size != 0 && !writeAll(temporary.fd(), {header}, 0)) throw ZelkError(Failure::WriteFailed);
#if defined(SYNC_FILE_RANGE_WRITE)
    // The rest of the content on its way to the disk now, so that the rename has none of it to
    // write out first (see append).
    if (state_->position > state_->handedOver)
        sync_file_range(temporary.fd(), 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
    if (!temporary.close()) throw ZelkError(Failure::WriteFailed);
}

void FileReplacement::moveIntoPlace() {
    if (!state_->temporary->renameOver(state_->target)) throw ZelkError(Failure::WriteFailed);
}

void replaceFile(const std::string& name, const std::vector<ByteSpan>& pieces) {
    FileReplacement replacement(name, 0);
    if (replacement.writesInPlace()) return writeInPlace(name, pieces);
    replacement.append(pieces);
    replacement.seal({});
    replacement.moveIntoPlace();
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
