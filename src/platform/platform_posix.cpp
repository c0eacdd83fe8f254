// POSIX hosts: Linux, the BSDs, macOS.
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <poll.h>
#if defined(__linux__)
#include <linux/futex.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <iterator>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <random>
#include <string_view>
#include <utility>
#include <vector>

#include "common/failure.h"
#include "common/tuning.h"
#include "platform/platform.h"

namespace zelk::platform {
namespace {

// Asked of the host once, at start: the bus-error handler may not call anything that can
// take a lock.
std::uint64_t pageBytes = 4096;

std::uint64_t roundUpToPage(std::uint64_t bytes) noexcept { return (bytes + pageBytes - 1) / pageBytes * pageBytes; }

// The catchable signals whose default action ends the process: each first removes the
// temporary files that have a name.
constexpr int cleanupSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGALRM,
                                  SIGUSR1, SIGUSR2, SIGXCPU, SIGVTALRM, SIGPROF};

sigset_t cleanupSignalSet() noexcept {
    sigset_t set;
    sigemptyset(&set);
    for (int s : cleanupSignals) sigaddset(&set, s);
    return set;
}

// The temporary files that have a name at the moment, for the signal handler: a batch can
// hold several at once, made on several threads. A slot's names are written while the slot is
// Claimed; a name is made only while its slot is Creating, and exists only while it is
// Listed, Exchanging or Replaced. The handler first stops new names from being made, then
// waits out any being made and settles every named one, marking it first, so it never sees
// half a name and no name escapes it. A thread makes its names with the cleanup signals
// blocked, so the handler never waits for its own thread. The folder is the one held open for
// the file being replaced; `ours` is the new content's file, where known.
enum SlotState : int {
    slotFree,
    slotClaimed,
    slotCreating,    // the name is being made this very moment
    slotListed,      // the name holds the new content
    slotExchanging,  // the name and the target are being exchanged, or have been: either may hold it
    slotReplaced,    // the name holds the file the new content replaced, checked: to be removed
    slotRemoving,    // the handler is settling it
};
struct PendingTemporary {
    std::atomic<int> state{slotFree};
    int folder = -1;
    bool oursKnown = false;
    dev_t oursDevice = 0;
    ino_t oursInode = 0;
    char name[NAME_MAX + 1];    // the temporary name
    char target[NAME_MAX + 1];  // the name it is to replace
};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs lock-free slots");
constexpr std::size_t pendingSlots = 64;
PendingTemporary pendingTemporaries[pendingSlots];
std::atomic<bool> endingBySignal{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");

bool isOurs(const PendingTemporary& slot, const struct stat& status) noexcept {
    return slot.oursKnown && status.st_dev == slot.oursDevice && status.st_ino == slot.oursInode;
}

// Leaves a named slot as if its commit had never begun, or, once the commit was checked, as
// if it had ended: the target holds what it held before (never the new content by halves), and
// the temporary name is gone unless it holds another program's file. Safe in a signal handler.
void settleNamedSlot(const PendingTemporary& slot, int state) noexcept {
    struct stat status {};
    if (state == slotExchanging && fstatat(slot.folder, slot.target, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
        isOurs(slot, status))
        renameat2(slot.folder, slot.name, slot.folder, slot.target, RENAME_EXCHANGE);  // put back what stood there
    if (state == slotExchanging &&
        (fstatat(slot.folder, slot.name, &status, AT_SYMLINK_NOFOLLOW) != 0 || !isOurs(slot, status)))
        return;  // the name holds what stood at the target: not ours to remove
    unlinkat(slot.folder, slot.name, 0);
}

// Lets the cleanup companion go once this process has removed its names itself (see
// startCleanupCompanion); safe in a signal handler.
void releaseCleanupCompanion() noexcept;

extern "C" void removeTemporariesAndStop(int signalNumber) {
    endingBySignal.store(true);
    for (PendingTemporary& slot : pendingTemporaries) {
        while (slot.state.load() == slotCreating) {
            // another thread is making its name this very moment: it is done in a moment
        }
        for (const int named : {slotListed, slotExchanging, slotReplaced}) {
            int expected = named;
            if (slot.state.compare_exchange_strong(expected, slotRemoving)) settleNamedSlot(slot, named);
        }
    }
    releaseCleanupCompanion();
    // The other cleanup signals stay blocked while this runs, so a second one cannot cut it
    // short. The handler was installed with SA_RESETHAND: unblocked, the signal raised again
    // ends the process by its default action, so the exit status says the run was
    // interrupted. The first process of a PID namespace (a container started without an init)
    // ignores it; it then ends with the status a shell gives such a run.
    raise(signalNumber);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signalNumber);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    _exit(128 + signalNumber);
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

// Blocks the cleanup signals on this thread for its lifetime.
class SignalBlock {
public:
    SignalBlock() noexcept {
        const sigset_t set = cleanupSignalSet();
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

#if defined(__linux__) && defined(SYS_pidfd_open) && (defined(__x86_64__) || defined(__aarch64__))
// The cleanup companion. SIGKILL ends the process without a handler, and it may do so in the
// moment a temporary file has its name. A second process, sharing this one's memory (so it
// sees the slots) and its table of open files (so it holds every folder and file this one
// opens), waits for this process to end and then removes any name still listed. It has a
// session of its own and blocks every signal it can, so that a kill of zelk's process group
// spares it, and it holds standard output until it ends, so a reader of zelk's output sees
// its end only once the cleanup is done. When zelk ends its own way (an exit, or a cleanup
// signal whose handler removed the names), it lets the companion go and waits for it, so no
// process outlives zelk but after a kill. The companion shares this process's thread-local
// data too, so it calls the kernel directly, uninstrumented, and nothing of the C library; no
// call it makes fails while this process lives, so it writes no errno either.
std::atomic<int> companionProcess{-1};  // its process id, while it runs
int companionRelease = -1;              // an event that lets it go
std::atomic<int> companionReady{0};     // 1 once it has its own session and blocks signals

__attribute__((no_sanitize("address", "undefined"))) int runCleanupCompanion(void* processHandle) noexcept {
    const int process = *static_cast<const int*>(processHandle);
    const std::uint64_t everySignal = ~std::uint64_t{0};
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, &everySignal, nullptr, sizeof everySignal);
    syscall(SYS_setsid);
    // Named so that neither `pkill zelk` nor `killall zelk` takes it for zelk.
    syscall(SYS_prctl, PR_SET_NAME, "lbm-cleanup", 0, 0, 0);
    companionReady.store(1);
    syscall(SYS_futex, reinterpret_cast<int*>(&companionReady), FUTEX_WAKE, 1, nullptr, nullptr, 0);
    pollfd events[2] = {{process, POLLIN, 0}, {companionRelease, POLLIN, 0}};
    for (int failures = 0; syscall(SYS_ppoll, events, 2, nullptr, nullptr, 0) < 1;) {
        if (++failures == 100) syscall(SYS_exit, 1);  // cannot wait: nothing is safe to do
    }
    if ((events[1].revents & POLLIN) != 0 || (events[0].revents & POLLIN) == 0) syscall(SYS_exit, 0);
    for (PendingTemporary& slot : pendingTemporaries) {
        const int state = slot.state.load();
        struct stat named {};
        // isOurs, written out: nothing instrumented is called from here.
#define ZELK_NAMES_OURS (slot.oursKnown && named.st_dev == slot.oursDevice && named.st_ino == slot.oursInode)
        if (state == slotCreating) {
            // Ended while the name was being made, maybe after the attempt found it taken:
            // removed only if it names our file, or (made new) an empty file.
            if (syscall(SYS_newfstatat, slot.folder, slot.name, &named, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (slot.oursKnown ? ZELK_NAMES_OURS : S_ISREG(named.st_mode) && named.st_size == 0)
                syscall(SYS_unlinkat, slot.folder, slot.name, 0);
        } else if (state == slotExchanging || state == slotRemoving) {
            // As settleNamedSlot: what stood at the target goes back there, and the new content
            // goes. A slot the handler was settling is taken as exchanging, which fits all.
            if (syscall(SYS_newfstatat, slot.folder, slot.target, &named, AT_SYMLINK_NOFOLLOW) == 0 && ZELK_NAMES_OURS)
                syscall(SYS_renameat2, slot.folder, slot.name, slot.folder, slot.target, RENAME_EXCHANGE);
            if (syscall(SYS_newfstatat, slot.folder, slot.name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                (ZELK_NAMES_OURS || !slot.oursKnown))
                syscall(SYS_unlinkat, slot.folder, slot.name, 0);
        } else if (state == slotListed || state == slotReplaced) {
            syscall(SYS_unlinkat, slot.folder, slot.name, 0);
        }
#undef ZELK_NAMES_OURS
    }
    syscall(SYS_exit, 0);
    return 0;
}

void releaseCleanupCompanion() noexcept {
    const int process = companionProcess.exchange(-1);
    if (process < 0) return;
    const std::uint64_t one = 1;
    if (write(companionRelease, &one, sizeof one) != sizeof one) return;  // it goes when we do
    while (waitpid(process, nullptr, __WALL) < 0 && errno == EINTR) {
    }
}

// Started once, when the first name is about to be made; where it cannot be (an old kernel,
// a process limit) only a kill that no handler sees can leave a name behind.
void startCleanupCompanion() noexcept {
    static const bool started = [] {
        alignas(64) static std::uint8_t stack[16384];
        static int process = -1;
        process = static_cast<int>(syscall(SYS_pidfd_open, getpid(), 0));
        companionRelease = eventfd(0, EFD_CLOEXEC);
        if (process >= 0 && companionRelease >= 0) {
            // The handles stay open: they are the companion's too, in the shared table.
            const int child = clone(runCleanupCompanion, stack + sizeof stack, CLONE_VM | CLONE_FILES | SIGCHLD, &process);
            if (child > 0) {
                companionProcess.store(child);
                // No name is made before the companion stands apart: until then a kill of
                // zelk's process group would take it too.
                timespec patience{1, 0};
                while (companionReady.load() == 0 &&
                       (syscall(SYS_futex, reinterpret_cast<int*>(&companionReady), FUTEX_WAIT, 0, &patience,
                                nullptr, 0) == 0 ||
                        errno == EAGAIN || errno == EINTR)) {
                }
                std::atexit(releaseCleanupCompanion);
                return true;
            }
        }
        if (process >= 0) ::close(process);
        if (companionRelease >= 0) ::close(companionRelease);
        return false;
    }();
    (void)started;
}
#else
void releaseCleanupCompanion() noexcept {}
void startCleanupCompanion() noexcept {}
#endif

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

// A temporary name in a folder, `NAME.zelk-tmp-XXXXXX` after the file it will replace, so one
// left by an uncatchable kill is plainly recognisable. It first holds the new content; once
// exchanged with its target, it holds what stood there. Removed unless the new content was
// renamed over its target or what it holds is another program's file; listed for the signal
// handler and the cleanup companion for as long as it may exist.
class TemporaryName {
public:
    TemporaryName() = default;
    ~TemporaryName() { remove(); }
    TemporaryName(const TemporaryName&) = delete;
    TemporaryName& operator=(const TemporaryName&) = delete;

    // Makes a fresh name in `folder` with `make(name)`, which returns a result of at least 0 or
    // -1 with errno set; a name already taken is tried again. Returns make's result. `ours` is
    // the file the name is given to, when it exists already. The caller blocks the cleanup
    // signals meanwhile (see PendingTemporary).
    template <class Make>
    int create(int folder, std::string_view target, const Make& make, const struct stat* ours = nullptr) {
        startCleanupCompanion();
        for (PendingTemporary& slot : pendingTemporaries) {
            int free = slotFree;
            if (slot.state.compare_exchange_strong(free, slotClaimed)) {
                slot_ = &slot;
                break;
            }
        }
        if (slot_ == nullptr || target.size() > NAME_MAX) {
            release();
            errno = EMFILE;  // more names at once than a batch ever holds
            return -1;
        }
        // The target's name is shortened so that the temporary one stays within NAME_MAX.
        static constexpr std::string_view marker = ".zelk-tmp-";
        const std::size_t stem = std::min<std::size_t>(target.size(), 200);
        std::memcpy(slot_->name, target.data(), stem);
        std::memcpy(slot_->name + stem, marker.data(), marker.size());
        char* const suffix = slot_->name + stem + marker.size();
        std::memcpy(slot_->target, target.data(), target.size());
        slot_->target[target.size()] = '\0';
        slot_->folder = folder;
        slot_->oursKnown = false;
        if (ours != nullptr) identify(*ours);
        int error = 0;
        for (int attempt = 0; attempt < 100; ++attempt) {
            randomSuffix(suffix);
            suffix[6] = '\0';
            slot_->state.store(slotCreating);
            if (endingBySignal.load()) {
                slot_->state.store(slotClaimed);
                error = EINTR;
                break;  // the process is about to end: make nothing more
            }
            const int result = make(static_cast<const char*>(slot_->name));
            error = errno;
            slot_->state.store(result >= 0 ? slotListed : slotClaimed);
            if (result >= 0) return result;
            if (error != EEXIST) break;  // the folder refuses; a taken name is tried again
        }
        release();
        errno = error;
        return -1;
    }

    // Notes which file the name holds, for telling it from another program's file.
    void identify(const struct stat& ours) noexcept {
        slot_->oursDevice = ours.st_dev;
        slot_->oursInode = ours.st_ino;
        slot_->oursKnown = true;
    }

    const char* name() const noexcept { return slot_->name; }

    // Renames the new content over the target; afterwards there is nothing left to remove.
    bool renameOver() noexcept {
        if (renameat(slot_->folder, slot_->name, slot_->folder, slot_->target) != 0) return false;
        unlist();
        release();
        return true;
    }

    enum class Exchange {
        done,         // the target holds the new content, the name what stood at the target
        unsupported,  // the file system cannot exchange two names
        refused,      // the folder forbids it (a sticky folder and another user's file)
        missing,      // nothing stands at the target
        failed,
    };
    // Exchanges the name and its target in one step. Nothing is changed but on `done`.
    Exchange exchange() noexcept {
        slot_->state.store(slotExchanging);
        if (renameat2(slot_->folder, slot_->name, slot_->folder, slot_->target, RENAME_EXCHANGE) == 0)
            return Exchange::done;
        const int error = errno;
        slot_->state.store(slotListed);
        errno = error;
        if (error == EINVAL || error == ENOSYS || error == ENOTSUP || error == EOPNOTSUPP) return Exchange::unsupported;
        if (error == EPERM || error == EACCES) return Exchange::refused;
        if (error == ENOENT) return Exchange::missing;
        return Exchange::failed;
    }

    // After an exchange whose result was checked: the name holds the replaced file, which goes.
    void removeReplaced() noexcept {
        slot_->state.store(slotReplaced);
        unlinkat(slot_->folder, slot_->name, 0);
        unlist();
        release();
    }

    // After an exchange that took out another file than the one read: that file goes back to
    // the target, and the name holds the new content again (removed with it). Where the target
    // no longer holds the new content (the other program saved again since, even while it was
    // being put back), what it holds is that program's newest save and stays, and the name,
    // holding the save it replaced, goes. False when it cannot be put back: the name is then
    // left as it is, holding that file, and not removed.
    bool putBack() noexcept {
        const auto exchangeAgain = [&] {
            return renameat2(slot_->folder, slot_->name, slot_->folder, slot_->target, RENAME_EXCHANGE) == 0;
        };
        const auto holdsOurs = [&](const char* name) {
            struct stat named {};
            return fstatat(slot_->folder, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && isOurs(*slot_, named);
        };
        for (int round = 0; round < 3; ++round) {
            struct stat atTarget {};
            if (fstatat(slot_->folder, slot_->target, &atTarget, AT_SYMLINK_NOFOLLOW) == 0 && !isOurs(*slot_, atTarget)) {
                removeReplaced();
                return true;
            }
            if (!exchangeAgain()) break;
            if (holdsOurs(slot_->name)) {
                slot_->state.store(slotListed);
                return true;
            }
            // A newer save took the target's place in that very moment, and has just been moved
            // out of it: it goes back, and the round begins again.
            if (!exchangeAgain()) break;
        }
        unlist();  // no telling what the name holds: left in place
        release();
        return false;
    }

    void remove() noexcept {
        if (slot_ == nullptr) return;
        if (slot_->state.load() != slotClaimed) {  // listed: the name exists and holds the new content
            unlinkat(slot_->folder, slot_->name, 0);
            unlist();
        }
        release();
    }

private:
    // Takes the name off the handler's list. If the handler is settling it, the process is
    // ending by a signal: wait for that rather than reuse the name under it.
    void unlist() noexcept {
        for (const int named : {slotListed, slotExchanging, slotReplaced}) {
            int expected = named;
            if (slot_->state.compare_exchange_strong(expected, slotClaimed)) return;
        }
        while (slot_->state.load() == slotRemoving) {
            const timespec moment{0, 1000000};
            nanosleep(&moment, nullptr);
        }
    }
    void release() noexcept {
        if (slot_ != nullptr) slot_->state.store(slotFree);
        slot_ = nullptr;
    }

    PendingTemporary* slot_ = nullptr;
};

// Writes the pieces in order from `offset` on, with one pwritev for as many as it takes.
bool writeAll(int fd, const std::vector<ByteSpan>& pieces, std::uint64_t offset) noexcept {
    constexpr std::size_t batch = 64;
    iovec vectors[batch];
    std::size_t count = 0;
    const auto flush = [&]() noexcept {
        std::size_t first = 0;
        while (first < count) {
            const ssize_t written = ::pwritev(fd, vectors + first, static_cast<int>(count - first), static_cast<off_t>(offset));
            if (written < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            if (written == 0) return false;
            offset += static_cast<std::uint64_t>(written);
            // Step past what was written; a short write leaves the rest of a piece to go.
            std::size_t left = static_cast<std::size_t>(written);
            while (first < count && left >= vectors[first].iov_len) left -= vectors[first++].iov_len;
            if (left != 0) {
                vectors[first].iov_base = static_cast<std::uint8_t*>(vectors[first].iov_base) + left;
                vectors[first].iov_len -= left;
            }
        }
        count = 0;
        return true;
    };
    for (const ByteSpan& piece : pieces) {
        // Linux moves at most about 2 GiB in one call: split larger pieces.
        for (std::uint64_t at = 0; at < piece.size; at += 1u << 30) {
            const std::uint64_t length = std::min<std::uint64_t>(piece.size - at, 1u << 30);
            vectors[count++] = {const_cast<std::uint8_t*>(piece.data + at), static_cast<std::size_t>(length)};
            if (count == batch && !flush()) return false;
        }
    }
    return flush();
}

// The same file with the same content as when it was opened, as far as the host can tell.
bool sameVersion(const struct stat& a, const struct stat& b) noexcept {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Splits a path into its folder (with its last slash; "." when it has none) and the last name.
void splitPathName(std::string_view path, std::string& folder, std::string& name) {
    const std::size_t slash = path.rfind('/');
    folder = slash == std::string_view::npos ? "." : std::string(path.substr(0, slash + 1));
    name = path.substr(slash == std::string_view::npos ? 0 : slash + 1);
}

// Opens a folder to work relative to it. Opened for reading where the user may list it, so
// that runs of Zelk can take turns on it (see CommitTurn); else only to work in, which needs no
// permission to list it.
int openFolder(int at, const std::string& path) noexcept {
    const int folder = openat(at, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
#if defined(O_PATH)
    if (folder < 0 && errno == EACCES) return openat(at, path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
#endif
    return folder;
}

// Can an anonymous file be given a name through /proc/self/fd, without privilege? Asked once.
bool anonymousFilesNameable() noexcept {
#if defined(O_TMPFILE) && defined(__linux__)
    static const bool nameable = access("/proc/self/fd", X_OK) == 0;
    return nameable;
#else
    return false;
#endif
}

// Extended attributes the process may lack the right to set; a new file then keeps the
// system's defaults for them.
bool privilegedAttribute(std::string_view name) noexcept {
    return name.starts_with("security.") || name.starts_with("trusted.");
}

#if defined(__linux__)
// Copies the extended attributes, the access control list among them, from one open file to
// another; the new file has no access control list the original lacks (a folder's default one
// would otherwise be inherited). Fails with WriteFailed where one cannot be copied: nobody may
// lose access to the file silently.
void copyExtendedAttributes(int from, int to) {
    static constexpr char accessList[] = "system.posix_acl_access";
    // Most files have a short list or none: one call with room for it, before asking its size.
    std::vector<char> names(256);
    for (;;) {
        const ssize_t got = flistxattr(from, names.data(), names.size());
        if (got >= 0) {
            names.resize(static_cast<std::size_t>(got));
            break;
        }
        if (errno == ENOTSUP) return;  // the file system has none
        if (errno != ERANGE) throw ZelkError(Failure::WriteFailed);
        const ssize_t size = flistxattr(from, nullptr, 0);  // ERANGE: longer than that
        if (size < 0) throw ZelkError(Failure::WriteFailed);
        names.resize(static_cast<std::size_t>(size) + 256);
    }
    bool hasAccessList = false;
    std::vector<char> value;
    for (std::size_t at = 0; at < names.size();) {
        const char* const name = names.data() + at;
        at += std::strlen(name) + 1;
        ssize_t size = fgetxattr(from, name, nullptr, 0);
        if (size >= 0) {
            value.resize(static_cast<std::size_t>(size));
            size = fgetxattr(from, name, value.data(), value.size());
        }
        if (size < 0 || fsetxattr(to, name, value.data(), static_cast<std::size_t>(size), 0) != 0) {
            if (privilegedAttribute(name)) continue;
            throw ZelkError(Failure::WriteFailed);
        }
        hasAccessList |= std::strcmp(name, accessList) == 0;
    }
    if (!hasAccessList && fremovexattr(to, accessList) != 0 && errno != ENODATA && errno != ENOTSUP)
        throw ZelkError(Failure::WriteFailed);
}
#endif

// Gives the new file what the original has: extended attributes and access control list
// (while the file is still ours to change), then owner and group, then the permission bits,
// last because a change of owner clears the set-user-ID and set-group-ID bits.
void copyMetadata(int from, const struct stat& status, int to) {
#if defined(__linux__)
    copyExtendedAttributes(from, to);
#else
    (void)from;
#endif
    // Only root may give a file away; others keep what they can.
    if (fchown(to, status.st_uid, status.st_gid) != 0) (void)!fchown(to, static_cast<uid_t>(-1), status.st_gid);
    // A file system may refuse to set a mode (FUSE FAT: ENOSYS) or the user may not (EPERM):
    // no failure when the new file has the right one already.
    struct stat made {};
    if (fchmod(to, status.st_mode & 07777) != 0 &&
        (fstat(to, &made) != 0 || (made.st_mode & 07777) != (status.st_mode & 07777)))
        throw ZelkError(Failure::WriteFailed);
}

// Copies a file's whole content to another, from the start.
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


// A digest of a file's bytes, for telling a save in place from the file read where the kernel
// reports no changes (no watch could be had): proof against another save, not a forger. Fed
// in pieces of a multiple of 8 bytes, but for the last.
class Digest {
public:
    void add(const std::uint8_t* data, std::uint64_t size) noexcept {
        std::uint64_t at = 0;
        for (; at + 8 <= size; at += 8) {
            std::uint64_t word;
            std::memcpy(&word, data + at, sizeof word);
            state_ = (state_ ^ word) * 0x9E3779B97F4A7C15u;
            state_ ^= state_ >> 29;
        }
        for (; at < size; ++at) state_ = (state_ ^ data[at]) * 0x100000001B3u;
        length_ += size;
    }
    std::uint64_t value() const noexcept { return state_ ^ length_; }

private:
    std::uint64_t state_ = 0x243F6A8885A308D3u;
    std::uint64_t length_ = 0;
};

// The digest of what an open file holds now, from its start; none when it cannot be read.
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

// Changes made to the files being transposed, as the kernel reports them. A file is watched
// from the moment it is opened until it is replaced, so a save in place is seen even when it
// leaves the size and the modification time as they were (times that tick once a second), which
// no comparison of metadata can tell. One watch per file, shared when two sources are one file;
// each source counts the changes since its own start. Where no watch can be had (no /proc, the
// host's watch limit), the comparison of metadata stands alone.
class ChangeWatch {
public:
    struct Ticket {
        int watch = -1;  // -1: not watched
        std::uint64_t changesAtStart = 0;
    };

    static ChangeWatch& instance() {
        static ChangeWatch watch;
        return watch;
    }

    // Starts watching the open `file`, found by the name `given` where /proc cannot name it.
    Ticket start(int file, const std::string& given) noexcept {
        const std::lock_guard lock(mutex_);
        Ticket ticket;
        if (events_ < 0) return ticket;
        const int watch = addWatch(file, given);
        if (watch < 0) return ticket;
        try {
            Entry* entry = find(watch);
            if (entry == nullptr) {
                // A new watch: every event of it queued from now on is this source's.
                entry = &entries_.emplace_back(Entry{watch, 0, 0, false});
            } else {
                // A file already watched (one file under two names): what happened to it before
                // this start is not this source's concern.
                drain();
                entry = find(watch);
            }
            ++entry->users;
            ticket.watch = watch;
            ticket.changesAtStart = entry->changes;
        } catch (const std::bad_alloc&) {
            if (find(watch) == nullptr) inotify_rm_watch(events_, watch);
        }
        return ticket;
    }

    // Has the file changed since the ticket's start? Unknown (not watched) counts as no: the
    // caller compares metadata too.
    bool changedSince(const Ticket& ticket) noexcept {
        if (ticket.watch < 0) return false;
        const std::lock_guard lock(mutex_);
        drain();
        const Entry* entry = find(ticket.watch);
        return entry == nullptr || entry->lost || entry->changes != ticket.changesAtStart;
    }

    // Events of a watch already stopped are dropped whenever they are read.
    void stop(const Ticket& ticket) noexcept {
        if (ticket.watch < 0) return;
        const std::lock_guard lock(mutex_);
        Entry* entry = find(ticket.watch);
        if (entry == nullptr || --entry->users != 0) return;
        if (!entry->lost) inotify_rm_watch(events_, entry->watch);
        *entry = entries_.back();
        entries_.pop_back();
    }

private:
    struct Entry {
        int watch;
        unsigned users;
        std::uint64_t changes;
        bool lost;  // the kernel dropped the watch: nothing more is heard of this file
    };

    ChangeWatch() noexcept : events_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

    // Saves in place, by any program: writes (and truncation), a writer closing (what it wrote
    // through a mapping shows only then), metadata, the file's end. Events queued from here on
    // count for this source. The open file is named through /proc; without it, by the name
    // given, taken only if that name leads to the open file before and after.
    int addWatch(int file, const std::string& given) noexcept {
        constexpr std::uint32_t saves = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF;
        char path[64];
        std::snprintf(path, sizeof path, "/proc/self/fd/%d", file);
        const int watch = inotify_add_watch(events_, path, saves);
        if (watch >= 0 || errno != ENOENT) return watch;
        struct stat opened {}, named {};
        const auto leadsThere = [&] {
            return stat(given.c_str(), &named) == 0 && named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
        };
        if (fstat(file, &opened) != 0 || !leadsThere()) return -1;
        const int byName = inotify_add_watch(events_, given.c_str(), saves);
        if (byName >= 0 && !leadsThere()) {
            if (find(byName) == nullptr) inotify_rm_watch(events_, byName);
            return -1;
        }
        return byName;
    }

    Entry* find(int watch) noexcept {
        for (Entry& entry : entries_)
            if (entry.watch == watch) return &entry;
        return nullptr;
    }

    // Counts every event queued so far against its file. A queue that overflowed lost events of
    // every file: all count as changed.
    void drain() noexcept {
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            const ssize_t got = ::read(events_, buffer, sizeof buffer);
            if (got <= 0) return;  // EAGAIN: nothing more queued
            for (std::size_t at = 0; at + sizeof(inotify_event) <= static_cast<std::size_t>(got);) {
                inotify_event event {};
                std::memcpy(&event, buffer + at, sizeof event);
                at += sizeof event + event.len;
                if ((event.mask & IN_Q_OVERFLOW) != 0) {
                    for (Entry& entry : entries_) ++entry.changes;
                    continue;
                }
                Entry* const entry = find(event.wd);
                if (entry == nullptr) continue;  // a watch already stopped
                ++entry->changes;
                if ((event.mask & IN_IGNORED) != 0) entry->lost = true;
            }
        }
    }

    std::mutex mutex_;
    const int events_;  // the inotify instance, -1 where there is none
    std::vector<Entry> entries_;
};

// A source file's watch, from its open to its end.
class WatchedChanges {
public:
    WatchedChanges() = default;
    ~WatchedChanges() { ChangeWatch::instance().stop(ticket_); }
    WatchedChanges(const WatchedChanges&) = delete;
    WatchedChanges& operator=(const WatchedChanges&) = delete;

    void start(int file, const std::string& given) noexcept { ticket_ = ChangeWatch::instance().start(file, given); }
    bool watched() const noexcept { return ticket_.watch >= 0; }
    bool changed() const noexcept { return ChangeWatch::instance().changedSince(ticket_); }

private:
    ChangeWatch::Ticket ticket_;
};

}  // namespace

void prepareProcess() {
    // Standard descriptors closed at start get the null device, so that no file we open can
    // take their numbers and receive what is meant for standard output. Without a null device,
    // a folder opened read-only does: writes to it fail, and the run ends as for a lost output.
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        int opened = open("/dev/null", O_RDWR | O_NOCTTY);
        if (opened < 0) opened = open("/", O_RDONLY | O_DIRECTORY);
        if (opened >= 0 && opened != fd) {
            dup2(opened, fd);
            ::close(opened);
        }
    }
    pageBytes = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));

    struct sigaction action {};
    action.sa_handler = removeTemporariesAndStop;
    action.sa_flags = static_cast<int>(SA_RESETHAND);
    action.sa_mask = cleanupSignalSet();  // signals in a row cannot cut the cleanup short
    for (int s : cleanupSignals) {
        struct sigaction previous {};
        // A signal the caller ignores (nohup, a background job) stays ignored.
        if (sigaction(s, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
        sigaction(s, &action, nullptr);
    }
    // A closed pipe on standard output makes the write fail (EPIPE), and the run ends with
    // status 1 and its temporary files removed; past a file-size limit a write fails with EFBIG
    // and the run reports it.
    signal(SIGPIPE, SIG_IGN);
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

struct SourceFile::State {
    FileDescriptor folder;  // the folder that holds the file
    std::string name;       // the file's name in that folder
    FileDescriptor file;
    struct stat status {};  // as opened
    WatchedChanges changes;  // saves made to it since it was opened
    mutable std::optional<std::uint64_t> digest;  // of the bytes read, where no watch could be had

    // Does the file hold what was read? No change seen since it was opened, or, where no watch
    // could be had, the same digest as the bytes read (a pass over the file: asked last).
    bool contentUnchanged() const noexcept {
        if (changes.watched() || !digest) return !changes.changed();
        return digestOfFile(file.get()) == digest;
    }
};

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
    // Watched before its state is taken, so that no save falls between the two.
    s.changes.start(s.file.get(), name);
    if (fstat(s.file.get(), &s.status) != 0 || !S_ISREG(s.status.st_mode) ||
        s.status.st_dev != status.st_dev || s.status.st_ino != status.st_ino)
        throw ZelkError(Failure::InputOpen);  // swapped for something else meanwhile
    s.name = std::move(base);
}

SourceFile::SourceFile(SourceFile&&) noexcept = default;
SourceFile::~SourceFile() = default;

namespace {

// Where no watch could be had, the digest of the bytes read tells a later save in place.
void noteDigest(const SourceFile::State& s, const FileBytes& bytes) noexcept {
    if (s.changes.watched()) return;
    Digest digest;
    digest.add(bytes.data(), bytes.size());
    s.digest = digest.value();
}

}  // namespace

FileBytes SourceFile::read() const {
    const State& s = *state_;
    FileBytes result;
    const std::uint64_t expected = static_cast<std::uint64_t>(s.status.st_size);
    if (expected == 0) return result;
    if (expected >= tuning::smallestMappedFile && expected <= SIZE_MAX && !guardInUse.exchange(true)) {
        // The file's pages are usually in the page cache already: mapped, they are read where
        // they lie, with no copy and no fresh memory to fault in.
#if defined(MAP_POPULATE)
        constexpr int populate = MAP_POPULATE;  // set up every page now, not one fault at a time
#else
        constexpr int populate = 0;
#endif
        void* const mapping =
            mmap(nullptr, static_cast<std::size_t>(expected), PROT_READ, MAP_PRIVATE | populate, s.file.get(), 0);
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

enum class ContentHome {
    anonymous,  // a file with no name yet in the original's folder
    named,      // a temporary file with a name beside the original
    memory,     // no file can be made beside the original: written over it at the commit
};

struct FileReplacement::State {
    explicit State(const SourceFile::State& from) : source(from) {}
    const SourceFile::State& source;
    ContentHome home = ContentHome::anonymous;
    FileDescriptor file;                // the new content's file, but in memory
    TemporaryName name;                 // its name, while it has one
    std::vector<std::uint8_t> content;  // the new content, in memory
    std::uint64_t position = 0;         // where the next append goes
    std::uint64_t handedOver = 0;       // the content before this is on its way to the disk
};

namespace {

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

// Runs of Zelk that commit files in one folder take turns, from the check before a commit to
// the check after it (or to the end of a write in place), so that no two interleave their steps
// and the second finds the file changed; another program's saves are met by the checks alone.
// The folder is locked where it was opened for reading, and the file read always (a run that
// could not open the folder for reading still meets the others there). A lock held elsewhere
// for over a minute makes the file count as in use, and so as changing; where the file system
// has no locks, the commit goes on without.
class CommitTurn {
public:
    explicit CommitTurn(const SourceFile::State& source) noexcept {
        taken_ = take(source.folder.get(), folder_) && take(source.file.get(), file_);
    }
    ~CommitTurn() {
        if (file_ >= 0) flock(file_, LOCK_UN);
        if (folder_ >= 0) flock(folder_, LOCK_UN);
    }
    CommitTurn(const CommitTurn&) = delete;
    CommitTurn& operator=(const CommitTurn&) = delete;

    bool taken() const noexcept { return taken_; }

private:
    static bool take(int fd, int& locked) noexcept {
        for (int tries = 0; tries < 6000; ++tries) {  // a minute in all
            if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
                locked = fd;
                return true;
            }
            if (errno != EWOULDBLOCK && errno != EINTR) return true;  // no locks here (a folder opened only to work in)
            const timespec moment{0, 10000000};
            nanosleep(&moment, nullptr);
        }
        return false;
    }

    int folder_ = -1;
    int file_ = -1;
    bool taken_ = false;
};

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

// Writes the new content over the original itself: where no file can be made beside it, or
// where the folder forbids putting one in its place (a sticky folder and another user's file).
// The content is in memory, or in `content`, the sealed file that could not take the name.
// The caller holds the commit's turn. Everything that can be checked is checked before the
// first byte is overwritten: that the name still leads to the file read, unchanged, that the
// size limit allows the new length and that the disk has room for it. The cleanup signals wait
// from the reservation until the write is done.
bool writeOverOriginal(FileReplacement::State& s, int content = -1) {
    FileDescriptor file(openat(s.source.folder.get(), s.source.name.c_str(),
                               O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
    if (file.get() < 0) {
        if (errno == ENOENT) throw ZelkError(Failure::InputOpen);
        if (errno == ELOOP) return false;  // a link in its place: not the file read
        throw ZelkError(Failure::OutputOpen);
    }
    struct stat now {};
    if (fstat(file.get(), &now) != 0) throw ZelkError(Failure::WriteFailed);
    if (!sameVersion(now, s.source.status) || now.st_nlink == 0 || !s.source.contentUnchanged()) return false;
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

// Is what an exchange took out of the name the file read, unchanged? Its change time is not
// asked: the exchange itself sets it.
bool isTheFileRead(const FileReplacement::State& s, const struct stat& out) noexcept {
    const struct stat& read = s.source.status;
    return out.st_dev == read.st_dev && out.st_ino == read.st_ino && out.st_size == read.st_size &&
           out.st_mtim.tv_sec == read.st_mtim.tv_sec && out.st_mtim.tv_nsec == read.st_mtim.tv_nsec &&
           s.source.contentUnchanged();
}

}  // namespace

FileReplacement::FileReplacement(const SourceFile& source, std::uint64_t headerRoom)
    : state_(std::make_unique<State>(*source.state_)) {
    State& s = *state_;
    const int folder = s.source.folder.get();
    // The rename would replace a file the user may not write; refuse as if it could not be opened.
    if (faccessat(folder, s.source.name.c_str(), W_OK, AT_EACCESS) != 0) throw ZelkError(Failure::OutputOpen);
    s.position = headerRoom;
    // The first page holds the header, written last; the rename flushes it with the rest.
    s.handedOver = roundUpToPage(headerRoom);
#if defined(O_TMPFILE)
    if (anonymousFilesNameable()) {
        s.file.reset(openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
        if (s.file.get() >= 0) return;
        // The file system may lack anonymous files: a named one then, which also tells why not.
    }
#endif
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
    try {
        s.content.resize(headerRoom);
    } catch (const std::bad_alloc&) {
        throw ZelkError(Failure::PackMemory);
    }
}

FileReplacement::~FileReplacement() = default;

void FileReplacement::append(const std::vector<ByteSpan>& pieces) {
    State& s = *state_;
    if (s.home == ContentHome::memory) {
        try {
            for (const ByteSpan& piece : pieces) s.content.insert(s.content.end(), piece.data, piece.data + piece.size);
        } catch (const std::bad_alloc&) {
            throw ZelkError(Failure::PackMemory);
        }
        return;
    }
    if (!writeAll(s.file.get(), pieces, s.position)) throw ZelkError(Failure::WriteFailed);
    for (const ByteSpan& piece : pieces) s.position += piece.size;
#if defined(SYNC_FILE_RANGE_WRITE)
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
#endif
}

void FileReplacement::seal(ByteSpan header) {
    State& s = *state_;
    if (s.home == ContentHome::memory) {
        std::copy(header.data, header.data + header.size, s.content.begin());
        return;
    }
    if (header.size != 0 && !writeAll(s.file.get(), {header}, 0)) throw ZelkError(Failure::WriteFailed);
    copyMetadata(s.source.file.get(), s.source.status, s.file.get());
#if defined(SYNC_FILE_RANGE_WRITE)
    // The rest of the content on its way to the disk now, so that the rename has none of it to
    // write out first (see append).
    sync_file_range(s.file.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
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
    if (!sameVersion(now, s.source.status)) return false;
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

bool writeStandardOutput(std::initializer_list<std::string_view> pieces) noexcept {
    iovec vectors[8];
    std::size_t count = 0;
    for (const std::string_view piece : pieces) {
        if (piece.empty()) continue;
        if (count == std::size(vectors)) return false;
        vectors[count++] = {const_cast<char*>(piece.data()), piece.size()};
    }
    for (std::size_t first = 0; first < count;) {
        const ssize_t written = ::writev(STDOUT_FILENO, vectors + first, static_cast<int>(count - first));
        if (written < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
            // Set non-blocking by whoever shares it, and full: wait for the reader.
            pollfd ready{STDOUT_FILENO, POLLOUT, 0};
            if (poll(&ready, 1, -1) < 0 && errno != EINTR) return false;
            continue;
        }
        // Step past what was written; a short write leaves the rest of a piece to go.
        std::size_t left = static_cast<std::size_t>(written);
        while (first < count && left >= vectors[first].iov_len) left -= vectors[first++].iov_len;
        if (left != 0) {
            vectors[first].iov_base = static_cast<char*>(vectors[first].iov_base) + left;
            vectors[first].iov_len -= left;
        }
    }
    return true;
}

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
        if (posix_memalign(&bytes, hugePage, static_cast<std::size_t>(size)) != 0) {
            releaseMemoryForFailures();  // the failure is about to be reported
            return nullptr;
        }
#if defined(MADV_HUGEPAGE)
        madvise(bytes, static_cast<std::size_t>(size), MADV_HUGEPAGE);  // a hint: failure changes nothing
#endif
        return ByteBuffer(static_cast<std::uint8_t*>(bytes));
    }
    ByteBuffer bytes(static_cast<std::uint8_t*>(std::malloc(static_cast<std::size_t>(size))));
    if (!bytes) releaseMemoryForFailures();  // the failure is about to be reported
    return bytes;
}

}  // namespace zelk

namespace zelk::platform {

bool SourceFile::replaceable() const {
    // As FileReplacement's first test; a read-only file system answers EROFS here too.
    return faccessat(state_->folder.get(), state_->name.c_str(), W_OK, AT_EACCESS) == 0;
}

}  // namespace zelk::platform
