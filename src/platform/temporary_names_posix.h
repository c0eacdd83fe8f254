// Built and tested on Linux x86-64 and aarch64.
// Temporary names on POSIX hosts and the cleanup signals that remove them: the slots that list
// every name that exists (for the signal handler and the cleanup companion), and the name a
// replacement's new content takes beside its target.
#pragma once

#include <limits.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <string_view>

namespace zelk::platform {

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
extern PendingTemporary pendingTemporaries[pendingSlots];

// The catchable signals whose default action ends the process, as a set.
sigset_t cleanupSignalSet() noexcept;
// Installs the handler that removes the temporary names and ends the process by the signal
// (prepareProcess). A signal the caller ignores stays ignored.
void installCleanupSignals() noexcept;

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

// A temporary name in a folder (see temporary_name.h). It first holds the new content; once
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
    int create(int folder, std::string_view target, const std::function<int(const char*)>& make,
               const struct stat* ours = nullptr);

    // Notes which file the name holds, for telling it from another program's file.
    void identify(const struct stat& ours) noexcept;

    const char* name() const noexcept { return slot_->name; }

    // Renames the new content over the target; afterwards there is nothing left to remove.
    bool renameOver() noexcept;

    enum class Exchange {
        done,         // the target holds the new content, the name what stood at the target
        unsupported,  // the file system cannot exchange two names
        refused,      // the folder forbids it (a sticky folder and another user's file)
        missing,      // nothing stands at the target
        failed,
    };
    // Exchanges the name and its target in one step. Nothing is changed but on `done`.
    Exchange exchange() noexcept;

    // After an exchange whose result was checked: the name holds the replaced file, which goes.
    void removeReplaced() noexcept;

    // After an exchange that took out another file than the one read: that file goes back to
    // the target, and the name holds the new content again (removed with it). Where the target
    // no longer holds the new content (the other program saved again since, even while it was
    // being put back), what it holds is that program's newest save and stays, and the name,
    // holding the save it replaced, goes. False when it cannot be put back: the name is then
    // left as it is, holding that file, and not removed.
    bool putBack() noexcept;

    void remove() noexcept;

private:
    void unlist() noexcept;
    void release() noexcept;

    PendingTemporary* slot_ = nullptr;
};

}  // namespace zelk::platform
