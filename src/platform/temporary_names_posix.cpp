// Built and tested on Linux x86-64 and aarch64.
// Temporary names on POSIX hosts and the cleanup signals that remove them. The exchange of two
// names is Linux's renameat2(RENAME_EXCHANGE).
#include "platform/temporary_names_posix.h"

#include <fcntl.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <random>

#include "platform/cleanup_companion.h"
#include "platform/platform.h"
#include "platform/temporary_name.h"

namespace zelk::platform {

PendingTemporary pendingTemporaries[pendingSlots];

namespace {

static_assert(temporaryNameRoom <= NAME_MAX + 1, "a temporary name fits its slot");

// The catchable signals whose default action ends the process: each first removes the
// temporary files that have a name.
constexpr int cleanupSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGALRM,
                                  SIGUSR1, SIGUSR2, SIGXCPU, SIGVTALRM, SIGPROF};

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

}  // namespace

std::uint64_t suffixSeed() noexcept {
    std::uint64_t seed = static_cast<std::uint64_t>(getpid()) << 32 ^
                         static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    try {
        seed ^= std::random_device{}();
    } catch (const std::exception&) {
        // no entropy device: the time and process still differ from run to run
    }
    return seed;
}

sigset_t cleanupSignalSet() noexcept {
    sigset_t set;
    sigemptyset(&set);
    for (int s : cleanupSignals) sigaddset(&set, s);
    return set;
}

void installCleanupSignals() noexcept {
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
}

void withCleanupSignalsBlocked(const std::function<void()>& action) {
    const SignalBlock block;
    action();
}

int TemporaryName::create(int folder, std::string_view target, const std::function<int(const char*)>& make,
                          const struct stat* ours) {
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
    char* const suffix = writeTemporaryStem(target, slot_->name);
    std::memcpy(slot_->target, target.data(), target.size());
    slot_->target[target.size()] = '\0';
    slot_->folder = folder;
    slot_->oursKnown = false;
    if (ours != nullptr) identify(*ours);
    int error = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        writeRandomSuffix(suffix);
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

void TemporaryName::identify(const struct stat& ours) noexcept {
    slot_->oursDevice = ours.st_dev;
    slot_->oursInode = ours.st_ino;
    slot_->oursKnown = true;
}

bool TemporaryName::renameOver() noexcept {
    if (renameat(slot_->folder, slot_->name, slot_->folder, slot_->target) != 0) return false;
    unlist();
    release();
    return true;
}

TemporaryName::Exchange TemporaryName::exchange() noexcept {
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

void TemporaryName::removeReplaced() noexcept {
    slot_->state.store(slotReplaced);
    unlinkat(slot_->folder, slot_->name, 0);
    unlist();
    release();
}

bool TemporaryName::putBack() noexcept {
    const auto exchangeAgain = [&] {
        return renameat2(slot_->folder, slot_->name, slot_->folder, slot_->target, RENAME_EXCHANGE) == 0;
    };
    for (int round = 0; round < 3; ++round) {
        struct stat named {};
        if (fstatat(slot_->folder, slot_->target, &named, AT_SYMLINK_NOFOLLOW) == 0 && !isOurs(*slot_, named)) {
            removeReplaced();
            return true;
        }
        if (!exchangeAgain()) break;
        if (fstatat(slot_->folder, slot_->name, &named, AT_SYMLINK_NOFOLLOW) == 0 && isOurs(*slot_, named)) {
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

void TemporaryName::remove() noexcept {
    if (slot_ == nullptr) return;
    if (slot_->state.load() != slotClaimed) {  // listed: the name exists and holds the new content
        unlinkat(slot_->folder, slot_->name, 0);
        unlist();
    }
    release();
}

// Takes the name off the handler's list. If the handler is settling it, the process is ending
// by a signal: wait for that rather than reuse the name under it.
void TemporaryName::unlist() noexcept {
    for (const int named : {slotListed, slotExchanging, slotReplaced}) {
        int expected = named;
        if (slot_->state.compare_exchange_strong(expected, slotClaimed)) return;
    }
    while (slot_->state.load() == slotRemoving) {
        const timespec moment{0, 1000000};
        nanosleep(&moment, nullptr);
    }
}

void TemporaryName::release() noexcept {
    if (slot_ != nullptr) slot_->state.store(slotFree);
    slot_ = nullptr;
}

}  // namespace zelk::platform
