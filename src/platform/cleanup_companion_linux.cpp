// Built and tested on Linux x86-64 and aarch64.
//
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
#include "platform/cleanup_companion.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "platform/temporary_names_posix.h"

namespace zelk::platform {
namespace {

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
            // As the signal handler settles it: what stood at the target goes back there, and the
            // new content goes. A slot the handler was settling is taken as exchanging, which
            // fits all.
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

}  // namespace

void releaseCleanupCompanion() noexcept {
    const int process = companionProcess.exchange(-1);
    if (process < 0) return;
    const std::uint64_t one = 1;
    if (write(companionRelease, &one, sizeof one) != sizeof one) return;  // it goes when we do
    while (waitpid(process, nullptr, __WALL) < 0 && errno == EINTR) {
    }
}

// Where it cannot start (an old kernel, a process limit), only a kill that no handler sees can
// leave a name behind.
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

}  // namespace zelk::platform
